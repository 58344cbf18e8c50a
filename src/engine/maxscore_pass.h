#pragma once
// The MaxScore passes of the first stage, document at a time with a top-k
// heap: by BM25 score, and by a caller's lifted score (which also reports
// the BM25 reach of what it keeps). Both skip what cannot enter the heap.

#include <cstddef>
#include <vector>

#include "engine/first_stage.h"
#include "engine/query_lists.h"

namespace zirn::engine {

// The best `k` live documents of `set` (the lists of the first `slots`
// query terms) by BM25 that pass `filter` (when given), in `order`.
// Equals run_exhaustive. Reorders and moves the cursors of `set`.
std::vector<Candidate> run_maxscore(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                                    Order order, const DocFilter* filter);

// The best `k` of them by `lifted.score`, in no order, with their BM25
// reach (counted up to `reach_limit`), as first_stage_lifted promises.
// Reorders and moves the cursors of `set`.
LiftedScan run_lifted(ListSet& set, std::size_t slots, std::size_t k, const DocView& view, const LiftedScore& lifted,
                      const DocFilter* filter, std::size_t reach_limit);

}  // namespace zirn::engine
