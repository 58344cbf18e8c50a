/*
 * Tests GuardedRetriever::retrieve_with_fallback with fakes. A NumberedPipeline records the pool
 * sizes it was asked for, a ScriptedReranker answers by call index, and FixedFallback records the
 * top_k it got. staged_then gives the staged calls their scripted ratings and later calls the
 * fallback scores. From that, each test traces whether the fallback runs, which candidates get
 * reranked, how the merged list is ordered and cut, and the resulting pool size and rating.
 */
#include <map>

#include <gtest/gtest.h>

#include "common/json.h"
#include "ranking/guarded_retriever.h"
#include "ranking/guarded_test_fakes.h"

namespace zirn {
namespace {

using testing::NumberedPipeline;
using testing::Rated;
using testing::rated_scores;
using testing::ScriptedReranker;

// A fallback answering fixed candidates and counting its calls.
struct FixedFallback {
  // Candidates returned unchanged on every call.
  std::vector<GuardedCandidate> answer;
  // The top_k of each call, in call order; empty means the fallback was never asked.
  std::vector<int> calls;

  KeywordFallback callable() {
    // Captures this, so the FixedFallback must outlive the returned function or the call writes
    // through a dangling pointer.
    return [this](std::string_view, int top_k) {
      calls.push_back(top_k);
      return answer;
    };
  }
};

// Stage calls rate as given; any later call (the fallback's candidates)
// answers `fallback_scores` in order.
std::function<std::vector<double>(int, const std::vector<RerankPair>&)> staged_then(
    std::vector<Rated> stages, std::vector<double> fallback_scores) {
  // Both lists are captured by copy. The fallback scores are returned whatever the pair count,
  // which lets a test provoke a count mismatch.
  return [stages, fallback_scores](int call, const std::vector<RerankPair>& pairs) {
    if (static_cast<std::size_t>(call) < stages.size()) {
      return rated_scores(stages[static_cast<std::size_t>(call)], pairs.size());
    }
    return fallback_scores;
  };
}

// Hits are compared through their JSON, so a present or missing source field counts. latency_ms is
// left out because it varies.
void expect_same(const GuardedResult& got, const GuardedResult& want) {
  ASSERT_EQ(got.results.size(), want.results.size());
  for (std::size_t idx = 0; idx < got.results.size(); ++idx) {
    EXPECT_EQ(dumps(to_json(got.results[idx])), dumps(to_json(want.results[idx]))) << idx;
  }
  EXPECT_EQ(got.confidence.level, want.confidence.level);
  EXPECT_EQ(got.confidence.reason, want.confidence.reason);
  EXPECT_EQ(got.candidate_pool, want.candidate_pool);
  EXPECT_EQ(got.expansion_stages_tried, want.expansion_stages_tried);
  EXPECT_EQ(got.expanded, want.expanded);
}

TEST(FallbackMerge, ConfidentOrMissingFallbackAnswersTheStagedResult) {
  NumberedPipeline pipeline;
  ScriptedReranker reranker;
  // The reranker's call index keeps counting across both retrievals. The first call rates MEDIUM
  // at its only stage; the second runs three LOW stages.
  reranker.script = staged_then({Rated::medium, Rated::low, Rated::low, Rated::low}, {});
  const GuardedRetriever retriever(pipeline, reranker, {});
  FixedFallback fallback{{{"k1", 3.0}}, {}};

  // A MEDIUM result returns before the fallback is asked.
  const GuardedResult medium = retriever.retrieve_with_fallback("query", 10, fallback.callable());
  EXPECT_EQ(medium.confidence.level, "MEDIUM");
  EXPECT_TRUE(fallback.calls.empty());

  const GuardedResult without = retriever.retrieve_with_fallback("query", 10);
  EXPECT_EQ(without.confidence.level, "LOW");
  EXPECT_EQ(without.expansion_stages_tried, 3);
  // The default max_expansion of 1000 gives stages 200, 500, 1000. Without a fallback the widest
  // pool is not requested again.
  EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 200, 500, 1000}));
}

