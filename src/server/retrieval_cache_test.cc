/*
 * Tests RetrievalCache against the real engine over a three-document corpus. The search helper
 * wraps get with a compute that counts real retrievals in computed_, so each test proves reuse by
 * that count. SetUp clears stages and depth before indexing, and TearDown resets the index and
 * depth.
 */
#include "server/retrieval_cache.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "engine/engine.h"
#include "engine/stage_hooks.h"

namespace zirn {
namespace {

class RetrievalCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::clear_stages();
    engine::set_search_depth(0);
    engine::index_corpus(engine::CorpusSnapshot{{"a", "", "red apple orchard"},
                                                {"b", "", "green pear orchard"},
                                                {"c", "", "ripe apple harvest"}});
  }
  void TearDown() override {
    engine::reset_index();
    engine::set_search_depth(0);
  }

  // Retrieves through the cache, counting the real retrievals.
  RetrievalCache::Hits search(RetrievalCache& cache, const std::string& text, int pool = 10,
                              const std::string& widening = "") {
    return cache.get(
        text, pool,
        [&] {
          ++computed_;
          RetrievalCache::Retrieval got;
          // Fills matched through the out-pointer and copies each engine hit into a cache Hit.
          for (auto& hit : engine::retrieve(text, pool, false, nullptr, widening, &got.matched))
            got.hits.push_back({hit.doc_id, hit.score, hit.ref});
          return got;
        },
        widening).hits;
  }
  static std::vector<std::string> ids(const RetrievalCache::Hits& hits) {
    std::vector<std::string> out;
    for (const auto& hit : hits) out.push_back(hit.doc_id);
    return out;
  }

  int computed_ = 0;
};

TEST_F(RetrievalCacheTest, RepeatedSearchIsReusedPerTextAndPool) {
  RetrievalCache cache(8);
  const RetrievalCache::Hits first = search(cache, "apple");
  EXPECT_EQ(search(cache, "apple"), first);
  EXPECT_EQ(computed_, 1);
  // Pool 1 makes key "1\n5\napple", which differs from the pool-10 key, so it computes a third
  // time along with "orchard".
  search(cache, "apple", 1);
  search(cache, "orchard");
  EXPECT_EQ(computed_, 3) << "another pool or text is another entry";
  EXPECT_EQ(cache.size(), 3u);
}

TEST_F(RetrievalCacheTest, AWidenedQueryIsAnEntryOfItsOwn) {
  RetrievalCache cache(8);
  const RetrievalCache::Hits plain = search(cache, "apple orchard");
  const RetrievalCache::Hits widened = search(cache, "apple", 10, "orchard");
  EXPECT_EQ(computed_, 2) << "the widening terms are not the query's own words";
  EXPECT_NE(widened, plain);
  EXPECT_EQ(search(cache, "apple", 10, "orchard"), widened);
  // This is the same key as the first plain search, so it is reused; the plain "apple" that
  // follows is new, which brings the count to 3.
  search(cache, "apple orchard", 10, "");
  search(cache, "apple", 10, "");
  EXPECT_EQ(computed_, 3);
}

TEST_F(RetrievalCacheTest, EveryIndexChangeIsSeenAtOnce) {
  RetrievalCache cache(8);
  EXPECT_EQ(ids(search(cache, "harvest")), (std::vector<std::string>{"c"}));

  // Each index change publishes a new generation, so every following search recomputes, giving
  // four retrievals in total.
  engine::add_to_index("d", "harvest moon harvest", "");
  EXPECT_EQ(ids(search(cache, "harvest")), (std::vector<std::string>{"d", "c"}));

  engine::remove_from_index("c");
  EXPECT_EQ(ids(search(cache, "harvest")), (std::vector<std::string>{"d"}));

  // Reindexing replaces the whole corpus, so only "x" matches.
  engine::index_corpus(engine::CorpusSnapshot{{"x", "", "harvest festival"}});
  EXPECT_EQ(ids(search(cache, "harvest")), (std::vector<std::string>{"x"}));
  EXPECT_EQ(computed_, 4);
}

TEST_F(RetrievalCacheTest, DepthOrStageChangesEmptyIt) {
  RetrievalCache cache(8);
  search(cache, "apple");
  engine::set_search_depth(2);
  search(cache, "apple");
  EXPECT_EQ(computed_, 2);
  engine::clear_stages();  // publishes a new set of hooks
  search(cache, "apple");
  EXPECT_EQ(computed_, 3);
  // Each change emptied the cache, so only the last entry remains.
  EXPECT_EQ(cache.size(), 1u);
}

// The count goes 1 for apple and 2 for pear. Then apple hits and moves to the front, orchard makes
// 3 and evicts pear, apple hits again, and pear recomputes to make 4.
TEST_F(RetrievalCacheTest, LeastRecentlyUsedGoesFirst) {
  RetrievalCache cache(2);
  search(cache, "apple");
  search(cache, "pear");
  search(cache, "apple");    // now the most recent
  search(cache, "orchard");  // evicts "pear"
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(computed_, 3);
  search(cache, "apple");
  EXPECT_EQ(computed_, 3);
  search(cache, "pear");
  EXPECT_EQ(computed_, 4);
}

TEST_F(RetrievalCacheTest, FailedRetrievalKeepsNothing) {
  RetrievalCache cache(4);
  EXPECT_THROW(cache.get("apple", 10, []() -> RetrievalCache::Retrieval { throw std::runtime_error("disk"); }),
               std::runtime_error);
  EXPECT_EQ(cache.size(), 0u);
  // After the failure, "apple" computes normally and matches documents a and c.
  EXPECT_EQ(ids(search(cache, "apple")).size(), 2u);
  EXPECT_EQ(computed_, 1);
}

}  // namespace
}  // namespace zirn
