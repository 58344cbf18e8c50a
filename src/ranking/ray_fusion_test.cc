/*
 * Table-driven tests for the fusion helpers. Each case builds RayScores through scores_of, runs
 * one function and compares the items in order, so both values and insertion order are checked.
 * The fusion cases share one weight set, and their expected scores are written as the lift formula
 * traced by hand.
 */
#include "ranking/ray_fusion.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"

namespace zirn {
namespace {

// Feeds the pairs through set in order, so a duplicate id in a case exercises the replace-in-place
// rule.
RayScores scores_of(std::vector<std::pair<std::string, double>> items) {
  RayScores scores;
  for (const auto& [doc_id, score] : items) scores.set(doc_id, score);
  return scores;
}

TEST(RayScores, LaterScoreOfAnIdReplacesTheEarlierInPlace) {
  const RayScores scores = scores_of({{"a", 7.0}, {"b", 5.0}, {"a", 3.0}});
  EXPECT_EQ(scores.items(), (std::vector<std::pair<std::string, double>>{{"a", 3.0}, {"b", 5.0}}));
}

TEST(NormalizeRayScores, MinMaxWithFlatRaysAtOne) {
  struct Case {
    std::vector<std::pair<std::string, double>> raw;
    std::vector<std::pair<std::string, double>> want;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The 1e-13 spread is under NORMALIZE_MIN_RANGE, so both entries become 1.0; in the NaN case "a"
  // is dropped and the bounds come from 1 and 3 alone.
  const Case cases[] = {
      {{}, {}},
      {{{"a", 4.0}}, {{"a", 1.0}}},
      {{{"a", 2.0}, {"b", 2.0}}, {{"a", 1.0}, {"b", 1.0}}},
      {{{"a", 2.0}, {"b", 5.0}}, {{"a", 0.0}, {"b", 1.0}}},
      {{{"a", 1.0}, {"b", 3.0}, {"c", 2.0}}, {{"a", 0.0}, {"b", 1.0}, {"c", 0.5}}},
      {{{"a", 1.0}, {"b", 1.0 + 1e-13}}, {{"a", 1.0}, {"b", 1.0}}},
      {{{"a", nan}, {"b", 1.0}, {"c", 3.0}}, {{"b", 0.0}, {"c", 1.0}}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(normalize_ray_scores(scores_of(test.raw)).items(), test.want)
        << ::testing::PrintToString(test.raw);
  }
}

TEST(FuseEvidence, LiftsTheRankedScoreByABoundedShare) {
  // Anchor weight 0.3 and keyword weight 0.2 sum to 0.5, so full anchor evidence backs 0.6 and
  // full keyword evidence 0.4; the ranked weight 0.5 plays no part in the lift.
  const std::array<double, 3> weights = {0.3, 0.5, 0.2};
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    RayEvidence evidence;
    double score;
    int ray_hits;
  };
  // The clamped case reduces 7 to 1 and -3 to 0, so it matches the anchor-only case; a ranked
  // score of 0 gets no lift but still counts three rays.
  const Case cases[] = {
      {{10.0, 1.0, 1.0}, 10.0 * (1 + RAY_MAX_LIFT), 3},           // both rays back it fully
      {{10.0, 0.0, 0.0}, 10.0, 1},                                 // the ranked ray alone
      {{10.0, 1.0, 0.0}, 10.0 + 10.0 * RAY_MAX_LIFT * 0.6, 2},     // anchor ray: 0.3 of 0.5
      {{10.0, 0.0, 0.5}, 10.0 + 10.0 * RAY_MAX_LIFT * 0.2, 2},     // half the keyword ray's 0.2
      {{10.0, 7.0, -3.0}, 10.0 + 10.0 * RAY_MAX_LIFT * 0.6, 2},    // evidence clamped to [0, 1]
      {{10.0, nan, 1.0}, 10.0 + 10.0 * RAY_MAX_LIFT * 0.4, 2},     // NaN evidence counts as none
      {{-2.0, 1.0, 1.0}, -2.0 + 2.0 * RAY_MAX_LIFT, 3},            // a negative score is still lifted
      {{0.0, 1.0, 1.0}, 0.0, 3},
  };
  for (const Case& c : cases) {
    const FusedScore fused = fuse_evidence(c.evidence, weights);
    // EXPECT_DOUBLE_EQ allows a few ulps, since the computed product and the expected expression
    // need not round identically.
    EXPECT_DOUBLE_EQ(fused.score, c.score) << c.evidence.ranked << " " << c.evidence.anchor << " " << c.evidence.keyword;
    EXPECT_EQ(fused.ray_hits, c.ray_hits) << c.evidence.anchor << " " << c.evidence.keyword;
  }
  // Weights that give the two rays nothing, or no lift at all, leave the score.
  EXPECT_EQ(fuse_evidence({4.0, 1.0, 1.0}, {0.0, 1.0, 0.0}).score, 4.0);
  // Negative weights are floored to 0, making the total 0 and taking the no-lift return.
  EXPECT_EQ(fuse_evidence({4.0, 1.0, 1.0}, {-1.0, 1.0, -1.0}).score, 4.0);
  // A max_lift of 0 fails the max_lift > 0 check, so the ranked score comes back unchanged.
  EXPECT_EQ(fuse_evidence({4.0, 1.0, 1.0}, weights, 0.0).score, 4.0);
  // Checks the exact serialised text, including the key order doc_id, score, ray_hits.
  EXPECT_EQ(dumps(to_json(RayHit{"d9", 1.0, 1})), R"({"doc_id": "d9", "score": 1.0, "ray_hits": 1})");
}

TEST(SignalShares, PercentOfTheRawSums) {
  // Raw sums 2, 6 and 2 total 10, giving 20, 60 and 20 percent.
  const SignalShares shares = signal_shares(scores_of({{"a", 1.5}, {"b", 0.5}}),
                                            scores_of({{"a", 6.0}}), scores_of({{"c", 2.0}}));
  EXPECT_EQ(shares.bvh_pct, 20.0);
  EXPECT_EQ(shares.bm25_pct, 60.0);
  EXPECT_EQ(shares.keyword_pct, 20.0);

  const SignalShares thirds =
      signal_shares(scores_of({{"a", 1.0}}), scores_of({{"a", 1.0}}), scores_of({{"a", 1.0}}));
  // One third is 33.33...; rounding to 1 decimal must give the same double as the literal 33.3,
  // because EXPECT_EQ compares exactly.
  EXPECT_EQ(thirds.bvh_pct, 33.3);

  // Empty score sets sum to 0, which takes the early return with all shares at 0.0.
  const SignalShares none = signal_shares({}, {}, {});
  EXPECT_EQ(none.bvh_pct, 0.0);
  EXPECT_EQ(none.bm25_pct, 0.0);
  EXPECT_EQ(none.keyword_pct, 0.0);
}

}  // namespace
}  // namespace zirn
