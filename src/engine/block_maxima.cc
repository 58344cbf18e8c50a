#include "engine/block_maxima.h"

#include <algorithm>
#include <cmath>

#include "engine/bm25.h"
#include "engine/parallel.h"

namespace zirn::engine {

std::vector<float> block_maxima(std::span<const DocIndex> docs, std::span<const TermFreq> tfs,
                                std::span<const float> norms) {
  const std::size_t blocks = (docs.size() + POSTING_BLOCK - 1) / POSTING_BLOCK;
  std::vector<float> maxima(blocks, 0.0f);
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

std::uint8_t ratio_bound(float ratio) {
  // Ratios lie in [0, 1); the steps are rounded floats, so settle on the
  // exact smallest step not below the ratio.
  int step = std::clamp(static_cast<int>(std::ceil(ratio * 255.0f)), 0, 255);
  while (step < 255 && RATIO_CEILING[static_cast<std::size_t>(step)] < ratio) ++step;
  while (step > 0 && RATIO_CEILING[static_cast<std::size_t>(step - 1)] >= ratio) --step;
  return static_cast<std::uint8_t>(step);
}

std::vector<std::uint8_t> ratio_bounds(std::span<const DocIndex> docs, std::span<const TermFreq> tfs,
                                       std::span<const float> norms) {
  std::vector<std::uint8_t> bounds(docs.size());
  const std::size_t threads = std::clamp<std::size_t>(docs.size() / 4'000'000 + 1, 1, build_threads());
  parallel_for(threads, [&](std::size_t part) {
    const std::size_t end = docs.size() * (part + 1) / threads;
    for (std::size_t pos = docs.size() * part / threads; pos < end; ++pos)
      bounds[pos] = ratio_bound(bm25_ratio(tfs[pos], norms[docs[pos]]));
  });
  return bounds;
}

}  // namespace zirn::engine
