// The stored-answer adapters and the storing rule, against a scripted backend.

#include "server/artifact_reuse.h"

#include <gtest/gtest.h>

#include <memory>

#include "llm/answer_forge.h"
#include "support/fake_llm_backend.h"

namespace zirn {
namespace {

// Builds one result with each field given apart, so a case can leave out the source, the line or
// the title to reach each labelling rule.
AnswerSource record(std::optional<std::string> source, std::optional<std::int64_t> line, std::string text,
                    std::optional<std::string> title = std::nullopt) {
  AnswerSource out;
  out.source = std::move(source);
  out.line = line;
  out.text = std::move(text);
  out.title = std::move(title);
  return out;
}

// The batch count shows up in the prompt ("3-batch") and, with the hit count, in the stats as
// original_batches and artifact_hit_count.
KnowledgeArtifact artifact(std::string answer, std::int64_t batches, std::int64_t hits) {
  KnowledgeArtifact out;
  out.answer_text = std::move(answer);
  out.batches = batches;
  out.hit_count = hits;
  return out;
}

// Each test gets a fresh scripted backend plugged into the forge, so call_count() and calls() see
// only that test's adapter calls, with their prompt, system text and context.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    backend_ = std::make_shared<testing::ScriptedBackend>();
    forge_.configure_with_backend_for_testing(backend_, "local");
  }
  std::shared_ptr<testing::ScriptedBackend> backend_;
  AnswerForge forge_;
};

TEST(NumberSources, LabelsFollowSourceTitleAndLineRules) {
  struct Case {
    AnswerSource source;
    std::string label;
  };
  const std::vector<Case> cases = {
      {record("a.txt", 12, "x"), "a.txt:12"},
      {record("a.txt", 0, "x"), "a.txt"},
      {record("a.txt", std::nullopt, "x"), "a.txt"},
      {record(std::nullopt, 4, "x", "Notes"), "Notes:4"},
      {record(std::nullopt, std::nullopt, "x"), "unknown"},
  };
  for (const Case& c : cases) EXPECT_EQ(number_sources({c.source}).labels, std::vector<std::string>{c.label}) << c.label;

  NumberedSources two = number_sources({record("a.txt", 0, "alpha"), record("b.txt", 3, "beta")});
  EXPECT_EQ(two.block, "[1] a.txt:\nalpha\n\n[2] b.txt:3:\nbeta");
}

// Each text is 4,000 two-byte characters, or 8,000 bytes. Cut to 1,500 code points it keeps 3,000
// bytes, so a cut by bytes would fail here. The texts hold no newline, so the first "\n\n" ends
// block 1. Of the 25 results only 20 get labels.
TEST(NumberSources, KeepsTwentyResultsOfAtMost1500CodePoints) {
  std::vector<AnswerSource> results;
  std::string long_text;
  for (int idx = 0; idx < 4000; ++idx) long_text += "\xc3\xa9";  // two bytes per code point
  for (int idx = 0; idx < 25; ++idx) results.push_back(record("f" + std::to_string(idx), 1, long_text));
  NumberedSources sources = number_sources(results);
  EXPECT_EQ(sources.labels.size(), 20u);
  const std::string first_block = sources.block.substr(0, sources.block.find("\n\n"));
  EXPECT_EQ(first_block, "[1] f0:1:\n" + long_text.substr(0, 3000));
}

