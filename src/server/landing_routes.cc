// GET /: the web page, with the version and the built-in provider option
// filled in per request (the option follows the flag as it is when asked);
// GET /static/fonts/<file>: its fonts.

#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/version.h"
#include "server/web_fonts.h"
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

// The fonts never change within a build: browsers keep them a day.
http::Response font(std::string_view data) {
  http::Response response = http::Response::text(std::string(data), "font/woff2");
  response.headers.emplace_back("X-Content-Type-Options", "nosniff");
  response.headers.emplace_back("Cache-Control", "public, max-age=86400");
  return response;
}

}  // namespace

void register_landing_routes(http::App& app, Services& services) {
  check_landing_page();
  app.route("GET", "/", {}, [&services](http::Request&) { return landing(services); });
  for (const std::string& path : web_font_paths()) {
    const std::string_view data = *web_font(path);
    app.route("GET", path, {}, [data](http::Request&) { return font(data); });
  }
}

}  // namespace zirn
