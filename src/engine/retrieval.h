#pragma once
// Internal helpers of retrieval shared with the index state.

#include <cstddef>

namespace zirn::engine {

// Smallest automatic search depth.
constexpr std::size_t MIN_AUTO_DEPTH = 500;

// The depth in force: `configured` when positive, otherwise
// max(MIN_AUTO_DEPTH, a third of the live documents).
std::size_t effective_search_depth(std::size_t live_docs, int configured);

// Best first-tier hits of the pool that get the second tier of fine
// scoring (title, file names, compound, phrase), whatever top_k.
constexpr std::size_t SECOND_TIER = 300;

// Whether retrieve prunes by its bounds (the default). Off, it fine-scores
// every candidate of the search depth and runs the post stages on the whole
// pool: the reference the pruned path equals, hit for hit and score for
// score (tests, benchmarks). Thread-safe.
void set_retrieve_pruning(bool on);

}  // namespace zirn::engine