// With 12 labels: a repeated marker is cited once and the result is in number order (L2 before
// L12). Lists and ranges in brackets, non-numeric markers and numbers past the last label cite
// nothing.
TEST(CitedLabels, PlainMarkersOnly) {
  std::vector<std::string> labels;
  for (int idx = 1; idx <= 12; ++idx) labels.push_back("L" + std::to_string(idx));
  struct Case {
    const char* answer;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"see [2], [12] and [2] again", {"L2", "L12"}},
      {"ranges [3, 4] and [3-5]", {}},
      {"keyword [K1] and [13]", {}},
      {"[12] only", {"L12"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cited_labels(c.answer, labels), c.want) << c.answer;
}

// Traced stats: chunks_processed 9 is 2 current results plus 7 keyword results, even though the
// keyword results never appear in the prompt. sources_cited 2 comes from the markers [1] and [2],
// and batches is 1 for the single call. Everything goes in the prompt; the context stays empty.
TEST_F(AdapterTest, DeltaPromptAndStatistics) {
  backend_->reply_in_order({"Updated [1] and [2]."});
  std::vector<AnswerSource> results = {record("a.txt", 2, "alpha"), record("b.txt", 0, "beta")};
  std::vector<AnswerSource> keywords(7);
  AdaptedAnswer out = delta_update_artifact(forge_, "what is alpha", artifact("Old [1].", 3, 4), results, keywords);
  ASSERT_EQ(backend_->call_count(), 1u);
  const auto call = backend_->calls()[0];
  EXPECT_EQ(call.prompt,
            "Question: what is alpha\n\nPrevious answer (from 3-batch exhaustive search):\nOld [1].\n\n"
            "Current top results (2 chunks):\n\n[1] a.txt:2:\nalpha\n\n[2] b.txt:\nbeta");
  EXPECT_EQ(call.system.rfind("You are a research assistant. A previous exhaustive search produced", 0), 0u);
  EXPECT_TRUE(call.context.empty());
  EXPECT_EQ(out.text, "Updated [1] and [2].");
  EXPECT_EQ(out.sources_cited, (std::vector<std::string>{"a.txt:2", "b.txt"}));
  EXPECT_EQ(dumps(out.stats), R"({"batches": 1, "chunks_processed": 9, "sources_cited": 2, "mode": "artifact_delta", )"
                              R"("original_batches": 3, "artifact_hit_count": 4})");
  EXPECT_FALSE(out.llm_failed);
}

// The artifact has no stored question and no score, so the prompt and stats show "(unknown)" and a
// similarity_score of 0. With no results the prompt still ends in "(0 chunks):\n\n".
TEST_F(AdapterTest, SimilarWithoutQueryOrScoreUsesDefaults) {
  backend_->reply_in_order({"Adapted."});
  AdaptedAnswer out = similar_adapt_artifact(forge_, "new q", artifact("Old.", 2, 1), {}, {});
  const auto call = backend_->calls()[0];
  EXPECT_EQ(call.prompt,
            "Previous question: (unknown)\n\nPrevious exhaustive answer (2-batch synthesis):\nOld.\n\n"
            "NEW question: new q\n\nCurrent search results (0 chunks):\n\n");
  EXPECT_EQ(dumps(out.stats), R"x({"batches": 1, "chunks_processed": 0, "sources_cited": 0, "mode": "artifact_similar", )x"
                              R"x("original_batches": 2, "artifact_hit_count": 1, "original_query": "(unknown)", )x"
                              R"x("similarity_score": 0})x");
}

TEST_F(AdapterTest, FailedGenerationIsReportedNotThrown) {
  // The responder answers every call with the text "down" and a reply marked as failed.
  backend_->set_responder([](const testing::ScriptedCall&, std::size_t) { return testing::ScriptedReply{"down", true}; });
  AdaptedAnswer out = delta_update_artifact(forge_, "q", artifact("Old.", 1, 1), {record("a", 1, "t")}, {});
  // A failure comes back as "Error: " plus the backend's text, with mode still set.
  // storable_answer refuses such an answer both by the flag and by the prefix.
  EXPECT_EQ(out.text, "Error: down");
  EXPECT_TRUE(out.llm_failed);
  EXPECT_EQ(out.stats["mode"], "artifact_delta");
}

TEST(AdapterWithoutLlm, Throws) {
  // A default-built forge has no backend, so the adapter throws before any call.
  AnswerForge forge;
  EXPECT_THROW(delta_update_artifact(forge, "q", artifact("a", 1, 1), {}, {}), std::runtime_error);
}

TEST(StorableAnswer, OnlyFinishedAnswersOfStorableModes) {
  struct Case {
    const char* name;
    std::string answer;
    Json stats;
    bool llm_failed;
    bool cancelled;
    bool adapters;
    bool want;
  };
  const Json comprehensive = {{"mode", "comprehensive"}};
  const Json delta = {{"mode", "artifact_delta"}};
  // An artifact_delta answer is storable only when adapters_storable is true. artifact_hit and
  // comprehensive_skip are never storable, and stats without a mode count as unstorable.
  const std::vector<Case> cases = {
      {"finished", "An answer.", comprehensive, false, false, false, true},
      {"blank", " \n\t", comprehensive, false, false, false, false},
      {"llm error text", "Error: timeout", comprehensive, false, false, false, false},
      {"llm failed", "partial", comprehensive, true, false, false, false},
      {"cancelled", "partial", comprehensive, false, true, false, false},
      {"skip mode", "notes", {{"mode", "comprehensive_skip"}}, false, false, false, false},
      {"no stats", "answer", Json::object(), false, false, false, false},
      {"delta on query", "updated", delta, false, false, true, true},
      {"delta from stream", "updated", delta, false, false, false, false},
      {"hit", "stored", {{"mode", "artifact_hit"}}, false, false, true, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(storable_answer(c.answer, c.stats, c.llm_failed, c.cancelled, c.adapters), c.want) << c.name;
}

}  // namespace
}  // namespace zirn
