/*
 * Exercises AnswerForge::generate_exhaustive against a ScriptedBackend, which records every prompt
 * and system text it gets and replies from a fixed list or from a responder keyed by call index.
 * The tests pin when the forge takes the single-pass road and when it takes the batched road. They
 * also pin the exact prompt layout of each batch and of the trailing keyword call, how citations
 * from every reply become sources_cited, and the shape of the stats object. The order of side
 * effects is fixed as well: cancelled is polled before each backend call, on_batch fires after
 * each batch, and a failed call keeps the last good summary.
 */
#include <gtest/gtest.h>

#include "llm/answer_forge.h"
#include "llm/forge_test_util.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

using testing::keyword_hit;
using testing::result;
using testing::results;
using testing::ScriptedCall;
using testing::ScriptedForge;
using testing::ScriptedReply;
using Labels = std::vector<std::string>;

// Uses rfind anchored at position 0, so only a match starting at index 0 counts.
bool starts_with(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The guards run in a fixed order: an unconfigured forge answers before looking at results, empty
// results answer before the batch size is checked, and a non-positive batch size throws. None of
// the scripted forge's guards reach its backend, which the final call count confirms.
TEST(ExhaustiveTest, UnconfiguredEmptyAndBadBatchSize) {
  AnswerForge unconfigured;
  bool called = false;
  ExhaustiveOptions options;
  options.on_batch = [&called](int, int, const std::string&) { called = true; };
  const ForgeAnswer none = unconfigured.generate_exhaustive("q", results(30), options);
  EXPECT_EQ(none.text, "LLM not configured.");
  EXPECT_EQ(none.stats, Json::object());
  EXPECT_FALSE(called);

  ScriptedForge scripted;
  const ForgeAnswer empty = scripted.forge.generate_exhaustive("q", {});
  EXPECT_EQ(empty.text, "No results to process.");
  EXPECT_EQ(empty.stats, Json::object());

  // Zero and negative sizes both throw std::invalid_argument, even though 30 results would
  // otherwise need batching.
  for (int bad : {0, -3}) {
    ExhaustiveOptions bad_options;
    bad_options.batch_size = bad;
    EXPECT_THROW(scripted.forge.generate_exhaustive("q", results(30), bad_options), std::invalid_argument);
  }
  EXPECT_EQ(scripted.backend->call_count(), 0u);
}

// With batch size 10, each row brackets the result count at which one call still suffices: 25 for
// openai and groq, 15 for ollama, 10 for local, and a count from 35 to 40 for anthropic. The
// openai row with batch size 30 shows that a larger batch_size widens the single pass too.
TEST(ExhaustiveTest, ProviderFloorsDecideTheSinglePass) {
  struct Case {
    const char* provider;
    int batch_size;
    std::size_t results;
    std::size_t want_calls;
  };
  const Case cases[] = {
      {"anthropic", 10, 35, 1}, {"anthropic", 10, 41, 2}, {"openai", 10, 25, 1}, {"groq", 10, 26, 2},
      {"openai", 30, 30, 1},    {"ollama", 10, 15, 1},    {"ollama", 10, 16, 2}, {"local", 10, 10, 1},
      {"local", 10, 11, 2},
  };
  for (const Case& c : cases) {
    ScriptedForge scripted(c.provider);
    ExhaustiveOptions options;
    options.batch_size = c.batch_size;
    const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(c.results), options);
    EXPECT_EQ(scripted.backend->call_count(), c.want_calls) << c.provider << " " << c.results;
    // Only single-pass answers are checked here; their stats have just three keys and lack the
    // keyword_only, sources_cited and is_code keys that the batched road adds.
    if (c.want_calls == 1) {
      EXPECT_EQ(answer.stats, (Json{{"batches", 1}, {"chunks_processed", c.results}, {"mode", "single_pass"}}));
    }
  }
}

