/*
 * Tests AnswerForge::generate_answer through a ScriptedForge, whose backend records each call's
 * prompt, system text and context and replies from a script. The tests check the exact user
 * prompt, which system prompt is chosen, when no model call is made, and which labels end up in
 * sources_cited.
 */
#include <gtest/gtest.h>

#include "llm/answer_forge.h"
#include "llm/forge_test_util.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

using testing::keyword_hit;
using testing::result;
using testing::ScriptedForge;
using Labels = std::vector<std::string>;

// Neither case reaches a model: no backend gives the setup message, and no results gives the fixed
// no-information answer with zero backend calls.
TEST(SinglePassTest, UnconfiguredAndEmptyInputsNeedNoModel) {
  AnswerForge unconfigured;
  const ForgeAnswer none = unconfigured.generate_answer("q", {}, "HIGH");
  EXPECT_EQ(none.text, "LLM not configured. Use POST /config to set up a provider.");
  EXPECT_TRUE(none.sources_cited.empty());

  ScriptedForge scripted;
  const ForgeAnswer empty = scripted.forge.generate_answer("q", {}, "HIGH");
  EXPECT_EQ(empty.text, "I don't have information about that in the indexed sources.");
  EXPECT_EQ(scripted.backend->call_count(), 0u);
}

// 0.876 rounds to 0.88 and a score of 3 prints as 3.00. The 12 appears as the suffix b.md:12, and
// the label "both" adds a tag. A source with no path or score becomes "unknown (score: 0.00)".
// Terminal output follows the sources, extra instructions follow the confidence modifier, and
// context stays empty.
TEST(SinglePassTest, BuildsTheSourceBlockAndSystemPrompt) {
  ScriptedForge scripted;
  AnswerSource both = result("b.md", "second text", 3, 12);
  both.label = "both";
  AnswerSource untitled;
  untitled.text = "third";
  scripted.forge.generate_answer("Why?", {result("a.md", "first", 0.876), both, untitled}, "LOW", "ls -l output",
                                 {}, "Be brief.");

  const testing::ScriptedCall call = scripted.backend->calls().at(0);
  EXPECT_EQ(call.prompt,
            "Question: Why?\n\nSources:\n"
            "[1] a.md (score: 0.88):\nfirst\n\n"
            "[2] b.md:12 (score: 3.00) [both]:\nsecond text\n\n"
            "[3] unknown (score: 0.00):\nthird"
            "\n\nRecent terminal commands:\nls -l output");
  EXPECT_EQ(call.system, SYSTEM_DOCUMENT + confidence_modifier("LOW") + "\n\nProject-specific instructions:\nBe brief.");
  EXPECT_EQ(call.context, "");
}

// With only keyword hits, the Sources heading is followed straight by the keyword header. A
// 1500-character text is cut to exactly 1000 characters.
TEST(SinglePassTest, KeywordHitsGetTheirOwnNumberedSection) {
  ScriptedForge scripted;
  scripted.forge.generate_answer(
      "q", {}, "HIGH", "", {keyword_hit("k1.c", {"dragon", "snap"}, std::string(1500, 'k')), keyword_hit("k2.c", {})});
  const testing::ScriptedCall call = scripted.backend->calls().at(0);
  EXPECT_EQ(call.prompt.rfind("Question: q\n\nSources:\n\n\n═══ KEYWORD-ONLY MATCHES ═══\n", 0), 0u) << call.prompt;
  EXPECT_NE(call.prompt.find("[K1] k1.c (keyword match: dragon, snap):\n" + std::string(1000, 'k') + "\n\n[K2]"),
            std::string::npos);
  EXPECT_EQ(call.prompt.find(std::string(1001, 'k')), std::string::npos);
  EXPECT_EQ(call.system, SYSTEM_DOCUMENT);  // keyword hits never make it code-like
}

// The cases cover the following: repeats collapse and order follows the entries; 0, 7, and a K1
// with no keyword hits cite nothing; a leading zero still reads as 3; an oversized number is
// ignored without disturbing [1].
TEST(SinglePassTest, CitedLabelsFollowEntryOrderOnce) {
  struct Case {
    const char* answer;
    Labels want;
  };
  const Case cases[] = {
      {"[2] then [2] then [1]", {"a.md", "b.md:12"}},
      {"[0] [7] [K1]", {}},
      {"[03] and [K2] [K1]", {"c.md", "k1.md", "k2.md"}},
      {"[99999999999999999999999] [1]", {"a.md"}},
  };
  for (const Case& c : cases) {
    ScriptedForge scripted;
    scripted.backend->reply_in_order({c.answer});
    const std::vector<AnswerSource> semantic = {result("a.md"), result("b.md", "x", 1, 12), result("c.md")};
    const std::vector<AnswerSource> keyword = {keyword_hit("k1.md", {"t"}), keyword_hit("k2.md", {"t"})};
    // Keyword hits are passed only to the case that mentions [K2], so [K1] in the second case has
    // nothing to match.
    const bool with_keywords = std::string(c.answer).find("[K2]") != std::string::npos;
    const ForgeAnswer answer = scripted.forge.generate_answer("q", semantic, "HIGH", "",
                                                              with_keywords ? keyword : std::vector<AnswerSource>{});
    EXPECT_EQ(answer.text, c.answer);
    EXPECT_EQ(answer.sources_cited, c.want) << c.answer;
  }
}

// Duplicates are removed by entry number, not by label, so both same.md entries are listed.
TEST(SinglePassTest, EqualLabelsAreNotMerged) {
  ScriptedForge scripted;
  scripted.backend->reply_in_order({"[1][2]"});
  const ForgeAnswer answer = scripted.forge.generate_answer("q", {result("same.md"), result("same.md")}, "HIGH");
  EXPECT_EQ(answer.sources_cited, (Labels{"same.md", "same.md"}));
}

// This mix of .cc, .h and .md results selects SYSTEM_CODE.
TEST(SinglePassTest, CodeResultsChooseTheCodePrompt) {
  ScriptedForge scripted;
  scripted.forge.generate_answer("q", {result("a.cc"), result("b.h"), result("c.md")}, "MEDIUM");
  EXPECT_EQ(scripted.backend->calls().at(0).system, SYSTEM_CODE + confidence_modifier("MEDIUM"));
}

// A failed backend call puts "Error: " plus its message into the answer text and cites nothing.
TEST(SinglePassTest, AnErrorReplyIsTheAnswer) {
  ScriptedForge scripted;
  scripted.backend->set_responder(
      [](const testing::ScriptedCall&, std::size_t) { return testing::ScriptedReply{"connection refused", true}; });
  const ForgeAnswer answer = scripted.forge.generate_answer("q", {result("a.md")}, "HIGH");
  EXPECT_EQ(answer.text, "Error: connection refused");
  EXPECT_TRUE(answer.sources_cited.empty());
}

}  // namespace
}  // namespace zirn
