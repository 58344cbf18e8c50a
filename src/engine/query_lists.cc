#include "engine/query_lists.h"

#include <algorithm>

#include "engine/bm25.h"

namespace zirn::engine {
namespace {

// Block bounds of an added list, and its largest ratio.
float added_block_maxima(PostingSpan list, const DocView& view, std::vector<float>& maxima) {
  maxima.assign((list.size() + POSTING_BLOCK - 1) / POSTING_BLOCK, 0.0f);
  for (std::size_t i = 0; i < list.size(); ++i) {
    float& block = maxima[i / POSTING_BLOCK];
    block = std::max(block, bm25_ratio(list.tfs[i], view.norm(list.docs[i])));
  }
  return maxima.empty() ? 0.0f : *std::max_element(maxima.begin(), maxima.end());
}

void add_cursor(ListSet& set, PostingSpan list, std::uint32_t slot, float weight, float bound_weight,
                float max_ratio, const float* block_max, std::size_t block_offset) {
  if (list.empty()) return;
  Cursor cursor;
  cursor.docs = list.docs.data();
  cursor.tfs = list.tfs.data();
  cursor.size = list.size();
  cursor.slot = slot;
  cursor.weight = weight;
  cursor.bound_weight = bound_weight;
  cursor.bound = bound_weight * max_ratio;
  cursor.block_max = block_max;
  cursor.block_offset = block_offset;
  set.cursors.push_back(cursor);
  set.total_postings += list.size();
}

}  // namespace

ListSet open_lists(const Generation& gen, std::span<const QueryTerm> terms, const DocView& view) {
  ListSet set;
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  const PostingTable& table = *gen.postings;
  // The base lists' bounds were made at the build's average length. A norm
  // at a larger average is at least built / now times the built one, so a
  // ratio grows by at most now / built (and a rounding).
  float base_scale = 1.0f;
  if (gen.norms && gen.built_avg_doc_length > 0 && gen.avg_doc_length > gen.built_avg_doc_length)
    base_scale = static_cast<float>(gen.avg_doc_length / gen.built_avg_doc_length * (1.0 + 1e-6));
  for (std::uint32_t slot = 0; slot < slots; ++slot) {
    const QueryTerm& term = terms[slot];
    PostingSpan base = gen.base_postings(term.term);
    if (!base.empty()) {
      const auto start = static_cast<std::size_t>(base.docs.data() - table.docs.data());
      add_cursor(set, base, slot, term.weight, term.weight * base_scale, table.max_ratio[term.term],
                 table.block_max.data() + start / POSTING_BLOCK, start % POSTING_BLOCK);
    }
    PostingSpan added = gen.added_postings_of(term.term);
    if (added.empty()) continue;
    std::vector<float>& maxima = set.added_maxima.emplace_back();
    const float max_ratio = added_block_maxima(added, view, maxima);
    add_cursor(set, added, slot, term.weight, term.weight, max_ratio, maxima.data(), 0);
  }
  return set;
}

}  // namespace zirn::engine