TEST(ExhaustiveTest, BatchPromptsNameTheirPlaceAndCarryTheSummary) {
  ScriptedForge scripted;
  // Replies are handed out in call order, so each batch's reply becomes the running summary shown
  // to the next batch.
  scripted.backend->reply_in_order({"summary one [3]", "summary two", "final [12]"});
  ExhaustiveOptions options;
  options.extra_system = "House rules.";
  std::vector<std::tuple<int, int, std::string>> reports;
  options.on_batch = [&reports](int batch, int total, const std::string& summary) {
    reports.emplace_back(batch, total, summary);
  };
  std::vector<AnswerSource> input = results(25);
  // Entry 20 is chunk [21], the first of the third batch. Its 2100 characters appear as exactly
  // 2000 in the prompt, as the two checks below prove.
  input[20].text = std::string(2100, 'z');
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("Q?", input, options);

  const std::vector<ScriptedCall> calls = scripted.backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  // At ten per batch, 25 results give 3 batches: chunks 1-10, 11-20 and 21-25. Each entry is "[n]
  // label (score: s):" followed by its text, numbered across the whole list rather than per batch.
  EXPECT_TRUE(starts_with(calls[0].prompt, "Question: Q?\n\nBatch 1/3 (chunks 1-10 of 25):\n\n[1] doc0.md (score: 0.50):\n"));
  EXPECT_TRUE(starts_with(calls[0].system, "You are a research assistant processing search results in batches. This is batch 1."));
  // From the second batch on, the prompt opens with the previous reply under "Running summary from
  // batches 1-k", where k is the last finished batch, and marks the new chunks with "NEW"; the
  // last batch says "FINAL" instead.
  EXPECT_TRUE(starts_with(calls[1].prompt, "Question: Q?\n\nRunning summary from batches 1-1:\nsummary one [3]"
                                           "\n\nNEW — Batch 2/3 (chunks 11-20 of 25):\n\n[11] doc10.md"));
  EXPECT_TRUE(contains(calls[1].system, "You have a running summary from previous batches."));
  EXPECT_TRUE(starts_with(calls[2].prompt, "Question: Q?\n\nRunning summary from batches 1-2:\nsummary two"
                                           "\n\nFINAL — Batch 3/3 (chunks 21-25 of 25):\n\n[21] doc20.md"));
  EXPECT_TRUE(contains(calls[2].prompt, std::string(2000, 'z') + "\n\n[22]"));
  EXPECT_FALSE(contains(calls[2].prompt, std::string(2001, 'z')));
  // The final batch's system text starts with the document prompt followed by closing
  // instructions, and only that batch carries extra_system; batches 1 and 2 never see "House
  // rules.".
  EXPECT_TRUE(starts_with(calls[2].system, SYSTEM_DOCUMENT + "\n\nIMPORTANT: You have processed ALL"));
  EXPECT_TRUE(contains(calls[2].system, "\n\nProject-specific instructions:\nHouse rules."));
  EXPECT_FALSE(contains(calls[0].system + calls[1].system, "House rules."));

  EXPECT_EQ(answer.text, "final [12]");
  // Citations resolve against the global numbering: [3] in the first reply is doc2.md and [12] in
  // the final reply is doc11.md, while the uncited second reply adds nothing.
  EXPECT_EQ(answer.sources_cited, (Labels{"doc2.md", "doc11.md"}));  // cited in any batch, ascending
  // on_batch runs once per batch, the final one included, with the 1-based batch number, the total
  // and that batch's reply.
  EXPECT_EQ(reports, (std::vector<std::tuple<int, int, std::string>>{
                         {1, 3, "summary one [3]"}, {2, 3, "summary two"}, {3, 3, "final [12]"}}));
  EXPECT_EQ(answer.stats, (Json{{"batches", 3}, {"chunks_processed", 25}, {"keyword_only", 0}, {"sources_cited", 2},
                                {"mode", "exhaustive"}, {"is_code", false}}));
}

