#pragma once
// The posting lists of one query as cursors that a first-stage pass walks
// document at a time: each query term's base and added lists, with the
// most they can add to a document (whole and per block), and the document
// lookups a pass needs. Nothing here prunes or ranks.

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "engine/block_maxima.h"
#include "engine/first_stage.h"
#include "engine/generation.h"

namespace zirn::engine {

constexpr DocIndex END_OF_LIST = std::numeric_limits<DocIndex>::max();
// Float sums of up to 64 terms may exceed the sum of their bounds by a few
// ulps; pruning compares bounds scaled by this to stay exact.
constexpr double BOUND_SLACK = 1.0 + 1e-5;

// Document lookups a scan needs, resolved once.
struct DocView {
  const std::uint8_t* live = nullptr;
  const float* base_norms = nullptr;
  std::size_t base_count = 0;
  const Generation* gen = nullptr;

  explicit DocView(const Generation& generation)
      : live(generation.live.data()), gen(&generation) {
    if (generation.norms) {
      base_norms = generation.norms->data();
      base_count = generation.norms->size();
    } else if (generation.base_docs) {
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
  // The weight the list's ratio bounds are scaled by: more than `weight`
  // where the norms have fallen since the bounds were made.
  float bound_weight = 0;
  float bound = 0;  // bound_weight * largest ratio of the list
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
  float block_bound(std::size_t at) const { return bound_weight * block_max[(block_offset + at) / POSTING_BLOCK]; }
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

// Cursors on the lists of the first MAX_QUERY_TERMS of `terms` in `gen`,
// slot by slot (base list, then added list); empty lists are left out.
// The added lists' block bounds are made here and kept in the set.
ListSet open_lists(const Generation& gen, std::span<const QueryTerm> terms, const DocView& view);

// Sums the slot contributions in slot order: the canonical score.
inline float canonical_sum(const float* contributions, std::size_t slots) {
  float sum = 0;
  for (std::size_t slot = 0; slot < slots; ++slot) sum += contributions[slot];
  return sum;
}

inline void clear_slots(float* contributions, std::uint32_t mask) {
  while (mask != 0) {
    contributions[std::countr_zero(mask)] = 0;
    mask &= mask - 1;
  }
}

inline DocIndex smallest_current(const std::vector<Cursor>& cursors, std::size_t from) {
  DocIndex smallest = END_OF_LIST;
  for (std::size_t i = from; i < cursors.size(); ++i) smallest = std::min(smallest, cursors[i].current());
  return smallest;
}

}  // namespace zirn::engine
