/*
 * Checks that batch coding writes the same bytes as coding one value at a time, and that
 * get_varint reads each value back in order.
 */
#include "engine/varint.h"

#include "engine/build_vector.h"

#include <gtest/gtest.h>

#include <limits>

namespace zirn::engine {
namespace {

TEST(Varint, BatchCodingEqualsOneByOneAndReadsBack) {
  // Each pair sits on a byte-length boundary: 127 takes one byte and 128 takes two, 16383 takes
  // two and 16384 takes three, and so on. UINT32_MAX needs five bytes, the most put_varints
  // reserves per value.
  const std::vector<std::uint32_t> values = {0,       1,         127,       128,     16383, 16384,
                                             2097151, 2097152,   268435455, 268435456,
                                             std::numeric_limits<std::uint32_t>::max()};
  std::vector<std::uint8_t> one_by_one = {42}, batch = {42};  // appends after what is there
  for (std::uint32_t value : values) put_varint(one_by_one, value);
  put_varints(batch, values);
  // An empty batch resizes to the old size plus zero and back again, so the buffer must come out
  // unchanged.
  put_varints(batch, std::span<const std::uint32_t>());
  EXPECT_EQ(batch, one_by_one);
  // The build's unzeroed buffer, grown past its capacity by a batch.
  BuildVector<std::uint8_t> built = {42};
  built.shrink_to_fit();
  put_varints(built, values);
  EXPECT_EQ(std::vector<std::uint8_t>(built.begin(), built.end()), one_by_one);
  // Reading starts at 1 to skip the leading 42. It must stop exactly at the end, with no byte left
  // over.
  std::size_t pos = 1;
  for (std::uint32_t value : values) EXPECT_EQ(get_varint(batch.data(), pos), value);
  EXPECT_EQ(pos, batch.size());
}

}  // namespace
}  // namespace zirn::engine
