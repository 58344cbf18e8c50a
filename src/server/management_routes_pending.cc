// Placeholders of the corpus-management and admin route groups.

#include "server/route_table.h"

namespace zirn {

// Each of these sixteen functions has an empty body: it takes the app and the services, adds no
// route to the app and reads nothing from the services, so registering a group through one of them
// leaves that group's paths unserved and needs no start-up state.
void register_ingest_routes(http::App&, Services&) {}
void register_refresh_routes(http::App&, Services&) {}
void register_config_routes(http::App&, Services&) {}
void register_models_routes(http::App&, Services&) {}
void register_sources_routes(http::App&, Services&) {}
void register_search_depth_routes(http::App&, Services&) {}
void register_admin_rt_stats_routes(http::App&, Services&) {}
void register_formats_routes(http::App&, Services&) {}
void register_licenses_routes(http::App&, Services&) {}
void register_browse_routes(http::App&, Services&) {}
void register_exec_routes(http::App&, Services&) {}
void register_cmd_history_routes(http::App&, Services&) {}
void register_instructions_routes(http::App&, Services&) {}
void register_weights_routes(http::App&, Services&) {}
void register_authority_routes(http::App&, Services&) {}
void register_memory_routes(http::App&, Services&) {}

}  // namespace zirn
