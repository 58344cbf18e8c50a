#pragma once
// Per-block upper bounds of BM25 ratios, so a scan can pass over whole
// blocks of postings whose documents cannot reach its threshold.
//
// Blocks are cut from a posting table's flat arrays at fixed positions
// (every POSTING_BLOCK postings), not per term: a block at a boundary holds
// the end of one list and the start of the next, and its maximum bounds
// both. That costs a little tightness at the two ends of each list and
// saves a per-term block offset table.

#include <cstddef>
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

}  // namespace zirn::engine
