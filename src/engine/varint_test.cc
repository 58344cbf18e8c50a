#include "engine/varint.h"

#include <gtest/gtest.h>

#include <limits>

namespace zirn::engine {
namespace {

TEST(Varint, BatchCodingEqualsOneByOneAndReadsBack) {
  const std::vector<std::uint32_t> values = {0,       1,         127,       128,     16383, 16384,
                                             2097151, 2097152,   268435455, 268435456,
                                             std::numeric_limits<std::uint32_t>::max()};
  std::vector<std::uint8_t> one_by_one = {42}, batch = {42};  // appends after what is there
  for (std::uint32_t value : values) put_varint(one_by_one, value);
  put_varints(batch, values);
  put_varints(batch, std::span<const std::uint32_t>());
  EXPECT_EQ(batch, one_by_one);
  std::size_t pos = 1;
  for (std::uint32_t value : values) EXPECT_EQ(get_varint(batch.data(), pos), value);
  EXPECT_EQ(pos, batch.size());
}

}  // namespace
}  // namespace zirn::engine
