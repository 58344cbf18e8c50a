#include "ranking/ray_engine.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <map>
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

// The core index's hits are the base: the fusion returns exactly them, lifts
// a hit by at most RAY_MAX_LIFT of itself where the anchor ray (the query's
// stem is one of the document's anchors) and the keyword ray back it, and
// adds no document of its own, however near its anchors lie.
TEST_F(RayEngineTest, LiftsTheCoreHitsWithinTheBound) {
  core.ranked_hits["zebra"] = {ranked("a", 10.0), ranked("b", 9.99), ranked("c", 9.98), ranked("d", 5.0)};
  core.keyword_hits["zebra"] = {keyword("a", 1.0), keyword("b", 2.0), keyword("c", 2.0), keyword("extra", 9.0)};
  RayEngine engine(core);
  engine.build_index(corpus_of({{"a", "lion"}, {"b", "common"}, {"c", "zebra stripes"}, {"d", "zebra"},
                                {"extra", "zebra zebra"}}));
  ASSERT_TRUE(engine.enabled());

  // lift = score * RAY_MAX_LIFT * (0.3 * anchor + 0.2 * keyword) / 0.5,
  // keyword against the best of the hits (2.0).
  auto lifted = [](double score, double anchor, double keyword) {
    return score + score * RAY_MAX_LIFT * ((0.3 * anchor + 0.2 * keyword) / 0.5);
  };
  struct Want {
    const char* doc_id;
    double score;
    int ray_hits;
  };
  const Want want[] = {{"c", lifted(9.98, 1.0, 1.0), 3},
                       {"b", lifted(9.99, 0.0, 1.0), 2},
                       {"a", lifted(10.0, 0.0, 0.5), 2},
                       {"d", lifted(5.0, 1.0, 0.0), 2}};
  const std::vector<RayHit> hits = engine.retrieve("zebra", 10);
  ASSERT_EQ(hits.size(), 4u);
  for (std::size_t idx = 0; idx < 4; ++idx) {
    EXPECT_EQ(hits[idx].doc_id, want[idx].doc_id) << idx;
    EXPECT_DOUBLE_EQ(hits[idx].score, want[idx].score) << want[idx].doc_id;
    EXPECT_EQ(hits[idx].ray_hits, want[idx].ray_hits) << want[idx].doc_id;
  }
  EXPECT_EQ(core.ranked_calls().back().count, 10);

  const RayQueryMetrics last = *engine.get_metrics().last_query;
  EXPECT_EQ(last.candidates_bvh, 2u);
  EXPECT_EQ(last.candidates_bm25, 4u);
  EXPECT_EQ(last.candidates_keyword, 3u);
  EXPECT_EQ(last.candidates_fused, 4u);
  EXPECT_EQ(last.ray_consensus.three, 1);
  EXPECT_EQ(last.ray_consensus.two, 3);
  EXPECT_EQ(last.ray_consensus.one, 0);

  // Only the first two are fused; the hits after them keep their places.
  const std::vector<RayHit> head = engine.retrieve("zebra", 10, "", 2);
  std::vector<std::string> order;
  for (const RayHit& hit : head) order.push_back(hit.doc_id);
  EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d"}));
  EXPECT_EQ(head[2].score, 9.98);
}

// Over many hits with every mix of evidence: the same documents as the core
// index, and no hit ahead of one the core index scores more than
// RAY_MAX_LIFT above it.
TEST_F(RayEngineTest, NeverUndoesTheCoreRankingBeyondTheBound) {
  std::vector<std::pair<std::string, std::string>> texts;
  std::vector<engine::RetrievalHit> hits;
  std::vector<engine::KeywordHit> keywords;
  double score = 20.0;
  for (int idx = 0; idx < 60; ++idx) {
    const std::string id = "h" + std::to_string(idx);
    texts.emplace_back(id, idx % 3 == 0 ? "zebra" : idx % 3 == 1 ? "lion" : "zebra lion");
    hits.push_back(ranked(id, score));
    if (idx % 4 != 1) keywords.push_back(keyword(id, 1.0 + (idx * 7) % 5));
    score *= idx % 5 == 0 ? 0.995 : 0.93;
  }
  core.ranked_hits["zebra lion"] = hits;
  core.keyword_hits["zebra lion"] = keywords;
  RayEngine engine(core);
  engine.build_index(corpus_of(texts));
  const std::vector<RayHit> fused = engine.retrieve("zebra lion", 100);
  ASSERT_EQ(fused.size(), hits.size());
  std::map<std::string, double> core_score;
  for (const auto& hit : hits) core_score[hit.doc_id] = hit.score;
  int moved = 0;
  for (std::size_t at = 0; at < fused.size(); ++at) {
    ASSERT_EQ(core_score.count(fused[at].doc_id), 1u);
    moved += fused[at].doc_id != hits[at].doc_id;
    for (std::size_t later = at + 1; later < fused.size(); ++later) {
      EXPECT_LE(core_score[fused[later].doc_id], core_score[fused[at].doc_id] * (1.0 + RAY_MAX_LIFT))
          << fused[later].doc_id << " behind " << fused[at].doc_id;
    }
  }
  EXPECT_GT(moved, 0);  // the rays did settle some near ties
}