TEST(FallbackMerge, NothingNewLeavesTheResultUntouched) {
  ScriptedReranker reranker;
  reranker.script = staged_then({Rated::low, Rated::low}, {});
  {  // the fallback answers nothing: the pipeline is not asked again
    NumberedPipeline pipeline;
    // A max_expansion of 200 gives the single stage {200}.
    const GuardedRetriever retriever(pipeline, reranker, {}, 200);
    FixedFallback fallback;
    const GuardedResult staged = retriever.retrieve("query", 10);
    const GuardedResult result = retriever.retrieve_with_fallback("query", 10, fallback.callable());
    expect_same(result, staged);
    // The fallback is asked for FALLBACK_TOP_K candidates.
    EXPECT_EQ(fallback.calls, std::vector<int>{200});
    // The staged call and the fallback call each ask for 200 once; an empty fallback returns
    // before the widest pool is requested.
    EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 200}));
  }
  reranker.calls.clear();
  {  // every fallback id lies in the widest pool: the reranker is not called
    NumberedPipeline pipeline;
    const GuardedRetriever retriever(pipeline, reranker, {}, 200);
    FixedFallback fallback{{{"d5", 2.0}, {"d150", 1.0}}, {}};
    const GuardedResult result = retriever.retrieve_with_fallback("query", 10, fallback.callable());
    // The second 200 is the widest-pool request, at max_expansion. d5 and d150 are in it, so
    // nothing is kept and the second rerank never happens.
    EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 200}));
    EXPECT_EQ(reranker.calls.size(), 1u);
    EXPECT_EQ(result.candidate_pool, 200);
    EXPECT_EQ(result.results.size(), 10u);
    for (const GuardedHit& hit : result.results) EXPECT_FALSE(hit.source.has_value());
  }
}

TEST(FallbackMerge, MergesRerankedKeywordCandidatesAndRatesAllOfThem) {
  NumberedPipeline pipeline;
  // The pipeline answers at most ten ids, so the widest pool holds only d0 to d9.
  pipeline.available = 10;
  ScriptedReranker reranker;
  // Staged hits all score 1.0 (LOW); the fallback's: one ties with them.
  reranker.script = staged_then({Rated::low}, {6.0, 1.0, 0.5, 2.0, 0.25});
  const std::map<std::string, std::string> texts = {{"k1", "keyword passage"}};
  const GuardedRetriever retriever(
      pipeline, reranker,
      [&texts](const std::string& doc_id) {
        const auto found = texts.find(doc_id);
        return found == texts.end() ? std::string() : found->second;
      },
      200);
  // d3 is dropped as already in the pool. The remaining k1, k2, k3, k1, k4 are reranked at 6.0,
  // 1.0, 0.5, 2.0 and 0.25. k2 has no score, so its prefilter_score becomes 0.0.
  FixedFallback fallback{{{"k1", 9.0}, {"k2", std::nullopt}, {"d3", 8.0}, {"k3", 7.0},
                          {"k1", 9.0}, {"k4", 6.5}},
                         {}};

  const GuardedResult result = retriever.retrieve_with_fallback("query", 10, fallback.callable());
  // d3 is in the widest pool; k1 is listed twice and stays twice.
  ASSERT_EQ(reranker.calls.size(), 2u);
  ASSERT_EQ(reranker.calls[1].size(), 5u);
  // Only k1 has a text; every other passage is sent empty.
  EXPECT_EQ(reranker.calls[1][0], (RerankPair{"query", "keyword passage"}));
  // candidate_pool adds the five kept candidates to the 200 asked for, not to the ten received.
  EXPECT_EQ(result.candidate_pool, 200 + 5);
  EXPECT_EQ(result.expansion_stages_tried, 1);
  EXPECT_FALSE(result.expanded);

  ASSERT_EQ(result.results.size(), 10u);
  EXPECT_EQ(dumps(to_json(result.results[0])),
            R"({"doc_id": "k1", "score": 6.0, "prefilter_score": 9.0, "source": "bm25_fallback"})");
  EXPECT_EQ(result.results[1].doc_id, "k1");  // the repeat, reranked at 2.0
  EXPECT_EQ(result.results[1].score, 2.0);
  // Staged hits (1.0) stay ahead of the fallback hit that ties with them.
  for (std::size_t idx = 2; idx < 10; ++idx) {
    // Ten staged hits plus k2 share 1.0; the cut to ten leaves d0 to d7 at positions 2 to 9.
    EXPECT_EQ(result.results[idx].doc_id, "d" + std::to_string(idx - 2)) << idx;
    EXPECT_FALSE(result.results[idx].source.has_value());
  }

  // Rated over all fifteen merged scores, best first.
  const std::vector<double> merged = {6.0, 2.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0,
                                      1.0, 1.0, 1.0, 1.0, 1.0, 0.5, 0.25};
  const ConfidenceMetrics expected = compute_confidence(merged);
  EXPECT_EQ(result.confidence.level, expected.level);
  EXPECT_EQ(result.confidence.reason, expected.reason);
  EXPECT_EQ(result.confidence.top20_mean, expected.top20_mean);
}

