#pragma once
// A uniform grid over a fixed set of D-dimensional points: the nearest points
// to a position, looking only at the cells around it. Only the first
// min(D, 4) dimensions are hashed; candidates are ranked by the full
// D-dimensional distance. Immutable after construction; thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace zirn {

class HashGrid {
 public:
  static constexpr std::size_t MAX_HASH_DIMS = 4;
  using CellKey = std::array<std::int32_t, MAX_HASH_DIMS>;  // unused dimensions are 0

  // `positions`: N rows of `dims` coordinates, row-major; shared, not copied.
  // Without `cell_size` the edge is the mean 5-95 percentile spread of the
  // hashed columns / 10; any size is raised to at least 1e-6.
  // Throws std::invalid_argument when dims is 0 or the size does not divide.
  HashGrid(std::shared_ptr<const std::vector<float>> positions, std::size_t dims,
           std::optional<double> cell_size = std::nullopt);

  // Up to k indices nearest to `pos` from its cell block (3^d cells, 5^d
  // when that is empty): nearest first when all are returned, unordered
  // when cut to k. Throws std::invalid_argument when pos.size() != dims.
  std::vector<std::int32_t> query(std::span<const float> pos, std::size_t k = 200) const;

  std::size_t size() const { return count_; }
  std::size_t n_cells() const { return grid_.size(); }
  double cell_size() const { return cell_size_; }
  std::size_t hash_dims() const { return hash_dims_; }
  // Cell of a position: x_j / s truncated toward zero (clamped to int32; NaN is 0).
  CellKey cell_key(std::span<const float> pos) const;

 private:
  struct KeyHash {
    std::size_t operator()(const CellKey& key) const;
  };
  std::span<const float> row(std::size_t index) const { return {positions_->data() + index * dims_, dims_}; }
  void gather(const CellKey& centre, int radius, std::vector<std::int32_t>& out) const;

  std::shared_ptr<const std::vector<float>> positions_;
  std::size_t dims_ = 0;
  std::size_t hash_dims_ = 0;
  std::size_t count_ = 0;
  double cell_size_ = 1e-6;
  std::unordered_map<CellKey, std::vector<std::int32_t>, KeyHash> grid_;
};

// p-th percentile with linear interpolation between closest ranks.
// REQUIRES: values not empty.
double percentile(std::vector<float> values, double p);

}  // namespace zirn
