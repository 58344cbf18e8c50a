#include "engine/maxscore_pass.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "engine/maxscore_scan.h"
#include "engine/ranked_heap.h"
#include "engine/reach_count.h"
#include "engine/skip_tally.h"

namespace zirn::engine {

std::vector<Candidate> run_maxscore(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                                    Order order, const DocFilter* filter) {
  std::vector<Cursor>& cursors = set.cursors;
  const Prefix prefix = sort_by_bound(cursors);

  std::vector<Candidate> heap;  // worst candidate on top
  heap.reserve(k + 1);
  bool full = false;
  double threshold = -1;
  std::size_t first_essential = 0;
  auto excluded = [&](double bound, std::uint32_t) { return full && bound * BOUND_SLACK <= threshold; };
  auto visit = [&](Candidate& candidate, bool pruned, const float* contributions) {
    const DocIndex doc = candidate.doc;
    if (pruned || !view.live[doc]) return true;
    candidate.bm25 = canonical_sum(contributions, slots);
    // The filter is asked last: it may read the document.
    const bool enters =
        (heap.size() < k || candidate_before(candidate, heap.front())) && (filter == nullptr || (*filter)(doc));
    if (enters && heap.size() < k) {
      heap.push_back(candidate);
      std::push_heap(heap.begin(), heap.end(), candidate_before);
    } else if (enters) {
      replace_top(heap, candidate, candidate_before);
    }
    if (heap.size() == k) {
      full = true;
      threshold = heap.front().bm25;
      while (first_essential < cursors.size() && prefix.sum[first_essential] * BOUND_SLACK <= threshold)
        ++first_essential;
    }
    return true;
  };
  NoTally untallied;
  scan(cursors, prefix, first_essential, view, [&] { return full; }, excluded, visit, untallied);
  if (order == Order::best_first) std::sort(heap.begin(), heap.end(), candidate_before);
  return heap;
}

LiftedScan run_lifted(ListSet& set, std::size_t slots, std::size_t k, const DocView& view, const LiftedScore& lifted,
                      const DocFilter* filter, std::size_t reach_limit) {
  std::vector<Cursor>& cursors = set.cursors;
  const Prefix prefix = sort_by_bound(cursors);

  std::vector<Lifted> heap;  // worst on top
  heap.reserve(k + 1);
  LiftedScan out;
  thread_local std::vector<float> scored;  // BM25 scores of the documents not skipped
  scored.clear();
  bool full = false;
  // A document is skipped when it cannot reach the k-th lifted score, its
  // lift bounded by the query terms it may hold: when its BM25 bound is
  // below cut[terms held] = k-th lifted score / lift (no cut until there
  // are k).
  std::array<double, MAX_QUERY_TERMS + 1> cut;
  cut.fill(-std::numeric_limits<double>::infinity());
  auto excluded = [&cut](double bound, std::uint32_t held) { return bound < cut[held_terms(held)]; };
  std::size_t first_essential = 0;
  // What the pass leaves unscored, for the BM25 reach.
  SkipTally skipped(prefix.sum.empty() ? 0 : prefix.sum.back());
  auto visit = [&](Candidate& candidate, bool pruned, const float* contributions) {
    const DocIndex doc = candidate.doc;
    if (pruned) {
      skipped.add(candidate.bm25, 1);
      return true;
    }
    if (!view.live[doc]) return true;
    candidate.bm25 = canonical_sum(contributions, slots);
    if (excluded(candidate.bm25, candidate.term_mask)) {
      skipped.add(candidate.bm25, 1);
      return true;
    }
    scored.push_back(candidate.bm25);
    const Lifted entry{candidate, lifted.score(candidate)};
    // The filter is asked last: it may read the document.
    if ((heap.size() < k || lifted_before(entry, heap.front())) && (filter == nullptr || (*filter)(doc))) {
      if (heap.size() < k) {
        heap.push_back(entry);
        std::push_heap(heap.begin(), heap.end(), lifted_before);
      } else {
        replace_top(heap, entry, lifted_before);
      }
      if (heap.size() == k) {
        full = true;
        const double threshold = heap.front().score;
        for (std::size_t held = 0; held <= slots; ++held) cut[held] = threshold / (lifted.lift[held] * BOUND_SLACK);
        // Each of the best scores at least the threshold, so by BM25 at
        // least that over the highest lift: the reach is asked no lower.
        if (const double least = threshold / lifted.lift[slots]; std::isfinite(least)) skipped.unasked_below(least);
      }
      // A list left out is read no further: its documents no list read
      // holds score at most the bound that left it out.
      while (first_essential < cursors.size() &&
             excluded(prefix.sum[first_essential], prefix.slots[first_essential])) {
        const Cursor& left_out = cursors[first_essential];
        skipped.add(prefix.sum[first_essential], left_out.size - std::min(left_out.pos, left_out.size));
        ++first_essential;
      }
    }
    return true;
  };
  scan(cursors, prefix, first_essential, view, [&] { return full; }, excluded, visit, skipped);
  float lowest = std::numeric_limits<float>::infinity();
  out.best.reserve(heap.size());
  for (const Lifted& entry : heap) {
    out.best.push_back(entry.candidate);
    lowest = std::min(lowest, entry.candidate.bm25);
  }
  // A skipped document scores below cut[1] by BM25 (it holds a query term,
  // and cut falls as the terms held grow): when the lowest of the best is
  // at least that, every document at or above it was scored and counted.
  const bool counted = !full || lowest >= cut[1];
  const auto reached = static_cast<std::size_t>(
      std::count_if(scored.begin(), scored.end(), [lowest](float bm25) { return bm25 >= lowest; }));
  if (counted) {
    out.bm25_reach = reached;
  } else if (set.total_postings <= reach_limit) {
    out.bm25_reach = set.total_postings;  // no more documents match
  } else if (const std::size_t at_most = reached + skipped.reaching(lowest); at_most <= reach_limit) {
    out.bm25_reach = at_most;
  } else {
    out.bm25_reach = count_reaching(set, slots, view, lowest, reach_limit);
  }
  return out;
}

}  // namespace zirn::engine
