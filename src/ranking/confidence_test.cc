/*
 * Tests compute_confidence on score lists as given. It covers a table of expected levels and
 * reason strings, zeroed metrics below two scores, measurement in input order, that only the first
 * twenty scores count, and that a non-finite value in that head rates LOW. It also checks
 * pairwise_sum, and runs the built zirn-confidence program as a child process, comparing its whole
 * output byte for byte with the four self-test lines.
 */
#include "ranking/confidence.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "support/wait.h"

namespace zirn {
namespace {

// One table row: the input scores and the exact level and reason strings expected back.
struct RatingCase {
  std::vector<double> scores;
  const char* level;
  const char* reason;
};

TEST(ComputeConfidence, RatesTheTableOfCases) {
  // In this table, a reason joins each failed check with "; " and is "ok" when none fails. One
  // failed check goes with MEDIUM and two or more with LOW; lists under two scores are LOW before
  // any check.
  const RatingCase cases[] = {
      {{}, "LOW", "insufficient_candidates"},
      {{7.0}, "LOW", "insufficient_candidates"},
      {{6.0, 0.0}, "HIGH", "ok"},
      {{3.0, 3.0, 3.0}, "LOW", "gap=0.00<0.5; norm_entropy=1.00>0.8; std=0.00<1.0"},
      {{2.0, 0.0}, "MEDIUM", "top_score=2.00<2.0"},
      {{5.0, 4.0, 0.0, -3.0, -6.0}, "HIGH", "ok"},
      {{9.0, 8.0, 7.0, 6.0, 5.5, 0.0}, "HIGH", "ok"},
      {{9.0, 8.5, 8.0, 7.5, 7.0, 0.0}, "LOW", "gap=0.50<0.5; top5_spread=2.00<3.5"},
      {{12.0, 11.0, 10.5, 10.0, 9.0, 1.0, 0.0, -1.0}, "MEDIUM", "top5_spread=3.00<3.5"},
      {{4.0, 3.5, 1.0, -1.0}, "MEDIUM", "gap=0.50<0.5"},
      {{1.0, 0.5}, "LOW", "top_score=1.00<2.0; gap=0.50<0.5; norm_entropy=0.96>0.8; std=0.25<1.0"},
  };
  for (const RatingCase& test : cases) {
    const ConfidenceMetrics metrics = compute_confidence(test.scores);
    // The scores are printed with a failure so the failing row can be told apart, since all rows
    // run in one test.
    EXPECT_EQ(metrics.level, test.level) << ::testing::PrintToString(test.scores);
    EXPECT_EQ(metrics.reason, test.reason) << ::testing::PrintToString(test.scores);
  }
}

TEST(ComputeConfidence, FewerThanTwoScoresKeepEveryNumberAtZero) {
  // A single 42.0 yields zeros everywhere, not 42.0 as top_score.
  const ConfidenceMetrics metrics = compute_confidence(std::vector<double>{42.0});
  EXPECT_EQ(metrics.top_score, 0.0);
  EXPECT_EQ(metrics.second_score, 0.0);
  EXPECT_EQ(metrics.top20_mean, 0.0);
  EXPECT_EQ(metrics.top20_entropy, 0.0);
}

TEST(ComputeConfidence, MeasuresTheHeadAsGiven) {
  // Not sorted: the first element is the top score even though 9.0 is larger.
  const std::vector<double> scores = {1.0, 9.0, 3.0};
  const ConfidenceMetrics metrics = compute_confidence(scores);
  // Gap is top minus second, 1.0 - 9.0 = -8.0. The mean is 13/3, and the deviations -10/3, 14/3
  // and -4/3 are squared and divided by 3 (population std).
  EXPECT_EQ(metrics.top_score, 1.0);
  EXPECT_EQ(metrics.second_score, 9.0);
  EXPECT_EQ(metrics.score_gap, -8.0);
  EXPECT_DOUBLE_EQ(metrics.top20_mean, 13.0 / 3.0);
  EXPECT_DOUBLE_EQ(metrics.top20_std, std::sqrt((10.0 / 3 * 10.0 / 3 + 14.0 / 3 * 14.0 / 3 +
                                                 4.0 / 3 * 4.0 / 3) / 3));
}

TEST(ComputeConfidence, ScoresAfterTheTwentiethChangeNothing) {
  std::vector<double> head;
  // Twenty scores run from 8.0 down in steps of 0.7 to -5.3.
  for (int idx = 0; idx < 20; ++idx) head.push_back(8.0 - 0.7 * idx);
  std::vector<double> longer = head;
  // The extras, including a NaN, sit past index 19. Equal metrics then show they are never read,
  // so a NaN there does not trigger non_finite_scores.
  longer.insert(longer.end(), {100.0, -50.0, std::numeric_limits<double>::quiet_NaN()});

  const ConfidenceMetrics short_metrics = compute_confidence(head);
  const ConfidenceMetrics long_metrics = compute_confidence(longer);
  EXPECT_EQ(long_metrics.level, short_metrics.level);
  EXPECT_EQ(long_metrics.reason, short_metrics.reason);
  EXPECT_EQ(long_metrics.top20_mean, short_metrics.top20_mean);
  EXPECT_EQ(long_metrics.top20_std, short_metrics.top20_std);
  EXPECT_EQ(long_metrics.top20_entropy, short_metrics.top20_entropy);
}

TEST(ComputeConfidence, NonFiniteScoresInTheHeadRateLow) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Without the bad value this list rates MEDIUM (one low vote).
  const std::vector<double> medium = {12.0, 11.0, 10.5, 10.0, 9.0, 1.0, 0.0, -1.0};
  ASSERT_EQ(compute_confidence(medium).level, "MEDIUM");
  for (double bad : {nan, inf, -inf}) {
    // Positions 0, 1, 4 and 7 cover the top score, the second score, the middle and the last of
    // the eight.
    for (std::size_t position : {0u, 1u, 4u, 7u}) {
      std::vector<double> scores = medium;
      scores[position] = bad;
      const ConfidenceMetrics metrics = compute_confidence(scores);
      EXPECT_EQ(metrics.level, "LOW") << bad << " at " << position;
      EXPECT_EQ(metrics.reason, "non_finite_scores") << bad << " at " << position;
      // Even on bad input the reported numbers stay finite.
      EXPECT_TRUE(std::isfinite(metrics.top20_entropy) && std::isfinite(metrics.top_score));
    }
  }
  std::vector<double> twenty(20, 1.0);
  // Index 19 is the last score inside the head, so a NaN there still counts.
  twenty[19] = nan;
  EXPECT_EQ(compute_confidence(twenty).reason, "non_finite_scores");
}

TEST(PairwiseSum, AddsShortArraysInEightLanes) {
  // Sequential addition loses every 1.0 against 1e16; eight lanes keep some.
  std::vector<double> values = {1e16, 1, 1, 1, 1, 1, 1, 1, 1};
  // Adjacent doubles near 1e16 are 2 apart, so a lone 1.0 added to 1e16 rounds away. The expected
  // 1e16 + 8 requires the ones to be summed apart from it first.
  EXPECT_EQ(pairwise_sum(values), 1.0000000000000008e16);
  // With three values the result equals plain left-to-right addition, bit for bit.
  EXPECT_EQ(pairwise_sum(std::vector<double>{0.1, 0.2, 0.3}), (0.1 + 0.2) + 0.3);
  EXPECT_EQ(pairwise_sum(std::vector<double>{}), 0.0);
}

// The build tree's bin/ folder: from ZIRN_BINARY_DIR when set, else from
// where this test binary sits (<build>/src/ranking/).
std::filesystem::path program_dir() {
  // An empty ZIRN_BINARY_DIR is treated as unset.
  if (const char* binary_dir = std::getenv("ZIRN_BINARY_DIR"); binary_dir && *binary_dir) {
    return std::filesystem::path(binary_dir) / "bin";
  }
  // /proc/self/exe is Linux-only. Three parent_path steps go from the binary to
  // <build>/src/ranking, then src, then <build>.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  return self.parent_path().parent_path().parent_path() / "bin";
}

TEST(ConfidenceSelfTest, ProgramPrintsTheFourCases) {
  const std::filesystem::path program = program_dir() / "zirn-confidence";
  // Failing here names the missing path, rather than a later failure to start the process.
  ASSERT_TRUE(std::filesystem::exists(program)) << program;

  ProcessOptions options;
  options.argv = {program.string()};
  // The timeout keeps a hung program from stalling the suite.
  options.timeout_seconds = testing::EVENT_WAIT_SECONDS;
  const ProcessResult result = run_process(options);
  // A process that never started has no meaningful exit code or output, so the test stops here.
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The lines print with differing precision (gap=5.3 but gap=0.10), so any change to the
  // program's formatting fails this exact comparison.
  EXPECT_EQ(result.out,
            "Confidence detection self-test\n"
            "\n"
            "  Test HIGH: level=HIGH, top=8.5, gap=5.3, entropy=0.03\n"
            "  Test LOW:  level=LOW, top=1.1, gap=0.10, entropy=1.00\n"
            "  Test MED:  level=MEDIUM, top=4.5, gap=0.70, entropy=0.40\n"
            "  Test WEAK: level=LOW, top=-1.5, gap=0.10, entropy=0.95\n"
            "\n"
            "  All self-tests passed.\n");
  EXPECT_EQ(result.err, "");
}

}  // namespace
}  // namespace zirn
