#pragma once
// RayEngine: a fusion retriever. Scores documents by how close their anchor
// stems lie to the query's stems, fuses that with the core index's ranked and
// keyword retrieval, and boosts documents the rays agree on. Until an anchor
// index is built (or after a build that ends disabled) `retrieve` passes
// queries through to the core index's ranked retrieval.
//
// Thread-safety: every method may run concurrently with every other. A build
// computes privately and publishes its anchor set as one unit; when builds
// overlap, the one started last wins and an older one never overwrites its
// state. A query takes the published set once and uses it throughout. The
// per-query counters are updated in one step under their own lock.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "ranking/ray_anchor_index.h"
#include "ranking/ray_core_index.h"
#include "ranking/ray_fusion.h"
#include "ranking/ray_metrics.h"

namespace zirn {

inline constexpr int RAY_DEFAULT_ANCHORS_PER_DOC = 10;
inline constexpr double RAY_DEFAULT_MIN_IDF = 0.5;
// Fusion weights of the anchor, ranked and keyword rays.
inline constexpr std::array<double, 3> RAY_DEFAULT_WEIGHTS = {0.3, 0.5, 0.2};
// Hits asked of each ray per query.
inline constexpr int RAY_CANDIDATES = 500;
// Query stems kept when no token qualifies on its own.
inline constexpr std::size_t RAY_FALLBACK_STEMS = 5;
inline constexpr std::string_view RAY_SKIP_LINE = "  RT BVH: skipped (BM25 index not ready yet)";

// The stems a query is searched with: its distinct tokens, in order of first
// occurrence, that are longer than one character and not stop words; when
// none qualifies, the first five distinct tokens whatever they are.
std::vector<std::string> select_query_stems(const std::vector<std::string>& tokens,
                                            const std::function<bool(std::string_view)>& is_stop);

class RayEngine {
 public:
  // Uses the process-wide core index.
  RayEngine();
  // `core` must outlive the engine. A negative `anchors_per_doc` counts as 0.
  explicit RayEngine(const CoreIndexView& core, int anchors_per_doc = RAY_DEFAULT_ANCHORS_PER_DOC,
                     double min_idf = RAY_DEFAULT_MIN_IDF,
                     std::array<double, 3> weights = RAY_DEFAULT_WEIGHTS);
  RayEngine(const RayEngine&) = delete;
  RayEngine& operator=(const RayEngine&) = delete;

  static AnchorPoint _stem_to_pos(std::string_view stem, double idf = 1.0) {
    return stem_to_pos(stem, idf);
  }

  // Builds the anchor index of `corpus` and publishes it (enabled true), or
  // ends disabled: with an empty core IDF table it writes RAY_SKIP_LINE to
  // stdout; with no qualified stem or no anchor it records the corpus size
  // only. Throws what the core index's tokenizer throws; then nothing is
  // published.
  void build_index(const engine::CorpusSnapshot& corpus);
  // build_index for thread entries: never throws. A failure is written to
  // stdout as "  [RT] anchor build failed: <what>" and leaves the published
  // state as it was. Returns false on failure.
  bool try_build_index(const engine::CorpusSnapshot& corpus) noexcept;

  // Anchor proximity search over the published set: document index -> raw
  // score, ascending document index (see anchor_proximity). Empty when no
  // set is published or `query_stems` is empty.
  std::vector<DocScore> _bvh_query(const std::vector<std::string>& query_stems,
                                   const std::unordered_map<std::string, double>& query_idf,
                                   int top_k = RAY_CANDIDATES, double decay = 5.0) const;

  static RayScores _normalize(const RayScores& scores) { return normalize_ray_scores(scores); }

  // At most `top_k` fused hits, best first, each scoring above 0, with
  // "ray_hits". Disabled: the core index's ranked retrieval for `query` and
  // `top_k`, unchanged (no "ray_hits", no counters). A negative `top_k`
  // counts as 0. Throws what the core index throws; counters then stay.
  std::vector<RayHit> retrieve(std::string_view query, int top_k = 100);

  // A consistent snapshot of the build state and query statistics.
  RayMetrics get_metrics() const;

  bool enabled() const;
  std::size_t n_anchors() const;     // of the latest published set; 0 before
  double build_time_ms() const;      // of the latest published set; 0.0 before
  std::size_t n_docs() const;        // corpus size of the latest build past the readiness check
  double memory_mb() const;
  long long query_count() const;
  // The latest published set (null before the first); kept after a build
  // that ends disabled.
  std::shared_ptr<const AnchorSet> anchor_set() const;
  const std::array<double, 3>& weights() const { return weights_; }

  // Replaces the steady clock (milliseconds) that times queries; for tests.
  // Call before the engine is shared between threads.
  void set_clock(std::function<double()> now_ms) { clock_ = std::move(now_ms); }

 private:
  struct Published {
    std::shared_ptr<const AnchorSet> set;
    bool enabled = false;
  };
  struct QueryTotals {
    long long count = 0;
    double bvh_ms = 0.0;
    double bm25_ms = 0.0;
    double keyword_ms = 0.0;
    double fusion_ms = 0.0;
    double total_ms = 0.0;
  };
  struct QueryTimes {
    double bvh_ms = 0.0;
    double bm25_ms = 0.0;
    double keyword_ms = 0.0;
    double fusion_ms = 0.0;
    double total_ms = 0.0;
  };

  Published published() const;
  // Applies a finished build unless a newer one has already written state.
  void apply_build(std::uint64_t ticket, AnchorBuild build);
  double now_ms() const;
  void record_query(const QueryTimes& times, const RayQueryMetrics& metrics);

  const CoreIndexView* core_;
  const int anchors_per_doc_;
  const double min_idf_;
  const std::array<double, 3> weights_;
  std::function<double()> clock_;  // empty: the steady clock

  std::atomic<std::uint64_t> build_tickets_{0};
  mutable std::mutex state_mutex_;
  std::shared_ptr<const AnchorSet> set_;  // GUARDED_BY(state_mutex_)
  bool enabled_ = false;                   // GUARDED_BY(state_mutex_)
  std::size_t n_docs_ = 0;                 // GUARDED_BY(state_mutex_)
  std::uint64_t applied_ticket_ = 0;       // GUARDED_BY(state_mutex_): newest build applied

  mutable std::mutex stats_mutex_;
  QueryTotals totals_;                        // GUARDED_BY(stats_mutex_)
  std::optional<RayQueryMetrics> last_query_;  // GUARDED_BY(stats_mutex_)
};

}  // namespace zirn
