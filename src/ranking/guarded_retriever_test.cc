/*
 * Exercises GuardedRetriever against scripted fakes. NumberedPipeline answers d0, d1, ... with
 * prefilter scores 1000, 999, ..., and ScriptedReranker answers each call by its call index, so
 * the confidence rating of every stage is fixed in advance. The cases check how the stage list
 * follows the maximum, the widening that continues while a stage rates LOW and keeps the stage
 * that stopped it, the result fields on each way out, the ordering, passage cutting and the error
 * on a wrong score count.
 */
#include "ranking/guarded_retriever.h"

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "common/json.h"
#include "common/text.h"
#include "ranking/guarded_test_fakes.h"

namespace zirn {
namespace {

using testing::NumberedPipeline;
using testing::Rated;
using testing::rated_scores;
using testing::ScriptedReranker;

// The lookup holds the map by reference, so the map must outlive the retriever; an id missing from
// it reads as an empty passage.
DocTextLookup texts_of(const std::map<std::string, std::string>& texts) {
  return [&texts](const std::string& doc_id) {
    const auto found = texts.find(doc_id);
    return found == texts.end() ? std::string() : found->second;
  };
}

// Rates each stage (one reranker call per stage) as scripted.
std::function<std::vector<double>(int, const std::vector<RerankPair>&)> stage_ratings(
    std::vector<Rated> ratings) {
  // ratings is copied into the closure; at() throws std::out_of_range when the retriever makes
  // more reranker calls than there are scripted ratings, so an unexpected extra stage fails
  // loudly.
  return [ratings](int call, const std::vector<RerankPair>& pairs) {
    return rated_scores(ratings.at(static_cast<std::size_t>(call)), pairs.size());
  };
}

TEST(GuardedRetriever, BuildsStageListsFromTheMaximum) {
  // The sizes 200, 500 and 1000 that lie below the maximum are kept and the maximum ends the list:
  // 700 gives {200, 500, 700}, 100 gives {100}, and a negative maximum becomes a single stage of
  // 0.
  const std::vector<std::pair<int, std::vector<int>>> cases = {
      {1000, {200, 500, 1000}}, {2000, {200, 500, 1000, 2000}}, {700, {200, 500, 700}},
      {500, {200, 500}},        {300, {200, 300}},              {200, {200}},
      {100, {100}},             {-5, {0}},
  };
  NumberedPipeline pipeline;
  ScriptedReranker reranker;
  for (const auto& [maximum, stages] : cases) {
    const GuardedRetriever retriever(pipeline, reranker, {}, maximum);
    EXPECT_EQ(retriever.stages(), stages) << maximum;
  }
  // Construction alone never queries the pipeline.
  EXPECT_TRUE(pipeline.calls.empty());
}

TEST(GuardedRetriever, FirstStageRatedHighStopsAtOnce) {
  NumberedPipeline pipeline;
  ScriptedReranker reranker;
  reranker.script = stage_ratings({Rated::high});
  const std::map<std::string, std::string> texts = {{"d0", "first passage"}};
  const GuardedRetriever retriever(pipeline, reranker, texts_of(texts));

  const GuardedResult result = retriever.retrieve("query", 3);
  EXPECT_EQ(result.confidence.level, "HIGH");
  EXPECT_EQ(result.expansion_stages_tried, 1);
  EXPECT_EQ(result.candidate_pool, 200);
  EXPECT_FALSE(result.expanded);
  EXPECT_GE(result.latency_ms, 0.0);
  EXPECT_EQ(pipeline.calls, std::vector<int>{200});
  ASSERT_EQ(reranker.calls.size(), 1u);
  EXPECT_EQ(reranker.calls[0].size(), 200u);
  EXPECT_EQ(reranker.calls[0][0], (RerankPair{"query", "first passage"}));
  EXPECT_EQ(reranker.calls[0][1], (RerankPair{"query", ""}));  // no text: empty passage
  // The reranker is asked for batches of 64 with the progress bar off.
  EXPECT_EQ(reranker.batch_sizes, std::vector<int>{64});
  EXPECT_EQ(reranker.progress_bars, std::vector<bool>{false});

  ASSERT_EQ(result.results.size(), 3u);
  // 9.0 is the head of the HIGH script; 1000.0 is the pipeline's score for index 0, carried as
  // prefilter_score.
  EXPECT_EQ(dumps(to_json(result.results[0])),
            R"({"doc_id": "d0", "score": 9.0, "prefilter_score": 1000.0})");
  // The HIGH script descends, so reranked order matches pipeline order and the third hit is d2.
  EXPECT_EQ(result.results[2].doc_id, "d2");
}

TEST(GuardedRetriever, WidensWhileLowAndKeepsTheStageThatStopped) {
  NumberedPipeline pipeline;
  ScriptedReranker reranker;
  reranker.script = stage_ratings({Rated::low, Rated::low, Rated::medium});
  const GuardedRetriever retriever(pipeline, reranker, {});

  const GuardedResult result = retriever.retrieve("query", 10);
  EXPECT_EQ(result.confidence.level, "MEDIUM");
  EXPECT_EQ(result.expansion_stages_tried, 3);
  // Two LOW stages widen to 500 and then 1000; the MEDIUM third stage stops the loop, so the pool
  // is 1000 and the top score is 4.5, the MEDIUM script's head.
  EXPECT_EQ(result.candidate_pool, 1000);
  EXPECT_TRUE(result.expanded);
  EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 500, 1000}));
  ASSERT_EQ(reranker.calls.size(), 3u);
  EXPECT_EQ(reranker.calls[2].size(), 1000u);
  ASSERT_EQ(result.results.size(), 10u);
  EXPECT_EQ(result.results[0].score, 4.5);
}

