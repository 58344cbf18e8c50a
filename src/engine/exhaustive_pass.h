#pragma once
// The BM25 first stage without pruning: every matching document is scored,
// document at a time, then the best k are selected. Cheaper than MaxScore
// when k is near the number of matches.

#include <cstddef>
#include <vector>

#include "engine/first_stage.h"
#include "engine/query_lists.h"

namespace zirn::engine {

// The best `k` live documents of `set` (the lists of the first `slots`
// query terms) that pass `filter` (when given), in `order`. Reads every
// list to its end.
std::vector<Candidate> run_exhaustive(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                                      Order order, const DocFilter* filter);

}  // namespace zirn::engine
