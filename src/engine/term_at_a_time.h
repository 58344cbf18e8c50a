#pragma once
// The lifted first stage term at a time: every posting is added to its
// document's sum, list after list, save those of the longest list a floor
// under the k-th lifted score rules out. Reads every list whole, front to
// back: cheaper than MaxScore while the lists are short against k.

#include <cstddef>

#include "engine/first_stage.h"
#include "engine/query_lists.h"

namespace zirn::engine {

// The best `k` live documents of `set` (the lists of the first `slots`
// query terms) by `lifted.score` that pass `filter` (when given), in no
// order, with their BM25 reach (counted up to `reach_limit`): the same as
// run_lifted. Uses buffers of the calling thread, sized to the generation.
LiftedScan run_lifted_by_terms(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                               const LiftedScore& lifted, const DocFilter* filter, std::size_t reach_limit);

}  // namespace zirn::engine