TEST_F(RayEngineTest, QueryTheCoreIndexFindsNothingForFindsNothing) {
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}, {"l", "lion"}}));
  for (const char* query : {"qwzx vbnm", "  ...  ", "zebra"}) {
    EXPECT_TRUE(engine.retrieve(query).empty()) << query;
    EXPECT_EQ(core.ranked_calls().back().query, query);
  }
  EXPECT_EQ(engine.query_count(), 3);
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
  core.ranked_hits["zebra"] = {ranked("z", 7.0)};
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
  EXPECT_EQ(engine.anchor_index()->set->doc_ids, (std::vector<std::string>{"new1", "new2"}));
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
  const bool built = engine.try_build_index([&bad] { return bad; });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "  [RT] anchor build failed: tokenizer broke\n");
  EXPECT_FALSE(built);
  EXPECT_TRUE(engine.enabled());
  EXPECT_EQ(engine.anchor_index()->set->doc_ids, std::vector<std::string>{"z"});
}

TEST_F(RayEngineTest, QueriesSeeOneWholeSetWhileRebuilding) {
  // Two corpora with disjoint ids: in the first the a-documents hold the
  // anchors, in the second the b-documents. A query's anchor evidence (its
  // only evidence here: no keyword scores) comes from one set.
  std::vector<std::pair<std::string, std::string>> first;
  std::vector<std::pair<std::string, std::string>> second;
  std::vector<engine::RetrievalHit> hits;
  for (int doc = 0; doc < 300; ++doc) {
    first.emplace_back("a" + std::to_string(doc), doc % 2 ? "zebra" : "lion");
    second.emplace_back("b" + std::to_string(doc), doc % 3 ? "lion" : "zebra");
    if (doc < 25) {
      hits.push_back(ranked("a" + std::to_string(doc), 10.0));
      hits.push_back(ranked("b" + std::to_string(doc), 10.0));
    }
  }
  core.ranked_hits["zebra lion"] = hits;
  RayEngine engine(core);
  engine.build_index(corpus_of(first));

  // Queries run without pause while the builds go on; besides, each build
  // holds at its first document until a query has run while it waits, so
  // every build is overlapped by a query however the threads are scheduled.
  std::mutex mutex;
  std::condition_variable changed;
  bool hold_armed = false;  // GUARDED_BY(mutex): the next build's first document waits
  bool held = false;        // GUARDED_BY(mutex): a build waits for a query
  bool stop = false;        // GUARDED_BY(mutex)
  core.on_tokenize = [&](const std::string& text) {
    if (text == "zebra lion") return;  // the query's own tokens
    std::unique_lock lock(mutex);
    if (!hold_armed) return;
    hold_armed = false;
    held = true;
    changed.wait(lock, [&] { return !held; });
  };
  constexpr int ROUNDS = 20;
  std::thread builder([&] {
    for (int round = 0; round < ROUNDS; ++round) {
      {
        std::lock_guard lock(mutex);
        hold_armed = true;
      }
      engine.build_index(corpus_of(round % 2 ? first : second));
    }
    std::lock_guard lock(mutex);
    stop = true;
  });
  int mixed = 0;
  int answered_while_held = 0;
  for (;;) {
    bool release = false;
    {
      std::lock_guard lock(mutex);
      if (stop) break;
      release = held;
    }
    char family = 0;
    for (const RayHit& hit : engine.retrieve("zebra lion", 50)) {
      if (hit.ray_hits != 2) continue;
      if (family == 0) family = hit.doc_id[0];
      mixed += hit.doc_id[0] != family;
    }
    if (!release) continue;
    answered_while_held += family != 0;
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
  builder.join();
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(answered_while_held, ROUNDS);
}

// ---- changes between builds -----------------------------------------------------

// The anchors of one document, as the published index holds them.
std::vector<std::pair<AnchorPoint, float>> anchors_of(const RayEngine& engine, const std::string& doc_id) {
  std::vector<std::pair<AnchorPoint, float>> out;
  engine.anchor_index()->for_each_anchor(doc_id, [&out](const AnchorPoint& point, float idf) {
    out.emplace_back(point, idf);
  });
  return out;
}

// Added and replaced documents have, when the call returns, the anchors a
// build of the corpus as it now stands gives them; removed ones have none.
TEST_F(RayEngineTest, ChangesReachTheAnchorsAsABuildWouldPlaceThem) {
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}, {"l", "lion"}, {"c", "common"}}));
  engine::IndexChanges changes;
  changes.removed = {"l", "never-there"};
  changes.added = {{"n", "Zebra", "lion zebra"}, {"c", "", "lion"}};
  engine.apply_changes(changes);
  engine::IndexChanges again;
  again.added = {{"n", "", "lion"}};  // replaced a second time
  engine.apply_changes(again);

  RayEngine fresh(core);
  const engine::CorpusSnapshot now = {{"z", "", "zebra"}, {"c", "", "lion"}, {"n", "", "lion"}};
  fresh.build_index(now);
  for (const std::string id : {"z", "c", "n", "l"}) {
    const auto got = anchors_of(engine, id);
    const auto want = anchors_of(fresh, id);
    ASSERT_EQ(got.size(), want.size()) << id;
    for (std::size_t idx = 0; idx < got.size(); ++idx) {
      EXPECT_EQ(got[idx].first, want[idx].first) << id;
      EXPECT_EQ(got[idx].second, want[idx].second) << id;
    }
  }
  EXPECT_EQ(engine.n_docs(), 3u);
  EXPECT_EQ(engine.n_anchors(), fresh.n_anchors());

  // The exhaustive anchor search sees the same: only z holds zebra.
  const std::vector<DocScore> near = engine._bvh_query({"zebra"}, {{"zebra", 5.0}}, 1000);
  const AnchorIndex index = *engine.anchor_index();
  std::vector<std::string> holding;
  for (const DocScore& doc : near)
    if (doc.score >= 25.0 * 0.999) holding.push_back(index.doc_id(static_cast<std::size_t>(doc.doc_index)));
  EXPECT_EQ(holding, std::vector<std::string>{"z"});

  // And the fusion: a new document holding the query's stem is backed by
  // the anchor ray.
  engine::IndexChanges later;
  later.added = {{"fresh", "", "zebra"}};
  engine.apply_changes(later);
  core.ranked_hits["zebra"] = {ranked("z", 3.0), ranked("fresh", 3.0)};
  for (const RayHit& hit : engine.retrieve("zebra", 10)) EXPECT_EQ(hit.ray_hits, 2) << hit.doc_id;
}

