/*
 * Implements the staged part of GuardedRetriever. The constructor fixes the pool sizes, and
 * retrieve walks them narrowest first: it asks the pipeline for each pool, reranks it through
 * rerank, orders hits best first and rates all sorted scores with compute_confidence. It stops
 * once a pool is not rated LOW. rerank pairs the query with each document's text, cut to
 * RERANK_PASSAGE_CHARS code points, and rejects a reranker answering the wrong count.
 */
#include "ranking/guarded_retriever.h"

#include <algorithm>
#include <numeric>

#include "common/clock.h"
#include "common/json.h"
#include "common/text.h"

namespace zirn {

// For example, "reranker returned 3 scores for 1 pairs".
RerankerMismatch::RerankerMismatch(std::size_t pairs, std::size_t scores)
    : std::runtime_error("reranker returned " + std::to_string(scores) + " scores for " +
                         std::to_string(pairs) + " pairs") {}

Json to_json(const GuardedHit& hit) {
  Json out = Json::object();
  out["doc_id"] = hit.doc_id;
  out["score"] = hit.score;
  out["prefilter_score"] = hit.prefilter_score;
  // Staged hits carry no source, so their JSON has just three keys.
  if (hit.source) out["source"] = *hit.source;
  return out;
}

// Examples: 200 gives {200}; 700 gives {200, 500, 700}; 1000 gives {200, 500, 1000}; 2000 gives
// {200, 500, 1000, 2000}. 100 gives {100}, and 0 gives {0}, since no listed size fits.
std::vector<int> expansion_stages_for(int max_expansion) {
  std::vector<int> stages;
  for (int size : EXPANSION_STAGES) {
    if (size <= max_expansion) stages.push_back(size);
  }
  if (stages.empty() || stages.back() < max_expansion) stages.push_back(max_expansion);
  return stages;
}

GuardedRetriever::GuardedRetriever(CandidatePipeline& rt_pipeline, Reranker& reranker,
                                   DocTextLookup doc_texts, int max_expansion)
    : rt_(&rt_pipeline),
      reranker_(&reranker),
      doc_texts_(std::move(doc_texts)),
      max_expansion_(std::max(max_expansion, 0)),
      stages_(expansion_stages_for(max_expansion_)) {}

std::vector<double> GuardedRetriever::rerank(
    std::string_view query, const std::vector<GuardedCandidate>& candidates) const {
  std::vector<RerankPair> pairs;
  pairs.reserve(candidates.size());
  for (const GuardedCandidate& candidate : candidates) {
    // Without a lookup every passage is empty, but one pair per candidate is still sent, keeping
    // positions aligned.
    const std::string text = doc_texts_ ? doc_texts_(candidate.doc_id) : std::string();
    pairs.emplace_back(std::string(query), cut_code_points(text, RERANK_PASSAGE_CHARS));
  }
  std::vector<double> scores = reranker_->predict(pairs, RERANK_BATCH_SIZE, false);
  // Callers index scores by candidate position, so a short or long answer must fail here rather
  // than read out of range.
  if (scores.size() != pairs.size()) throw RerankerMismatch(pairs.size(), scores.size());
  return scores;
}

namespace {

// Positions of `scores`, best first (NaN last); equal scores keep pool order.
std::vector<std::size_t> order_by_score(const std::vector<double>& scores) {
  std::vector<std::size_t> order(scores.size());
  std::iota(order.begin(), order.end(), 0);
  // The sort is stable, so equal scores keep the pipeline's order; with scores 2, 5, 2 the order
  // is 1, 0, 2.
  std::stable_sort(order.begin(), order.end(), [&scores](std::size_t left, std::size_t right) {
    return score_before(scores[left], scores[right]);
  });
  return order;
}

}  // namespace

GuardedResult GuardedRetriever::retrieve(std::string_view query, int top_k) const {
  const Stopwatch clock;
  // Clamped first, because a negative int cast to size_t would become huge and resize would never
  // cut.
  const std::size_t keep = static_cast<std::size_t>(std::max(top_k, 0));
  GuardedResult result;
  for (std::size_t stage_idx = 0; stage_idx < stages_.size(); ++stage_idx) {
    const int pool_size = stages_[stage_idx];
    const std::vector<GuardedCandidate> candidates = rt_->retrieve(query, pool_size);
    // An empty pool keeps whatever the previous stage stored; on the first stage the result stays
    // default.
    if (candidates.empty()) break;

    const std::vector<double> scores = rerank(query, candidates);
    const std::vector<std::size_t> order = order_by_score(scores);
    std::vector<double> sorted_scores;
    std::vector<GuardedHit> hits;
    sorted_scores.reserve(order.size());
    hits.reserve(order.size());
    for (std::size_t position : order) {
      const GuardedCandidate& candidate = candidates[position];
      sorted_scores.push_back(scores[position]);
      hits.push_back(GuardedHit{candidate.doc_id, scores[position],
                                candidate.score.value_or(0.0), std::nullopt});
    }
    // Only the hits are cut; sorted_scores keeps the whole pool, so the rating covers every
    // reranked candidate.
    if (hits.size() > keep) hits.resize(keep);

    result.results = std::move(hits);
    result.confidence = compute_confidence(sorted_scores);
    result.candidate_pool = pool_size;
    result.expansion_stages_tried = static_cast<int>(stage_idx) + 1;
    if (result.confidence.level != LEVEL_LOW) break;
    // expanded is set only when another stage follows, so three LOW stages give stages_tried 3 and
    // expanded true.
    if (stage_idx + 1 >= stages_.size()) break;
    result.expanded = true;
  }
  // The latency covers every stage tried.
  result.latency_ms = clock.elapsed_ms();
  return result;
}

}  // namespace zirn
