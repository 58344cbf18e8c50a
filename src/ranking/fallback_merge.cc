// GuardedRetriever::retrieve_with_fallback: keyword candidates merged into a
// result that stays LOW after the widening.

#include <algorithm>
#include <unordered_set>

#include "common/clock.h"
#include "ranking/guarded_retriever.h"

namespace zirn {
namespace {

// Fallback candidates whose id the widest pool lacks, in the fallback's
// order; repeats within the fallback are kept.
std::vector<GuardedCandidate> candidates_outside_pool(
    std::vector<GuardedCandidate> fallback, const std::vector<GuardedCandidate>& widest_pool) {
  std::unordered_set<std::string> pool_ids;
  for (const GuardedCandidate& candidate : widest_pool) pool_ids.insert(candidate.doc_id);
  std::erase_if(fallback, [&pool_ids](const GuardedCandidate& candidate) {
    return pool_ids.count(candidate.doc_id) > 0;
  });
  return fallback;
}

}  // namespace

GuardedResult GuardedRetriever::retrieve_with_fallback(std::string_view query, int top_k,
                                                       const KeywordFallback& bm25_fallback) const {
  GuardedResult result = retrieve(query, top_k);
  if (result.confidence.level != LEVEL_LOW || !bm25_fallback) return result;

  const Stopwatch clock;
  std::vector<GuardedCandidate> fallback = bm25_fallback(query, FALLBACK_TOP_K);
  if (fallback.empty()) return result;

  const std::vector<GuardedCandidate> widest_pool = rt_->retrieve(query, max_expansion_);
  const std::vector<GuardedCandidate> kept =
      candidates_outside_pool(std::move(fallback), widest_pool);
  if (kept.empty()) return result;

  const std::vector<double> scores = rerank(query, kept);
  std::vector<GuardedHit> merged = result.results;
  for (std::size_t idx = 0; idx < kept.size(); ++idx) {
    merged.push_back(GuardedHit{kept[idx].doc_id, scores[idx], kept[idx].score.value_or(0.0),
                                std::string(FALLBACK_SOURCE)});
  }
  // Stable: a staged hit stays ahead of a fallback hit with the same score.
  std::stable_sort(merged.begin(), merged.end(), [](const GuardedHit& left, const GuardedHit& right) {
    return score_before(left.score, right.score);
  });

  std::vector<double> merged_scores;
  merged_scores.reserve(merged.size());
  for (const GuardedHit& hit : merged) merged_scores.push_back(hit.score);

  const std::size_t keep = static_cast<std::size_t>(std::max(top_k, 0));
  if (merged.size() > keep) merged.resize(keep);
  result.results = std::move(merged);
  result.confidence = compute_confidence(merged_scores);
  result.candidate_pool += static_cast<int>(kept.size());
  result.latency_ms += clock.elapsed_ms();
  return result;
}

}  // namespace zirn
