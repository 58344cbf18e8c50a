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

RayEngine::RayEngine() : RayEngine(engine_core_index()) {}

RayEngine::RayEngine(const CoreIndexView& core, int anchors_per_doc, double min_idf,
                     std::array<double, 3> weights)
    : core_(&core),
      anchors_per_doc_(std::max(anchors_per_doc, 0)),
      min_idf_(min_idf),
      weights_(weights) {}

// ---- build ------------------------------------------------------------------

void RayEngine::build_index(const engine::CorpusSnapshot& corpus) {
  const std::uint64_t ticket = ++build_tickets_;
  AnchorBuild build = build_anchor_set(corpus, *core_, anchors_per_doc_, min_idf_);
  if (build.outcome == AnchorBuildOutcome::not_ready) console_line(RAY_SKIP_LINE);
  apply_build(ticket, std::move(build));
}

void RayEngine::apply_build(std::uint64_t ticket, AnchorBuild build) {
  std::lock_guard lock(state_mutex_);
  if (ticket < applied_ticket_) return;  // a build started later already wrote its state
  applied_ticket_ = ticket;
  switch (build.outcome) {
    case AnchorBuildOutcome::not_ready:
      enabled_ = false;
      return;
    case AnchorBuildOutcome::no_qualified_stems:
    case AnchorBuildOutcome::no_anchors:
      n_docs_ = build.n_docs;
      enabled_ = false;
      return;
    case AnchorBuildOutcome::built:
      n_docs_ = build.n_docs;
      set_ = std::move(build.set);
      enabled_ = true;
      return;
  }
}

bool RayEngine::try_build_index(const engine::CorpusSnapshot& corpus) noexcept {
  std::string failure;
  try {
    build_index(corpus);
    return true;
  } catch (const std::exception& error) {
    failure = error.what();
  } catch (...) {
    failure = "unknown error";
  }
  try {
    console_line("  [RT] anchor build failed: " + failure);
  } catch (...) {
  }
  return false;
}

// ---- reads ------------------------------------------------------------------

RayEngine::Published RayEngine::published() const {
  std::lock_guard lock(state_mutex_);
  return Published{set_, enabled_};
}

bool RayEngine::enabled() const { return published().enabled; }

std::size_t RayEngine::n_anchors() const {
  const Published state = published();
  return state.set ? state.set->n_anchors() : 0;
}

double RayEngine::build_time_ms() const {
  const Published state = published();
  return state.set ? state.set->build_time_ms : 0.0;
}

double RayEngine::memory_mb() const {
  const Published state = published();
  return state.set ? state.set->memory_mb : 0.0;
}

std::size_t RayEngine::n_docs() const {
  std::lock_guard lock(state_mutex_);
  return n_docs_;
}

long long RayEngine::query_count() const {
  std::lock_guard lock(stats_mutex_);
  return totals_.count;
}

std::shared_ptr<const AnchorSet> RayEngine::anchor_set() const { return published().set; }

std::vector<DocScore> RayEngine::_bvh_query(
    const std::vector<std::string>& query_stems,
    const std::unordered_map<std::string, double>& query_idf, int top_k, double decay) const {
  const Published state = published();
  if (!state.set) return {};
  return anchor_proximity(*state.set, query_stems, query_idf, top_k, decay);
}

// ---- retrieval --------------------------------------------------------------

