/*
 * Serialises the ray engine's report records to JSON objects. The per-query record becomes flat
 * timings plus nested consensus, share and candidate-count objects. The engine-wide record lists
 * its counters and averages and embeds the last query through the per-query converter.
 */
#include "ranking/ray_metrics.h"

#include "common/json.h"

namespace zirn {

Json to_json(const RayQueryMetrics& metrics) {
  Json consensus = Json::object();
  consensus["three"] = metrics.ray_consensus.three;
  consensus["two"] = metrics.ray_consensus.two;
  consensus["one"] = metrics.ray_consensus.one;

  Json shares = Json::object();
  shares["bvh_pct"] = metrics.signal_contributions.bvh_pct;
  shares["bm25_pct"] = metrics.signal_contributions.bm25_pct;
  shares["keyword_pct"] = metrics.signal_contributions.keyword_pct;

  Json candidates = Json::object();
  candidates["bvh"] = metrics.candidates_bvh;
  candidates["bm25"] = metrics.candidates_bm25;
  candidates["keyword"] = metrics.candidates_keyword;
  candidates["fused"] = metrics.candidates_fused;

  // Keys are assigned in the order the header lists them, and the three nested objects are moved
  // in after the timings.
  Json out = Json::object();
  out["bvh_ms"] = metrics.bvh_ms;
  out["bm25_ms"] = metrics.bm25_ms;
  out["keyword_ms"] = metrics.keyword_ms;
  out["fusion_ms"] = metrics.fusion_ms;
  out["total_ms"] = metrics.total_ms;
  out["ray_consensus"] = std::move(consensus);
  out["signal_contributions"] = std::move(shares);
  out["candidates"] = std::move(candidates);
  return out;
}

Json to_json(const RayMetrics& metrics) {
  Json out = Json::object();
  out["enabled"] = metrics.enabled;
  out["n_anchors"] = metrics.n_anchors;
  out["n_docs"] = metrics.n_docs;
  out["build_time_ms"] = metrics.build_time_ms;
  out["memory_mb"] = metrics.memory_mb;
  out["query_count"] = metrics.query_count;
  out["avg_bvh_ms"] = metrics.avg_bvh_ms;
  out["avg_bm25_ms"] = metrics.avg_bm25_ms;
  out["avg_keyword_ms"] = metrics.avg_keyword_ms;
  out["avg_fusion_ms"] = metrics.avg_fusion_ms;
  out["avg_total_ms"] = metrics.avg_total_ms;
  // Before any query is recorded, last_query is null rather than an empty object, so readers must
  // handle both.
  out["last_query"] = metrics.last_query ? to_json(*metrics.last_query) : Json(nullptr);
  return out;
}

}  // namespace zirn