// Five results fit one batch, yet keyword hits force a second call that is not a batch. That call
// sees the semantic reply as "Semantic analysis (complete)" and the hits numbered from K1 upward,
// each text cut to 1500 characters.
TEST(ExhaustiveTest, KeywordCallAddsItsSectionAndCitations) {
  ScriptedForge scripted;
  scripted.backend->reply_in_order({"semantic [1]", "with keywords [K2] and [K10]"});
  ExhaustiveOptions options;
  options.extra_system = "House rules.";
  // Hits kw0.md to kw9.md become K1 to K10, so [K2] is kw1.md and [K10] is kw9.md.
  for (int i = 0; i < 10; ++i) options.keyword_results.push_back(keyword_hit("kw" + std::to_string(i) + ".md", {"t"}));
  options.keyword_results[0].matched_terms = std::vector<std::string>{"dragon", "snap"};
  options.keyword_results[0].text = std::string(1600, 'k');
  bool batch_reported_for_keywords = false;
  options.on_batch = [&](int batch, int, const std::string&) { batch_reported_for_keywords |= batch > 1; };
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(5), options);

  const std::vector<ScriptedCall> calls = scripted.backend->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(starts_with(calls[1].prompt, "Question: q\n\nSemantic analysis (complete):\nsemantic [1]"
                                           "\n\n═══ KEYWORD-ONLY MATCHES (10 results) ═══\n\n"
                                           "[K1] kw0.md (keyword: dragon, snap):\n" + std::string(1500, 'k') + "\n\n"));
  EXPECT_TRUE(starts_with(calls[1].system, SYSTEM_DOCUMENT + "\n\nYou have just completed an exhaustive semantic search."));
  // Neither call carries extra_system here, and the semantic call, being followed by a keyword
  // call, lacks the final-batch "IMPORTANT" wording.
  EXPECT_FALSE(contains(calls[0].system + calls[1].system, "House rules."));
  EXPECT_FALSE(contains(calls[0].system, "IMPORTANT"));
  // The keyword call is never reported through on_batch, so no report has a batch number above 1.
  EXPECT_FALSE(batch_reported_for_keywords);
  EXPECT_EQ(answer.text, "with keywords [K2] and [K10]");
  // [K10] is matched whole, so it yields kw9.md and never also K1's kw0.md.
  EXPECT_EQ(answer.sources_cited, (Labels{"doc0.md", "kw1.md", "kw9.md"}));  // [K10] does not cite K1
  // Stats count the keyword call as a batch and its hits as processed chunks: 5 + 10 = 15.
  EXPECT_EQ(answer.stats["batches"], 2);
  EXPECT_EQ(answer.stats["chunks_processed"], 15);
  EXPECT_EQ(answer.stats["keyword_only"], 10);
}

// With no semantic results, the keyword hits alone go through one single-pass call. Its entries
// read "(keyword match: terms)" rather than the "(keyword: ...)" form used in the keyword section.
TEST(ExhaustiveTest, KeywordHitsAloneAreAnsweredInOnePass) {
  ScriptedForge scripted;
  scripted.backend->reply_in_order({"found in [K2]"});
  ExhaustiveOptions options;
  options.keyword_results = {keyword_hit("a.md", {"x"}), keyword_hit("b.md", {"x"}), keyword_hit("c.md", {"x"})};
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", {}, options);
  ASSERT_EQ(scripted.backend->call_count(), 1u);
  EXPECT_TRUE(contains(scripted.backend->calls()[0].prompt, "[K3] c.md (keyword match: x)"));
  EXPECT_EQ(answer.text, "found in [K2]");
  EXPECT_EQ(answer.sources_cited, Labels{"b.md"});
  EXPECT_EQ(answer.stats, (Json{{"batches", 1}, {"chunks_processed", 3}, {"mode", "single_pass"}}));
}

