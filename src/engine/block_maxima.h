#pragma once
// Upper bounds of BM25 ratios per block of postings, so a scan can pass
// over whole blocks whose documents cannot reach its threshold, and per
// posting in one byte, so a posting can be ruled out without its document's
// norm.
//
// Blocks are cut from a posting table's flat arrays at fixed positions
// (every POSTING_BLOCK postings), not per term: a block at a boundary holds
// the end of one list and the start of the next, and its maximum bounds
// both. That costs a little tightness at the two ends of each list and
// saves a per-term block offset table.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "engine/generation.h"

namespace zirn::engine {

constexpr std::size_t POSTING_BLOCK = 64;

// Block b's largest bm25_ratio(tf, norm) over postings [b * POSTING_BLOCK,
// (b + 1) * POSTING_BLOCK) of `docs` / `tfs`. REQUIRES: every document of
// `docs` is below norms.size(). Uses up to build_threads() threads.
std::vector<float> block_maxima(std::span<const DocIndex> docs, std::span<const TermFreq> tfs,
                                std::span<const float> norms);

// A posting's ratio bound is the byte b with RATIO_CEILING[b] the smallest
// step at or above its bm25_ratio (steps of 1/255), so weight *
// RATIO_CEILING[b] is at least its bm25_contribution.
inline constexpr std::array<float, 256> RATIO_CEILING = [] {
  std::array<float, 256> steps{};
  for (std::size_t b = 0; b < steps.size(); ++b) steps[b] = static_cast<float>(b) / 255.0f;
  return steps;
}();

std::uint8_t ratio_bound(float ratio);

// ratio_bound(bm25_ratio(tfs[i], norms[docs[i]])) for every posting i.
// REQUIRES as block_maxima. Uses up to build_threads() threads.
std::vector<std::uint8_t> ratio_bounds(std::span<const DocIndex> docs, std::span<const TermFreq> tfs,
                                       std::span<const float> norms);

}  // namespace zirn::engine