TEST(GuardedRetriever, WaysOutWithoutCandidates) {
  ScriptedReranker reranker;
  // One reranker serves both blocks; the first makes no call, so the second block's calls start at
  // index 0.
  reranker.script = stage_ratings({Rated::low, Rated::low, Rated::low});

  {  // nothing at the first stage: every default, reranker untouched
    NumberedPipeline pipeline;
    pipeline.available = 0;
    const GuardedRetriever retriever(pipeline, reranker, {}, 100);
    const GuardedResult result = retriever.retrieve("query");
    EXPECT_TRUE(result.results.empty());
    EXPECT_EQ(result.confidence.level, "LOW");
    EXPECT_EQ(result.confidence.reason, "");
    // The only stage here is 100, yet candidate_pool reads 200: with no candidates the result
    // keeps its default pool.
    EXPECT_EQ(result.candidate_pool, 200);
    EXPECT_EQ(result.expansion_stages_tried, 0);
    EXPECT_FALSE(result.expanded);
    EXPECT_TRUE(reranker.calls.empty());
  }
  {  // LOW first stage, then nothing: the first stage's outcome, expanded
    NumberedPipeline pipeline;
    // The second pipeline call (index 1, the 500 stage) finds nothing.
    pipeline.available_on_call = {{1, 0}};
    const GuardedRetriever retriever(pipeline, reranker, {});
    const GuardedResult result = retriever.retrieve("query", 5);
    EXPECT_EQ(result.expansion_stages_tried, 1);
    EXPECT_EQ(result.candidate_pool, 200);
    // expanded is true because a wider stage was tried, while the pool, stage count and hits are
    // those of the 200 stage.
    EXPECT_TRUE(result.expanded);
    EXPECT_EQ(result.results.size(), 5u);
    EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 500}));
  }
}

TEST(GuardedRetriever, SingleStageStaysUnexpandedAndReportsTheSizeAsked) {
  NumberedPipeline pipeline;
  pipeline.available = 30;  // fewer than asked
  ScriptedReranker reranker;
  reranker.script = stage_ratings({Rated::low});
  const GuardedRetriever retriever(pipeline, reranker, {}, 200);

  const GuardedResult result = retriever.retrieve("query", 50);
  EXPECT_EQ(result.confidence.level, "LOW");
  // With one stage nothing can widen, so expanded stays false even on LOW, and candidate_pool is
  // the 200 asked rather than the 30 returned.
  EXPECT_FALSE(result.expanded);
  EXPECT_EQ(result.candidate_pool, 200);
  EXPECT_EQ(result.results.size(), 30u);  // top_k above the pool: every candidate
}