// 20 code paths out of 40 is exactly half and keeps the document prompt; 21 is more than half,
// switches the final system prompt to SYSTEM_CODE and sets is_code.
TEST(ExhaustiveTest, CodeOrDocumentNeedsMoreThanHalf) {
  for (std::size_t code_count : {20u, 21u}) {
    ScriptedForge scripted;
    std::vector<AnswerSource> input = results(40);
    for (std::size_t i = 0; i < code_count; ++i) input[i].source = "src/f" + std::to_string(i) + ".cc";
    const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", input);
    const std::string last_system = scripted.backend->calls().back().system;
    EXPECT_TRUE(starts_with(last_system, code_count == 21 ? SYSTEM_CODE : SYSTEM_DOCUMENT)) << code_count;
    EXPECT_EQ(answer.stats["is_code"], code_count == 21);
  }
}

TEST(ExhaustiveTest, CancellationStopsBeforeTheNextCall) {
  ScriptedForge scripted;
  scripted.backend->reply_in_order({"one [1]", "two", "three"});
  int polls = 0;
  ExhaustiveOptions options;
  options.keyword_results = {keyword_hit("k.md", {"t"})};
  // The first poll, before batch 1, returns false and every later poll returns true, so only batch
  // 1 runs.
  options.cancelled = [&polls] { return ++polls > 1; };  // true from the second poll
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(25), options);
  // The answer falls back to the only reply received, with its citations, while stats still report
  // the planned 3 batches plus the keyword call.
  EXPECT_EQ(scripted.backend->call_count(), 1u);
  EXPECT_EQ(answer.text, "one [1]");
  EXPECT_EQ(answer.sources_cited, Labels{"doc0.md"});
  EXPECT_EQ(answer.stats["batches"], 4);  // planned work: 3 batches and the keyword call

  ScriptedForge at_start;
  // The options still hold the keyword hit from above. Cancelled before any call, the batched road
  // returns empty text and no sources, but still reports mode "exhaustive".
  options.cancelled = [] { return true; };
  const ForgeAnswer nothing = at_start.forge.generate_exhaustive("q", results(25), options);
  EXPECT_EQ(at_start.backend->call_count(), 0u);
  EXPECT_EQ(nothing.text, "");
  EXPECT_TRUE(nothing.sources_cited.empty());
  EXPECT_EQ(nothing.stats["mode"], "exhaustive");
}

TEST(ExhaustiveTest, CancellationBeforeTheKeywordCallKeepsTheLastBatch) {
  ScriptedForge scripted;
  scripted.backend->reply_in_order({"one", "two"});
  int polls = 0;
  ExhaustiveOptions options;
  options.keyword_results = {keyword_hit("k.md", {"t"})};
  // 15 results make 2 batches. Polls 1 and 2 pass and the third, before the keyword call, cancels,
  // so the answer is the second batch's reply.
  options.cancelled = [&polls] { return ++polls > 2; };
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(15), options);
  EXPECT_EQ(scripted.backend->call_count(), 2u);
  EXPECT_EQ(answer.text, "two");
}

// Three results take the single-pass road, which calls the backend once without polling cancelled
// or calling on_batch.
TEST(ExhaustiveTest, SinglePassRoadNeverPollsOrReports) {
  ScriptedForge scripted;
  ExhaustiveOptions options;
  bool touched = false;
  options.cancelled = [&touched] { return touched = true; };
  options.on_batch = [&touched](int, int, const std::string&) { touched = true; };
  scripted.forge.generate_exhaustive("q", results(3), options);
  EXPECT_FALSE(touched);
  EXPECT_EQ(scripted.backend->call_count(), 1u);
}

