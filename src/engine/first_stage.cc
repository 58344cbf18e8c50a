#include "engine/first_stage.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

#include "engine/block_maxima.h"
#include "engine/bm25.h"

namespace zirn::engine {
namespace {

constexpr DocIndex END_OF_LIST = std::numeric_limits<DocIndex>::max();
// Float sums of up to 64 terms may exceed the sum of their bounds by a few
// ulps; pruning compares bounds scaled by this to stay exact.
constexpr double BOUND_SLACK = 1.0 + 1e-5;
// MaxScore pays off while k is small against the postings to walk.
constexpr std::size_t MAXSCORE_MAX_K = 4096;

// Document lookups a scan needs, resolved once.
struct DocView {
  const std::uint8_t* live = nullptr;
  const float* base_norms = nullptr;
  std::size_t base_count = 0;
  const Generation* gen = nullptr;

  explicit DocView(const Generation& generation)
      : live(generation.live.data()), gen(&generation) {
    if (generation.base_docs) {
      base_norms = generation.base_docs->norms.data();
      base_count = generation.base_docs->norms.size();
    }
  }
  float norm(DocIndex doc) const { return doc < base_count ? base_norms[doc] : gen->doc_norm(doc); }
};

struct Cursor {
  const DocIndex* docs = nullptr;
  const TermFreq* tfs = nullptr;
  std::size_t size = 0;
  std::size_t pos = 0;
  std::uint32_t slot = 0;
  float weight = 0;
  float bound = 0;  // weight * largest ratio of the list
  // Ratio bounds per POSTING_BLOCK postings; position 0 of the list is
  // `block_offset` into the block `block_max` points at.
  const float* block_max = nullptr;
  std::size_t block_offset = 0;

