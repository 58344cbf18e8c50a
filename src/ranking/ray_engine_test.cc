#include "ranking/ray_engine.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "common/json.h"
#include "ranking/ray_test_core.h"

namespace zirn {
namespace {

using testing::TestCoreIndex;

engine::CorpusSnapshot corpus_of(std::vector<std::pair<std::string, std::string>> texts) {
  engine::CorpusSnapshot corpus;
  for (auto& [doc_id, text] : texts) corpus.push_back(engine::SnapshotDoc{doc_id, "", text});
  return corpus;
}

engine::RetrievalHit ranked(std::string doc_id, double score) {
  return engine::RetrievalHit{std::move(doc_id), score, std::nullopt, {}};
}
engine::KeywordHit keyword(std::string doc_id, double score) {
  return engine::KeywordHit{std::move(doc_id), score, {"matched"}};
}

TEST(SelectQueryStems, DropsStopWordsAndSingleCharacters) {
  const auto is_stop = [](std::string_view token) { return token == "the" || token == "of"; };
  struct Case {
    std::vector<std::string> tokens;
    std::vector<std::string> stems;
  };
  const Case cases[] = {
      {{"the", "rust", "of", "x", "rust", "gear"}, {"rust", "gear"}},
      {{"the", "of", "a", "the"}, {"the", "of", "a"}},
      {{"a", "b", "c", "d", "e", "f", "g"}, {"a", "b", "c", "d", "e"}},
      {{"\xC3\xA9", "\xC3\xA9t\xC3\xA9"}, {"\xC3\xA9t\xC3\xA9"}},  // é is one character
      {{}, {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(select_query_stems(test.tokens, is_stop), test.stems)
        << ::testing::PrintToString(test.tokens);
  }
}

class RayEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    core.idf_table = {{"zebra", 5.0}, {"lion", 4.0}, {"the", 0.1}, {"common", 0.2}};
    core.stop_words = {"the"};
  }
  TestCoreIndex core;
};

TEST_F(RayEngineTest, DisabledEnginePassesThroughToRankedRetrieval) {
  core.ranked_hits["zebra lion"] = {ranked("r1", 9.0), ranked("r2", 4.0), ranked("r3", 1.0)};
  RayEngine engine(core);
  const std::vector<RayHit> hits = engine.retrieve("zebra lion", 2);
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(dumps(to_json(hits[0])), R"({"doc_id": "r1", "score": 9.0})");
  EXPECT_EQ(core.ranked_calls().back().count, 2);
  EXPECT_TRUE(core.keyword_calls().empty());

  engine.retrieve("zebra lion", -5);
  EXPECT_EQ(core.ranked_calls().back().count, 0);
  EXPECT_EQ(engine.query_count(), 0);
  EXPECT_FALSE(engine.get_metrics().last_query.has_value());
}

TEST_F(RayEngineTest, FusesTheThreeRays) {
  core.ranked_hits["the zebra"] = {ranked("z", 7.0), ranked("r", 5.0), ranked("z", 3.0),
                                   ranked("low", 1.0)};
  core.keyword_hits["the zebra"] = {keyword("z", 2.0), keyword("r", 2.0)};
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra stripes"}, {"plain", "common words"}}));
  ASSERT_TRUE(engine.enabled());

  const std::vector<RayHit> hits = engine.retrieve("the zebra", 10);
  // Ranked map: z -> 3 (later repeat wins), r -> 5, low -> 1; normalised
  // z 0.5, r 1.0, low 0.0. Keyword: z, r both 1.0. Anchor: z alone, 1.0.
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].doc_id, "z");
  EXPECT_EQ(hits[0].score, (0.3 * 1.0 + 0.5 * 0.5 + 0.2 * 1.0) * 1.3);
  EXPECT_EQ(hits[0].ray_hits, 3);
  EXPECT_EQ(hits[1].doc_id, "r");
  EXPECT_EQ(hits[1].score, 0.8049999999999999);
  EXPECT_EQ(hits[1].ray_hits, 2);
  EXPECT_EQ(core.ranked_calls().back().count, 500);
  EXPECT_EQ(core.ranked_calls().back().query, "the zebra");
  EXPECT_EQ(core.keyword_calls().back().count, 500);