double RayEngine::now_ms() const {
  if (clock_) return clock_();
  using Millis = std::chrono::duration<double, std::milli>;
  return Millis(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::vector<std::string> select_query_stems(const std::vector<std::string>& tokens,
                                            const std::function<bool(std::string_view)>& is_stop) {
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (const std::string& token : tokens) {
    if (seen.insert(token).second) distinct.push_back(token);
  }
  std::vector<std::string> stems;
  for (const std::string& token : distinct) {
    if (code_point_count(token) > 1 && !is_stop(token)) stems.push_back(token);
  }
  if (!stems.empty()) return stems;
  if (distinct.size() > RAY_FALLBACK_STEMS) distinct.resize(RAY_FALLBACK_STEMS);
  return distinct;
}

namespace {

template <typename Hit>
RayScores hits_to_scores(const std::vector<Hit>& hits) {
  RayScores scores;
  for (const Hit& hit : hits) {
    if (std::isfinite(hit.score)) scores.set(hit.doc_id, hit.score);
  }
  return scores;
}

RayScores anchor_scores(const AnchorSet* set, const std::vector<std::string>& stems,
                        const std::unordered_map<std::string, double>& query_idf) {
  RayScores scores;
  if (!set) return scores;
  for (const DocScore& hit : anchor_proximity(*set, stems, query_idf, RAY_CANDIDATES)) {
    const std::size_t doc = static_cast<std::size_t>(hit.doc_index);
    if (hit.doc_index >= 0 && doc < set->doc_ids.size()) scores.set(set->doc_ids[doc], hit.score);
  }
  return scores;
}

double rounded_ms(double value) { return py_round(value, 2); }

}  // namespace

std::vector<RayHit> RayEngine::retrieve(std::string_view query, int top_k) {
  top_k = std::max(top_k, 0);
  const Published state = published();
  if (!state.enabled) {
    std::vector<RayHit> passed;
    for (engine::RetrievalHit& hit : core_->retrieve(query, top_k)) {
      passed.push_back(RayHit{std::move(hit.doc_id), hit.score, std::nullopt});
    }
    return passed;
  }

  const double started = now_ms();
  const std::vector<std::string> stems = select_query_stems(
      core_->tokenize(query), [this](std::string_view token) { return core_->is_stop(token); });
  std::unordered_map<std::string, double> query_idf;
  const std::vector<std::optional<double>> idf_values = core_->idf_of(stems);
  for (std::size_t idx = 0; idx < stems.size(); ++idx) {
    query_idf[stems[idx]] = idx < idf_values.size() && idf_values[idx] ? *idf_values[idx] : 1.0;
  }

  QueryTimes times;
  double mark = now_ms();
  const RayScores anchor_raw = anchor_scores(state.set.get(), stems, query_idf);
  times.bvh_ms = now_ms() - mark;
  mark = now_ms();
  const RayScores ranked_raw = hits_to_scores(core_->retrieve(query, RAY_CANDIDATES));
  times.bm25_ms = now_ms() - mark;
  mark = now_ms();
  const RayScores keyword_raw = hits_to_scores(core_->keyword_search(query, RAY_CANDIDATES));
  times.keyword_ms = now_ms() - mark;

  const RayScores anchor = _normalize(anchor_raw);
  const RayScores ranked = _normalize(ranked_raw);
  const RayScores keyword = _normalize(keyword_raw);

  mark = now_ms();
  Fusion fusion = fuse_rays(anchor, ranked, keyword, weights_);
  const double fused_at = now_ms();
  times.fusion_ms = fused_at - mark;
  times.total_ms = fused_at - started;

  RayQueryMetrics metrics;
  metrics.candidates_fused = fusion.candidates.size();
  metrics.ray_consensus = fusion.consensus;
  std::vector<RayHit> hits = best_fused(std::move(fusion.candidates), top_k);

  metrics.bvh_ms = rounded_ms(times.bvh_ms);
  metrics.bm25_ms = rounded_ms(times.bm25_ms);
  metrics.keyword_ms = rounded_ms(times.keyword_ms);
  metrics.fusion_ms = rounded_ms(times.fusion_ms);
  metrics.total_ms = rounded_ms(times.total_ms);
  metrics.signal_contributions = signal_shares(anchor_raw, ranked_raw, keyword_raw);
  metrics.candidates_bvh = anchor_raw.size();
  metrics.candidates_bm25 = ranked_raw.size();
  metrics.candidates_keyword = keyword_raw.size();
  record_query(times, metrics);
  return hits;
}

void RayEngine::record_query(const QueryTimes& times, const RayQueryMetrics& metrics) {
  std::lock_guard lock(stats_mutex_);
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
    std::lock_guard lock(state_mutex_);
    metrics.enabled = enabled_;
    metrics.n_docs = n_docs_;
    if (set_) {
      metrics.n_anchors = set_->n_anchors();
      metrics.build_time_ms = py_round(set_->build_time_ms, 1);
      metrics.memory_mb = py_round(set_->memory_mb, 2);
    }
  }
  std::lock_guard lock(stats_mutex_);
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
