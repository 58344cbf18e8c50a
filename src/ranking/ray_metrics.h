#pragma once
// Report records of the ray engine: the figures of one fused query and the
// engine-wide metrics of the operator's dashboard.

#include <cstddef>
#include <optional>

#include <nlohmann/json_fwd.hpp>

#include "ranking/ray_fusion.h"

namespace zirn {

// Figures of one fused query; times in ms rounded to 2 decimals, shares in
// percent rounded to 1 decimal.
struct RayQueryMetrics {
  double bvh_ms = 0.0;
  double bm25_ms = 0.0;
  double keyword_ms = 0.0;
  double fusion_ms = 0.0;
  double total_ms = 0.0;
  RayConsensus ray_consensus;
  SignalShares signal_contributions;
  std::size_t candidates_bvh = 0;
  std::size_t candidates_bm25 = 0;
  std::size_t candidates_keyword = 0;
  std::size_t candidates_fused = 0;
};
// {"bvh_ms", "bm25_ms", "keyword_ms", "fusion_ms", "total_ms",
//  "ray_consensus": {"three", "two", "one"},
//  "signal_contributions": {"bvh_pct", "bm25_pct", "keyword_pct"},
//  "candidates": {"bvh", "bm25", "keyword", "fused"}}
nlohmann::ordered_json to_json(const RayQueryMetrics& metrics);

struct RayMetrics {
  bool enabled = false;
  std::size_t n_anchors = 0;
  std::size_t n_docs = 0;
  double build_time_ms = 0.0;  // rounded to 1 decimal
  double memory_mb = 0.0;      // rounded to 2 decimals
  long long query_count = 0;
  double avg_bvh_ms = 0.0;     // averages rounded to 2 decimals
  double avg_bm25_ms = 0.0;
  double avg_keyword_ms = 0.0;
  double avg_fusion_ms = 0.0;
  double avg_total_ms = 0.0;
  std::optional<RayQueryMetrics> last_query;
};
// {"enabled", "n_anchors", "n_docs", "build_time_ms", "memory_mb",
//  "query_count", "avg_bvh_ms", "avg_bm25_ms", "avg_keyword_ms",
//  "avg_fusion_ms", "avg_total_ms", "last_query" (object or null)}
nlohmann::ordered_json to_json(const RayMetrics& metrics);

}  // namespace zirn
