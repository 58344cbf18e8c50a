#include "engine/term_at_a_time.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "engine/bm25.h"
#include "engine/ranked_heap.h"
#include "engine/reach_count.h"

namespace zirn::engine {
namespace {

// What one document's postings add up to, term at a time.
struct Accumulated {
  float bm25 = 0;
  std::uint32_t term_mask = 0;
  std::uint32_t tf_sum = 0;
};

// A thread's buffers for term-at-a-time passes, one entry or bit per
// document; every pass leaves them cleared (or the next one clears them).
struct Accumulators {
  std::vector<Accumulated> sums;
  std::vector<std::uint64_t> held_elsewhere;  // bit per document: in a list other than the longest
  std::vector<DocIndex> touched;              // documents with a sum, in the order first reached
  std::vector<float> scored;

  // Sized for `docs`, with the sums a pass cut short by an exception (from
  // a filter or a score) left behind cleared.
  void fit(std::size_t docs) {
    for (const DocIndex doc : touched) sums[doc] = Accumulated{};
    touched.clear();
    if (sums.size() < docs) sums.resize(docs);
    if (held_elsewhere.size() * 64 < docs) held_elsewhere.resize(docs / 64 + 1);
  }
  bool elsewhere(DocIndex doc) const { return held_elsewhere[doc / 64] >> (doc % 64) & 1u; }
};

// Postings of one list whose tf is at least `level`.
std::size_t count_reaching_tf(const Cursor& list, TermFreq level) {
  // Fixed runs, so the compiler counts them in vector registers.
  constexpr std::size_t RUN = 64;
  std::size_t count = 0;
  std::size_t pos = 0;
  for (; pos + RUN <= list.size; pos += RUN) {
    std::uint16_t run = 0;
    for (std::size_t i = 0; i < RUN; ++i) run += list.tfs[pos + i] >= level ? 1 : 0;
    count += run;
  }
  for (; pos < list.size; ++pos) count += list.tfs[pos] >= level ? 1 : 0;
  return count;
}

// The floor's tf level climbs while more postings per hit asked than this
// reach it, by half each step, up to the last.
constexpr std::size_t FLOOR_READS_PER_HIT = 4;
constexpr TermFreq MAX_FLOOR_LEVEL = 64;

// A floor under the k-th best BM25 contribution over the live documents of
// one list (minus infinity when fewer than k are live): the k-th best of
// its postings of a tf at least a level. The level climbs while the
// postings reaching it number more than FLOOR_READS_PER_HIT * k and the
// next level still leaves k. A contribution grows with tf, so these hold
// nearly all the best ones, at a fraction of the reading (tfs alone are
// counted, in order, without the documents' norms).
float kth_contribution(const Cursor& list, std::size_t k, const DocView& view, std::vector<float>& best) {
  constexpr float NONE = -std::numeric_limits<float>::infinity();
  TermFreq level = 1;
  for (std::size_t reaching = list.size; reaching > FLOOR_READS_PER_HIT * k && level < MAX_FLOOR_LEVEL;) {
    const auto higher = static_cast<TermFreq>(level + std::max(1, level / 2));
    const std::size_t above = count_reaching_tf(list, higher);
    if (above < k) break;
    level = higher;
    reaching = above;
  }
  auto collect = [&](TermFreq least) {
    best.clear();
    for (std::size_t pos = 0; pos < list.size; ++pos) {
      if (list.tfs[pos] < least) continue;
      const DocIndex doc = list.docs[pos];
      if (view.live[doc]) best.push_back(bm25_contribution(list.weight, list.tfs[pos], view.norm(doc)));
    }
  };
  collect(level);
  // Documents taken out may leave fewer than k of a higher tf.
  if (best.size() < k && level > 1) collect(1);
  if (best.size() < k) return NONE;
  std::nth_element(best.begin(), best.begin() + static_cast<std::ptrdiff_t>(k - 1), best.end(), std::greater<>());
  return best[k - 1];
}

// A score the k-th best lifted score is at least: a floor under the k-th
// best BM25 contribution over one list's live documents, times what the
// lifted score is at least for a document holding that list's term (a
// document's BM25 is at least its contribution). Of the lists other than
// `longest` with k postings or more, the strongest is read; minus infinity
// when there is none (or fewer than k of its documents live).
double lifted_floor(const ListSet& set, std::size_t longest, std::size_t k, const DocView& view,
                    const LiftedScore& lifted) {
  constexpr double NONE = -std::numeric_limits<double>::infinity();
  const Cursor* chosen = nullptr;
  for (std::size_t i = 0; i < set.cursors.size(); ++i) {
    const Cursor& cursor = set.cursors[i];
    if (i != longest && cursor.size >= k && (chosen == nullptr || cursor.bound > chosen->bound)) chosen = &cursor;
  }
  if (chosen == nullptr) return NONE;
  thread_local std::vector<float> best;
  const float kth = kth_contribution(*chosen, k, view, best);
  if (kth == NONE) return NONE;
  // Rounding may lift a score a little above its bound.
  return kth * lifted.least_with[chosen->slot] / BOUND_SLACK;
}

// Adds one posting to its document's sum.
void accumulate(Accumulators& acc, DocIndex doc, float contribution, std::uint32_t bit, TermFreq tf) {
  Accumulated& sum = acc.sums[doc];
  if (sum.term_mask == 0) acc.touched.push_back(doc);
  sum.bm25 += contribution;
  sum.term_mask |= bit;
  sum.tf_sum += tf;
}

// Adds the longest list, passing over each document it holds alone whose
// BM25 there is below `alone_cut`: a whole block at once when its bound is.
void accumulate_longest(Accumulators& acc, const Cursor& cursor, const DocView& view, double alone_cut) {
  const std::uint32_t bit = 1u << cursor.slot;
  for (std::size_t pos = 0; pos < cursor.size;) {
    const std::size_t end = cursor.block_end(pos);
    const bool weak_block = cursor.block_bound(pos) < alone_cut;
    for (; pos < end; ++pos) {
      const DocIndex doc = cursor.docs[pos];
      const bool elsewhere = acc.elsewhere(doc);
      if (weak_block && !elsewhere) continue;
      const float contribution = bm25_contribution(cursor.weight, cursor.tfs[pos], view.norm(doc));
      if (elsewhere || contribution >= alone_cut) accumulate(acc, doc, contribution, bit, cursor.tfs[pos]);
    }
  }
}

// Sets the bits of the documents of every list but `longest`.
void mark_elsewhere(Accumulators& acc, const std::vector<Cursor>& cursors, std::size_t longest) {
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    if (i == longest) continue;
    for (std::size_t pos = 0; pos < cursors[i].size; ++pos)
      acc.held_elsewhere[cursors[i].docs[pos] / 64] |= std::uint64_t{1} << (cursors[i].docs[pos] % 64);
  }
}

// Bitmap words cleared whole in the time of one posting cleared alone.
constexpr std::size_t WORDS_PER_POSTING_CLEARED = 16;

// Clears them: word by word for lists long against the bitmap, else
// posting by posting.
void clear_elsewhere(Accumulators& acc, const std::vector<Cursor>& cursors, std::size_t longest) {
  std::size_t postings = 0;
  for (std::size_t i = 0; i < cursors.size(); ++i)
    if (i != longest) postings += cursors[i].size;
  if (postings * WORDS_PER_POSTING_CLEARED >= acc.held_elsewhere.size()) {
    std::fill(acc.held_elsewhere.begin(), acc.held_elsewhere.end(), 0);
    return;
  }
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    if (i == longest) continue;
    for (std::size_t pos = 0; pos < cursors[i].size; ++pos) acc.held_elsewhere[cursors[i].docs[pos] / 64] = 0;
  }
}

