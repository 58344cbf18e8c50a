// Knowledge artifacts: storing, exact and similar reuse, staleness, eviction.
#include <gtest/gtest.h>

#include "common/hash.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;

// With no chunks the version is the first 16 hex digits of SHA-256 of "0|". After three chunks it
// is the hash of "3|" (total chunk count), then "name:count:ingested_at" for each source joined by
// "|". Here that is "3|apple:1:<t>|notes:2:<t>".
TEST_F(KeeperTest, CorpusVersionHashesCountAndSources) {
  EXPECT_EQ(keeper()._corpus_version(), sha256_hex("0|").substr(0, 16));
  keeper().add_chunks("notes", "file", "/n", {chunk("n:0", "a"), chunk("n:1", "b")});
  keeper().add_chunks("apple", "file", "/a", {chunk("a:0", "c")});
  Json notes = *keeper().source_entry("notes");
  Json apple = *keeper().source_entry("apple");
  // apple is listed before notes even though notes was added first, so the expected text puts
  // sources in name order rather than insertion order.
  std::string text = "3|apple:1:" + apple.at("ingested_at").get<std::string>() + "|notes:2:" +
                     notes.at("ingested_at").get<std::string>();
  EXPECT_EQ(keeper()._corpus_version(), sha256_hex(text).substr(0, 16));
}

TEST_F(KeeperTest, StoreAndRecallExactly) {
  // An empty store recalls nothing.
  EXPECT_FALSE(keeper().recall_artifact("anything"));
  Json cited = Json::array({Json{{"chunk_id", "c:1"}, {"title", "caf\xC3\xA9"}}});
  keeper().store_artifact("how do echidnas feed", "They use their tongues.", cited, 12, 2);
  EXPECT_EQ(query_text("SELECT sources_cited FROM knowledge_artifacts"),
            R"([{"chunk_id": "c:1", "title": "caf\u00e9"}])");
  // The same words in another order count as an exact match, not a similar one, so exact identity
  // here does not depend on word order.
  std::optional<KnowledgeArtifact> first = keeper().recall_artifact("feed echidnas how do");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->answer_text, "They use their tongues.");
  EXPECT_EQ(first->chunks_processed, 12);
  EXPECT_EQ(first->batches, 2);
  // Each recall counts as a hit: the first returns 1 and the next returns 2.
  EXPECT_EQ(first->hit_count, 1);
  EXPECT_FALSE(first->stale);
  EXPECT_FALSE(first->similar);
  EXPECT_EQ(keeper().recall_artifact("how do echidnas feed")->hit_count, 2);
  keeper().store_artifact("how do echidnas feed", "Again.", Json::array(), 1, 1);
  // A second store for the same question leaves a single row whose hit_count is back at 0.
  EXPECT_EQ(query_int("SELECT hit_count FROM knowledge_artifacts"), 0);
  Json json = first->to_json();
  // An exact match serialises original_query as null and leaves out similarity_score.
  EXPECT_TRUE(json.at("original_query").is_null());
  EXPECT_FALSE(json.contains("similarity_score"));
}

TEST_F(KeeperTest, ArtifactsGoStaleWhenTheCorpusChanges) {
  keeper().store_artifact("echidna diet", "Ants.", Json::array(), 1, 1);
  keeper().store_memory("echidnas also eat termites");  // changes only the chunk count
  std::optional<KnowledgeArtifact> by_count = keeper().recall_artifact("echidna diet");
  // Adding memory raises the chunk count, so the corpus version no longer matches and the artifact
  // reads as stale, but its stored corpus_version is not yet rewritten.
  EXPECT_TRUE(by_count->stale);
  EXPECT_NE(by_count->corpus_version, "stale");
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "text")});
  std::optional<KnowledgeArtifact> marked = keeper().recall_artifact("echidna diet");
  EXPECT_TRUE(marked->stale);
  // After a new source is added, recall reports the stored version replaced by the literal
  // "stale".
  EXPECT_EQ(marked->corpus_version, "stale");
}

