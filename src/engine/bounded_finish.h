#pragma once
// The last steps of retrieve: the second tier of fine scoring and the post
// stages (wave bonus, grammar boosts, negation penalty), run only on hits
// whose ceiling can still reach the top. Every step is bounded: a document
// signal adds at most its weight times the BM25 score for the query terms
// the document holds, and each post stage states the most it can make of a
// score. Hits are finished in falling order of their ceilings; once the
// next ceiling is below the top_k-th best finished score, no hit left can
// enter, and the result equals finishing every hit.

#include <cstddef>
#include <vector>

#include "engine/fine_score.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {

// A finished hit and where it stands in the pool (for its signals).
struct RankedHit {
  ScoredDoc hit;
  std::size_t at = 0;
};

// The best `wanted` of `pool` (the best hits by first tier, best first)
// after the second tier (for the first `second_tier` of the pool) and the
// post stages, best first (score, then document index). Pool entries that
// were finished carry their second-tier signals. `prune` false finishes
// every hit: the reference the pruned path must equal. `readings` keeps
// what documents' texts gave across the rankings of one query.
// The most the post stages can make of a hit scoring `score` before them
// (raised by a rounding margin); infinity when a stage states no ceiling.
double post_stage_ceiling(const QueryContext& ctx, const StageRegistry& stages, double score);

std::vector<RankedHit> best_after_stages(const QueryContext& ctx, const StageRegistry& stages, const QueryPlan& plan,
                                         const FineScoreWeights& weights, std::vector<FineScored>& pool,
                                         std::size_t second_tier, std::size_t wanted, bool prune,
                                         DocumentReadings* readings = nullptr);

}  // namespace zirn::engine
