/*
 * Builds the server's full route table by calling every group's registration function with the
 * same app and services. The calls run one after another, so groups are added in the order listed
 * here, which is the header's table order.
 */
#include "server/route_table.h"

#include "server/http_app.h"

namespace zirn {

void register_routes(http::App& app, Services& services) {
  register_ingest_routes(app, services);
  register_refresh_routes(app, services);
  register_config_routes(app, services);
  register_models_routes(app, services);
  register_query_stream_routes(app, services);
  register_query_routes(app, services);
  register_search_routes(app, services);
  register_sources_routes(app, services);
  register_stats_routes(app, services);
  register_search_depth_routes(app, services);
  register_artifacts_routes(app, services);
  register_admin_rt_stats_routes(app, services);
  register_health_routes(app, services);
  register_formats_routes(app, services);
  register_licenses_routes(app, services);
  register_browse_routes(app, services);
  register_exec_routes(app, services);
  register_cmd_history_routes(app, services);
  register_instructions_routes(app, services);
  register_search_explain_routes(app, services);
  register_weights_routes(app, services);
  register_authority_routes(app, services);
  register_memory_routes(app, services);
  // In this build the landing group's definition is empty, so it adds no routes.
  register_landing_routes(app, services);
}

}  // namespace zirn