TEST(GuardedRetriever, TopKZeroOrNegativeReturnsNoHitsButRatesThePool) {
  NumberedPipeline pipeline;
  ScriptedReranker reranker;
  // Each retrieve call makes one reranker call, so the two passes of the loop need two HIGH
  // ratings.
  reranker.script = stage_ratings({Rated::high, Rated::high});
  const GuardedRetriever retriever(pipeline, reranker, {});
  for (int top_k : {0, -3}) {
    const GuardedResult result = retriever.retrieve("query", top_k);
    EXPECT_TRUE(result.results.empty()) << top_k;
    EXPECT_EQ(result.confidence.level, "HIGH") << top_k;
    EXPECT_EQ(result.expansion_stages_tried, 1) << top_k;
  }
}

TEST(GuardedRetriever, OrdersByRerankerScoreWithPrefilterScores) {
  NumberedPipeline pipeline;
  pipeline.available = 4;
  pipeline.omit_scores = true;
  ScriptedReranker reranker;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  reranker.script = [nan](int, const std::vector<RerankPair>&) {
    return std::vector<double>{1.0, nan, 7.0, 3.0};
  };
  const GuardedRetriever retriever(pipeline, reranker, {}, 200);

  const GuardedResult result = retriever.retrieve("query");
  ASSERT_EQ(result.results.size(), 4u);
  // Reranker scores 7.0 (d2), 3.0 (d3) and 1.0 (d0) sort descending, with d1's NaN after every
  // number.
  EXPECT_EQ(result.results[0].doc_id, "d2");
  EXPECT_EQ(result.results[1].doc_id, "d3");
  EXPECT_EQ(result.results[2].doc_id, "d0");
  EXPECT_EQ(result.results[3].doc_id, "d1");  // NaN last
  EXPECT_EQ(result.results[0].prefilter_score, 0.0);
  // A NaN among the rated scores never passes for a confident result.
  EXPECT_EQ(result.confidence.level, "LOW");
  EXPECT_EQ(result.confidence.reason, "non_finite_scores");
}

TEST(GuardedRetriever, CutsPassagesToTwoThousandCodePoints) {
  NumberedPipeline pipeline;
  pipeline.available = 1;
  ScriptedReranker reranker;
  reranker.script = [](int, const std::vector<RerankPair>& pairs) {
    return std::vector<double>(pairs.size(), 1.0);
  };
  std::string long_text;
  // 2500 code points take 5000 bytes; the cut keeps 2000 code points, 4000 bytes, so it counts
  // characters, not bytes, and splits none.
  for (int idx = 0; idx < 2500; ++idx) long_text += "\xC3\xA9";  // é, two bytes each
  const std::map<std::string, std::string> texts = {{"d0", long_text}};
  const GuardedRetriever retriever(pipeline, reranker, texts_of(texts), 200);

  retriever.retrieve("query");
  ASSERT_EQ(reranker.calls.size(), 1u);
  const std::string& passage = reranker.calls[0][0].second;
  EXPECT_EQ(code_point_count(passage), 2000u);
  EXPECT_EQ(passage.size(), 4000u);
}

TEST(GuardedRetriever, RerankerAnsweringTheWrongCountIsAnError) {
  NumberedPipeline pipeline;
  pipeline.available = 5;
  ScriptedReranker reranker;
  reranker.script = [](int, const std::vector<RerankPair>& pairs) {
    // One score fewer than the pairs sent makes retrieve throw RerankerMismatch.
    return std::vector<double>(pairs.size() - 1, 1.0);
  };
  const GuardedRetriever retriever(pipeline, reranker, {});
  EXPECT_THROW(retriever.retrieve("query"), RerankerMismatch);
}

}  // namespace
}  // namespace zirn
