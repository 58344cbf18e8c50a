/*
 * Walks the flat posting arrays in fixed blocks of POSTING_BLOCK, keeping each block's largest
 * bm25_ratio; threads take contiguous runs of blocks, and each writes only its own slots of
 * maxima.
 */
#include "engine/block_maxima.h"

#include <algorithm>

#include "engine/bm25.h"
#include "engine/parallel.h"

namespace zirn::engine {

std::vector<float> block_maxima(std::span<const DocIndex> docs, std::span<const TermFreq> tfs,
                                std::span<const float> norms) {
  const std::size_t blocks = (docs.size() + POSTING_BLOCK - 1) / POSTING_BLOCK;
  std::vector<float> maxima(blocks, 0.0f);
  // One thread per four million postings, plus one, capped by build_threads(): 10M postings give
  // 10M / 4M + 1 = 3 threads.
  const std::size_t threads = std::clamp<std::size_t>(docs.size() / 4'000'000 + 1, 1, build_threads());
  parallel_for(threads, [&](std::size_t part) {
    for (std::size_t block = blocks * part / threads; block < blocks * (part + 1) / threads; ++block) {
      const std::size_t end = std::min(docs.size(), (block + 1) * POSTING_BLOCK);
      float best = 0;
      for (std::size_t pos = block * POSTING_BLOCK; pos < end; ++pos)
        best = std::max(best, bm25_ratio(tfs[pos], norms[docs[pos]]));
      maxima[block] = best;
    }
  });
  return maxima;
}

}  // namespace zirn::engine
