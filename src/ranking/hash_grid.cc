/*
 * Files each point of a fixed, row-major set under the truncated grid cell of its first
 * coordinates, up to four, and answers nearest-point queries from the cells around a position. The
 * constructor checks the shape, derives or floors the cell edge and fills grid_. query gathers the
 * 3^d block, widens to 5^d only when that is empty, removes duplicate indices and ranks them by
 * squared distance over every dimension.
 */
#include "ranking/hash_grid.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace zirn {
namespace {

// Floor for the cell edge; zero, negative and NaN sizes are replaced by it.
constexpr double MIN_CELL = 1e-6;

std::int32_t to_cell(float quotient) {
  if (std::isnan(quotient)) return 0;
  const float truncated = std::trunc(quotient);
  // Converting an out-of-range float to int32 is undefined, so values from the largest float below
  // 2^31 upward clamp to INT32_MAX, and those at or below -2^31 clamp to INT32_MIN.
  if (truncated >= 2147483520.0f) return std::numeric_limits<std::int32_t>::max();
  if (truncated <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(truncated);
}

std::int32_t offset_cell(std::int32_t cell, int offset) {
  // Adding in 64 bits keeps a centre at an int32 edge from overflowing; clamped offsets repeat the
  // edge cell, and query removes the repeated indices.
  const std::int64_t moved = static_cast<std::int64_t>(cell) + offset;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(moved, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

double percentile(std::vector<float> values, double p) {
  std::sort(values.begin(), values.end());
  // Eleven values 0..10 at p = 5 give h = 0.5 and 0 + 0.5 * (1 - 0) = 0.5; at p = 95 they give
  // 9.5.
  const double h = static_cast<double>(values.size() - 1) * p / 100.0;
  const auto low = static_cast<std::size_t>(std::floor(h));
  const double frac = h - static_cast<double>(low);
  if (low + 1 >= values.size() || frac == 0.0) return values[low];
  return values[low] + frac * (static_cast<double>(values[low + 1]) - values[low]);
}

std::size_t HashGrid::KeyHash::operator()(const CellKey& key) const {
  std::uint64_t h = 1469598103934665603ull;
  // FNV-1a over all four parts, each negative cell hashed by its bit pattern through uint32.
  for (std::int32_t part : key) h = (h ^ static_cast<std::uint32_t>(part)) * 1099511628211ull;
  return static_cast<std::size_t>(h);
}

HashGrid::HashGrid(std::shared_ptr<const std::vector<float>> positions, std::size_t dims,
                   std::optional<double> cell_size)
    : positions_(std::move(positions)), dims_(dims), hash_dims_(std::min(dims, MAX_HASH_DIMS)) {
  if (dims_ == 0 || !positions_ || positions_->size() % dims_ != 0)
    throw std::invalid_argument("hash grid: positions do not form rows of the given width");
  count_ = positions_->size() / dims_;
  if (cell_size) {
    cell_size_ = *cell_size;
  } else {
    if (count_ == 0) throw std::invalid_argument("hash grid: automatic cell size needs points");
    double spread_sum = 0;
    std::vector<float> column(count_);
    for (std::size_t dim = 0; dim < hash_dims_; ++dim) {
      for (std::size_t i = 0; i < count_; ++i) column[i] = (*positions_)[i * dims_ + dim];
      spread_sum += percentile(column, 95) - percentile(column, 5);
    }
    // Points 0..10 in one dimension spread 9.5 - 0.5 = 9, so the edge is 9 / 1 / 10 = 0.9.
    cell_size_ = spread_sum / static_cast<double>(hash_dims_) / 10.0;
  }
  // The negated comparison also catches a NaN edge.
  if (!(cell_size_ >= MIN_CELL)) cell_size_ = MIN_CELL;
  // Indices go in ascending order, so each cell's list is sorted.
  for (std::size_t i = 0; i < count_; ++i) grid_[cell_key(row(i))].push_back(static_cast<std::int32_t>(i));
}

HashGrid::CellKey HashGrid::cell_key(std::span<const float> pos) const {
  CellKey key{};
  const auto size = static_cast<float>(cell_size_);
  for (std::size_t dim = 0; dim < hash_dims_ && dim < pos.size(); ++dim) key[dim] = to_cell(pos[dim] / size);
  return key;
}

void HashGrid::gather(const CellKey& centre, int radius, std::vector<std::int32_t>& out) const {
  const int width = 2 * radius + 1;
  std::size_t blocks = 1;
  // width^hash_dims combinations are read as mixed-radix digits, the last dimension fastest: with
  // radius 1 in two dimensions, combo 0 is offset (-1, -1) and combo 4 is the centre.
  for (std::size_t dim = 0; dim < hash_dims_; ++dim) blocks *= static_cast<std::size_t>(width);
  for (std::size_t combo = 0; combo < blocks; ++combo) {
    CellKey key = centre;
    std::size_t rest = combo;
    for (std::size_t dim = hash_dims_; dim-- > 0;) {
      key[dim] = offset_cell(centre[dim], static_cast<int>(rest % static_cast<std::size_t>(width)) - radius);
      rest /= static_cast<std::size_t>(width);
    }
    auto it = grid_.find(key);
    if (it != grid_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
}

std::vector<std::int32_t> HashGrid::query(std::span<const float> pos, std::size_t k) const {
  if (pos.size() != dims_) throw std::invalid_argument("hash grid: query of the wrong width");
  const CellKey centre = cell_key(pos);
  std::vector<std::int32_t> candidates;
  gather(centre, 1, candidates);
  if (candidates.empty()) gather(centre, 2, candidates);
  // Sorting by index also makes stable_sort break distance ties by the smaller index.
  std::sort(candidates.begin(), candidates.end());
  candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());

  std::vector<std::pair<float, std::int32_t>> ranked;
  ranked.reserve(candidates.size());
  for (std::int32_t index : candidates) {
    std::span<const float> point = row(static_cast<std::size_t>(index));
    float dist = 0;
    for (std::size_t dim = 0; dim < dims_; ++dim) dist += (point[dim] - pos[dim]) * (point[dim] - pos[dim]);
    // A NaN distance becomes infinity, so it ranks last and the comparison stays a strict weak
    // order.
    ranked.emplace_back(std::isnan(dist) ? std::numeric_limits<float>::infinity() : dist, index);
  }
  const std::size_t wanted = std::min(k, ranked.size());
  // When all are wanted, a stable sort puts the nearest first; otherwise nth_element leaves the
  // nearest wanted in front, unordered; k of 0 returns nothing.
  if (wanted == ranked.size()) {
    std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  } else if (wanted > 0) {
    std::nth_element(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(wanted) - 1, ranked.end());
  }
  std::vector<std::int32_t> out;
  out.reserve(wanted);
  for (std::size_t i = 0; i < wanted; ++i) out.push_back(ranked[i].second);
  return out;
}

}  // namespace zirn
