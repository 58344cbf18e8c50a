#include "common/console.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

// The longest line, counted in code points, sets the width to 15. The shorter one gets trailing
// spaces.
TEST(Console, BoxedBannerFitsLongestLineByCodePoints) {
  auto box = boxed_banner({"ZIRN", "h\xC3\xA9llo world"}, 2);
  std::vector<std::string> want = {
      "╔═══════════════╗",
      "║  ZIRN         ║",
      "║  h\xC3\xA9llo world  ║",
      "╚═══════════════╝",
  };
  EXPECT_EQ(box, want);
  // With padding 0 the box hugs the text exactly.
  auto tight = boxed_banner({"ab"}, 0);
  EXPECT_EQ(tight, (std::vector<std::string>{"╔══╗", "║ab║", "╚══╝"}));
}

TEST(Console, WritesWholeLines) {
  ::testing::internal::CaptureStdout();
  // The console_write text and the following line end up on one output line.
  console_line("  [tag] one");
  console_write("Building... ");
  console_line("done");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  [tag] one\nBuilding... done\n");
}

}  // namespace
}  // namespace zirn
