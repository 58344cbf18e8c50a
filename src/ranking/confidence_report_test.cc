/*
 * Checks the offline report functions. analyze_score_distribution must sort a copy best first
 * before rating and must rate empty and NaN-bearing lists LOW. batch_confidence_report must count
 * the levels, list the LOW queries in input order, and serialise through to_json and dumps in a
 * fixed key order.
 */
#include "ranking/confidence_report.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"

namespace zirn {
namespace {

// The list is given worst first. After sorting, the top is 6.0 and the gap is 6.0 - 0.0. The mean
// of 6 and 0 is 3, and each value lies 3 from it, so the std is 3.
TEST(AnalyzeScoreDistribution, SortsBestFirstBeforeRating) {
  const ScoreAnalysis analysis = analyze_score_distribution(std::vector<double>{0.0, 6.0});
  EXPECT_EQ(analysis.level, "HIGH");
  EXPECT_EQ(analysis.top_score, 6.0);
  EXPECT_EQ(analysis.second_score, 0.0);
  EXPECT_EQ(analysis.score_gap, 6.0);
  EXPECT_EQ(analysis.top20_mean, 3.0);
  EXPECT_EQ(analysis.top20_std, 3.0);
  EXPECT_EQ(analysis.reason, "ok");
  const std::string head =
      R"({"level": "HIGH", "top_score": 6.0, "second_score": 0.0, "score_gap": 6.0, )"
      R"("top20_mean": 3.0, "top20_std": 3.0, "top20_entropy": )";
  // Only a prefix is compared, so the test does not depend on the entropy's trailing digits.
  EXPECT_EQ(dumps(to_json(analysis)).substr(0, head.size()), head);
}

TEST(AnalyzeScoreDistribution, EmptyListIsInsufficient) {
  const ScoreAnalysis analysis = analyze_score_distribution(std::vector<double>{});
  EXPECT_EQ(analysis.level, "LOW");
  EXPECT_EQ(analysis.reason, "insufficient_candidates");
  EXPECT_EQ(analysis.top_score, 0.0);
}

TEST(AnalyzeScoreDistribution, NanSortsLastAndStillRatesLow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The NaN comes first in the input and sorts last. In a three-score list it still falls inside
  // the rated head, so the reason is non_finite_scores rather than a threshold string.
  const ScoreAnalysis analysis = analyze_score_distribution(std::vector<double>{nan, 0.0, 6.0});
  EXPECT_EQ(analysis.level, "LOW");
  EXPECT_EQ(analysis.reason, "non_finite_scores");
}

TEST(BatchConfidenceReport, CountsLevelsAndListsLowQueriesInOrder) {
  const std::vector<std::pair<std::string, std::vector<double>>> batch = {
      {"alpha", {6.0, 0.0}},
      {"beta", {1.0, 0.5}},
      {"gamma", {4.0, 3.5, 1.0, -1.0}},
  };
  // Only beta rates LOW, so it is the only low_queries entry; its reason carries all four failed
  // checks in one string.
  const ConfidenceReport report = batch_confidence_report(batch);
  EXPECT_EQ(report.high, 1);
  EXPECT_EQ(report.medium, 1);
  EXPECT_EQ(report.low, 1);
  EXPECT_EQ(report.total, 3);
  EXPECT_EQ(report.low_pct, 33.33333333333333);  // (1 / 3) * 100, not 100 / 3
  EXPECT_EQ(dumps(to_json(report)),
            R"({"high": 1, "medium": 1, "low": 1, "total": 3, "low_pct": 33.33333333333333, )"
            R"("low_queries": [{"query": "beta", "top_score": 1.0, "score_gap": 0.5, "reason": )"
            R"("top_score=1.00<2.0; gap=0.50<0.5; norm_entropy=0.96>0.8; std=0.25<1.0"}]})");
}

TEST(BatchConfidenceReport, EmptyBatchAndEmptyLists) {
  // With total 0, low_pct is 0 / max(0, 1) * 100 = 0.0, not a division by zero.
  const ConfidenceReport empty = batch_confidence_report({});
  EXPECT_EQ(dumps(to_json(empty)),
            R"({"high": 0, "medium": 0, "low": 0, "total": 0, "low_pct": 0.0, "low_queries": []})");

  // Both an empty list and a single score rate LOW as insufficient_candidates, giving 2 low of 2
  // and low_pct 100.0.
  const ConfidenceReport report = batch_confidence_report({{"first", {}}, {"second", {3.0}}});
  EXPECT_EQ(report.low, 2);
  EXPECT_EQ(report.low_pct, 100.0);
  ASSERT_EQ(report.low_queries.size(), 2u);
  EXPECT_EQ(report.low_queries[0].query, "first");
  EXPECT_EQ(report.low_queries[1].reason, "insufficient_candidates");
}

}  // namespace
}  // namespace zirn
