#pragma once
// What a pruning scan passed over unscored, kept so a count of documents
// reaching a score can be bounded without scanning again.

#include <algorithm>
#include <array>
#include <cstddef>
#include <numeric>

#include "engine/query_lists.h"

namespace zirn::engine {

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

}  // namespace zirn::engine
