#pragma once
// Block routing: the document list cut into blocks of BLOCK_SIZE, each
// summarised by its top stems (summed tf x idf) and its mean power spectrum;
// a query is routed to the best-matching blocks and the keyword scan is
// restricted to their documents. Immutable state in the core index's
// generation (stage "wormhole"). Every function here is thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/generation.h"

namespace zirn {

constexpr std::size_t BLOCK_SIZE = 256;
constexpr std::size_t MIN_BLOCKS = 8;
constexpr std::size_t TOP_BLOCKS = 16;
constexpr std::size_t BLOCK_TERM_LIMIT = 200;

using BlockTerms = engine::TextMap<double>;

struct WormholeIndex final : engine::StageState {
  std::size_t n_docs = 0;
  std::vector<std::pair<std::size_t, std::size_t>> block_ranges;  // [start, end)
  std::vector<std::shared_ptr<const BlockTerms>> block_terms;    // at most 200 stems each, never null
  // Per stem, the blocks (ascending) whose block_terms hold it, for the
  // first `indexed_blocks` blocks (those of the build); the blocks after
  // them (made as documents were appended) are looked at one by one.
  std::shared_ptr<const engine::TextMap<std::vector<std::uint32_t>>> term_blocks;
  std::size_t indexed_blocks = 0;
  std::vector<float> block_powers;                               // blocks x power_bins, or empty
  std::vector<float> block_power_norms;                          // per block: L2 norm of its row of block_powers
  std::size_t power_bins = 0;
  std::size_t n_blocks() const { return block_ranges.size(); }
};

// (stem, IDF, document indices, term frequencies) per stem, in postings order.
using TfPostingVisitor = std::function<void(const std::string& stem, double idf, std::span<const engine::DocIndex> docs,
                                            std::span<const engine::TermFreq> tfs)>;
using TfPostingWalk = std::function<void(const TfPostingVisitor&)>;

// Null when n_docs gives fewer than MIN_BLOCKS blocks. `powers` (row-major,
// `bins` wide) is used only when it has n_docs rows. Throws
// std::invalid_argument when a stem's frequencies are fewer than its documents.
std::shared_ptr<const WormholeIndex> build_wormhole_index(const TfPostingWalk& postings, std::size_t n_docs,
                                                          std::span<const float> powers, std::size_t bins);

// The same index built from each document's tokens instead of the postings:
// every block on its own, blocks spread over `threads` threads, so no
// whole-corpus accumulator is held. Term numbers must rise in the order a
// postings walk names the stems (the engine's term ids do).
struct ForwardTerms {
  // Appends the term numbers of document `doc`'s tokens (any order, one
  // entry per occurrence) to `terms`.
  std::function<void(std::size_t doc, std::vector<std::uint32_t>& terms)> tokens_of;
  std::function<double(std::uint32_t term)> idf_of;
  std::function<const std::string&(std::uint32_t term)> name_of;
};
// Gives what build_wormhole_index over the postings of the same documents
// gives (term frequencies saturate as the postings' do). Stops with
// engine::BuildCancelled between blocks when engine::build_cancelled() says so.
std::shared_ptr<const WormholeIndex> build_wormhole_index(const ForwardTerms& terms, std::size_t n_docs,
                                                          std::span<const float> powers, std::size_t bins,
                                                          std::size_t threads);

// `index` with the documents [index.n_docs, n_docs) appended: the last
// block, when it is not full, is made again with them, then new blocks,
// each from its documents' terms (`terms`, with the IDF in force now) and
// spectra (`power_of(doc)`: `index.power_bins` values, or empty when there
// are none). Blocks before them are shared, not copied. REQUIRES: n_docs > index.n_docs.
std::shared_ptr<const WormholeIndex> append_wormhole_documents(
    const WormholeIndex& index, const ForwardTerms& terms, std::size_t n_docs,
    const std::function<std::span<const float>(std::size_t doc)>& power_of);

// Documents of the best `top_blocks` blocks (term overlap + 0.5 x spectral
// cosine); every document when that covers all blocks. Throws
// std::invalid_argument for a query spectrum of the wrong length.
std::vector<std::int32_t> wormhole_route(const WormholeIndex& index, std::span<const std::string> query_tokens,
                                         const std::function<std::optional<double>(const std::string&)>& idf,
                                         std::optional<std::span<const float>> power_query,
                                         std::size_t top_blocks = TOP_BLOCKS);

Json wormhole_stats_of(const WormholeIndex* index);

}  // namespace zirn
