#include "ingest/read_schedule.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace zirn {
namespace {

TEST(ReadSchedule, HeavyIsALargePdf) {
  struct Case {
    const char* path;
    std::uint64_t size;
    bool heavy;
  };
  for (const Case& c : std::vector<Case>{{"/a/manual.pdf", HEAVY_READ_BYTES, true},
                                         {"/a/MANUAL.PDF", 6 * HEAVY_READ_BYTES, true},
                                         {"/a/manual.pdf", HEAVY_READ_BYTES - 1, false},
                                         {"/a/notes.txt", 50 * HEAVY_READ_BYTES, false},
                                         {"pdf", 50 * HEAVY_READ_BYTES, false}}) {
    EXPECT_EQ(is_heavy_read(c.path, c.size), c.heavy) << c.path << " " << c.size;
  }
}

// Two threads: the second asks while the first reads a heavy file and gets
// a light one, never the other heavy file, until the first is done.
TEST(ReadSchedule, HeavyFilesAreReadOneAtATimeLargestFirst) {
  //                 0   1    2   3   4
  ReadSchedule schedule({10, 900, 20, 800, 5}, {false, true, false, true, false});
  EXPECT_EQ(schedule.take(), 1u);  // the larger heavy file
  EXPECT_EQ(schedule.take(), 2u);  // light, largest first
  EXPECT_EQ(schedule.take(), 0u);
  schedule.done(2);
  EXPECT_EQ(schedule.take(), 4u);
  EXPECT_EQ(schedule.take(), std::nullopt);  // only a heavy file is left: its turn comes
  schedule.done(1);
  EXPECT_EQ(schedule.take(), 3u);
  EXPECT_EQ(schedule.take(), std::nullopt);
  schedule.done(3);
  EXPECT_EQ(schedule.take(), std::nullopt);
}

TEST(ReadSchedule, EqualSizesKeepTheirOrder) {
  ReadSchedule schedule({7, 7, 7}, {false, false, false});
  EXPECT_EQ(schedule.take(), 0u);
  EXPECT_EQ(schedule.take(), 1u);
  EXPECT_EQ(schedule.take(), 2u);
}

}  // namespace
}  // namespace zirn