TEST_F(KeeperTest, SimilarQuestionsMatchByWeightedOverlap) {
  // The index is empty: every token weighs 1.0 (plain Jaccard).
  keeper().store_artifact("alpaca llama vicuna", "Camelids.", Json::array(), 1, 1);
  // The token sets {alpaca, llama, vicuna} and {alpaca, llama, guanaco} share 2 of 4 distinct
  // tokens, which gives 0.5. That is enough for the default threshold.
  std::optional<KnowledgeArtifact> half = keeper().recall_artifact("alpaca llama guanaco");  // 2/4
  ASSERT_TRUE(half);
  EXPECT_TRUE(half->similar);
  EXPECT_DOUBLE_EQ(*half->similarity_score, 0.5);
  EXPECT_EQ(half->original_query, "alpaca llama vicuna");
  // Only alpaca is shared among 5 distinct tokens, so the 0.2 score is rejected.
  EXPECT_FALSE(keeper().recall_artifact("alpaca dromedary bactrian"));  // 1/5
  // The threshold is inclusive: 2 shared of 5 distinct gives exactly 0.4, which passes a threshold
  // of 0.4.
  EXPECT_TRUE(keeper()._find_similar_artifact("alpaca llama guanaco camel", 0.4));  // 2/5 = 0.4
  // A question of stop words alone has no tokens, so there is nothing to compare.
  EXPECT_FALSE(keeper()._find_similar_artifact("the of"));
  keeper().store_artifact("the of", "Nothing.", Json::array(), 1, 1);
  EXPECT_EQ(query_text("SELECT query_tokens FROM knowledge_artifacts WHERE answer_text = 'Nothing.'"), "");
  // The stop-word-only artifact is still found by exact identity with the words reordered, and it
  // is never reported as similar.
  std::optional<KnowledgeArtifact> stop_only = keeper().recall_artifact("of the");
  ASSERT_TRUE(stop_only);
  EXPECT_FALSE(stop_only->similar);
}

TEST_F(KeeperTest, StopWordsChangeIdentityButNotSimilarity) {
  keeper().store_artifact("wombat burrow", "Deep.", Json::array(), 1, 1);
  // The stop word "the" makes a different exact identity, but both questions have the same tokens,
  // so this matches as similar with score 1.0.
  std::optional<KnowledgeArtifact> match = keeper().recall_artifact("the wombat burrow");
  ASSERT_TRUE(match);
  EXPECT_TRUE(match->similar);
  EXPECT_DOUBLE_EQ(*match->similarity_score, 1.0);
}

TEST_F(KeeperTest, RareSharedTermsWeighMore) {
  std::vector<ChunkRecord> records;
  // "common" and "words" appear in 20 chunks, while "rarity" appears in one. Index frequency
  // therefore makes "rarity" weigh more.
  for (int i = 0; i < 20; ++i) records.push_back(chunk("c:" + std::to_string(i), "common words everywhere"));
  records.push_back(chunk("r:0", "rarity appears once"));
  keeper().add_chunks("corpus", "file", "/c", records);
  keeper().store_artifact("rarity common", "A.", Json::array(), 1, 1);
  // A threshold of 0.0 accepts any overlap, so both lookups return and their scores can be
  // compared. Sharing the rare token scores higher than sharing the common one.
  std::optional<KnowledgeArtifact> rare = keeper()._find_similar_artifact("rarity words", 0.0);
  std::optional<KnowledgeArtifact> plain = keeper()._find_similar_artifact("common words", 0.0);
  ASSERT_TRUE(rare && plain);
  EXPECT_GT(*rare->similarity_score, *plain->similarity_score);
}

TEST_F(KeeperTest, EvictionKeepsFiveHundredLeastRecentlyUsedGoFirst) {
  keeper().run_write([](Database& db) {
    Statement insert = db.prepare(
        "INSERT INTO knowledge_artifacts (query_hash, query_text, answer_text, sources_cited, corpus_version, "
        "chunks_processed, batches, hit_count, created_at, last_used, query_tokens) "
        "VALUES (?, 'q', 'a', '[]', 'v', 1, 1, ?, 't', ?, '')");
    for (int i = 0; i < 500; ++i) {
      // Only h0 and h1 have the older last_used. Of these, h1 has hit_count 0 and h0 has 5, and
      // every other row has 5 hits.
      insert.bind(1, "h" + std::to_string(i)).bind(2, i == 1 ? 0 : 5).bind(3, i < 2 ? "2000-01-01" : "2001-01-01");
      insert.run();
      // Reset lets the one prepared insert be rebound for the next row.
      insert.reset();
    }
  });
  keeper().store_artifact("the newest question", "A.", Json::array(), 1, 1);
  // With 500 rows already present, one more store leaves 500. The test expects h1 to go, not h0,
  // even though both are equally old.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM knowledge_artifacts"), 500);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM knowledge_artifacts WHERE query_hash = 'h1'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM knowledge_artifacts WHERE query_hash = 'h0'"), 1);
  EXPECT_TRUE(keeper().recall_artifact("the newest question"));
}

TEST_F(KeeperTest, ClearingArtifacts) {
  keeper().store_artifact("q one", "A.", Json::array(), 1, 1);
  // Clearing removes stored artifacts, so a question stored before no longer recalls.
  keeper()._clear_artifacts();
  EXPECT_FALSE(keeper().recall_artifact("q one"));
}

}  // namespace
}  // namespace zirn
