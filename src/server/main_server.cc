// zirn-server: the HTTP program.

#include <cstdlib>
#include <string>

#include "common/console.h"
#include "common/files.h"
#include "common/text.h"
#include "server/http_app.h"

int main() {
  using namespace zirn;
  http::App app({"ZIRN", "0.1.0", "Make any data searchable with cited answers."});
  app.route("GET", "/health", {}, [](http::Request&) {
    Json body = Json::object();
    body["status"] = "empty";
    body["chunks"] = 0;
    return http::Response::json(body);
  });
  std::string host = env_var("ZIRN_HOST").value_or("127.0.0.1");
  int port = static_cast<int>(parse_py_int(env_var("ZIRN_PORT").value_or("7878")).value_or(7878));
  if (!app.bind(host, port)) {
    console_error("  Could not listen on " + host + ":" + std::to_string(port));
    return 1;
  }
  console_line("  ZIRN listening on http://" + host + ":" + std::to_string(app.bound_port()));
  return app.listen_after_bind() ? 0 : 1;
}
