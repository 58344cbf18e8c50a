// GET /: the web page, with the version and the built-in provider option
// filled in per request (the option follows the flag as it is when asked).

#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/version.h"
#include "server/web_page.h"

namespace zirn {

namespace {

http::Response landing(const Services& services) {
  http::Response response = http::Response::html(landing_page(ZIRN_VERSION, services.local_llm_available));
  response.headers.emplace_back("Content-Security-Policy", landing_page_csp());
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Referrer-Policy", "no-referrer");
  response.headers.emplace_back("Cache-Control", "no-cache");
  return response;
}

}  // namespace

void register_landing_routes(http::App& app, Services& services) {
  check_landing_page();
  app.route("GET", "/", {}, [&services](http::Request&) { return landing(services); });
}

}  // namespace zirn