TEST(FallbackMerge, StagedHitsBeyondTopKTakeNoPart) {
  NumberedPipeline pipeline;
  pipeline.available = 50;
  ScriptedReranker reranker;
  // Only three staged hits survive top_k 3, so merged_scores holds those three 1.0s plus the
  // fallback's 0.5.
  reranker.script = staged_then({Rated::low}, {0.5});
  const GuardedRetriever retriever(pipeline, reranker, {}, 200);
  FixedFallback fallback{{{"k1", 1.0}}, {}};

  const GuardedResult result = retriever.retrieve_with_fallback("query", 3, fallback.callable());
  ASSERT_EQ(result.results.size(), 3u);
  const ConfidenceMetrics expected = compute_confidence(std::vector<double>{1.0, 1.0, 1.0, 0.5});
  EXPECT_EQ(result.confidence.top20_mean, expected.top20_mean);
  // 200 + one kept fallback candidate.
  EXPECT_EQ(result.candidate_pool, 201);
}

TEST(FallbackMerge, EmptyStagedPassMergesFallbackHitsOnly) {
  NumberedPipeline pipeline;
  // The empty first stage ends retrieve with stages_tried 0 and the default candidate_pool 200.
  // The fallback still runs, so that untouched confidence counts as LOW.
  pipeline.available = 0;
  ScriptedReranker reranker;
  reranker.script = staged_then({}, {0.1, 0.2});
  const GuardedRetriever retriever(pipeline, reranker, {});
  FixedFallback fallback{{{"k1", 4.0}, {"k2", 3.0}}, {}};

  const GuardedResult result = retriever.retrieve_with_fallback("query", 10, fallback.callable());
  ASSERT_EQ(result.results.size(), 2u);
  // With 0.1 and 0.2 as the only scores, k2 ranks first.
  EXPECT_EQ(result.results[0].doc_id, "k2");
  EXPECT_EQ(result.candidate_pool, 202);
  EXPECT_EQ(result.expansion_stages_tried, 0);
  // The stage asks for 200 and the widest-pool request asks for max_expansion, 1000.
  EXPECT_EQ(pipeline.calls, (std::vector<int>{200, 1000}));
}

TEST(FallbackMerge, RerankerAnsweringTheWrongCountIsAnError) {
  NumberedPipeline pipeline;
  pipeline.available = 3;
  ScriptedReranker reranker;
  // One kept candidate is answered with three scores, so rerank throws before anything is merged.
  reranker.script = staged_then({Rated::low}, {1.0, 2.0, 3.0});
  const GuardedRetriever retriever(pipeline, reranker, {}, 200);
  FixedFallback fallback{{{"k1", 1.0}}, {}};
  EXPECT_THROW(retriever.retrieve_with_fallback("query", 10, fallback.callable()),
               RerankerMismatch);
}

}  // namespace
}  // namespace zirn
