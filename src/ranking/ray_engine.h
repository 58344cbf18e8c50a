#pragma once
// RayEngine: a fusion retriever over the core index's ranked retrieval. Its
// anchor ray (whether the query's stems are among a document's rarest
// stems, its anchors) and keyword ray (plain keyword scores) lift the core
// index's hits by a bounded share where they back them, so near ties are
// settled by them and the core index's ranking is never undone. Until an
// anchor index is built (or after a build that ends disabled) `retrieve`
// passes queries through to the core index's ranked retrieval. Changes of
// the corpus reach the anchor index as they reach the core index.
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
// Weights of the anchor, ranked and keyword rays: the ranked ray is the
// base; the other two share the lift in the proportion of theirs.
inline constexpr std::array<double, 3> RAY_DEFAULT_WEIGHTS = {0.3, 0.5, 0.2};
// Documents the anchor proximity search keeps per query.
inline constexpr int RAY_CANDIDATES = 500;
// An anchor within this distance of a query stem's point is that stem's
// own anchor (the same stem, placed with the idf of its build): the
// anchor ray's evidence. Points of other stems lie this close by chance
// about once in 50,000 pairs.
inline constexpr double RAY_ANCHOR_MATCH_RADIUS = 0.05;
// Falloff of an anchor's weight with its distance.
inline constexpr double RAY_DECAY = 5.0;
// Query stems kept when no token qualifies on its own.
inline constexpr std::size_t RAY_FALLBACK_STEMS = 5;
inline constexpr std::string_view RAY_SKIP_LINE = "  RT BVH: skipped (BM25 index not ready yet)";

// The stems a query is searched with: its distinct tokens, in order of first
// occurrence, that are longer than one character and not stop words; when
// none qualifies, the first five distinct tokens whatever they are.
std::vector<std::string> select_query_stems(const std::vector<std::string>& tokens,
                                            const std::function<bool(std::string_view)>& is_stop);

// One hit of the core index handed to the fusion.
struct CoreHit {
  std::string_view doc_id;
  double score = 0.0;
};

// One hit as the fusion placed it: `at` is its position among the hits
// given, `score` its fused score.
struct FusedHit {
  std::size_t at = 0;
  double score = 0.0;
  int ray_hits = 1;
};

class RayEngine {
 public:
  // Uses the process-wide core index.
  RayEngine();
  // `core` must outlive the engine. A negative `anchors_per_doc` counts as 0.
  explicit RayEngine(const CoreIndexView& core, int anchors_per_doc = RAY_DEFAULT_ANCHORS_PER_DOC,
                     double min_idf = RAY_DEFAULT_MIN_IDF,
                     std::array<double, 3> weights = RAY_DEFAULT_WEIGHTS, double max_lift = RAY_MAX_LIFT);
  RayEngine(const RayEngine&) = delete;
  RayEngine& operator=(const RayEngine&) = delete;

  static AnchorPoint _stem_to_pos(std::string_view stem, double idf = 1.0) {
    return stem_to_pos(stem, idf);
  }

  // Builds the anchor index of `corpus` and publishes it (enabled true), or
  // ends disabled: with an empty core IDF table it writes RAY_SKIP_LINE to
  // stdout; with no qualified stem or no anchor it records the corpus size
  // only. Changes applied while it builds (apply_changes) are replayed onto
  // what it publishes. Throws what the core index's tokenizer throws; then
  // nothing is published.
  void build_index(const engine::CorpusSnapshot& corpus);
  // The same with the corpus that `read` returns, read once the engine
  // records changes: a change committed while `read` runs reaches the new
  // index through the snapshot or through the replay (both, harmlessly).
  void build_index_from(const std::function<engine::CorpusSnapshot()>& read);
  // build_index_from for thread entries: never throws. A failure is written
  // to stdout as "  [RT] anchor build failed: <what>" and leaves the
  // published state as it was. Returns false on failure.
  bool try_build_index(const std::function<engine::CorpusSnapshot()>& read) noexcept;

  // Brings the published anchor index up to date with one batch of changes
  // of the core index, applied to it just before: the documents of
  // `removed` lose their anchors, then each added document (replacing the
  // one of its id) gets the anchors a build would give it under the core
  // index's IDF table now. Its cost follows the batch, not the corpus.
  // Queries see the change when this returns. A no-op while nothing has
  // been built. Throws what the core index's tokenizer throws.
  void apply_changes(const engine::IndexChanges& changes);

