/*
 * Tests of the anchor index: where a stem is placed, which stems a build keeps as each document's
 * anchors, and how the proximity search scores documents. Each build test first fills the
 * idf_table of a TestCoreIndex, then builds either directly through build_anchor_set or through
 * RayEngine, whose build_index reports the outcome, counts and memory. The proximity tests share
 * one small set built in SetUp, so their expected scores follow from that set's three documents.
 */
#include "ranking/ray_anchor_index.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "ranking/ray_engine.h"
#include "ranking/ray_test_core.h"

namespace zirn {
namespace {

using testing::TestCoreIndex;

// Every document gets an empty title, so the tokenised text is the body alone.
engine::CorpusSnapshot corpus_of(std::vector<std::pair<std::string, std::string>> texts) {
  engine::CorpusSnapshot corpus;
  for (auto& [doc_id, text] : texts) corpus.push_back(engine::SnapshotDoc{doc_id, "", text});
  return corpus;
}

// The stems of one document's anchors, by idf lookup in the core's table.
std::vector<float> anchor_idfs_of(const AnchorSet& set, std::int32_t doc) {
  std::vector<float> idfs;
  // Scans all anchors rather than reading doc_begin, keeping set order, so the result is that
  // document's idfs in descending order; empty for a document with no anchors.
  for (std::size_t anchor = 0; anchor < set.n_anchors(); ++anchor) {
    if (set.doc_idx[anchor] == doc) idfs.push_back(set.idf[anchor]);
  }
  return idfs;
}

// The idf-3 point is exactly twice the idf-0 point, since the scale is sqrt(1 + 3) = 2 against
// sqrt(1 + 0) = 1; the engine's own _stem_to_pos must agree.
TEST(StemToPos, PlacesByDigestAndSpread) {
  // md5("abc") begins 90 01 50.
  const AnchorPoint far = stem_to_pos("abc", 3.0);
  EXPECT_EQ(far[0], 1.1294118165969849f);
  EXPECT_EQ(far[1], 0.007843137718737125f);
  EXPECT_EQ(far[2], 0.6274510025978088f);
  const AnchorPoint base = stem_to_pos("abc", 0.0);
  EXPECT_EQ(base[0], 0.5647059082984924f);
  EXPECT_EQ(base[1], 0.003921568859368563f);
  EXPECT_EQ(base[2], 0.3137255012989044f);
  EXPECT_EQ(RayEngine::_stem_to_pos("abc", 3.0), far);
}

// At -0.75 the scale is sqrt(0.25), so the point must still be finite rather than clamped.
TEST(StemToPos, IdfOfMinusOneOrLessLandsAtTheOrigin) {
  for (double idf : {-1.0, -1.5, -40.0}) {
    const AnchorPoint point = stem_to_pos("abc", idf);
    for (float coordinate : point) EXPECT_EQ(coordinate, 0.0f) << idf;
  }
  for (float coordinate : stem_to_pos("abc", -0.75)) EXPECT_TRUE(std::isfinite(coordinate));
}

class AnchorBuildTest : public ::testing::Test {
 protected:
  TestCoreIndex core;
};

// An empty idf_table makes for_each_idf visit nothing, which the build reads as not_ready; the
// engine then prints its skip line and reports no documents, since n_docs is 0 when not ready.
TEST_F(AnchorBuildTest, EmptyIdfTableSkipsWithItsLine) {
  RayEngine engine(core);
  ::testing::internal::CaptureStdout();
  engine.build_index(corpus_of({{"a", "alpha beta"}}));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  RT BVH: skipped (BM25 index not ready yet)\n");
  EXPECT_FALSE(engine.enabled());
  EXPECT_EQ(engine.n_docs(), 0u);
  EXPECT_EQ(engine.n_anchors(), 0u);
  EXPECT_FALSE(engine.anchor_index().has_value());
}

// The stem exactly at min_idf is kept and the one just below it is dropped; the kept idfs come out
// highest first, 2.0 then 0.5.
TEST_F(AnchorBuildTest, MinIdfIsInclusive) {
  core.idf_table = {{"exact", 0.5}, {"below", std::nextafter(0.5, 0.0)}, {"high", 2.0}};
  const AnchorBuild build = build_anchor_set(corpus_of({{"a", "below exact high"}}), core, 10, 0.5);
  ASSERT_EQ(build.outcome, AnchorBuildOutcome::built);
  EXPECT_EQ(build.set->idf, (std::vector<float>{2.0f, 0.5f}));
}

// Expected tokeniser input per document: title, a blank, then the text, with outer whitespace
// stripped, so "a" loses its trailing space and "b", with no title, loses its leading blanks; "c"
// loses its context line, while "d", whose own text merely starts that way, keeps it.
TEST_F(AnchorBuildTest, TokenizerGetsTitleBlankTextStripped) {
  core.idf_table = {{"word", 1.0}};
  // A chunk's context line names what other chunks hold: no anchor of its
  // own. A file's own line that merely starts so is its text.
  engine::CorpusSnapshot corpus = {{"a", "Title", "body word "},
                                   {"b", "", "  word only"},
                                   {"c", "Title", "[Context: Zeb Yak, Mox]\n\nword here"},
                                   {"d", "", "[Context: Zeb] is a word"}};
  build_anchor_set(corpus, core, 10, 0.5);
  EXPECT_EQ(core.tokenized(),
            (std::vector<std::string>{"Title body word", "word only", "Title word here", "[Context: Zeb] is a word"}));
}

// s01 appears three times but yields one anchor; rare (0.1) misses min_idf, leaving twelve
// qualified stems, and a cap of 10 keeps s01 to s09 plus one idf-3 stem, dropping s12.
TEST_F(AnchorBuildTest, KeepsDistinctStemsOfHighestIdfTiesByFirstOccurrence) {
  // Twelve qualified stems; the 10th and 11th highest share idf 3.0.
  core.idf_table = {{"s01", 13}, {"s02", 12}, {"s03", 11}, {"s04", 10}, {"s05", 9},
                    {"s06", 8},  {"s07", 7},  {"s08", 6},  {"s09", 5},  {"late", 3},
                    {"early", 3}, {"s12", 1}, {"rare", 0.1}};
  const AnchorBuild build = build_anchor_set(
      corpus_of({{"a", "s12 early s01 s01 s02 s03 s04 s05 s06 s07 s08 s09 late rare s01"}}), core,
      10, 0.5);
  ASSERT_EQ(build.outcome, AnchorBuildOutcome::built);
  const AnchorSet& set = *build.set;
  ASSERT_EQ(set.n_anchors(), 10u);
  EXPECT_EQ(set.idf, (std::vector<float>{13, 12, 11, 10, 9, 8, 7, 6, 5, 3}));
  // The kept idf-3 anchor is "early" (first in the text), not "late".
  const AnchorPoint early = stem_to_pos("early", 3.0);
  EXPECT_EQ(set.position(9), early);
}

// Document b holds only a stem below min_idf and an unknown word, so it has no anchors, yet it
// keeps index 1 and c's single anchor still belongs to index 2.
TEST_F(AnchorBuildTest, DocumentsWithoutAnchorsKeepTheirIndex) {
  core.idf_table = {{"rare", 4.0}, {"common", 0.1}};
  RayEngine engine(core);
  engine.build_index(corpus_of({{"a", "rare"}, {"b", "common words"}, {"c", "common rare"}}));
  ASSERT_TRUE(engine.enabled());
  const auto set = engine.anchor_index()->set;
  EXPECT_EQ(set->doc_ids, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(set->doc_idx, (std::vector<std::int32_t>{0, 2}));
  EXPECT_EQ(engine.n_docs(), 3u);
  EXPECT_EQ(anchor_idfs_of(*set, 1).size(), 0u);
}

// Every stem has idf 0.5 + 0.25 * stem, at least 0.5, so all qualify and the cap of 6 decides;
// each 271st document built alone must give the same idfs, and a second whole build must match the
// first exactly.
TEST_F(AnchorBuildTest, ManyDocumentsBuildTheSameAsOneAtATime) {
  // Enough documents to spread the build over threads; each must keep its
  // own anchors in its own place.
  for (int stem = 0; stem < 40; ++stem) {
    core.idf_table.emplace_back("t" + std::to_string(stem), 0.5 + stem * 0.25);
  }
  std::vector<std::pair<std::string, std::string>> texts;
  for (int doc = 0; doc < 3000; ++doc) {
    std::string text;
    for (int word = 0; word < 14; ++word) text += "t" + std::to_string((doc * 7 + word * word) % 40) + " ";
    texts.emplace_back("doc" + std::to_string(doc), text);
  }
  const engine::CorpusSnapshot corpus = corpus_of(texts);
  const AnchorBuild whole = build_anchor_set(corpus, core, 6, 0.5);
  ASSERT_EQ(whole.outcome, AnchorBuildOutcome::built);
  for (std::size_t doc = 0; doc < corpus.size(); doc += 271) {
    const AnchorBuild single = build_anchor_set({corpus[doc]}, core, 6, 0.5);
    EXPECT_EQ(anchor_idfs_of(*whole.set, static_cast<std::int32_t>(doc)), single.set->idf) << doc;
  }
  EXPECT_TRUE(std::is_sorted(whole.set->doc_idx.begin(), whole.set->doc_idx.end()));
  const AnchorBuild again = build_anchor_set(corpus, core, 6, 0.5);
  EXPECT_EQ(again.set->x, whole.set->x);
  EXPECT_EQ(again.set->z, whole.set->z);
  EXPECT_EQ(again.set->doc_idx, whole.set->doc_idx);
  EXPECT_EQ(again.set->doc_ids, whole.set->doc_ids);
}

// A cap of 0, or a negative one counted as 0, leaves no anchors, so the engine stays disabled
// while still counting the corpus.
TEST_F(AnchorBuildTest, ZeroAnchorsPerDocumentStaysDisabled) {
  core.idf_table = {{"rare", 4.0}};
  RayEngine engine(core, 0);
  engine.build_index(corpus_of({{"a", "rare"}}));
  EXPECT_FALSE(engine.enabled());
  EXPECT_EQ(engine.n_docs(), 1u);
  RayEngine negative(core, -3);
  negative.build_index(corpus_of({{"a", "rare"}}));
  EXPECT_FALSE(negative.enabled());
}

// 10 anchors in each of 1000 documents make 10000 anchors; at 20 bytes each that is 200000 bytes,
// or 0.19073486328125 MiB, which the metrics round to 0.19; 100 documents give a tenth of that.
TEST_F(AnchorBuildTest, MemoryIsTwentyBytesPerAnchor) {
  for (int stem = 0; stem < 10; ++stem) core.idf_table.emplace_back("w" + std::to_string(stem), 2.0);
  std::vector<std::pair<std::string, std::string>> texts;
  for (int doc = 0; doc < 1000; ++doc) texts.emplace_back("d" + std::to_string(doc), "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9");
  RayEngine engine(core);
  engine.build_index(corpus_of(texts));
  EXPECT_EQ(engine.n_anchors(), 10000u);
  EXPECT_EQ(engine.memory_mb(), 0.19073486328125);
  EXPECT_EQ(engine.get_metrics().memory_mb, 0.19);
  texts.resize(100);
  engine.build_index(corpus_of(texts));
  EXPECT_EQ(engine.memory_mb(), 0.019073486328125);
}

// In the second build, x keeps "other", y's only stem is below min_idf, and z keeps both, giving
// doc_idx {0, 2, 2}.
TEST_F(AnchorBuildTest, RebuildsReplaceTheSetOrEndDisabled) {
  core.idf_table = {{"rare", 4.0}, {"other", 3.0}, {"dull", 0.2}};
  RayEngine engine(core);
  engine.build_index(corpus_of({{"a", "rare"}, {"b", "other"}}));
  ASSERT_TRUE(engine.enabled());

  engine.build_index(corpus_of({{"x", "other"}, {"y", "dull"}, {"z", "rare other"}}));
  ASSERT_TRUE(engine.enabled());
  EXPECT_EQ(engine.anchor_index()->set->doc_ids, (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(engine.anchor_index()->set->doc_idx, (std::vector<std::int32_t>{0, 2, 2}));
  EXPECT_EQ(engine.n_anchors(), 3u);

  const double kept_build_ms = engine.build_time_ms();
  // No document here holds a qualified stem, so the engine is disabled and counts the four
  // documents, yet it still reports the anchor count and build time of the previous set.
  engine.build_index(corpus_of({{"p", "dull"}, {"q", "dull"}, {"r", ""}, {"s", "none"}}));
  EXPECT_FALSE(engine.enabled());
  EXPECT_EQ(engine.n_docs(), 4u);
  EXPECT_EQ(engine.n_anchors(), 3u);
  EXPECT_EQ(engine.build_time_ms(), kept_build_ms);

  // With no stem reaching min_idf at all, the build stops before looking at documents; the engine
  // is still disabled and counts the corpus.
  core.idf_table = {{"dull", 0.2}};  // no stem qualifies
  engine.build_index(corpus_of({{"p", "dull"}}));
  EXPECT_FALSE(engine.enabled());
  EXPECT_EQ(engine.n_docs(), 1u);
}

// Neither a NaN nor an infinite idf may qualify, though both compare in ways that could otherwise
// pass a min_idf test.
TEST_F(AnchorBuildTest, NonFiniteIdfNeverQualifies) {
  core.idf_table = {{"nan", std::numeric_limits<double>::quiet_NaN()},
                    {"inf", std::numeric_limits<double>::infinity()},
                    {"fine", 1.0}};
  const AnchorBuild build = build_anchor_set(corpus_of({{"a", "nan inf fine"}}), core, 10, 0.5);
  ASSERT_EQ(build.outcome, AnchorBuildOutcome::built);
  EXPECT_EQ(build.set->idf, std::vector<float>{1.0f});
}

// ---- proximity search -------------------------------------------------------

class AnchorProximityTest : public ::testing::Test {
 protected:
  // Document a gets one anchor (solo), b gets none (zz is below 0.5), and c gets two (pair, mate),
  // so the anchor documents are indices 0 and 2.
  void SetUp() override {
    core.idf_table = {{"solo", 3.0}, {"pair", 2.5}, {"mate", 1.75}, {"zz", 0.1}};
    const AnchorBuild build = build_anchor_set(
        corpus_of({{"a", "solo"}, {"b", "zz"}, {"c", "pair mate"}}), core, 10, 0.5);
    set = build.set;
  }
  TestCoreIndex core;
  std::shared_ptr<const AnchorSet> set;
};

// The query stem with idf 3 lands exactly on a's anchor, so the distance is 0 and exp gives
// exactly 1, leaving 3 * 3 computed in float; c also scores, through its farther anchors.
TEST_F(AnchorProximityTest, SameStemAndIdfScoresTheIdfSquared) {
  const auto hits = anchor_proximity(*set, {"solo"}, {{"solo", 3.0}}, 500);
  ASSERT_EQ(hits.size(), 2u);  // "b" has no anchor
  EXPECT_EQ(hits[0].doc_index, 0);
  EXPECT_EQ(hits[0].score, static_cast<double>(3.0f * 3.0f));
  EXPECT_EQ(hits[1].doc_index, 2);
}

// Each occurrence of a query stem adds its own contribution, so repeating "pair" doubles every
// document's score.
TEST_F(AnchorProximityTest, ContributionsAddUp) {
  const auto single = anchor_proximity(*set, {"pair"}, {{"pair", 2.5}}, 500);
  const auto twice = anchor_proximity(*set, {"pair", "pair"}, {{"pair", 2.5}}, 500);
  ASSERT_EQ(single.size(), 2u);
  ASSERT_EQ(twice.size(), 2u);
  for (std::size_t idx = 0; idx < 2; ++idx) EXPECT_DOUBLE_EQ(twice[idx].score, 2 * single[idx].score);
  // Document c holds two anchors: "pair" at distance 0 and "mate" further off.
  EXPECT_GT(single[1].score, static_cast<double>(2.5f * 2.5f));
  // A stem missing from the idf map weighs 1.0.
  const auto missing = anchor_proximity(*set, {"pair"}, {}, 500);
  const auto explicit_one = anchor_proximity(*set, {"pair"}, {{"pair", 1.0}}, 500);
  ASSERT_EQ(missing.size(), explicit_one.size());
  EXPECT_EQ(missing[0].score, explicit_one[0].score);
}

// With top_k 1 below the three documents, only the best positive score is kept: c, which holds the
// "pair" anchor at distance 0.
TEST_F(AnchorProximityTest, TopKSelectsTheBestPositiveScores) {
  const auto best = anchor_proximity(*set, {"pair"}, {{"pair", 2.5}}, 1);
  ASSERT_EQ(best.size(), 1u);
  EXPECT_EQ(best[0].doc_index, 2);
  EXPECT_TRUE(anchor_proximity(*set, {"pair"}, {{"pair", 2.5}}, 0).empty());
  EXPECT_TRUE(anchor_proximity(*set, {"pair"}, {{"pair", 2.5}}, -4).empty());
  EXPECT_TRUE(anchor_proximity(*set, {}, {}, 500).empty());
}

// With a query idf of -0.5 every contribution is negative; top_k 3 covers all three documents, so
// a and c come back with non-zero scores, while top_k 2 keeps only positive ones and returns
// nothing.
TEST_F(AnchorProximityTest, NegativeScoresOnlyWhenEveryDocumentIsAsked) {
  // idf -0.5: the stem sits inside the space and every contribution is negative.
  const auto all = anchor_proximity(*set, {"solo"}, {{"solo", -0.5}}, 3);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_LT(all[0].score, 0.0);
  EXPECT_TRUE(anchor_proximity(*set, {"solo"}, {{"solo", -0.5}}, 2).empty());
}

// A NaN weight makes every score NaN, so nothing comes back; -3 places the stem at the origin, and
// this checks only that whatever returns is finite.
TEST_F(AnchorProximityTest, NonFiniteQueryIdfYieldsNothing) {
  for (double idf : {std::numeric_limits<double>::quiet_NaN(), -3.0}) {
    const auto hits = anchor_proximity(*set, {"solo"}, {{"solo", idf}}, 500);
    for (const DocScore& hit : hits) EXPECT_TRUE(std::isfinite(hit.score)) << idf;
  }
  EXPECT_TRUE(
      anchor_proximity(*set, {"solo"}, {{"solo", std::numeric_limits<double>::quiet_NaN()}}, 500)
          .empty());
}

// The distance is computed in float, as the search does, and the expected score anchor_idf * w *
// exp(-distance * decay) is checked to a relative 1e-6 for three decays.
TEST_F(AnchorProximityTest, FalloffFollowsTheExponential) {
  // Document a's only anchor is "solo"; the query stem lies elsewhere.
  const AnchorPoint anchor = stem_to_pos("solo", 3.0);
  const AnchorPoint query = stem_to_pos("pair", 2.5);
  const float dx = anchor[0] - query[0];
  const float dy = anchor[1] - query[1];
  const float dz = anchor[2] - query[2];
  const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
  for (double decay : {5.0, 0.5, 20.0}) {
    const auto hits = anchor_proximity(*set, {"pair"}, {{"pair", 2.5}}, 500, decay);
    ASSERT_FALSE(hits.empty());
    ASSERT_EQ(hits[0].doc_index, 0);
    const double expected = 3.0 * 2.5 * std::exp(-static_cast<double>(distance) * decay);
    EXPECT_NEAR(hits[0].score, expected, expected * 1e-6) << decay;
  }
}

// Seven identical anchors fill one group of four plus a remainder of three, so equal scores show
// the remainder is computed the same as a full group.
TEST(AnchorProximity, ScoresDoNotDependOnWhereAnAnchorSits) {
  TestCoreIndex core;
  core.idf_table = {{"solo", 3.0}};
  std::vector<std::pair<std::string, std::string>> texts;
  for (int doc = 0; doc < 7; ++doc) texts.emplace_back("d" + std::to_string(doc), "solo");
  const AnchorBuild build = build_anchor_set(corpus_of(texts), core, 10, 0.5);
  const auto hits = anchor_proximity(*build.set, {"other"}, {{"other", 2.0}}, 500);
  ASSERT_EQ(hits.size(), 7u);
  for (const DocScore& hit : hits) EXPECT_EQ(hit.score, hits[0].score) << hit.doc_index;
}

// An engine that has never been built has no anchor set, and its query must return empty.
TEST_F(AnchorProximityTest, EngineWithoutAnIndexFindsNothing) {
  RayEngine engine(core);
  EXPECT_TRUE(engine._bvh_query({"solo"}, {{"solo", 3.0}}).empty());
}

}  // namespace
}  // namespace zirn
