// Registration point of the web page, which later work fills in.

#include "server/route_table.h"

namespace zirn {

void register_landing_routes(http::App&, Services&) {}

}  // namespace zirn
