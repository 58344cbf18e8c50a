/*
 * Scores every document in the query's lists one document at a time. Each round takes the smallest
 * current document across the cursors, consumes the postings that sit on it, and combines the
 * per-slot BM25 contributions with canonical_sum. Documents that are not live are read past but
 * not kept. The candidates are then cut to k, either through the filter in rank order or by
 * nth_element selection.
 */
#include "engine/exhaustive_pass.h"

#include <algorithm>
#include <array>

#include "engine/bm25.h"
#include "engine/ranked_heap.h"

namespace zirn::engine {
namespace {

void select_best(std::vector<Candidate>& found, std::size_t k, Order order) {
  if (found.size() > k) {
    // With 10 found and k 3, the best 3 end up before position 3 in no set order.
    std::nth_element(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(k), found.end(), candidate_before);
    found.resize(k);
  }
  if (order == Order::best_first) std::sort(found.begin(), found.end(), candidate_before);
}

// The best `k` of `found` that pass `filter`, best first; the filter is
// asked about candidates in rank order until k passed.
std::vector<Candidate> best_passing(std::vector<Candidate>& found, std::size_t k, const DocFilter& filter) {
  std::sort(found.begin(), found.end(), candidate_before);
  std::vector<Candidate> kept;
  for (const Candidate& candidate : found) {
    if (kept.size() == k) break;
    if (filter(candidate.doc)) kept.push_back(candidate);
  }
  return kept;
}

}  // namespace

std::vector<Candidate> run_exhaustive(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                                      Order order, const DocFilter* filter) {
  std::vector<Candidate> found;
  found.reserve(set.total_postings);
  std::array<float, MAX_QUERY_TERMS> contributions{};
  std::vector<Cursor>& cursors = set.cursors;
  for (DocIndex doc = smallest_current(cursors, 0); doc != END_OF_LIST; doc = smallest_current(cursors, 0)) {
    Candidate candidate{doc, 0, 0, 0};
    float norm = view.norm(doc);
    for (Cursor& cursor : cursors) {
      if (cursor.current() != doc) continue;
      TermFreq tf = cursor.tfs[cursor.pos++];
      contributions[cursor.slot] = bm25_contribution(cursor.weight, tf, norm);
      candidate.term_mask |= 1u << cursor.slot;
      candidate.tf_sum += tf;
    }
    // Postings of dead documents were already consumed above, so the cursors still move past them.
    if (view.live[doc]) {
      candidate.bm25 = canonical_sum(contributions.data(), slots);
      found.push_back(candidate);
    }
    // Only the slots this document set are reset, which keeps every entry zero for the next
    // document's absent terms.
    clear_slots(contributions.data(), candidate.term_mask);
  }
  // The filter path always returns best first, whatever `order` asks.
  if (filter != nullptr) return best_passing(found, k, *filter);
  select_best(found, k, order);
  return found;
}

}  // namespace zirn::engine
