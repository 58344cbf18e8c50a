#pragma once
// The document-at-a-time MaxScore scan the pruning passes share (Turtle &
// Flood): lists sorted by bound, weakest first; the lists whose bounds
// together cannot lift a document far enough are only probed, never
// driven; whole blocks of postings (block_maxima.h) and postings one
// driving list holds alone are passed over when a caller's rule says they
// cannot count. What is ruled out, and what a gathered document is for, is
// the caller's: the BM25 top k, a lifted top k, a count of documents
// reaching a score.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/bm25.h"
#include "engine/first_stage.h"
#include "engine/query_lists.h"

namespace zirn::engine {

// What lists 0..i of a query (in MaxScore's order) can add to a document:
// sum[i] bounds their BM25, slots[i] is the query terms they hold.
struct Prefix {
  std::vector<double> sum;
  std::vector<std::uint32_t> slots;
};

// Sorts the lists by bound, smallest first (MaxScore's order), and returns
// their running bounds.
Prefix sort_by_bound(std::vector<Cursor>& cursors);

// Gathers the contributions to `candidate.doc`: the essential lists (from
// `first_essential` on) stand at or past it and move on; the others are
// probed, strongest first, until `excluded(bound, slots)` says the lists
// left cannot lift the document far enough (its BM25 is at most `bound`,
// and it holds no query term outside `slots`). False when cut off so, with
// that bound in `candidate.bm25`.
template <typename Excluded>
bool gather(std::vector<Cursor>& cursors, const Prefix& prefix, std::size_t first_essential, float norm,
            float* contributions, Candidate& candidate, const Excluded& excluded) {
  const DocIndex doc = candidate.doc;
  float partial = 0;
  auto take = [&](Cursor& cursor) {
    TermFreq tf = cursor.tfs[cursor.pos];
    float contribution = bm25_contribution(cursor.weight, tf, norm);
    contributions[cursor.slot] = contribution;
    partial += contribution;
    candidate.term_mask |= 1u << cursor.slot;
    candidate.tf_sum += tf;
  };
  for (std::size_t i = first_essential; i < cursors.size(); ++i) {
    if (cursors[i].current() != doc) continue;
    take(cursors[i]);
    ++cursors[i].pos;
  }
  for (std::size_t i = first_essential; i-- > 0;) {
    if (excluded(partial + prefix.sum[i], candidate.term_mask | prefix.slots[i])) {
      candidate.bm25 = static_cast<float>(partial + prefix.sum[i]);
      return false;
    }
    cursors[i].seek(doc);
    if (cursors[i].current() == doc) take(cursors[i]);
  }
  return true;
}

// Passes over whole blocks: from `doc` (the smallest current posting of the
// essential lists) to the end of the first of their current blocks to end,
// a document's BM25 is at most the block bounds of the essential lists
// that reach into that range plus the whole bounds of the other lists, and
// it holds no other query terms. When `excluded` says so of that bound,
// every essential list moves past the range and true is returned. A range
// found not excluded is not looked at again (`unchecked_from` moves past it).
// The postings passed over go to `skipped` with that bound.
template <typename Excluded, typename Tally>
bool skip_blocks(std::vector<Cursor>& cursors, const Prefix& prefix, std::size_t first_essential, DocIndex doc,
                 DocIndex& unchecked_from, const Excluded& excluded, Tally& skipped) {
  if (doc < unchecked_from) return false;
  DocIndex last = END_OF_LIST;
  for (std::size_t i = first_essential; i < cursors.size(); ++i)
    if (cursors[i].pos < cursors[i].size) last = std::min(last, cursors[i].block_last());
  double bound = first_essential > 0 ? prefix.sum[first_essential - 1] : 0;
  std::uint32_t held = first_essential > 0 ? prefix.slots[first_essential - 1] : 0;
  for (std::size_t i = first_essential; i < cursors.size(); ++i) {
    if (cursors[i].current() > last) continue;
    bound += cursors[i].block_bound();
    held |= 1u << cursors[i].slot;
  }
  if (!excluded(bound, held)) {
    unchecked_from = last + 1;
    return false;
  }
  std::size_t passed = 0;
  for (std::size_t i = first_essential; i < cursors.size(); ++i) {
    const std::size_t from = cursors[i].pos;
    cursors[i].seek(last + 1);
    passed += cursors[i].pos - from;
  }
  skipped.add(bound, passed);
  return true;
}

// Whether a document no essential list but one holds, at `contribution`
// for query term bit `alone`, is ruled out. The lists left out (before
// `first_essential`) are probed strongest first, as gather would, while
// the lists not yet probed could lift it enough: false once one of them
// holds it. `bound` is what ruled it out.
template <typename Excluded>
bool lone_excluded(std::vector<Cursor>& cursors, const Prefix& prefix, std::size_t first_essential, DocIndex doc,
                   float contribution, std::uint32_t alone, const Excluded& excluded, double& bound) {
  for (std::size_t i = first_essential; i-- > 0;) {
    bound = contribution + prefix.sum[i];
    if (excluded(bound, alone | prefix.slots[i])) return true;
    cursors[i].seek(doc);
    if (cursors[i].current() == doc) return false;
  }
  bound = contribution;
  return excluded(bound, alone);
}

// Passes over the postings at the front of one essential list that no
// other essential list holds and lone_excluded rules out, without
// gathering them; each goes to `skipped` with its bound. Returns the
// smallest current document of the essential lists after.
template <typename Excluded, typename Tally>
DocIndex skip_lone_postings(std::vector<Cursor>& cursors, const Prefix& prefix, std::size_t first_essential,
                            const DocView& view, const Excluded& excluded, Tally& skipped) {
  std::size_t lone = cursors.size();
  DocIndex smallest = END_OF_LIST, next = END_OF_LIST;
  for (std::size_t i = first_essential; i < cursors.size(); ++i) {
    const DocIndex doc = cursors[i].current();
    if (doc < smallest) {
      next = smallest;
      smallest = doc;
      lone = i;
    } else if (doc < next) {
      next = doc;
    }
  }
  if (smallest == END_OF_LIST || next == smallest) return smallest;
  Cursor& cursor = cursors[lone];
  const std::uint32_t alone = 1u << cursor.slot;
  while (cursor.pos < cursor.size && cursor.docs[cursor.pos] < next) {
    const DocIndex doc = cursor.docs[cursor.pos];
    const float contribution = bm25_contribution(cursor.weight, cursor.tfs[cursor.pos], view.norm(doc));
    double bound = 0;
    if (!lone_excluded(cursors, prefix, first_essential, doc, contribution, alone, excluded, bound)) break;
    skipped.add(bound, 1);
    ++cursor.pos;
  }
  return std::min(cursor.current(), next);
}

// Runs a MaxScore scan over the essential lists (from `first_essential`
// on, which `visit` may move up). At each document, the smallest current
// posting of those lists, the blocks and lone postings `excluded` rules out
// are passed over first while `prune()` says so; then the document is
// gathered and handed to `visit(candidate, pruned, contributions)`, where
// pruned means `excluded` cut it off before all its contributions were in
// (at the bound in candidate.bm25). What is passed over unseen goes to
// `skipped`. Ends with the lists, or when `visit` returns false.
template <typename Prune, typename Excluded, typename Visit, typename Tally>
void scan(std::vector<Cursor>& cursors, const Prefix& prefix, const std::size_t& first_essential, const DocView& view,
          const Prune& prune, const Excluded& excluded, const Visit& visit, Tally& skipped) {
  std::array<float, MAX_QUERY_TERMS> contributions{};
  DocIndex unchecked_from = 0;
  for (DocIndex doc = smallest_current(cursors, first_essential); doc != END_OF_LIST;
       doc = smallest_current(cursors, first_essential)) {
    if (prune()) {
      if (skip_blocks(cursors, prefix, first_essential, doc, unchecked_from, excluded, skipped)) continue;
      doc = skip_lone_postings(cursors, prefix, first_essential, view, excluded, skipped);
      if (doc == END_OF_LIST) break;
    }
    Candidate candidate{doc, 0, 0, 0};
    const bool pruned =
        !gather(cursors, prefix, first_essential, view.norm(doc), contributions.data(), candidate, excluded);
    const bool more = visit(candidate, pruned, contributions.data());
    clear_slots(contributions.data(), candidate.term_mask);
    if (!more) break;
  }
}

}  // namespace zirn::engine
