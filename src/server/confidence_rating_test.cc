/*
 * Table-checks the heuristic's thresholds, edges and NaN handling. It also checks that the
 * reranker variant gives LOW for a single score, and otherwise one of three levels.
 */
#include "server/confidence_rating.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace zirn {
namespace {

TEST(ConfidenceHeuristic, RatesByRelativeGapAndSpread) {
  struct Case {
    std::vector<double> scores;
    const char* want;
  };
  const double nan = std::nan("");
  // For {0.005, 0.001}, the gap 0.004 over the floored 0.01 gives 0.4, which is above 0.1. The
  // spread is also 0.4, which is not above 0.5, so the rating is MEDIUM. In {5, 8} the gap is
  // negative, so LOW.
  const Case cases[] = {
      {{}, "NONE"},
      {{5.0}, "LOW"},
      {{0.0, 0.0}, "LOW"},
      {{-1.0, -2.0}, "LOW"},
      {{10, 4}, "HIGH"},
      {{10, 6}, "MEDIUM"},                                // spread 0.4 fails the 0.5 test
      {{10, 7, 6, 5, 5, 5, 5, 5, 5, 1}, "MEDIUM"},        // gap exactly 0.3 is not above it
      {{10, 6, 5, 5, 5, 5, 5, 5, 5, 5, 0}, "MEDIUM"},     // tenth score decides; eleventh ignored
      {{10, 9.5, 1}, "LOW"},
      {{0.005, 0.001}, "MEDIUM"},                         // denominator floored at 0.01
      {{5, 8}, "LOW"},
      {{100, 40}, "HIGH"},
      {{1, 0.4}, "HIGH"},
      {{nan, 1.0}, "LOW"},
      {{10, nan}, "LOW"},
  };
  for (const Case& c : cases) {
    std::string label;
    // Builds a label that prints the scores, so a failed expectation names its case.
    for (double score : c.scores) label += std::to_string(score) + " ";
    EXPECT_EQ(compute_confidence_heuristic(c.scores), c.want) << label;
  }
}

TEST(ConfidenceReranker, UsesTheLibraryAndNeverSaysNone) {
  const std::vector<double> one = {3.0};
  // The library rates a single score LOW, never NONE.
  EXPECT_EQ(compute_confidence_reranker(one), "LOW");
  const std::vector<double> clear = {9.0, 1.0, 0.5, 0.2, 0.1};
  const std::string level = compute_confidence_reranker(clear);
  EXPECT_TRUE(level == "HIGH" || level == "MEDIUM" || level == "LOW") << level;
}

}  // namespace
}  // namespace zirn
