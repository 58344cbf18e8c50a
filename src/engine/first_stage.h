#pragma once
// The first stage of retrieval: disjunctive BM25 over the posting lists of a
// generation, document at a time. Two strategies give identical results:
//   maxscore   - top-k heap with MaxScore pruning (Turtle & Flood): lists
//                whose bounds cannot lift a document past the k-th score
//                are only probed, never driven; a run of documents whose
//                block bounds (block_maxima.h) cannot reach it is passed
//                over whole, and so is a posting held by one driving list
//                alone whose score plus the other lists' bounds cannot.
//   exhaustive - every matching document is scored, then the best k are
//                selected; cheaper when k is near the number of matches.
// Scores are summed in query-term order in float, so both strategies agree
// bit for bit; ties break by document index (lower first).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "engine/generation.h"

namespace zirn::engine {

// Query terms beyond this many are not scored (one bit each in a mask).
constexpr std::size_t MAX_QUERY_TERMS = 32;

// One distinct query term (a "slot"), in query order.
struct QueryTerm {
  TermId term = 0;
  float weight = 0;  // bm25_weight(idf)
};

// Query terms in a mask. std::popcount becomes a library call on a build
// for the baseline x86-64, and pruning and the first tier ask this for every
// document they test.
inline std::size_t held_terms(std::uint32_t mask) {
  mask = mask - ((mask >> 1) & 0x55555555u);
  mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
  return (((mask + (mask >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24;
}

// A document that matched, with what the fine scoring needs of it.
struct Candidate {
  DocIndex doc = 0;
  float bm25 = 0;
  std::uint32_t term_mask = 0;  // bit i: query term i is in the document
  std::uint32_t tf_sum = 0;     // summed tf of the query terms
};

// Whether a document may be a candidate (the query's field filters). Asked
// only about live documents that would otherwise enter the best k, so the
// k returned are the best k of the documents that pass.
using DocFilter = std::function<bool(DocIndex doc)>;

enum class Strategy { automatic, maxscore, exhaustive };
enum class Order { best_first, any };

// Best `k` live documents for `terms` that pass `filter` (when given).
// Order::any leaves the chosen candidates in no particular order (the
// retrieval re-ranks them anyway). Thread-safe: reads `gen` only (and calls
// `filter` on the calling thread).
std::vector<Candidate> first_stage(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                                   Strategy strategy = Strategy::automatic, Order order = Order::best_first,
                                   const DocFilter* filter = nullptr);

// A score of the caller's that ranks documents instead of BM25 (the first
// tier of fine scoring): for a document that holds at most n of the query
// terms, never above lift[n] times its BM25 score (lift is non-decreasing
// in n); for a document that holds query term `slot`, never below
// least_with[slot] times its BM25 score (0 claims nothing).
struct LiftedScore {
  std::array<double, MAX_QUERY_TERMS + 1> lift{};
  std::function<double(const Candidate&)> score;
  std::array<double, MAX_QUERY_TERMS> least_with{};
};

// What a lifted scan found.
struct LiftedScan {
  std::vector<Candidate> best;  // the best k by the lifted score, in no order
  // At least the live documents with a BM25 score at least the lowest of
  // `best` (a count, or a bound on it from what the pass skipped): at least
  // the BM25 rank (among passing documents) that every document of `best`
  // is within. Counting may stop once it passes `reach_limit`.
  std::size_t bm25_reach = 0;
};

// The best `k` live documents for `terms` that pass `filter`, ranked by
// `lifted.score` (then document index). Strategy::maxscore: one MaxScore
// pass that skips what cannot reach the k-th lifted score; exhaustive:
// term at a time, every posting summed save those a floor under the k-th
// lifted score rules out; automatic picks the cheaper for the lists' length
// against k. All give the same. Thread-safe as first_stage.
LiftedScan first_stage_lifted(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                              const LiftedScore& lifted, const DocFilter* filter = nullptr,
                              std::size_t reach_limit = std::numeric_limits<std::size_t>::max(),
                              Strategy strategy = Strategy::automatic);

// Scores given documents exactly as the first stage would (0 when they hold
// no term); for candidates that come from elsewhere (spatial widening).
std::vector<Candidate> score_documents(const Generation& gen, std::span<const QueryTerm> terms,
                                       std::span<const DocIndex> docs);

// True when `a` ranks before `b`: higher score, then lower document index.
inline bool ranks_before(float score_a, DocIndex doc_a, float score_b, DocIndex doc_b) {
  if (score_a != score_b) return score_a > score_b;
  return doc_a < doc_b;
}

}  // namespace zirn::engine