  DocIndex current() const { return pos < size ? docs[pos] : END_OF_LIST; }
  // Moves to the first posting at or after `target` (galloping search).
  void seek(DocIndex target) {
    if (pos >= size || docs[pos] >= target) return;
    std::size_t low = pos, high = pos + 1, step = 1;
    while (high < size && docs[high] < target) {
      low = high;
      step <<= 1;
      high = low + step;
    }
    pos = static_cast<std::size_t>(std::lower_bound(docs + low + 1, docs + std::min(high, size), target) - docs);
  }
  // The block of posting `at`: where it ends in the list, and the most it
  // adds to a document.
  std::size_t block_end(std::size_t at) const {
    return std::min(size, ((block_offset + at) / POSTING_BLOCK + 1) * POSTING_BLOCK - block_offset);
  }
  float block_bound(std::size_t at) const { return weight * block_max[(block_offset + at) / POSTING_BLOCK]; }
  // The same for the current posting, and the last document of its block.
  // REQUIRES: pos < size.
  DocIndex block_last() const { return docs[block_end(pos) - 1]; }
  float block_bound() const { return block_bound(pos); }
};

// Lists of one query.
struct ListSet {
  std::vector<Cursor> cursors;
  std::size_t total_postings = 0;
  // Block bounds of the added lists, made per query (those lists are short
  // and change with every added document).
  std::vector<std::vector<float>> added_maxima;
};

// Block bounds of an added list, and its largest ratio.
float added_block_maxima(PostingSpan list, const DocView& view, std::vector<float>& maxima) {
  maxima.assign((list.size() + POSTING_BLOCK - 1) / POSTING_BLOCK, 0.0f);
  for (std::size_t i = 0; i < list.size(); ++i) {
    float& block = maxima[i / POSTING_BLOCK];
    block = std::max(block, bm25_ratio(list.tfs[i], view.norm(list.docs[i])));
  }
  return maxima.empty() ? 0.0f : *std::max_element(maxima.begin(), maxima.end());
}

void add_cursor(ListSet& set, PostingSpan list, std::uint32_t slot, float weight, float max_ratio,
                const float* block_max, std::size_t block_offset) {
  if (list.empty()) return;
  Cursor cursor;
  cursor.docs = list.docs.data();
  cursor.tfs = list.tfs.data();
  cursor.size = list.size();
  cursor.slot = slot;
  cursor.weight = weight;
  cursor.bound = weight * max_ratio;
  cursor.block_max = block_max;
  cursor.block_offset = block_offset;
  set.cursors.push_back(cursor);
  set.total_postings += list.size();
}

ListSet open_lists(const Generation& gen, std::span<const QueryTerm> terms, const DocView& view) {
  ListSet set;
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  const PostingTable& table = *gen.postings;
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    const QueryTerm& term = terms[slot];
    PostingSpan base = gen.base_postings(term.term);
    if (!base.empty()) {
      const auto start = static_cast<std::size_t>(base.docs.data() - table.docs.data());
      add_cursor(set, base, slot, term.weight, table.max_ratio[term.term],
                 table.block_max.data() + start / POSTING_BLOCK, start % POSTING_BLOCK);
    }
    PostingSpan added = gen.added_postings_of(term.term);
    if (added.empty()) continue;
    std::vector<float>& maxima = set.added_maxima.emplace_back();
    const float max_ratio = added_block_maxima(added, view, maxima);
    add_cursor(set, added, slot, term.weight, max_ratio, maxima.data(), 0);
  }
  return set;
}

// Sums the slot contributions in slot order: the canonical score.
float canonical_sum(const float* contributions, std::size_t slots) {
  float sum = 0;
  for (std::size_t slot = 0; slot < slots; ++slot) sum += contributions[slot];
  return sum;
}

void clear_slots(float* contributions, std::uint32_t mask) {
  while (mask != 0) {
    contributions[std::countr_zero(mask)] = 0;
    mask &= mask - 1;
  }
}

DocIndex smallest_current(const std::vector<Cursor>& cursors, std::size_t from) {
  DocIndex smallest = END_OF_LIST;
  for (std::size_t i = from; i < cursors.size(); ++i) smallest = std::min(smallest, cursors[i].current());
  return smallest;
}

// Orders as function objects, not functions, so the heap and sort calls
// inline them.
constexpr auto candidate_before = [](const Candidate& a, const Candidate& b) {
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

void select_best(std::vector<Candidate>& found, std::size_t k, Order order) {
  if (found.size() > k) {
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
    if (view.live[doc]) {
      candidate.bm25 = canonical_sum(contributions.data(), slots);
      found.push_back(candidate);
    }
    clear_slots(contributions.data(), candidate.term_mask);
  }
  if (filter != nullptr) return best_passing(found, k, *filter);
  select_best(found, k, order);
  return found;
}

// What lists 0..i of a query (in MaxScore's order) can add to a document:
// sum[i] bounds their BM25, slots[i] is the query terms they hold.
struct Prefix {
  std::vector<double> sum;
  std::vector<std::uint32_t> slots;
};

// Sorts the lists by bound, smallest first (MaxScore's order), and returns
// their running bounds.
Prefix sort_by_bound(std::vector<Cursor>& cursors) {
  std::stable_sort(cursors.begin(), cursors.end(), [](const Cursor& a, const Cursor& b) { return a.bound < b.bound; });
  Prefix prefix;
  prefix.sum.resize(cursors.size());
  prefix.slots.resize(cursors.size());
  double running = 0;
  std::uint32_t slots = 0;
  for (std::size_t i = 0; i < cursors.size(); ++i) {
    prefix.sum[i] = running += cursors[i].bound;
    prefix.slots[i] = slots |= 1u << cursors[i].slot;
  }
  return prefix;
}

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

// Documents a scan passes over unscored, with the bound on their BM25
// score they were passed over at: how many may reach a score. Bounds are
// kept in BUCKETS equal steps up to `top` (the most any document scores),
// each step rounded down, so no document is missed. Those below a score
// no count will be asked for are not kept.
class SkipTally {
 public:
  explicit SkipTally(double top) : scale_(top > 0 ? BUCKETS / (top * BOUND_SLACK) : 0) {}
  void add(double bound, std::size_t docs) {
    const double most = bound * BOUND_SLACK;
    if (most >= unasked_) counts_[bucket(most)] += docs;
  }
  // No count below `score` will be asked for.
  void unasked_below(double score) { unasked_ = std::max(unasked_, score); }
  // At least as many as the documents passed over that may score `score`
  // or more (a document passed over in several lists counts in each).
  std::size_t reaching(double score) const {
    return std::accumulate(counts_.begin() + static_cast<std::ptrdiff_t>(bucket(score)), counts_.end(),
                           std::size_t{0});
  }

 private:
  static constexpr std::size_t BUCKETS = 256;
  std::size_t bucket(double value) const {
    return static_cast<std::size_t>(std::clamp(value * scale_, 0.0, static_cast<double>(BUCKETS - 1)));
  }
  double scale_;
  double unasked_ = 0;
  std::array<std::size_t, BUCKETS> counts_{};
};

// For a scan that need not know what it passed over.
struct NoTally {
  void add(double, std::size_t) const {}
};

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

// A candidate and its lifted score; heap order: worst on top.
struct Lifted {
  Candidate candidate;
  double score = 0;
};

constexpr auto lifted_before = [](const Lifted& a, const Lifted& b) {
  if (a.score != b.score) return a.score > b.score;
  return a.candidate.doc < b.candidate.doc;
};

// Live documents whose BM25 score is at least `floor`, counted until the
// count passes `limit`; every list from its start.
std::size_t count_reaching(ListSet& set, std::size_t slots, const DocView& view, float floor, std::size_t limit) {
  std::vector<Cursor>& cursors = set.cursors;
  for (Cursor& cursor : cursors) cursor.pos = 0;
  const Prefix prefix = sort_by_bound(cursors);
  auto excluded = [floor](double bound, std::uint32_t) { return bound * BOUND_SLACK < floor; };
  std::size_t first_essential = 0;
  while (first_essential < cursors.size() && excluded(prefix.sum[first_essential], 0)) ++first_essential;
  std::size_t count = 0;
  auto visit = [&](const Candidate& candidate, bool pruned, const float* contributions) {
    if (!pruned && view.live[candidate.doc] && canonical_sum(contributions, slots) >= floor) ++count;
    return count <= limit;
  };
  NoTally untallied;
  scan(cursors, prefix, first_essential, view, [] { return true; }, excluded, visit, untallied);
  return count;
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

// Term at a time pays while the lists are short against k: up to
// BY_TERMS_POSTINGS_PER_HIT postings per hit asked, or
// BY_TERMS_POSTINGS_PER_HIT_CACHED while the sums of every document stay
// within the caches (BY_TERMS_CACHED_DOCS). Measured on the benchmark
// corpus at 100k and 1M documents. A filter leaves it no floor.
constexpr std::size_t BY_TERMS_POSTINGS_PER_HIT = 4;
constexpr std::size_t BY_TERMS_POSTINGS_PER_HIT_CACHED = 256;
constexpr std::size_t BY_TERMS_CACHED_DOCS = std::size_t{1} << 19;

Strategy lifted_strategy(const Generation& gen, const ListSet& set, std::size_t k, const DocFilter* filter) {
  if (filter != nullptr || set.cursors.size() < 2) return Strategy::maxscore;
  const std::size_t per_hit =
      gen.doc_count() <= BY_TERMS_CACHED_DOCS ? BY_TERMS_POSTINGS_PER_HIT_CACHED : BY_TERMS_POSTINGS_PER_HIT;
  return set.total_postings <= per_hit * k ? Strategy::exhaustive : Strategy::maxscore;
}

PostingSpan list_holding(const Generation& gen, TermId term, DocIndex doc) {
  return doc < gen.built_doc_count ? gen.base_postings(term) : gen.added_postings_of(term);
}

}  // namespace

std::vector<Candidate> first_stage(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                                   Strategy strategy, Order order, const DocFilter* filter) {
  if (k == 0 || terms.empty()) return {};
  DocView view(gen);
  ListSet set = open_lists(gen, terms, view);
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  if (strategy == Strategy::automatic) {
    bool small_k = k <= MAXSCORE_MAX_K && k * 4 < set.total_postings;
    strategy = small_k ? Strategy::maxscore : Strategy::exhaustive;
  }
  if (strategy == Strategy::maxscore) return run_maxscore(set, slots, k, view, order, filter);
  return run_exhaustive(set, slots, k, view, order, filter);
}

LiftedScan first_stage_lifted(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                              const LiftedScore& lifted, const DocFilter* filter, std::size_t reach_limit,
                              Strategy strategy) {
  if (k == 0 || terms.empty()) return {};
  DocView view(gen);
  ListSet set = open_lists(gen, terms, view);
  const std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  if (strategy == Strategy::automatic) strategy = lifted_strategy(gen, set, k, filter);
  if (strategy == Strategy::exhaustive) return run_lifted_by_terms(set, slots, k, view, lifted, filter, reach_limit);
  return run_lifted(set, slots, k, view, lifted, filter, reach_limit);
}

std::vector<Candidate> score_documents(const Generation& gen, std::span<const QueryTerm> terms,
                                       std::span<const DocIndex> docs) {
  DocView view(gen);
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  std::vector<Candidate> out;
  out.reserve(docs.size());
  std::array<float, MAX_QUERY_TERMS> contributions{};
  for (DocIndex doc : docs) {
    if (!gen.is_live(doc)) continue;
    Candidate candidate{doc, 0, 0, 0};
    float norm = view.norm(doc);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      PostingSpan list = list_holding(gen, terms[slot].term, doc);
      auto it = std::lower_bound(list.docs.begin(), list.docs.end(), doc);
      if (it == list.docs.end() || *it != doc) continue;
      TermFreq tf = list.tfs[static_cast<std::size_t>(it - list.docs.begin())];
      contributions[slot] = bm25_contribution(terms[slot].weight, tf, norm);
      candidate.term_mask |= 1u << slot;
      candidate.tf_sum += tf;
    }
    candidate.bm25 = canonical_sum(contributions.data(), slots);
    clear_slots(contributions.data(), candidate.term_mask);
    out.push_back(candidate);
  }
  return out;
}

}  // namespace zirn::engine
