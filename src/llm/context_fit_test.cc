// Ranked blocks fitted into a model's window: the lowest ranked go first,
// backends without a window keep everything.

#include "llm/context_fit.h"

#include <gtest/gtest.h>

#include "llm/forge_test_util.h"

namespace zirn {
namespace {

using testing::keyword_hit;
using testing::result;
using testing::ScriptedForge;

// Block N is 400 bytes (100 tokens for the scripted backend).
BlockRequest blocks_of(std::size_t kept) { return {std::string(kept * 400, 'x'), ""}; }

TEST(ContextFit, KeepsTheMostLeadingBlocksThatLeaveRoomForTheReply) {
  struct Case {
    int window;
    std::int64_t reply;
    std::size_t blocks, want;
  };
  const Case cases[] = {
      {0, 0, 20, 20},        // no window: everything
      {5000, 500, 20, 20},   // 2000 tokens fit in 4500
      {1000, 500, 20, 5},    // 500 tokens of room
      {1049, 500, 20, 5},    // one token short of a sixth block
      {1100, 500, 20, 6},
      {600, 500, 20, 1},     // even one block is too long: one is kept
      {1000, 500, 0, 0},
  };
  for (const Case& c : cases) {
    testing::ScriptedBackend backend;
    backend.set_window(c.window, c.reply);
    EXPECT_EQ(blocks_that_fit(backend, c.blocks, blocks_of), c.want) << c.window << "/" << c.blocks;
  }
}

TEST(ContextFit, TheSinglePassAnswerDropsKeywordHitsFirstThenTheLowestResults) {
  ScriptedForge scripted;
  const std::string long_text(800, 'y');
  std::vector<AnswerSource> results;
  for (int idx = 0; idx < 6; ++idx) results.push_back(result("doc" + std::to_string(idx) + ".md", long_text));
  std::vector<AnswerSource> keyword = {keyword_hit("kw.md", {"term"}, long_text)};
  scripted.backend->reply_in_order({"See [1] and [3] and [5] and [K1]."});

  // Without a window every block is sent and every cited one counts.
  ForgeAnswer whole = scripted.forge.generate_answer("q?", results, "HIGH", "", keyword);
  EXPECT_NE(scripted.backend->calls().back().prompt.find("[K1] kw.md"), std::string::npos);
  EXPECT_EQ(whole.sources_cited, (std::vector<std::string>{"doc0.md", "doc2.md", "doc4.md", "kw.md"}));

  // Room for about three blocks of 200 tokens beside the reply budget.
  scripted.backend->set_window(1400, 512);
  ForgeAnswer fitted = scripted.forge.generate_answer("q?", results, "HIGH", "", keyword);
  const testing::ScriptedCall call = scripted.backend->calls().back();
  EXPECT_LE(scripted.backend->count_request_tokens(call.prompt, call.system), 1400 - 512);
  EXPECT_NE(call.prompt.find("[3] doc2.md"), std::string::npos) << call.prompt;
  EXPECT_EQ(call.prompt.find("[4] doc3.md"), std::string::npos);
  EXPECT_EQ(call.prompt.find("KEYWORD-ONLY"), std::string::npos);
  // Only blocks that were sent can be cited.
  EXPECT_EQ(fitted.sources_cited, (std::vector<std::string>{"doc0.md", "doc2.md"}));
}

}  // namespace
}  // namespace zirn
