#include "ranking/ray_fusion.h"

#include <limits>

#include <gtest/gtest.h>

#include "common/json.h"

namespace zirn {
namespace {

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

TEST(FuseRays, WeightsAndAgreementBoosts) {
  const std::array<double, 3> weights = {0.3, 0.5, 0.2};
  const RayScores anchor = scores_of({{"all", 1.0}, {"low", 0.0}});
  const RayScores ranked = scores_of({{"all", 1.0}, {"two", 1.0}, {"half", 0.5}});
  const RayScores keyword = scores_of({{"all", 1.0}, {"two", 1.0}, {"low", 0.0}});

  const Fusion fusion = fuse_rays(anchor, ranked, keyword, weights);
  struct Want {
    const char* doc_id;
    double score;
    int ray_hits;
  };
  const Want want[] = {
      {"all", 1.3, 3},
      {"low", 0.0, 0},  // found by two rays, both at their lowest score
      {"two", 0.8049999999999999, 2},
      {"half", 0.25, 1},
  };
  ASSERT_EQ(fusion.candidates.size(), 4u);
  for (std::size_t idx = 0; idx < 4; ++idx) {
    EXPECT_EQ(fusion.candidates[idx].doc_id, want[idx].doc_id);
    EXPECT_EQ(fusion.candidates[idx].score, want[idx].score) << want[idx].doc_id;
    EXPECT_EQ(fusion.candidates[idx].ray_hits, want[idx].ray_hits) << want[idx].doc_id;
  }
  EXPECT_EQ(fusion.consensus.three, 1);
  EXPECT_EQ(fusion.consensus.two, 1);
  EXPECT_EQ(fusion.consensus.one, 2);
}

TEST(BestFused, CutsToTopKBeforeDroppingNonPositive) {
  std::vector<FusedCandidate> candidates;
  for (int idx = 0; idx < 10; ++idx) {
    candidates.push_back({"d" + std::to_string(idx), 0.1 * (idx + 1), 1});
  }
  const std::vector<RayHit> three = best_fused(candidates, 3);
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0].doc_id, "d9");
  EXPECT_EQ(three[2].doc_id, "d7");
  EXPECT_EQ(dumps(to_json(three[0])), R"({"doc_id": "d9", "score": 1.0, "ray_hits": 1})");

  const std::vector<FusedCandidate> mixed = {
      {"zero", 0.0, 0}, {"tie1", 0.5, 2}, {"nan", std::numeric_limits<double>::quiet_NaN(), 1},
      {"tie2", 0.5, 2}, {"neg", -1.0, 1}};
  const std::vector<RayHit> hits = best_fused(mixed, 10);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "tie1");
  EXPECT_EQ(hits[1].doc_id, "tie2");
  EXPECT_TRUE(best_fused(mixed, 0).empty());
  EXPECT_TRUE(best_fused(mixed, -2).empty());
}

TEST(SignalShares, PercentOfTheRawSums) {
  const SignalShares shares = signal_shares(scores_of({{"a", 1.5}, {"b", 0.5}}),
                                            scores_of({{"a", 6.0}}), scores_of({{"c", 2.0}}));
  EXPECT_EQ(shares.bvh_pct, 20.0);
  EXPECT_EQ(shares.bm25_pct, 60.0);
  EXPECT_EQ(shares.keyword_pct, 20.0);

  const SignalShares thirds =
      signal_shares(scores_of({{"a", 1.0}}), scores_of({{"a", 1.0}}), scores_of({{"a", 1.0}}));
  EXPECT_EQ(thirds.bvh_pct, 33.3);

  const SignalShares none = signal_shares({}, {}, {});
  EXPECT_EQ(none.bvh_pct, 0.0);
  EXPECT_EQ(none.bm25_pct, 0.0);
  EXPECT_EQ(none.keyword_pct, 0.0);
}

}  // namespace
}  // namespace zirn