  // Anchor proximity search over the published index: document index ->
  // raw score, ascending document index (see anchor_proximity; the added
  // documents are numbered after the built ones). Empty when nothing is
  // published or `query_stems` is empty.
  std::vector<DocScore> _bvh_query(const std::vector<std::string>& query_stems,
                                   const std::unordered_map<std::string, double>& query_idf,
                                   int top_k = RAY_CANDIDATES, double decay = 5.0) const;

  static RayScores _normalize(const RayScores& scores) { return normalize_ray_scores(scores); }

  // The core index's ranked retrieval of `query` (at most `top_k` hits),
  // its first `fuse_depth` hits reordered by the fusion (fuse), each with
  // "ray_hits"; the hits after them keep their places and scores (ray_hits
  // 1). So every hit holds a word of the query or of `widening`, a query
  // the core index finds nothing for finds nothing here, and no hit moves
  // past one that the core index scores more than RAY_MAX_LIFT above it.
  // Disabled: the core index's ranked retrieval, unchanged (no "ray_hits",
  // no counters). A negative `top_k` counts as 0. `matched` as the core
  // index reports it. Throws what the core index throws; counters then stay.
  std::vector<RayHit> retrieve(std::string_view query, int top_k = 100);
  std::vector<RayHit> retrieve(std::string_view query, int top_k, std::string_view widening,
                               std::size_t fuse_depth, std::size_t* matched = nullptr);

  // The fusion over hits of the core index for `query` (best first): each
  // hit's score lifted by at most RAY_MAX_LIFT of itself where the anchor
  // ray (the query's stems among the document's anchors) and the keyword
  // ray (its plain keyword score against the best of `hits`) back it, then
  // the hits in order of the lifted scores (stable). Counts as one fused
  // query in the metrics; `ranked_ms` is what the caller spent on the
  // ranked ray. Disabled: the hits as given.
  std::vector<FusedHit> fuse(std::string_view query, const std::vector<CoreHit>& hits, double ranked_ms = 0.0);

  // A consistent snapshot of the build state and query statistics.
  RayMetrics get_metrics() const;

  bool enabled() const;
  std::size_t n_anchors() const;     // of the published index; 0 before
  double build_time_ms() const;      // of the latest published build; 0.0 before
  std::size_t n_docs() const;        // documents of the published index, or the corpus size of a build that ended disabled
  double memory_mb() const;
  long long query_count() const;
  // The latest published index (nullopt before the first); kept after a
  // build that ends disabled.
  std::optional<AnchorIndex> anchor_index() const;
  const std::array<double, 3>& weights() const { return weights_; }

  // Replaces the steady clock (milliseconds) that times queries; for tests.
  // Call before the engine is shared between threads.
  void set_clock(std::function<double()> now_ms) { clock_ = std::move(now_ms); }

 private:
  struct Published {
    std::optional<AnchorIndex> index;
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
  // One batch of changes in anchor form.
  struct AnchorBatch {
    std::vector<std::string> removed;
    std::vector<std::shared_ptr<const DocAnchors>> added;
  };

  Published published() const;
  // Builds `corpus` for the build of `ticket`, whose recording has begun.
  void build_recorded(std::uint64_t ticket, const engine::CorpusSnapshot& corpus);
  // Applies a finished build unless a newer one has already written state,
  // replaying the batches recorded meanwhile, and ends the build's
  // recording.
  void apply_build(std::uint64_t ticket, AnchorBuild build);
  void end_recording();
  double now_ms() const;
  void record_query(const QueryTimes& times, const RayQueryMetrics& metrics);

  const CoreIndexView* core_;
  const int anchors_per_doc_;
  const double min_idf_;
  const std::array<double, 3> weights_;
  const double max_lift_;
  std::function<double()> clock_;  // empty: the steady clock

  std::atomic<std::uint64_t> build_tickets_{0};
  mutable std::mutex state_mutex_;
  std::optional<AnchorIndex> index_;   // GUARDED_BY(state_mutex_)
  bool enabled_ = false;               // GUARDED_BY(state_mutex_)
  std::size_t n_docs_ = 0;             // GUARDED_BY(state_mutex_): of the latest build past the readiness check
  std::uint64_t applied_ticket_ = 0;   // GUARDED_BY(state_mutex_): newest build applied
  std::size_t recording_ = 0;          // GUARDED_BY(state_mutex_): builds under way
  std::vector<AnchorBatch> recorded_;  // GUARDED_BY(state_mutex_): batches applied while a build runs

  mutable std::mutex stats_mutex_;
  QueryTotals totals_;                        // GUARDED_BY(stats_mutex_)
  std::optional<RayQueryMetrics> last_query_;  // GUARDED_BY(stats_mutex_)
};

}  // namespace zirn