// A change applied while a build runs (after its snapshot was read) is
// replayed onto what the build publishes.
TEST_F(RayEngineTest, ChangesDuringABuildReachItsResult) {
  std::mutex mutex;
  std::condition_variable changed;
  bool building = false;
  bool release = false;
  RayEngine engine(core);
  engine.build_index(corpus_of({{"z", "zebra"}}));
  core.on_tokenize = [&](const std::string& text) {
    if (text != "lion slow") return;
    std::unique_lock lock(mutex);
    building = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
  };
  std::thread build([&] { engine.build_index_from([] { return corpus_of({{"z", "zebra"}, {"s", "lion slow"}}); }); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return building; });
  }
  engine::IndexChanges changes;
  changes.added = {{"late", "", "zebra"}};
  changes.removed = {"z"};
  engine.apply_changes(changes);
  {
    std::lock_guard lock(mutex);
    release = true;
  }
  changed.notify_all();
  build.join();

  EXPECT_EQ(engine.anchor_index()->set->doc_ids, (std::vector<std::string>{"z", "s"}));
  EXPECT_EQ(anchors_of(engine, "late").size(), 1u);
  EXPECT_TRUE(anchors_of(engine, "z").empty());
  EXPECT_EQ(anchors_of(engine, "s").size(), 1u);
  EXPECT_EQ(engine.n_docs(), 2u);
}

}  // namespace
}  // namespace zirn