// Leaves the best `k` of `entries` at its front, in no order, and drops
// the rest.
void keep_best(std::vector<Lifted>& entries, std::size_t k) {
  if (entries.size() <= k) return;
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(k - 1), entries.end(),
                   lifted_before);
  entries.resize(k);
}

// The best k of the summed documents by lifted score (that pass `filter`),
// in no order; each sum is cleared. Nothing scoring below `floor` is
// looked at. The BM25 score of every live document goes to `acc.scored`.
// Entries gather to twice k, then are cut to the best k, whose lowest
// score then bars what cannot pass it: fewer moves than a heap of k.
std::vector<Lifted> best_of_sums(Accumulators& acc, std::size_t k, const DocView& view, const LiftedScore& lifted,
                                 const DocFilter* filter, double floor) {
  std::vector<Lifted> best;
  best.reserve(2 * k);
  double threshold = floor;
  acc.scored.clear();
  for (const DocIndex doc : acc.touched) {
    const Accumulated sum = std::exchange(acc.sums[doc], Accumulated{});
    if (!view.live[doc]) continue;
    acc.scored.push_back(sum.bm25);
    if (sum.bm25 * (lifted.lift[held_terms(sum.term_mask)] * BOUND_SLACK) < threshold) continue;
    const Candidate candidate{doc, sum.bm25, sum.term_mask, sum.tf_sum};
    const double score = lifted.score(candidate);
    // The filter is asked last: it may read the document.
    if (score < threshold || (filter != nullptr && !(*filter)(doc))) continue;
    best.push_back(Lifted{candidate, score});
    if (best.size() < 2 * k) continue;
    keep_best(best, k);
    threshold = std::max(threshold, best[k - 1].score);
  }
  acc.touched.clear();
  keep_best(best, k);
  return best;
}

}  // namespace

