/*
 * Runs the ray engine and the adapter against the process-wide core index, as the server does.
 * Each test resets that index before and after running, so one test's corpus never reaches
 * another. They check that the ray engine passes core results through unchanged before its own
 * index is built, fuses them afterwards, and that keyword evidence and IDF reads agree with the
 * core index's own searches.
 */
#include "ranking/ray_core_index.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "engine/engine.h"
#include "ranking/ray_engine.h"

namespace zirn {
namespace {

engine::CorpusSnapshot small_corpus() {
  return {
      {"kangaroo", "Marsupials", "The kangaroo habitat spans dry grassland and open woodland."},
      {"harbour", "Ports", "A harbour shelters ships from storms along the rocky coast."},
      {"volcano", "Geology", "Magma rises through the volcano and cools into basalt."},
      {"orchard", "Farming", "Apple trees in the orchard blossom in early spring."},
      {"glacier", "Ice", "The glacier carves a valley as it slowly grinds downhill."},
      {"kangaroo-diet", "Marsupials", "Grass and shrubs make up most of the kangaroo diet."},
  };
}

// The ray engine over the process-wide core index, as the server runs it.
class RayOnCoreIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { engine::reset_index(); }
  void TearDown() override { engine::reset_index(); }
};

// The ray build runs before the core index exists, so it skips, and retrieve must return the core
// ranking unchanged with no ray hit counts.
TEST_F(RayOnCoreIndexTest, SkipsBeforeTheCoreIndexIsBuiltThenFuses) {
  RayEngine ray;
  ::testing::internal::CaptureStdout();
  ray.build_index(small_corpus());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  RT BVH: skipped (BM25 index not ready yet)\n");
  EXPECT_FALSE(ray.enabled());

  engine::index_corpus(small_corpus());
  const std::vector<RayHit> passed = ray.retrieve("kangaroo habitat", 3);
  const std::vector<engine::RetrievalHit> core_hits = engine::retrieve("kangaroo habitat", 3);
  ASSERT_EQ(passed.size(), core_hits.size());
  for (std::size_t idx = 0; idx < passed.size(); ++idx) {
    EXPECT_EQ(passed[idx].doc_id, core_hits[idx].doc_id);
    EXPECT_EQ(passed[idx].score, core_hits[idx].score);
    EXPECT_FALSE(passed[idx].ray_hits.has_value());
  }

  // Building again once the core index exists enables the engine, with more anchors than
  // documents.
  ray.build_index(small_corpus());
  ASSERT_TRUE(ray.enabled());
  EXPECT_EQ(ray.n_docs(), 6u);
  EXPECT_GT(ray.n_anchors(), 6u);

  // The fused ranking must be in non-increasing score order and hold exactly the documents of the
  // core ranking; only this fused query counts towards query_count.
  const std::vector<RayHit> fused = ray.retrieve("kangaroo habitat", 10);
  ASSERT_FALSE(fused.empty());
  EXPECT_EQ(fused[0].doc_id, "kangaroo");
  EXPECT_EQ(fused[0].ray_hits, 3);
  std::set<std::string> fused_ids;
  for (std::size_t idx = 0; idx < fused.size(); ++idx) {
    fused_ids.insert(fused[idx].doc_id);
    if (idx > 0) {
      EXPECT_LE(fused[idx].score, fused[idx - 1].score);
    }
  }
  // The documents of the core index's ranking, no other.
  std::set<std::string> core_ids;
  for (const auto& hit : engine::retrieve("kangaroo habitat", 10)) core_ids.insert(hit.doc_id);
  EXPECT_EQ(fused_ids, core_ids);
  EXPECT_EQ(ray.get_metrics().query_count, 1);
}

// The keyword evidence is of the words the core index searches, and a
// document's score is the first stage's plain score for them.
TEST_F(RayOnCoreIndexTest, KeywordEvidenceFollowsTheParsedQuery) {
  // kangaroo-diet holds both query words and kangaroo only one, volcano holds neither, and nosuch
  // is not indexed, so the last two score 0.
  engine::index_corpus(small_corpus());
  const CoreIndexView& core = engine_core_index();
  const CoreIndexView::KeywordEvidence plain = core.keyword_evidence("kangaroo diet", {"kangaroo-diet", "kangaroo", "volcano", "nosuch"});
  EXPECT_EQ(plain.tokens, core.tokenize("kangaroo diet"));
  ASSERT_EQ(plain.bm25.size(), 4u);
  EXPECT_GT(plain.bm25[0], plain.bm25[1]);
  EXPECT_GT(plain.bm25[1], 0.0);
  EXPECT_EQ(plain.bm25[2], 0.0);
  EXPECT_EQ(plain.bm25[3], 0.0);
  std::map<std::string, double> by_search;
  for (const auto& hit : engine::keyword_search("kangaroo diet", 10)) by_search[hit.doc_id] = hit.score;
  EXPECT_FLOAT_EQ(plain.bm25[0], by_search["kangaroo-diet"]);
  EXPECT_FLOAT_EQ(plain.bm25[1], by_search["kangaroo"]);
}

TEST_F(RayOnCoreIndexTest, AdapterReadsOneConsistentTable) {
  engine::index_corpus(small_corpus());
  const CoreIndexView& core = engine_core_index();
  std::size_t visited = 0;
  // The count returned must equal the number of visits, and the small corpus yields more than 20
  // stems.
  const std::size_t count = core.for_each_idf([&visited](const std::string&, double) { ++visited; });
  EXPECT_EQ(count, visited);
  EXPECT_GT(count, 20u);

  const std::vector<std::string> tokens = core.tokenize("Kangaroo habitats");
  ASSERT_EQ(tokens.size(), 2u);
  const auto idf = core.idf_of({tokens[0], "nosuchstemanywhere"});
  ASSERT_EQ(idf.size(), 2u);
  EXPECT_TRUE(idf[0].has_value());
  EXPECT_FALSE(idf[1].has_value());
  // tokenize keeps stop words, so "the" yields a token that is_stop recognises.
  EXPECT_TRUE(core.is_stop(core.tokenize("the")[0]));
}

}  // namespace
}  // namespace zirn
