// GET /health and GET /stats: cheap reads of in-memory state only.

#include "common/clock.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "llm/answer_forge.h"
#include "models/responses.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "server/version.h"

namespace zirn {

namespace {

constexpr std::string_view UPKEEP_FAILED_TEXT = "index upkeep failed; see /stats";

http::Response health(const Services& services) {
  CorpusKeeper& keeper = *services.source_mgr;
  // Ready once the term graph has caught up too: a query widens the same
  // way from then on.
  if (keeper.building()) {
    Json body = Json::object();
    body["status"] = "indexing";
    body["chunks"] = keeper.total_chunks();
    return http::Response::json(body, 503);
  }
  // A failed index or graph upkeep is not ready: what a search uses lags
  // the stored chunks until the next change retries it. Anyone may ask
  // /health, and a failure's text can hold the server's paths: it says
  // only that it failed (/stats, behind the login, has the whole text).
  if (keeper.index_error()) {
    Json body = Json::object();
    body["status"] = "error";
    body["chunks"] = keeper.total_chunks();
    body["error"] = std::string(UPKEEP_FAILED_TEXT);
    return http::Response::json(body, 503);
  }
  HealthResponse response;
  response.status = keeper.total_chunks() > 0 ? "ready" : "empty";
  response.chunks = keeper.total_chunks();
  return http::Response::json(response.to_json());
}

// Statistics of the indexed ranking stages; a failing stage ends the
// collection quietly, keeping what came before it.
std::optional<Json> pipeline_stats(const Services& services) {
  Json pipeline = Json::object();
  try {
    for (const StageStatsSource& stage : services.stage_stats) {
      if (stage.indexed && stage.indexed()) pipeline[stage.name] = stage.stats();
    }
  } catch (...) {
  }
  if (pipeline.empty()) return std::nullopt;
  return pipeline;
}

http::Response stats(const Services& services) {
  CorpusKeeper& keeper = *services.source_mgr;
  const QueryCounters::Snapshot counters = services.counters.snapshot();
  const double average = counters.count > 0 ? counters.total_ms / static_cast<double>(counters.count) : 0.0;
  StatsResponse response;
  response.version = std::string(ZIRN_VERSION);
  response.uptime_seconds = py_round(now_epoch_seconds() - services.start_time, 1);
  response.total_chunks = keeper.total_chunks();
  response.total_sources = keeper.total_sources();
  response.total_queries = counters.count;
  response.avg_query_ms = py_round(average, 1);
  response.llm_configured = services.answer_eng->configured();
  response.reranker_available = services.reranker_available;
  response.indexing = keeper.building();
  response.memory_warning = keeper.memory_warning();
  response.search_depth = engine::get_search_depth();
  response.index_error = keeper.index_error();
  response.reindex_wait_s = py_round(keeper.reindex_wait_seconds(), 1);
  response.pipeline = pipeline_stats(services);
  response.relative_path_sources = keeper.relative_folder_sources();
  return http::Response::json(response.to_json());
}

}  // namespace

void register_stats_routes(http::App& app, Services& services) {
  app.route("GET", "/stats", {}, [&services](http::Request&) { return stats(services); });
}

void register_health_routes(http::App& app, Services& services) {
  app.route("GET", "/health", {}, [&services](http::Request&) { return health(services); });
}

}  // namespace zirn