// The best k by lifted score term at a time: every posting is added to its
// document's sum, list after list in slot order (so each sum is the
// canonical one), save those of the longest list whose documents hold no
// other term and cannot reach a floor under the k-th lifted score
// (lifted_floor; none with a filter, which the floor's documents might not
// pass). Reads every list whole, front to back: cheaper than MaxScore
// while the lists are short against k.
LiftedScan run_lifted_by_terms(ListSet& set, std::size_t slots, std::size_t k, const DocView& view,
                               const LiftedScore& lifted, const DocFilter* filter, std::size_t reach_limit) {
  thread_local Accumulators acc;
  acc.fit(view.gen->doc_count());
  const std::vector<Cursor>& cursors = set.cursors;
  std::size_t longest = 0;
  for (std::size_t i = 1; i < cursors.size(); ++i)
    if (cursors[i].size > cursors[longest].size) longest = i;
  constexpr double NONE = -std::numeric_limits<double>::infinity();
  const double floor = filter == nullptr ? lifted_floor(set, longest, k, view, lifted) : NONE;
  // A document of the longest list alone holds one term: it cannot reach
  // the floor when its BM25 times lift[1] is below it.
  const double alone_lift = lifted.lift[1] * BOUND_SLACK;
  const double alone_cut = alone_lift > 0 ? floor / alone_lift : floor > 0 ? -NONE : NONE;
  mark_elsewhere(acc, cursors, longest);
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    const Cursor& cursor = cursors[i];
    if (i == longest) {
      accumulate_longest(acc, cursor, view, alone_cut);
      continue;
    }
    for (std::size_t pos = 0; pos < cursor.size; ++pos)
      accumulate(acc, cursor.docs[pos], bm25_contribution(cursor.weight, cursor.tfs[pos], view.norm(cursor.docs[pos])),
                 1u << cursor.slot, cursor.tfs[pos]);
  }
  clear_elsewhere(acc, cursors, longest);
  const std::vector<Lifted> best = best_of_sums(acc, k, view, lifted, filter, floor);

  LiftedScan out;
  float lowest = std::numeric_limits<float>::infinity();
  out.best.reserve(best.size());
  for (const Lifted& entry : best) {
    out.best.push_back(entry.candidate);
    lowest = std::min(lowest, entry.candidate.bm25);
  }
  // Only documents of the longest list alone, below alone_cut by BM25,
  // went unsummed.
  if (floor == NONE || lowest >= alone_cut) {
    out.bm25_reach = static_cast<std::size_t>(
        std::count_if(acc.scored.begin(), acc.scored.end(), [lowest](float bm25) { return bm25 >= lowest; }));
  } else if (set.total_postings <= reach_limit) {
    out.bm25_reach = set.total_postings;  // no more documents match
  } else {
    out.bm25_reach = count_reaching(set, slots, view, lowest, reach_limit);
  }
  return out;
}

}  // namespace zirn::engine
