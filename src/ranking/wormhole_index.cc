/*
 * Builds and queries a routing index that cuts the document list into fixed blocks of BLOCK_SIZE
 * and keeps, per block, its heaviest stems by summed tf x idf and its mean power spectrum. One
 * builder walks postings stem by stem into per-block accumulators. The other reads each block's
 * document tokens on several threads. Both then invert block_terms into term_blocks and average
 * the spectra. Appending shares the earlier blocks' term maps, remakes the last partial block and
 * adds new blocks, which routing scans one by one instead of through term_blocks. Routing adds
 * each query stem's idf to the blocks that hold it, plus a weighted spectral cosine, and returns
 * the documents of the best blocks.
 */
#include "ranking/wormhole_index.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "common/pyfmt.h"
#include "engine/engine.h"
#include "engine/parallel.h"

namespace zirn {
namespace {

// Scales the spectral cosine added to a block's term score, so a perfectly aligned spectrum is
// worth half of a stem with idf 1.
constexpr double SPECTRAL_WEIGHT = 0.5;
// A block or query spectrum whose norm is at or below this adds no spectral score, which keeps the
// cosine from dividing by a near-zero norm.
constexpr float NORM_GUARD = 1e-12f;

// Summed tf x idf of one stem in one block; `stem` numbers the visits.
struct BlockTerm {
  // A visit number when filled by term_fingerprints, or a term number when filled by
  // block_accumulator; in both cases it rises in postings-walk order.
  std::uint32_t stem = 0;
  double weight = 0;
};
using Accumulator = std::vector<BlockTerm>;

// The block's 200 heaviest stems (first visited first on ties), as their visit numbers.
std::vector<std::uint32_t> keep_top(const Accumulator& acc) {
  // Starts as the identity, so a block with at most BLOCK_TERM_LIMIT entries keeps every stem in
  // accumulator order.
  std::vector<std::size_t> order(acc.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (acc.size() > BLOCK_TERM_LIMIT) {
    // stable_sort by descending weight leaves equal weights in accumulator order. For example,
    // with 201 stems of equal weight, indices 0 to 199 are kept and 200 is dropped.
    std::stable_sort(order.begin(), order.end(),
                     [&acc](std::size_t a, std::size_t b) { return acc[a].weight > acc[b].weight; });
    order.resize(BLOCK_TERM_LIMIT);
  }
  std::vector<std::uint32_t> kept;
  kept.reserve(order.size());
  // These are positions in `acc`, not stem numbers; kept_terms maps them back through acc[i].stem.
  for (std::size_t i : order) kept.push_back(static_cast<std::uint32_t>(i));
  return kept;
}

// The entry of `stem` in `acc`. Postings come stem by stem, so a stem's entry
// is the block's last one unless the walk names the stem a second time.
BlockTerm& entry_of(Accumulator& acc, std::uint32_t stem, bool repeated) {
  // Within one visitor call, the stem's documents in the same block arrive consecutively, so they
  // all hit this fast path.
  if (!acc.empty() && acc.back().stem == stem) return acc.back();
  // The linear search runs only for a stem that a walk names in more than one list, so its weights
  // merge into one entry instead of two.
  if (repeated)
    for (BlockTerm& term : acc)
      if (term.stem == stem) return term;
  // A new entry starts at weight 0 and the caller adds the posting's tf x idf.
  acc.push_back({stem, 0.0});
  return acc.back();
}

// Keeps the top stems of one block; `name_of` names a stem number.
template <typename NameOf>
std::shared_ptr<const BlockTerms> kept_terms(const Accumulator& acc, const NameOf& name_of) {
  // The result is held as a shared const map so append_wormhole_documents can share unchanged
  // blocks between indexes.
  auto kept = std::make_shared<BlockTerms>();
  const std::vector<std::uint32_t> top = keep_top(acc);
  kept->reserve(top.size());
  for (std::uint32_t i : top) kept->emplace(name_of(acc[i].stem), acc[i].weight);
  return kept;
}

// Fills index.block_terms and index.term_blocks from the postings.
void term_fingerprints(const TfPostingWalk& postings, std::size_t n_blocks, WormholeIndex& index) {
  // One accumulator per block for the whole corpus, held until every posting has been walked.
  std::vector<Accumulator> acc(n_blocks);
  std::vector<std::string> names;
  // Maps stem text to the number of its first visit; `names` is the inverse, used to name kept
  // stems.
  engine::TextMap<std::uint32_t> visit_of;
  postings([&](const std::string& stem, double idf, std::span<const engine::DocIndex> docs,
               std::span<const engine::TermFreq> tfs) {
    // Checked before any tfs[i] is read, so a short frequency list throws instead of reading past
    // its end.
    if (tfs.size() < docs.size()) throw std::invalid_argument("term frequencies shorter than postings");
    // A stem with idf at or below zero, or NaN, is skipped before it gets a visit number, so it
    // never reaches any block.
    if (!(idf > 0.0)) return;
    // An already visited stem keeps its first number, and `fresh` is false for it.
    auto [seen, fresh] = visit_of.emplace(stem, static_cast<std::uint32_t>(names.size()));
    if (fresh) names.push_back(stem);
    const std::uint32_t number = seen->second;
    for (std::size_t i = 0; i < docs.size(); ++i) {
      // For example, document 300 falls in block 1 (300 / 256).
      const std::size_t block = docs[i] / BLOCK_SIZE;
      // Postings of documents past the index's blocks are ignored.
      if (block >= n_blocks) continue;
      entry_of(acc[block], number, !fresh).weight += static_cast<double>(tfs[i]) * idf;
    }
  });
  index.block_terms.clear();
  index.block_terms.reserve(n_blocks);
  for (std::size_t block = 0; block < n_blocks; ++block) {
    index.block_terms.push_back(kept_terms(acc[block], [&names](std::uint32_t stem) -> const std::string& {
      return names[stem];
    }));
    // Frees each block's accumulator as soon as its top stems are kept, so the peak memory falls
    // while the loop runs.
    acc[block] = {};
  }
}

// index.term_blocks from index.block_terms: blocks ascending per stem.
void index_term_blocks(WormholeIndex& index) {
  auto term_blocks = std::make_shared<engine::TextMap<std::vector<std::uint32_t>>>();
  // Blocks are visited in ascending order, so each stem's block list comes out ascending.
  for (std::size_t block = 0; block < index.block_terms.size(); ++block)
    for (const auto& [stem, weight] : *index.block_terms[block])
      (*term_blocks)[stem].push_back(static_cast<std::uint32_t>(block));
  index.term_blocks = std::move(term_blocks);
  // Marks every current block as covered by term_blocks; blocks added later by appending lie past
  // this count and are scanned directly.
  index.indexed_blocks = index.block_terms.size();
}

// Scratch of one build thread: per term number, its count in the current
// document and its weight in the current block (-1: not in the block).
struct BlockScratch {
  // Term numbers of the current document's tokens, one per occurrence.
  std::vector<std::uint32_t> doc_terms;
  // Each term of the current document once, in order of first occurrence.
  std::vector<std::uint32_t> doc_distinct;
  // Indexed by term number; each entry is back at zero once a document is done.
  std::vector<std::uint32_t> count_of;
  // Indexed by term number; -1 means the term has no weight in the current block yet.
  std::vector<double> weight_of;
  // Terms given a weight in the current block, used to build `acc` and to reset weight_of.
  std::vector<std::uint32_t> touched;
};

// One block's stems from its documents' tokens, in rising term number (the
// postings walk's order), each weighted by its summed tf x idf: documents
// in order, so every sum adds the same terms in the same order as the walk.
void block_accumulator(const ForwardTerms& terms, std::size_t start, std::size_t end, Accumulator& acc,
                       BlockScratch& scratch) {
  scratch.touched.clear();
  for (std::size_t doc = start; doc < end; ++doc) {
    scratch.doc_terms.clear();
    scratch.doc_distinct.clear();
    terms.tokens_of(doc, scratch.doc_terms);
    for (std::uint32_t term : scratch.doc_terms) {
      // Both arrays grow together, so any term number below count_of.size() is valid in weight_of
      // too.
      if (term >= scratch.count_of.size()) {
        scratch.count_of.resize(term + 1, 0);
        scratch.weight_of.resize(term + 1, -1.0);
      }
      // The count going from 0 to 1 marks the term's first occurrence in this document.
      if (scratch.count_of[term]++ == 0) scratch.doc_distinct.push_back(term);
    }
    for (std::uint32_t term : scratch.doc_distinct) {
      // Counts saturate at TermFreq's maximum, the same as the postings' frequencies.
      const auto tf = static_cast<engine::TermFreq>(
          std::min<std::uint32_t>(scratch.count_of[term], std::numeric_limits<engine::TermFreq>::max()));
      // Reset here so the next document starts from zero without clearing the whole array.
      scratch.count_of[term] = 0;
      const double idf = terms.idf_of(term);
      // Skips the same stems that term_fingerprints skips, so both builders keep the same stems.
      if (!(idf > 0.0)) continue;
      if (scratch.weight_of[term] < 0) {
        scratch.weight_of[term] = 0.0;
        scratch.touched.push_back(term);
      }
      scratch.weight_of[term] += static_cast<double>(tf) * idf;
    }
  }
  // Sorting by term number reproduces the walk's visit order, so keep_top breaks ties the same way
  // in both builders.
  std::sort(scratch.touched.begin(), scratch.touched.end());
  acc.clear();
  acc.reserve(scratch.touched.size());
  for (std::uint32_t term : scratch.touched) {
    acc.push_back({term, scratch.weight_of[term]});
    // Restores -1 so the scratch can be reused for the next block on this thread.
    scratch.weight_of[term] = -1.0;
  }
}

// An index of n_docs documents with its blocks cut and nothing else; null
// for fewer than MIN_BLOCKS blocks.
std::shared_ptr<WormholeIndex> empty_index(std::size_t n_docs) {
  // Rounds up: 1793 documents give 8 blocks (the last holds one document), and 1792 give 7, which
  // returns null.
  const std::size_t n_blocks = (n_docs + BLOCK_SIZE - 1) / BLOCK_SIZE;
  if (n_docs == 0 || n_blocks < MIN_BLOCKS) return nullptr;
  auto index = std::make_shared<WormholeIndex>();
  index->n_docs = n_docs;
  for (std::size_t block = 0; block < n_blocks; ++block)
    index->block_ranges.emplace_back(block * BLOCK_SIZE, std::min(block * BLOCK_SIZE + BLOCK_SIZE, n_docs));
  return index;
}

// Mean block spectra and their norms.
void finish_blocks(WormholeIndex& index, std::span<const float> powers, std::size_t bins) {
  const std::size_t n_docs = index.n_docs;
  const std::size_t n_blocks = index.n_blocks();
  // If the spectra are missing or not n_docs rows of `bins`, power_bins stays 0 and block_powers
  // stays empty, so routing uses no spectra.
  if (bins == 0 || powers.size() != n_docs * bins) return;
  index.power_bins = bins;
  index.block_powers.assign(n_blocks * bins, 0.0f);
  for (std::size_t block = 0; block < n_blocks; ++block) {
    const auto [start, end] = index.block_ranges[block];
    for (std::size_t bin = 0; bin < bins; ++bin) {
      double sum = 0;
      for (std::size_t doc = start; doc < end; ++doc) sum += powers[doc * bins + bin];
      // The mean over the block's own size, so a short last block is not diluted.
      index.block_powers[block * bins + bin] = static_cast<float>(sum / static_cast<double>(end - start));
    }
  }
  index.block_power_norms.assign(n_blocks, 0.0f);
  for (std::size_t block = 0; block < n_blocks; ++block) {
    float norm = 0;
    for (std::size_t bin = 0; bin < bins; ++bin) {
      const float value = index.block_powers[block * bins + bin];
      norm += value * value;
    }
    index.block_power_norms[block] = std::sqrt(norm);
  }
}

// The mean spectrum of the documents [start, end) and its norm, appended
// to the index's rows; zeros for a document without a spectrum.
void add_block_power(WormholeIndex& index, std::size_t start, std::size_t end,
                     const std::function<std::span<const float>(std::size_t doc)>& power_of) {
  // Uses the index's existing width; the caller has checked that its spectra matrix is complete.
  const std::size_t bins = index.power_bins;
  std::vector<double> sums(bins, 0.0);
  for (std::size_t doc = start; doc < end; ++doc) {
    const std::span<const float> power = power_of(doc);
    // A document without a spectrum of the right length adds nothing but still counts in the
    // divisor, which is the same as adding zeros.
    if (power.size() != bins) continue;
    for (std::size_t bin = 0; bin < bins; ++bin) sums[bin] += power[bin];
  }
  float norm = 0;
  for (std::size_t bin = 0; bin < bins; ++bin) {
    const auto value = static_cast<float>(sums[bin] / static_cast<double>(end - start));
    index.block_powers.push_back(value);
    norm += value * value;
  }
  index.block_power_norms.push_back(std::sqrt(norm));
}

// Adds SPECTRAL_WEIGHT x the cosine of each block's mean spectrum with the
// query's. Four blocks at a time: independent sums, each still in bin order.
void add_spectral_scores(const WormholeIndex& index, std::span<const float> query, float query_norm,
                         std::vector<double>& scores) {
  constexpr std::size_t GROUP = 4;
  const std::size_t bins = index.power_bins;
  // Leaves the scores unchanged when the spectra do not cover exactly one row per scored block.
  if (index.block_power_norms.size() != scores.size() || index.block_powers.size() != scores.size() * bins) return;
  for (std::size_t first = 0; first < scores.size(); first += GROUP) {
    // The last group may be partial; for example, 17 blocks give groups of 4, 4, 4, 4 and 1.
    const std::size_t count = std::min(GROUP, scores.size() - first);
    std::array<float, GROUP> dot{};
    for (std::size_t bin = 0; bin < bins; ++bin)
      for (std::size_t i = 0; i < count; ++i) dot[i] += index.block_powers[(first + i) * bins + bin] * query[bin];
    for (std::size_t i = 0; i < count; ++i) {
      const float norm = index.block_power_norms[first + i];
      // A block whose mean spectrum is near zero gets no spectral score.
      if (norm > NORM_GUARD) scores[first + i] += SPECTRAL_WEIGHT * static_cast<double>(dot[i] / (norm * query_norm));
    }
  }
}

// round(x, 1) of the decimal value: 7/20 is 0.34999... and gives 0.3.
double round_to_tenth(double value) { return py_round(value, 1); }

}  // namespace

// Steps run in order: cut blocks, fill block_terms from the postings, invert them into
// term_blocks, then average spectra. index_term_blocks reads what term_fingerprints wrote.
std::shared_ptr<const WormholeIndex> build_wormhole_index(const TfPostingWalk& postings, std::size_t n_docs,
                                                          std::span<const float> powers, std::size_t bins) {
  std::shared_ptr<WormholeIndex> index = empty_index(n_docs);
  if (!index) return nullptr;
  term_fingerprints(postings, index->n_blocks(), *index);
  index_term_blocks(*index);
  finish_blocks(*index, powers, bins);
  return index;
}

std::shared_ptr<const WormholeIndex> build_wormhole_index(const ForwardTerms& terms, std::size_t n_docs,
                                                          std::span<const float> powers, std::size_t bins,
                                                          std::size_t threads) {
  std::shared_ptr<WormholeIndex> index = empty_index(n_docs);
  if (!index) return nullptr;
  const std::size_t n_blocks = index->n_blocks();
  // Pre-sized so each part writes only its own slots and no vector reallocates during the parallel
  // loop.
  index->block_terms.assign(n_blocks, nullptr);
  // At least one part, and never more parts than blocks.
  const std::size_t parts = std::clamp<std::size_t>(threads, 1, n_blocks);
  engine::parallel_for(parts, [&](std::size_t part) {
    // Each part has its own accumulator and scratch, so no part writes state another part uses.
    Accumulator acc;
    BlockScratch scratch;
    // Round-robin assignment: with 3 parts, part 0 takes blocks 0, 3, 6 and so on.
    for (std::size_t block = part; block < n_blocks; block += parts) {
      // Checked before each block, so a cancelled build stops between blocks.
      if (engine::build_cancelled()) throw engine::BuildCancelled();
      const auto [start, end] = index->block_ranges[block];
      block_accumulator(terms, start, end, acc, scratch);
      index->block_terms[block] = kept_terms(acc, terms.name_of);
    }
  });
  index_term_blocks(*index);
  finish_blocks(*index, powers, bins);
  return index;
}

std::shared_ptr<const WormholeIndex> append_wormhole_documents(
    const WormholeIndex& index, const ForwardTerms& terms, std::size_t n_docs,
    const std::function<std::span<const float>(std::size_t doc)>& power_of) {
  auto next = std::make_shared<WormholeIndex>(index);  // the blocks' terms are shared
  // The first block the new documents reach: the last one, when not full.
  const std::size_t first_block = index.n_docs / BLOCK_SIZE;
  const std::size_t n_blocks = (n_docs + BLOCK_SIZE - 1) / BLOCK_SIZE;
  next->n_docs = n_docs;
  next->block_ranges.resize(first_block);
  next->block_terms.resize(first_block);
  // term_blocks may still list the remade block, but capping indexed_blocks at first_block keeps
  // routing from using those entries and scans that block instead.
  next->indexed_blocks = std::min(index.indexed_blocks, first_block);
  // Spectra are carried forward only when the old index holds a full blocks x power_bins matrix.
  const bool powers = index.power_bins > 0 && index.block_powers.size() == index.n_blocks() * index.power_bins;
  if (powers) {
    next->block_powers.resize(first_block * index.power_bins);
    next->block_power_norms.resize(first_block);
  } else {
    next->block_powers.clear();
    next->block_power_norms.clear();
    // Without that matrix, spectra are dropped for every block, old and new.
    next->power_bins = 0;
  }
  Accumulator acc;
  BlockScratch scratch;
  for (std::size_t block = first_block; block < n_blocks; ++block) {
    const std::size_t start = block * BLOCK_SIZE;
    const std::size_t end = std::min(start + BLOCK_SIZE, n_docs);
    next->block_ranges.emplace_back(start, end);
    // Weights new blocks with the idf in force now, while earlier blocks keep the weights they
    // were built with.
    block_accumulator(terms, start, end, acc, scratch);
    next->block_terms.push_back(kept_terms(acc, terms.name_of));
    if (powers) add_block_power(*next, start, end, power_of);
  }
  return next;
}

std::vector<std::int32_t> wormhole_route(const WormholeIndex& index, std::span<const std::string> query_tokens,
                                         const std::function<std::optional<double>(const std::string&)>& idf,
                                         std::optional<std::span<const float>> power_query, std::size_t top_blocks) {
  const std::size_t blocks = index.n_blocks();
  if (blocks == 0) return {};
  // The length is checked only when the index has spectra; without them the query spectrum is
  // ignored.
  if (power_query && index.power_bins > 0 && power_query->size() != index.power_bins)
    throw std::invalid_argument("query spectrum of the wrong length");
  std::vector<double> scores(blocks, 0.0);
  // Stem by stem in the set's order, so each block sums its stems in that order.
  std::unordered_set<std::string> unique(query_tokens.begin(), query_tokens.end());
  // Without term_blocks, indexed is 0 and every block is scanned directly.
  const std::size_t indexed = index.term_blocks ? std::min(index.indexed_blocks, blocks) : 0;
  for (const std::string& stem : unique) {
    // A stem with no idf adds 0, so it cannot change the ranking.
    const double weight = idf(stem).value_or(0.0);
    if (indexed > 0) {
      if (auto found = index.term_blocks->find(stem); found != index.term_blocks->end()) {
        for (std::uint32_t block : found->second)
          if (block < indexed) scores[block] += weight;
      }
    }
    // Blocks past `indexed`, made by appending, are checked one by one.
    for (std::size_t block = indexed; block < blocks; ++block)
      if (index.block_terms[block]->count(stem) > 0) scores[block] += weight;
  }
  if (power_query && index.power_bins > 0) {
    float query_norm = 0;
    for (float value : *power_query) query_norm += value * value;
    query_norm = std::sqrt(query_norm);
    // An all-zero query spectrum adds nothing.
    if (query_norm > NORM_GUARD) add_spectral_scores(index, *power_query, query_norm, scores);
  }
  const std::size_t max_blocks = std::min(top_blocks, blocks);
  std::vector<std::int32_t> out;
  // When top_blocks reaches the block count, every document is returned in ascending order.
  if (max_blocks >= blocks) {
    for (std::size_t doc = 0; doc < index.n_docs; ++doc) out.push_back(static_cast<std::int32_t>(doc));
    return out;
  }
  if (max_blocks == 0) return out;
  std::vector<std::pair<double, std::size_t>> ranked;
  for (std::size_t block = 0; block < blocks; ++block)
    ranked.emplace_back(std::isnan(scores[block]) ? std::numeric_limits<double>::infinity() : -scores[block], block);
  // Pairs order ties by block index, so among blocks with equal scores the lower indices are
  // chosen. The chosen blocks are left in no particular order.
  std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(max_blocks) - 1, ranked.end());
  // Documents come out block by block in nth_element's order, ascending only within each block.
  for (std::size_t i = 0; i < max_blocks; ++i) {
    const auto [start, end] = index.block_ranges[ranked[i].second];
    for (std::size_t doc = start; doc < end; ++doc) out.push_back(static_cast<std::int32_t>(doc));
  }
  return out;
}

Json wormhole_stats_of(const WormholeIndex* index) {
  Json stats = Json::object();
  stats["indexed"] = index != nullptr;
  if (!index) return stats;
  std::size_t total_terms = 0;
  // The number of stems stored across all blocks, counting a stem once per block that keeps it.
  for (const auto& terms : index->block_terms) total_terms += terms->size();
  Json ranges = Json::array();
  for (const auto& [start, end] : index->block_ranges) ranges.push_back(Json::array({start, end}));
  stats["n_docs"] = index->n_docs;
  stats["n_blocks"] = index->n_blocks();
  stats["block_size"] = BLOCK_SIZE;
  stats["block_ranges"] = std::move(ranges);
  stats["top_blocks"] = TOP_BLOCKS;
  stats["total_terms_stored"] = total_terms;
  stats["avg_terms_per_block"] =
      round_to_tenth(static_cast<double>(total_terms) / static_cast<double>(index->n_blocks()));
  stats["has_power_spectra"] = !index->block_powers.empty();
  stats["power_bins"] = index->power_bins;
  // With 2 stems and 8 x 64 spectra: 2 x 80 + 512 x 4 = 2208.
  stats["estimated_bytes"] = total_terms * 80 + index->block_powers.size() * 4;
  return stats;
}

}  // namespace zirn
