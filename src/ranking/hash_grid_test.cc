/*
 * Checks cell-key truncation, cell sizing and the query's block-then-widen search on small
 * hand-built grids.
 */
#include "ranking/hash_grid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

namespace zirn {
namespace {

std::shared_ptr<const std::vector<float>> rows(std::vector<float> values) {
  return std::make_shared<const std::vector<float>>(std::move(values));
}

TEST(HashGrid, CellKeysTruncateTowardZero) {
  HashGrid grid(rows({0, 0}), 2, 0.5);
  struct Case {
    float x;
    std::int32_t cell;
  };
  // With edge 0.5, 0.7 becomes 1.4 and cell 1, and -0.3 becomes -0.6 and cell 0: truncation toward
  // zero, not floor.
  const Case cases[] = {{0.7f, 1}, {-0.7f, -1}, {0.3f, 0}, {-0.3f, 0}, {1.2f * 0.5f, 1}, {-1.2f * 0.5f, -1}};
  for (const Case& c : cases) {
    const float pos[2] = {c.x, 0};
    EXPECT_EQ(grid.cell_key(pos)[0], c.cell) << c.x;
  }
  // 3e38 / 0.5 overflows to infinity and clamps to INT32_MAX; NaN maps to cell 0.
  const float huge[2] = {3e38f, std::numeric_limits<float>::quiet_NaN()};
  EXPECT_EQ(grid.cell_key(huge)[0], std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(grid.cell_key(huge)[1], 0);
}

TEST(HashGrid, SizingAndCounts) {
  // Equal points spread 0, so the edge drops to the 1e-6 floor and every point shares one cell.
  HashGrid same(rows(std::vector<float>(5 * 3, 1.5f)), 3);
  EXPECT_DOUBLE_EQ(same.cell_size(), 1e-6);
  EXPECT_EQ(same.n_cells(), 1u);
  EXPECT_EQ(same.size(), 5u);
  EXPECT_DOUBLE_EQ(HashGrid(rows({1, 2}), 2, 0.0).cell_size(), 1e-6);
  EXPECT_DOUBLE_EQ(HashGrid(rows({1, 2}), 2, -3.0).cell_size(), 1e-6);
  HashGrid empty(rows({}), 8, 1.0);
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_TRUE(empty.query(std::vector<float>(8, 0.0f)).empty());
  // Without a given size an empty grid has nothing to measure, so construction throws.
  EXPECT_THROW(HashGrid(rows({}), 8), std::invalid_argument);
  // 1-D points 0..10: 5th/95th percentiles 0.5 and 9.5, cell 0.9.
  std::vector<float> line;
  for (int i = 0; i <= 10; ++i) line.push_back(static_cast<float>(i));
  EXPECT_NEAR(HashGrid(rows(line), 1).cell_size(), 0.9, 1e-9);
  EXPECT_EQ(HashGrid(rows(std::vector<float>(10 * 8, 0)), 8).hash_dims(), 4u);
  EXPECT_EQ(HashGrid(rows(std::vector<float>(10 * 2, 0)), 2).hash_dims(), 2u);
}

TEST(HashGrid, QueryLooksAtTheBlockThenWidensOnlyWhenEmpty) {
  // Cell size 1, 1-D: points in cells 0, 0, 1 and 3.
  HashGrid grid(rows({0.2f, 0.8f, 1.5f, 3.5f}), 1, 1.0);
  const float at_zero[1] = {0.1f};
  // Cells -1..1 hold indices 0, 1 and 2; the block is not empty, so nothing wider is searched.
  EXPECT_EQ(grid.query(at_zero, 10), (std::vector<std::int32_t>{0, 1, 2}));  // inner block is final
  const std::vector<std::int32_t> cut = grid.query(at_zero, 2);
  EXPECT_EQ(std::set<std::int32_t>(cut.begin(), cut.end()), (std::set<std::int32_t>{0, 1}));
  EXPECT_TRUE(grid.query(at_zero, 0).empty());
  // Cells 4..6 are empty; the widened 3..7 reaches index 3.
  const float at_five[1] = {5.5f};  // cell 5: inner block empty, widened block holds cell 3
  EXPECT_EQ(grid.query(at_five, 10), (std::vector<std::int32_t>{3}));
  const float far[1] = {9.5f};
  EXPECT_TRUE(grid.query(far, 10).empty());
  // Points sharing the hashed dimensions come back by the full distance.
  HashGrid deep(rows({0, 0, 0, 0, 9, 0, 0, 0, 0, 1}), 5, 1.0);
  const float probe[5] = {0, 0, 0, 0, 2};
  EXPECT_EQ(deep.query(probe), (std::vector<std::int32_t>{1, 0}));
  const float wrong[2] = {0, 0};
  EXPECT_THROW(deep.query(wrong), std::invalid_argument);
}

}  // namespace
}  // namespace zirn
