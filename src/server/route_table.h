#pragma once
// The route table: one registration function per route group, called in the
// fixed order of the API by register_routes(). Groups that later work fills
// in are registration points that add nothing yet.
//
// Not thread-safe: call before the server listens.

namespace zirn {

namespace http {
class App;
}
struct Services;

// All routes, in table order.
void register_routes(http::App& app, Services& services);

// ---- groups, in the order register_routes calls them ----
void register_ingest_routes(http::App& app, Services& services);          // POST /ingest
void register_refresh_routes(http::App& app, Services& services);         // POST /refresh
void register_config_routes(http::App& app, Services& services);          // POST, GET /config
void register_models_routes(http::App& app, Services& services);          // GET /models
void register_query_stream_routes(http::App& app, Services& services);    // POST /query/stream
void register_query_routes(http::App& app, Services& services);           // POST /query
void register_search_routes(http::App& app, Services& services);          // GET /search
void register_sources_routes(http::App& app, Services& services);         // GET, DELETE /sources
void register_stats_routes(http::App& app, Services& services);           // GET /stats
void register_search_depth_routes(http::App& app, Services& services);    // POST /search-depth
void register_artifacts_routes(http::App& app, Services& services);       // DELETE /artifacts
void register_admin_rt_stats_routes(http::App& app, Services& services);  // GET /admin/rt-stats
void register_health_routes(http::App& app, Services& services);          // GET /health
void register_formats_routes(http::App& app, Services& services);         // GET /formats
void register_licenses_routes(http::App& app, Services& services);        // GET /licenses
void register_browse_routes(http::App& app, Services& services);          // GET /browse
void register_exec_routes(http::App& app, Services& services);            // POST /exec
void register_cmd_history_routes(http::App& app, Services& services);     // GET /cmd-history
void register_instructions_routes(http::App& app, Services& services);    // GET, POST /config/instructions
void register_search_explain_routes(http::App& app, Services& services);  // GET /search/explain
void register_weights_routes(http::App& app, Services& services);         // GET, POST, DELETE /config/weights
void register_authority_routes(http::App& app, Services& services);       // /config/authority (+ auto-classify)
void register_memory_routes(http::App& app, Services& services);          // POST, GET /memory, GET /memories, DELETE /memory/{id}
void register_landing_routes(http::App& app, Services& services);         // GET /, GET /static/fonts/...

}  // namespace zirn
