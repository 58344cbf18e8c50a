/*
 * Implements RayEngine, which adds anchor and keyword evidence to the core index's ranked hits and
 * keeps an anchor index in step with corpus builds and incremental changes. A build takes an
 * increasing ticket and raises `recording_`, computes its anchors without the lock, then
 * `apply_build` publishes them only if no later ticket already has, replaying the change batches
 * saved in `recorded_` meanwhile. `apply_changes` also computes anchors outside the lock, then
 * patches the published index and saves the batch for any build under way. Queries read the
 * published pair once through `published()`; `fuse` combines the three rays per hit through
 * `fuse_evidence`, stable-sorts, and records timings under the separate `stats_mutex_`.
 */
#include "ranking/ray_engine.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <unordered_set>

#include "common/console.h"
#include "common/pyfmt.h"
#include "common/text.h"

namespace zirn {

namespace {

// Bytes counted per anchor in the memory estimate: 52,429 anchors give 52,429 × 20 / 1,048,576 ≈
// 1.0 MB.
constexpr double ANCHOR_BYTES = 20.0;

// Two decimals, so a keyword time of 1/3 ms is reported as 0.33.
double rounded_ms(double value) { return py_round(value, 2); }

}  // namespace

RayEngine::RayEngine() : RayEngine(engine_core_index()) {}

// `core_` is kept as a pointer, so the view must outlive the engine; a negative anchor count is
// clamped to 0 here once.
RayEngine::RayEngine(const CoreIndexView& core, int anchors_per_doc, double min_idf,
                     std::array<double, 3> weights, double max_lift)
    : core_(&core),
      anchors_per_doc_(std::max(anchors_per_doc, 0)),
      min_idf_(min_idf),
      weights_(weights),
      max_lift_(max_lift) {}

// ---- build ------------------------------------------------------------------

void RayEngine::build_index(const engine::CorpusSnapshot& corpus) {
  // Atomic increment gives every build a distinct, increasing ticket, which `apply_build` compares
  // to tell which build started later.
  const std::uint64_t ticket = ++build_tickets_;
  {
    std::lock_guard lock(state_mutex_);
    // Recording begins before anything is built, so an `apply_changes` landing during the build
    // keeps its batch for replay.
    ++recording_;
  }
  build_recorded(ticket, corpus);
}

// The snapshot is read only after recording has begun, so a change committed during `read` is in
// the snapshot, the replay, or both.
void RayEngine::build_index_from(const std::function<engine::CorpusSnapshot()>& read) {
  const std::uint64_t ticket = ++build_tickets_;
  {
    std::lock_guard lock(state_mutex_);
    ++recording_;
  }
  engine::CorpusSnapshot corpus;
  try {
    corpus = read();
  } catch (...) {
    // A failed read must still end its recording; otherwise `recording_` never returns to zero and
    // `recorded_` keeps every later batch.
    end_recording();
    throw;
  }
  build_recorded(ticket, corpus);
}

void RayEngine::build_recorded(std::uint64_t ticket, const engine::CorpusSnapshot& corpus) {
  AnchorBuild build;
  try {
    // No lock is held during the build: queries and `apply_changes` keep running on the published
    // state.
    build = build_anchor_set(corpus, *core_, anchors_per_doc_, min_idf_);
  } catch (...) {
    end_recording();
    throw;
  }
  if (build.outcome == AnchorBuildOutcome::not_ready) console_line(RAY_SKIP_LINE);
  apply_build(ticket, std::move(build));
}

void RayEngine::end_recording() {
  std::lock_guard lock(state_mutex_);
  // The last build to finish clears the batches; while any build is under way they are kept, since
  // each may still replay them.
  if (--recording_ == 0) recorded_.clear();
}

void RayEngine::apply_build(std::uint64_t ticket, AnchorBuild build) {
  std::lock_guard lock(state_mutex_);
  // Example: builds 1 and 2 overlap and 2 applies first, setting `applied_ticket_` to 2; build 1
  // then finds 1 < 2 and is discarded, but still ends its recording below.
  const bool stale = ticket < applied_ticket_;  // a build started later already wrote its state
  if (!stale) {
    applied_ticket_ = ticket;
    switch (build.outcome) {
      // `index_` and `n_docs_` stay as they were; only fusion is turned off, so `anchor_index()`
      // still returns the older index.
      case AnchorBuildOutcome::not_ready:
        enabled_ = false;
        break;
      case AnchorBuildOutcome::no_qualified_stems:
      case AnchorBuildOutcome::no_anchors:
        n_docs_ = build.n_docs;
        enabled_ = false;
        break;
      case AnchorBuildOutcome::built: {
        n_docs_ = build.n_docs;
        AnchorIndex fresh{std::move(build.set), std::make_shared<const AnchorChanges>()};
        // Batches are replayed in arrival order, so changes that arrived while the anchors were
        // computed are not lost from the new index.
        for (const AnchorBatch& batch : recorded_) fresh = fresh.with(batch.removed, batch.added);
        index_ = std::move(fresh);
        enabled_ = true;
        break;
      }
    }
  }
  // Runs for stale builds too, so every build started ends exactly one recording.
  if (--recording_ == 0) recorded_.clear();
}

bool RayEngine::try_build_index(const std::function<engine::CorpusSnapshot()>& read) noexcept {
  std::string failure;
  try {
    build_index_from(read);
    return true;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  // The report itself can throw (string building, console), and a `noexcept` function must not let
  // that escape.
  try {
    console_line("  [RT] anchor build failed: " + failure);
  } catch (...) {
  }
  return false;
}

void RayEngine::apply_changes(const engine::IndexChanges& changes) {
  if (changes.empty()) return;
  {
    std::lock_guard lock(state_mutex_);
    // Without a published index or a build to replay onto, the batch would reach nothing.
    if (!index_ && recording_ == 0) return;  // nothing to bring up to date
  }
  // Anchors are made without the lock: queries go on meanwhile.
  AnchorBatch batch;
  batch.removed = changes.removed;
  batch.added.reserve(changes.added.size());
  for (const engine::SnapshotDoc& doc : changes.added)
    batch.added.push_back(std::make_shared<const DocAnchors>(document_anchors(doc, *core_, anchors_per_doc_, min_idf_)));
  std::lock_guard lock(state_mutex_);
  // State is checked again under the lock, since a build may have published or started after the
  // check above.
  if (index_) index_ = index_->with(batch.removed, batch.added);
  // The running build computes from an older snapshot; saving the batch lets its replay carry this
  // change.
  if (recording_ > 0) recorded_.push_back(std::move(batch));
}

// ---- reads ------------------------------------------------------------------

RayEngine::Published RayEngine::published() const {
  std::lock_guard lock(state_mutex_);
  // The index and flag are copied together, so a query never pairs one build's index with another
  // build's enabled flag.
  return Published{index_, enabled_};
}

bool RayEngine::enabled() const {
  std::lock_guard lock(state_mutex_);
  return enabled_;
}

std::size_t RayEngine::n_anchors() const {
  const Published state = published();
  return state.index ? state.index->n_anchors() : 0;
}

double RayEngine::build_time_ms() const {
  const Published state = published();
  return state.index ? state.index->set->build_time_ms : 0.0;
}

double RayEngine::memory_mb() const {
  const Published state = published();
  return state.index ? static_cast<double>(state.index->n_anchors()) * ANCHOR_BYTES / 1048576.0 : 0.0;
}

std::size_t RayEngine::n_docs() const {
  std::lock_guard lock(state_mutex_);
  // An enabled index counts documents after later changes; otherwise it is the corpus size of the
  // latest build past the readiness check.
  return enabled_ && index_ ? index_->n_docs() : n_docs_;
}

long long RayEngine::query_count() const {
  std::lock_guard lock(stats_mutex_);
  return totals_.count;
}

std::optional<AnchorIndex> RayEngine::anchor_index() const { return published().index; }

std::vector<DocScore> RayEngine::_bvh_query(
    const std::vector<std::string>& query_stems,
    const std::unordered_map<std::string, double>& query_idf, int top_k, double decay) const {
  const Published state = published();
  if (!state.index) return {};
  return anchor_proximity(*state.index, query_stems, query_idf, top_k, decay);
}

// ---- retrieval --------------------------------------------------------------

double RayEngine::now_ms() const {
  if (clock_) return clock_();
  using Millis = std::chrono::duration<double, std::milli>;
  // Only differences of these values are used, so the epoch does not matter.
  return Millis(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> select_query_stems(const std::vector<std::string>& tokens,
                                            const std::function<bool(std::string_view)>& is_stop) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& token : tokens) {
    // Keeps the first occurrence of each token in order: {"the","rust","of","x","rust","gear"}
    // becomes {"the","rust","of","x","gear"}.
    if (seen.insert(token).second) distinct.push_back(token);
  }
  std::vector<std::string> stems;
  for (const std::string& token : distinct) {
    // Counting code points means "é", two bytes, is one character and is dropped.
    if (code_point_count(token) > 1 && !is_stop(token)) stems.push_back(token);
  }
  if (!stems.empty()) return stems;
  // Fallback when nothing qualifies: {"the","of","a","the"} gives {"the","of","a"}, at most
  // RAY_FALLBACK_STEMS of them.
  if (distinct.size() > RAY_FALLBACK_STEMS) distinct.resize(RAY_FALLBACK_STEMS);
  return distinct;
}

namespace {

// A query stem as the anchor ray looks for it.
struct StemPoint {
  AnchorPoint point;
  double weight = 0.0;  // its idf now
};

// How much of the query a document's anchors match: the summed weight of
// its anchors that are the query's own stems (idf of the anchor times idf
// of the stem, falling off with the distance between their points) over
// the most all of them could give (each stem's idf squared).
double anchor_evidence(const AnchorIndex& index, std::string_view doc_id, const std::vector<StemPoint>& stems,
                       double most, double& raw) {
  // Reset first so the caller's raw sum stays right even on the early return.
  raw = 0.0;
  // Also catches NaN; with no usable stems `most` is 0 and the evidence is 0.
  if (!(most > 0.0)) return 0.0;
  index.for_each_anchor(doc_id, [&](const AnchorPoint& anchor, float idf) {
    for (const StemPoint& stem : stems) {
      const double dx = static_cast<double>(anchor[0]) - stem.point[0];
      const double dy = static_cast<double>(anchor[1]) - stem.point[1];
      const double dz = static_cast<double>(anchor[2]) - stem.point[2];
      const double distance = std::sqrt(dx * dx + dy * dy + dz * dz);
      if (distance > RAY_ANCHOR_MATCH_RADIUS) continue;
      // Example: anchor idf 5, stem weight 5, distance 0 gives 25; at distance 0.05 it gives 25 ×
      // e^-0.25 ≈ 19.5.
      raw += static_cast<double>(idf) * stem.weight * std::exp(-distance * RAY_DECAY);
    }
  });
  // Capped at 1 because several anchors near one stem can add up past `most`.
  return std::min(raw / most, 1.0);
}

// Highest first; NaN after every number.
bool scores_before(double a, double b) {
  // NaN sorts after every number and NaNs tie, keeping the strict weak ordering that `stable_sort`
  // requires.
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

}  // namespace

std::vector<FusedHit> RayEngine::fuse(std::string_view query, const std::vector<CoreHit>& hits, double ranked_ms) {
  std::vector<FusedHit> fused(hits.size());
  // Positions, scores and ray_hits 1 are what a disabled engine returns unchanged.
  for (std::size_t at = 0; at < hits.size(); ++at) fused[at] = FusedHit{at, hits[at].score, 1};
  const Published state = published();
  if (!state.enabled || !state.index) return fused;

  const double started = now_ms();
  QueryTimes times;
  times.bm25_ms = ranked_ms;

  double mark = now_ms();
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const CoreHit& hit : hits) ids.emplace_back(hit.doc_id);
  // Its `bm25` entries are read by the position of the hit in `hits`; missing entries count as 0.
  const CoreIndexView::KeywordEvidence keyword = core_->keyword_evidence(query, ids);
  times.keyword_ms = now_ms() - mark;

  mark = now_ms();
  const std::vector<std::string> stems =
      select_query_stems(keyword.tokens, [this](std::string_view token) { return core_->is_stop(token); });
  const std::vector<std::optional<double>> idf_values = core_->idf_of(stems);
  std::vector<StemPoint> points;
  double most = 0.0;
  for (std::size_t idx = 0; idx < stems.size(); ++idx) {
    // A stem without an idf weighs 1.0; zero, negative or non-finite weights are dropped and
    // excluded from `most`.
    const double weight = idx < idf_values.size() && idf_values[idx] ? *idf_values[idx] : 1.0;
    if (!(weight > 0.0) || !std::isfinite(weight)) continue;
    points.push_back(StemPoint{stem_to_pos(stems[idx], weight), weight});
    // `most` is the sum of squared weights: one stem with idf 5 gives 25.
    most += weight * weight;
  }
  std::vector<double> anchor(hits.size(), 0.0);
  double anchor_sum = 0.0;
  for (std::size_t at = 0; at < hits.size(); ++at) {
    double raw = 0.0;
    anchor[at] = anchor_evidence(*state.index, hits[at].doc_id, points, most, raw);
    anchor_sum += raw;
  }
  times.bvh_ms = now_ms() - mark;

  mark = now_ms();
  double best_keyword = 0.0;
  double keyword_sum = 0.0;
  // `best_keyword` starts at 0, so if no finite score is positive every keyword evidence below is
  // 0.
  for (std::size_t at = 0; at < hits.size() && at < keyword.bm25.size(); ++at) {
    if (std::isfinite(keyword.bm25[at])) {
      best_keyword = std::max(best_keyword, keyword.bm25[at]);
      keyword_sum += keyword.bm25[at];
    }
  }
  RayQueryMetrics metrics;
  double ranked_sum = 0.0;
  for (std::size_t at = 0; at < hits.size(); ++at) {
    RayEvidence evidence;
    evidence.ranked = hits[at].score;
    evidence.anchor = anchor[at];
    const double bm25 = at < keyword.bm25.size() ? keyword.bm25[at] : 0.0;
    // Relative to the best hit: bm25 1.0 against a best of 2.0 gives 0.5.
    evidence.keyword = best_keyword > 0.0 && std::isfinite(bm25) ? bm25 / best_keyword : 0.0;
    const FusedScore score = fuse_evidence(evidence, weights_, max_lift_);
    fused[at].score = score.score;
    fused[at].ray_hits = score.ray_hits;
    if (std::isfinite(hits[at].score)) ranked_sum += hits[at].score;
    metrics.candidates_bvh += evidence.anchor > 0.0;
    metrics.candidates_keyword += evidence.keyword > 0.0;
    if (score.ray_hits == 3) ++metrics.ray_consensus.three;
    else if (score.ray_hits == 2) ++metrics.ray_consensus.two;
    else ++metrics.ray_consensus.one;
  }
  // Stable, so hits with equal fused scores keep the core index's order.
  std::stable_sort(fused.begin(), fused.end(),
                   [](const FusedHit& a, const FusedHit& b) { return scores_before(a.score, b.score); });
  const double done = now_ms();
  times.fusion_ms = done - mark;
  // Includes the time the caller spent on ranked retrieval before `fuse` began.
  times.total_ms = done - started + ranked_ms;

  metrics.bvh_ms = rounded_ms(times.bvh_ms);
  metrics.bm25_ms = rounded_ms(times.bm25_ms);
  metrics.keyword_ms = rounded_ms(times.keyword_ms);
  metrics.fusion_ms = rounded_ms(times.fusion_ms);
  metrics.total_ms = rounded_ms(times.total_ms);
  metrics.signal_contributions = signal_shares(anchor_sum, ranked_sum, keyword_sum);
  metrics.candidates_bm25 = hits.size();
  metrics.candidates_fused = hits.size();
  record_query(times, metrics);
  return fused;
}

std::vector<RayHit> RayEngine::retrieve(std::string_view query, int top_k) {
  // With a negative `top_k` the depth is 0: nothing is fused, but an enabled engine still counts
  // the query.
  const std::size_t depth = static_cast<std::size_t>(std::max(top_k, 0));
  return retrieve(query, top_k, {}, depth, nullptr);
}

std::vector<RayHit> RayEngine::retrieve(std::string_view query, int top_k, std::string_view widening,
                                        std::size_t fuse_depth, std::size_t* matched) {
  top_k = std::max(top_k, 0);
  // Read before retrieval; `fuse` takes its own snapshot and returns the hits unchanged if a build
  // has disabled the engine meanwhile.
  const bool fusing = enabled();
  const double started = now_ms();
  std::vector<engine::RetrievalHit> ranked = core_->retrieve(query, top_k, widening, matched);
  const double ranked_ms = now_ms() - started;
  std::vector<RayHit> out;
  out.reserve(ranked.size());
  if (!fusing) {
    for (engine::RetrievalHit& hit : ranked) out.push_back(RayHit{std::move(hit.doc_id), hit.score, std::nullopt});
    return out;
  }
  std::vector<CoreHit> head;
  const std::size_t depth = std::min(fuse_depth, ranked.size());
  head.reserve(depth);
  // `head` borrows the ids of `ranked` as string_views, so `ranked` must stay intact until `fuse`
  // returns.
  for (std::size_t at = 0; at < depth; ++at) head.push_back(CoreHit{ranked[at].doc_id, ranked[at].score});
  // `hit.at` maps each fused hit back to its entry in `ranked`.
  for (const FusedHit& hit : fuse(query, head, ranked_ms))
    out.push_back(RayHit{ranked[hit.at].doc_id, hit.score, hit.ray_hits});
  // The tail is moved only after fusion has finished with the borrowed ids.
  for (std::size_t at = depth; at < ranked.size(); ++at)
    out.push_back(RayHit{std::move(ranked[at].doc_id), ranked[at].score, 1});
  return out;
}

void RayEngine::record_query(const QueryTimes& times, const RayQueryMetrics& metrics) {
  std::lock_guard lock(stats_mutex_);
  // One lock over the count and the totals keeps the averages consistent.
  totals_.count += 1;
  totals_.bvh_ms += times.bvh_ms;
  totals_.bm25_ms += times.bm25_ms;
  totals_.keyword_ms += times.keyword_ms;
  totals_.fusion_ms += times.fusion_ms;
  totals_.total_ms += times.total_ms;
  last_query_ = metrics;
}

// ---- metrics ----------------------------------------------------------------

RayMetrics RayEngine::get_metrics() const {
  RayMetrics metrics;
  {
    // The state lock is released before the stats lock is taken; the two are never held together
    // here.
    std::lock_guard lock(state_mutex_);
    metrics.enabled = enabled_;
    metrics.n_docs = enabled_ && index_ ? index_->n_docs() : n_docs_;
    if (index_) {
      metrics.n_anchors = index_->n_anchors();
      metrics.build_time_ms = py_round(index_->set->build_time_ms, 1);
      metrics.memory_mb = py_round(static_cast<double>(index_->n_anchors()) * ANCHOR_BYTES / 1048576.0, 2);
    }
  }
  std::lock_guard lock(stats_mutex_);
  // Floor of 1 avoids 0/0: a new engine reports averages of 0.0.
  const double divisor = static_cast<double>(std::max<long long>(totals_.count, 1));
  metrics.query_count = totals_.count;
  metrics.avg_bvh_ms = rounded_ms(totals_.bvh_ms / divisor);
  metrics.avg_bm25_ms = rounded_ms(totals_.bm25_ms / divisor);
  metrics.avg_keyword_ms = rounded_ms(totals_.keyword_ms / divisor);
  metrics.avg_fusion_ms = rounded_ms(totals_.fusion_ms / divisor);
  metrics.avg_total_ms = rounded_ms(totals_.total_ms / divisor);
  metrics.last_query = last_query_;
  return metrics;
}

}  // namespace zirn
