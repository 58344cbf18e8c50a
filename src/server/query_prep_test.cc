// Pure pieces of question preparation.

#include "server/query_prep.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

// Covers each named provider, two unlisted names and no provider; the last three all get 30.
TEST(KeywordCap, ByProvider) {
  struct Case {
    std::optional<std::string> provider;
    std::size_t cap;
  };
  for (const Case& c : {Case{"local", 10}, Case{"anthropic", 50}, Case{"openai", 50}, Case{"groq", 30},
                        Case{"ollama", 30}, Case{std::nullopt, 30}})
    EXPECT_EQ(keyword_cap(c.provider), c.cap) << c.provider.value_or("none");
}

// Of seven entries, only c2 to c6 are kept. A 600-character stdout is cut to 500, a 300-character
// stderr is cut to 200, and empty outputs add no line.
TEST(CmdContext, LastFiveEntriesWithCutOutputs) {
  std::vector<Json> history;
  for (int idx = 0; idx < 7; ++idx) history.push_back({{"cmd", "c" + std::to_string(idx)}, {"stdout", ""}, {"stderr", ""}});
  history[5]["stdout"] = std::string(600, 'o');
  history[6]["stderr"] = std::string(300, 'e');
  EXPECT_EQ(build_cmd_context(history),
            "$ c2\n$ c3\n$ c4\n$ c5\n" + std::string(500, 'o') + "\n$ c6\n(stderr: " + std::string(200, 'e') + ")");
  EXPECT_EQ(build_cmd_context({}), "");
}

}  // namespace
}  // namespace zirn
