#pragma once
// The orders the first-stage passes rank by, and the top-k heap they keep
// (worst entry on top): by BM25 score, or by a lifted score. Ties break by
// document index, lower first.

#include <cstddef>
#include <vector>

#include "engine/first_stage.h"

namespace zirn::engine {

// Orders as function objects, not functions, so the heap and sort calls
// inline them.
inline constexpr auto candidate_before = [](const Candidate& a, const Candidate& b) {
  return ranks_before(a.bm25, a.doc, b.bm25, b.doc);
};

// Puts `entry` in place of the top of a heap made by std::push_heap with
// `before` (worst on top) and sifts it down: one pass where pop_heap and
// push_heap take two.
template <typename T, typename Before>
void replace_top(std::vector<T>& heap, const T& entry, const Before& before) {
  const std::size_t size = heap.size();
  std::size_t hole = 0;
  for (std::size_t child = 1; child < size; child = 2 * hole + 1) {
    if (child + 1 < size && before(heap[child], heap[child + 1])) ++child;  // the worse child
    if (!before(entry, heap[child])) break;
    heap[hole] = heap[child];
    hole = child;
  }
  heap[hole] = entry;
}

// A candidate and its lifted score; heap order: worst on top.
struct Lifted {
  Candidate candidate;
  double score = 0;
};

inline constexpr auto lifted_before = [](const Lifted& a, const Lifted& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.candidate.doc < b.candidate.doc;
};

}  // namespace zirn::engine
