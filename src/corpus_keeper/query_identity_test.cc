// Query identity, token sets and remembered queries.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "common/hash.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;

TEST(QueryIdentity, SameTokenSetSameIdentity) {
  EXPECT_EQ(CorpusKeeper::_hash_query("wombat burrow"), CorpusKeeper::_hash_query("Burrow WOMBAT wombat"));
  EXPECT_NE(CorpusKeeper::_hash_query("wombat burrow"), CorpusKeeper::_hash_query("wombat"));
  EXPECT_EQ(CorpusKeeper::_hash_query("?!"), sha256_hex("").substr(0, 16));
  EXPECT_EQ(CorpusKeeper::_hash_query("wombat").size(), 16u);
}

TEST(QueryIdentity, TokenSetDropsStopWordsAndSingleCharacters) {
  // "the" and "x" count in the identity but not in the token set.
  EXPECT_NE(CorpusKeeper::_hash_query("the wombat x"), CorpusKeeper::_hash_query("wombat"));
  EXPECT_EQ(CorpusKeeper::_query_token_set("the wombat x"), CorpusKeeper::_query_token_set("wombat"));
  EXPECT_TRUE(CorpusKeeper::_query_token_set("the a").empty());
}

TEST(QueryIdentity, EncodeDecodeRoundTrip) {
  std::set<std::string> tokens = {"zeta", "alpha", "\xC3\xA9t\xC3\xA9"};
  std::string encoded = CorpusKeeper::_encode_tokens(tokens);
  EXPECT_EQ(encoded, "alpha|zeta|\xC3\xA9t\xC3\xA9");
  EXPECT_EQ(CorpusKeeper::_decode_tokens(encoded), tokens);
  EXPECT_TRUE(CorpusKeeper::_decode_tokens("").empty());
  EXPECT_EQ(CorpusKeeper::_encode_tokens({}), "");
}

TEST_F(KeeperTest, RememberAndRecall) {
  EXPECT_EQ(keeper().recall("never asked").hit_count, 0);
  keeper().remember("koala diet", {"k:1", "k:\xC3\xA9"}, "HIGH");
  RecallResult first = keeper().recall("Diet koala");
  EXPECT_EQ(first.doc_ids, (std::vector<std::string>{"k:1", "k:\xC3\xA9"}));
  EXPECT_EQ(first.hit_count, 1);
  EXPECT_EQ(query_text("SELECT top_doc_ids FROM remembered"), "[\"k:1\", \"k:\\u00e9\"]");
  keeper().remember("Diet koala koala diet", {}, "MEDIUM");
  RecallResult second = keeper().recall("koala diet");
  EXPECT_TRUE(second.doc_ids.empty());
  EXPECT_EQ(second.hit_count, 2);
  EXPECT_EQ(query_text("SELECT query_text || '|' || confidence FROM remembered"), "koala diet|MEDIUM");
}

// Ids a search found are remembered only while the corpus is the one the
// search ran on: a change that landed meanwhile (an ingest, a removal, a
// restore) may have taken those chunks away.
TEST_F(KeeperTest, RememberedIdsGoWithTheCorpusTheirSearchSaw) {
  using testing_keeper::chunk;
  keeper().add_chunks("notes", "directory", "/notes", {chunk("k:1", "koalas eat eucalyptus leaves")});
  struct Case {
    const char* change;
    std::function<void()> between;
    std::int64_t hits;
  };
  const Case cases[] = {
      {"nothing", [] {}, 1},
      {"an ingest", [&] { keeper().add_chunks("more", "directory", "/more", {chunk("m:1", "wombats dig")}); }, 0},
      {"a removal", [&] { keeper().remove_source("more"); }, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    keeper().database().exec("DELETE FROM remembered");
    const std::string searched_on = keeper()._corpus_version();
    c.between();
    keeper().remember("koala diet", {"k:1"}, "HIGH", searched_on);
    EXPECT_EQ(keeper().recall("koala diet").hit_count, c.hits);
  }
}

// Recalls are kept per database version: a commit by this keeper or by
// another connection to the file is seen by the next recall.
TEST_F(KeeperTest, KeptRecallsFollowEveryCommit) {
  EXPECT_EQ(keeper().recall("koala diet").hit_count, 0);
  EXPECT_EQ(keeper().recall("koala diet").hit_count, 0);
  CorpusKeeper other(data_dir().string());
  other.remember("koala diet", {"k:1"}, "HIGH");
  const RecallResult first = keeper().recall("koala diet", keeper().data_version());
  EXPECT_EQ(first.doc_ids, (std::vector<std::string>{"k:1"}));
  EXPECT_EQ(first.hit_count, 1);
  keeper().remember("diet koala", {"k:2"}, "HIGH");
  const RecallResult second = keeper().recall("koala diet");
  EXPECT_EQ(second.doc_ids, (std::vector<std::string>{"k:2"}));
  EXPECT_EQ(second.hit_count, 2);
  other.database().exec("DELETE FROM remembered");
  EXPECT_EQ(keeper().recall("koala diet").hit_count, 0);
}

TEST_F(KeeperTest, ConcurrentFirstRemembersAllCount) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { keeper().remember("cassowary casque", {"c:0"}, "HIGH"); });
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(keeper().recall("cassowary casque").hit_count, 8);
}

}  // namespace
}  // namespace zirn