  const RayMetrics metrics = engine.get_metrics();
  ASSERT_TRUE(metrics.last_query.has_value());
  const RayQueryMetrics& last = *metrics.last_query;
  EXPECT_EQ(last.candidates_bvh, 1u);
  EXPECT_EQ(last.candidates_bm25, 3u);
  EXPECT_EQ(last.candidates_keyword, 2u);
  EXPECT_EQ(last.candidates_fused, 3u);
  EXPECT_EQ(last.ray_consensus.three + last.ray_consensus.two + last.ray_consensus.one,
            static_cast<long long>(last.candidates_fused));
  EXPECT_EQ(last.ray_consensus.one, 1);  // "low": a candidate with no hit
  EXPECT_EQ(metrics.query_count, 1);
}

TEST_F(RayEngineTest, QueryWithoutTokensStillCountsAsFused) {
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}}));
  EXPECT_TRUE(engine.retrieve("  ...  ").empty());
  EXPECT_EQ(core.ranked_calls().back().query, "  ...  ");
  EXPECT_EQ(core.keyword_calls().back().query, "  ...  ");
  EXPECT_EQ(engine.query_count(), 1);
  const nlohmann::ordered_json last = to_json(*engine.get_metrics().last_query);
  EXPECT_EQ(dumps(last["ray_consensus"]), R"({"three": 0, "two": 0, "one": 0})");
  EXPECT_EQ(dumps(last["signal_contributions"]),
            R"({"bvh_pct": 0.0, "bm25_pct": 0.0, "keyword_pct": 0.0})");
  EXPECT_EQ(dumps(last["candidates"]), R"({"bvh": 0, "bm25": 0, "keyword": 0, "fused": 0})");
}

TEST_F(RayEngineTest, NegativeTopKReturnsNothingButCounts) {
  core.ranked_hits["zebra"] = {ranked("z", 7.0)};
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}}));
  EXPECT_TRUE(engine.retrieve("zebra", -1).empty());
  EXPECT_EQ(engine.query_count(), 1);
}

TEST_F(RayEngineTest, NewEngineReportsItsEmptyMetrics) {
  RayEngine engine(core);
  EXPECT_EQ(dumps(to_json(engine.get_metrics())),
            R"({"enabled": false, "n_anchors": 0, "n_docs": 0, "build_time_ms": 0.0, )"
            R"("memory_mb": 0.0, "query_count": 0, "avg_bvh_ms": 0.0, "avg_bm25_ms": 0.0, )"
            R"("avg_keyword_ms": 0.0, "avg_fusion_ms": 0.0, "avg_total_ms": 0.0, )"
            R"("last_query": null})");
}

TEST_F(RayEngineTest, AveragesCoverEveryFusedQuery) {
  RayEngine engine(core);
  engine.set_clock([this] { return core.clock_ms; });
  core.ranked_cost_ms = 2.5;
  core.keyword_cost_ms = 1.0 / 3.0;
  engine.retrieve("zebra");  // disabled: not counted
  engine.build_index(corpus_of({{"z", "zebra"}}));

  engine.retrieve("zebra");
  RayMetrics metrics = engine.get_metrics();
  EXPECT_EQ(metrics.avg_bm25_ms, 2.5);
  EXPECT_EQ(metrics.avg_keyword_ms, metrics.last_query->keyword_ms);
  EXPECT_EQ(metrics.avg_keyword_ms, 0.33);
  EXPECT_EQ(metrics.last_query->total_ms, 2.83);
  EXPECT_EQ(metrics.avg_bvh_ms, 0.0);

  core.ranked_cost_ms = 2.0;
  engine.retrieve("zebra");
  engine.retrieve("zebra");
  metrics = engine.get_metrics();
  EXPECT_EQ(metrics.query_count, 3);
  EXPECT_EQ(metrics.avg_bm25_ms, 2.17);         // 6.5 / 3
  EXPECT_EQ(metrics.avg_total_ms, 2.5);         // (6.5 + 1) / 3
  EXPECT_EQ(metrics.last_query->bm25_ms, 2.0);  // the latest query's own figure

  // A rebuild keeps the statistics.
  engine.build_index(corpus_of({{"l", "lion"}}));
  EXPECT_EQ(engine.get_metrics().query_count, 3);
  EXPECT_EQ(engine.get_metrics().avg_total_ms, 2.5);
}