TEST(ExhaustiveTest, FailedMiddleBatchKeepsTheRunningSummary) {
  ScriptedForge scripted;
  // A true second field in ScriptedReply makes the call fail, as the "Error: overloaded" answer in
  // the next test shows.
  scripted.backend->set_responder([](const ScriptedCall&, std::size_t index) {
    if (index == 1) return ScriptedReply{"timed out", true};
    return ScriptedReply{index == 0 ? "summary one [2]" : "final"};
  });
  std::vector<std::string> reported;
  ExhaustiveOptions options;
  options.on_batch = [&reported](int, int, const std::string& summary) { reported.push_back(summary); };
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(25), options);
  const std::vector<ScriptedCall> calls = scripted.backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  // The failed batch 2 leaves the summary from batch 1 in place, yet the range label still counts
  // batch 2 as done.
  EXPECT_TRUE(contains(calls[2].prompt, "Running summary from batches 1-2:\nsummary one [2]\n\nFINAL"));
  // on_batch is still called for the failed batch, with the summary it kept.
  EXPECT_EQ(reported, (std::vector<std::string>{"summary one [2]", "summary one [2]", "final"}));
  EXPECT_EQ(answer.text, "final");
  EXPECT_EQ(answer.sources_cited, Labels{"doc1.md"});
}

TEST(ExhaustiveTest, FailedLastBatchIsTheAnswerAndFailedKeywordCallIsNot) {
  ScriptedForge last_fails;
  last_fails.backend->set_responder([](const ScriptedCall&, std::size_t index) {
    return index == 1 ? ScriptedReply{"overloaded", true} : ScriptedReply{"summary"};
  });
  // With two batches, the failing call is the final batch, so its error text prefixed with "Error:
  // " becomes the answer.
  EXPECT_EQ(last_fails.forge.generate_exhaustive("q", results(15)).text, "Error: overloaded");

  ScriptedForge keyword_fails;
  keyword_fails.backend->set_responder([](const ScriptedCall&, std::size_t index) {
    return index == 1 ? ScriptedReply{"overloaded", true} : ScriptedReply{"semantic answer [1]"};
  });
  ExhaustiveOptions options;
  options.keyword_results = {keyword_hit("k.md", {"t"})};
  // A failed keyword call leaves the semantic reply and its citations as the answer.
  const ForgeAnswer answer = keyword_fails.forge.generate_exhaustive("q", results(3), options);
  EXPECT_EQ(answer.text, "semantic answer [1]");
  EXPECT_EQ(answer.sources_cited, Labels{"doc0.md"});
}

TEST(ExhaustiveTest, LabelsAndScoresInBatchEntries) {
  ScriptedForge scripted;
  std::vector<AnswerSource> input = results(11);
  input[0] = result("a.md", "t", 0.456, 0);
  input[1] = AnswerSource{};
  input[2] = result("c.md", "t", 1, 7);
  // Eleven results exceed the local single pass, so the prompt checked is the first batch's.
  scripted.forge.generate_exhaustive("q", input);
  const std::string prompt = scripted.backend->calls().at(0).prompt;
  EXPECT_TRUE(contains(prompt, "[1] a.md (score: 0.46):\nt\n\n[2] unknown (score: 0.00):\n\n\n[3] c.md:7 (score: 1.00)"));
}

TEST(ExhaustiveTest, ReconfiguringDuringACallKeepsTheBackendInUse) {
  ScriptedForge scripted;
  auto replacement = std::make_shared<testing::ScriptedBackend>();
  // During the first call the forge is pointed at a new backend. The remaining two batches still
  // go to the backend the call started with, while llm() reports the replacement afterward.
  scripted.backend->set_responder([&](const ScriptedCall&, std::size_t index) {
    if (index == 0) scripted.forge.configure_with_backend_for_testing(replacement, "local");
    return ScriptedReply{"reply " + std::to_string(index)};
  });
  const ForgeAnswer answer = scripted.forge.generate_exhaustive("q", results(25));
  EXPECT_EQ(scripted.backend->call_count(), 3u);
  EXPECT_EQ(replacement->call_count(), 0u);
  EXPECT_EQ(answer.text, "reply 2");
  EXPECT_EQ(scripted.forge.llm(), replacement);
}

}  // namespace
}  // namespace zirn