// ---- builds on other threads -------------------------------------------------

TEST_F(RayEngineTest, OlderBuildNeverPublishesOverANewerOne) {
  std::mutex mutex;
  std::condition_variable changed;
  bool old_build_waiting = false;
  bool release_old_build = false;
  core.on_tokenize = [&](const std::string& text) {
    if (text != "lion slow") return;
    std::unique_lock lock(mutex);
    old_build_waiting = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release_old_build; });
  };
  RayEngine engine(core);

  std::thread old_build([&] { engine.build_index(corpus_of({{"old", "lion slow"}})); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return old_build_waiting; });
  }
  engine.build_index(corpus_of({{"new1", "zebra"}, {"new2", "lion"}}));
  ASSERT_TRUE(engine.enabled());
  {
    std::lock_guard lock(mutex);
    release_old_build = true;
  }
  changed.notify_all();
  old_build.join();

  EXPECT_TRUE(engine.enabled());
  EXPECT_EQ(engine.anchor_set()->doc_ids, (std::vector<std::string>{"new1", "new2"}));
  EXPECT_EQ(engine.n_docs(), 2u);
}

TEST_F(RayEngineTest, FailedBuildIsReportedAndKeepsThePublishedSet) {
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}}));
  core.on_tokenize = [](const std::string& text) {
    if (text == "explode") throw std::runtime_error("tokenizer broke");
  };
  const engine::CorpusSnapshot bad = corpus_of({{"a", "lion"}, {"b", "explode"}});
  EXPECT_THROW(engine.build_index(bad), std::runtime_error);

  ::testing::internal::CaptureStdout();
  const bool built = engine.try_build_index(bad);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  [RT] anchor build failed: tokenizer broke\n");
  EXPECT_FALSE(built);
  EXPECT_TRUE(engine.enabled());
  EXPECT_EQ(engine.anchor_set()->doc_ids, std::vector<std::string>{"z"});
}

TEST_F(RayEngineTest, QueriesSeeOneWholeSetWhileRebuilding) {
  // Two corpora with disjoint ids; every anchor-ray answer must map through
  // the id list of the set it was computed on.
  std::vector<std::pair<std::string, std::string>> first;
  std::vector<std::pair<std::string, std::string>> second;
  for (int doc = 0; doc < 300; ++doc) {
    first.emplace_back("a" + std::to_string(doc), doc % 2 ? "zebra" : "lion");
    second.emplace_back("b" + std::to_string(doc), doc % 3 ? "lion" : "zebra");
  }
  RayEngine engine(core);
  engine.build_index(corpus_of(first));

  std::atomic<bool> stop{false};
  std::thread builder([&] {
    for (int round = 0; round < 20; ++round) {
      engine.build_index(corpus_of(round % 2 ? first : second));
    }
    stop = true;
  });
  int mixed = 0;
  int answered = 0;
  while (!stop) {
    const std::vector<RayHit> hits = engine.retrieve("zebra lion", 50);
    if (hits.empty()) continue;
    ++answered;
    const char family = hits.front().doc_id[0];
    for (const RayHit& hit : hits) mixed += hit.doc_id[0] != family;
  }
  builder.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_GT(answered, 0);
}

}  // namespace
}  // namespace zirn
