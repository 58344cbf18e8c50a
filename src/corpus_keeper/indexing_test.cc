// Whole-corpus indexing: neighbours, failures and their retry, races.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <utility>
#include <vector>
#include <optional>
#include <tuple>

#include "corpus_keeper/keeper_test_util.h"
#include "corpus_keeper/keeper_text.h"
#include "engine/stage_hooks.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::retrievable;
using testing_keeper::wait_until;

struct FakeRayEngine : RayIndexBuilder {
  std::atomic<int> builds{0};
  std::atomic<bool> fail{false};
  std::size_t last_size = 0;
  void build_index(const engine::CorpusSnapshot& corpus) override {
    if (fail) throw std::runtime_error("ray build failed");
    ++builds;
    last_size = corpus.size();
  }
  long long _n_anchors() const override { return 1234567; }
  double _build_time_ms() const override { return 811.6; }
};

struct RecordingWidener : TermGraphBuilder {
  std::vector<bool> merges;
  std::vector<ChunkChange> changes;
  void record_changes(std::vector<ChunkChange> recorded) override {
    for (ChunkChange& change : recorded) changes.push_back(std::move(change));
  }
  void build_from_corpus(Database& db, bool merge) override {
    merges.push_back(merge);
    Transaction tx(db);  // writes through the shared connection in its own transaction
    db.exec("CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT, term2 TEXT, pmi REAL)");
    db.exec("INSERT INTO cooccurrence VALUES ('a', 'b', 1.0)");
    tx.commit();
  }
};

// The graph's counts move by what left and what came: each change carries
// the text the index held for the chunk, read before the index takes it.
TEST_F(KeeperTest, TheWidenerHearsEachChangeWithTheTextItReplaces) {
  auto widener = std::make_shared<RecordingWidener>();
  keeper().attach_term_widener(widener);
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "gecko one"), chunk("s:1", "skink one")});
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "gecko two")});
  keeper().remove_source("s");
  using Change = std::tuple<std::string, std::optional<std::string>, std::optional<std::string>>;
  std::vector<Change> heard;
  for (const ChunkChange& change : widener->changes) heard.emplace_back(change.doc_id, change.old_text, change.new_text);
  const std::vector<Change> want = {
      {"s:0", std::nullopt, "gecko one"}, {"s:1", std::nullopt, "skink one"},  // added
      {"s:0", "gecko one", std::nullopt}, {"s:1", "skink one", std::nullopt},  // the file's rows replaced ...
      {"s:0", "gecko one", "gecko two"},                                       // ... by its new one
      {"s:0", "gecko two", std::nullopt},                                      // removed
  };
  EXPECT_EQ(heard, want);
}

TEST_F(KeeperTest, ChangesReachTheNeighboursInTheBackground) {
  auto ray = std::make_shared<FakeRayEngine>();
  auto widener = std::make_shared<RecordingWidener>();
  keeper().attach_ray_engine(ray);
  keeper().attach_term_widener(widener);
  ::testing::internal::CaptureStdout();
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "gecko"), chunk("s:1", "skink")});
  EXPECT_TRUE(retrievable("gecko", "s:0"));  // searchable before the re-index
  keeper().settle_index();
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "    RT BVH: 1,234,567 anchors, 812ms\n");
  EXPECT_EQ(ray->last_size, 2u);
  // Edges of chunks that are gone go with them: the graph is the corpus's.
  EXPECT_EQ(widener->merges, std::vector<bool>{false});
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM cooccurrence"), 1);
  EXPECT_EQ(engine::changes_since_build(), 0u);

  ::testing::internal::CaptureStdout();
  keeper().settle_index();  // nothing changed since: nothing runs
  keeper().rebuild_index();  // a full re-index runs them all on the caller's thread
  output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "    RT BVH: 1,234,567 anchors, 812ms\n");
  EXPECT_EQ(ray->builds, 2);
  EXPECT_EQ(widener->merges.size(), 2u);

  ::testing::internal::CaptureStdout();
  keeper().remove_all();  // nothing left: the index empties, no ray build
  keeper().settle_index();
  output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "");
  EXPECT_EQ(ray->builds, 2);
  EXPECT_FALSE(engine::_indexed());
}

// The graph is written in turns: a change made between two of them goes
// through at once (the keeper's write lock is not held across the write).
struct TurnTakingWidener : TermGraphBuilder {
  std::function<void()> between_turns;
  int turns = 0;
  void build_from_corpus(Database&, bool) override {}
  GraphWriter prepare_graph(Database&, bool, const std::atomic<bool>*, bool) override {
    return [this](const WriteTurn& turn) {
      for (int idx = 0; idx < 2; ++idx) {
        if (idx > 0 && between_turns) between_turns();
        turn([this](Database& db) {
          ++turns;
          Transaction tx(db);
          db.exec("CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT, term2 TEXT, pmi REAL)");
          db.exec("INSERT INTO cooccurrence VALUES ('a', 'b', 1.0)");
          tx.commit();
        });
      }
    };
  }
};

TEST_F(KeeperTest, ChangesGoOnWhileTheGraphIsWritten) {
  auto widener = std::make_shared<TurnTakingWidener>();
  keeper().attach_term_widener(widener);
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "gecko")});
  std::atomic<bool> asked{false};  // a later update asks again, on its own thread
  bool added_between = false;
  widener->between_turns = [&] {
    if (asked.exchange(true)) return;
    std::future<void> change = std::async(std::launch::async, [&] {
      keeper().add_chunks("t", "file", "/t", {chunk("t:0", "tuatara")});
    });
    // A change the write held off would wait for ever: the bound only ends
    // that wait.
    added_between = change.wait_for(std::chrono::duration<double>(testing::EVENT_WAIT_SECONDS)) ==
                    std::future_status::ready;
    if (added_between) change.get();
  };
  keeper().settle_index();
  EXPECT_TRUE(asked);
  EXPECT_TRUE(added_between);
  EXPECT_TRUE(retrievable("tuatara", "t:0"));
  // The change made between the turns is taken in by a later update, which
  // may start before the settle returns; once everything is taken in,
  // nothing more runs, and every turn wrote its row.
  keeper().settle_index();
  EXPECT_GE(widener->turns, 2);
  EXPECT_EQ(widener->turns % 2, 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM cooccurrence"), widener->turns);
}

// What the ray engine hears: its builds and the changes handed on.
struct RecordingRayEngine : RayIndexBuilder {
  std::mutex mutex;
  std::vector<std::string> events;
  void build_index(const engine::CorpusSnapshot& corpus) override {
    std::lock_guard lock(mutex);
    events.push_back("build " + std::to_string(corpus.size()));
  }
  void apply_changes(const engine::IndexChanges& changes) override {
    std::lock_guard lock(mutex);
    for (const std::string& doc_id : changes.removed) events.push_back("remove " + doc_id);
    for (const engine::SnapshotDoc& doc : changes.added) events.push_back("add " + doc.doc_id);
  }
  long long _n_anchors() const override { return 1; }
  double _build_time_ms() const override { return 1.0; }
};

// Each change reaches the ray engine right after the core index, and one
// made while a whole re-index builds (after its snapshot was read) reaches
// it again once its anchors are built from that snapshot.
TEST_F(KeeperTest, ChangesReachTheRayEngineAlsoDuringAWholeReindex) {
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "gecko")});
  auto ray = std::make_shared<RecordingRayEngine>();
  keeper().attach_ray_engine(ray);
  keeper().add_chunks("u", "file", "/u", {chunk("u:0", "skink")});
  keeper().remove_source("u");
  {
    std::lock_guard lock(ray->mutex);
    EXPECT_EQ(ray->events, (std::vector<std::string>{"add u:0", "remove u:0"}));
    ray->events.clear();
  }
  // The change comes while the core index builds, from a stage of its own.
  std::atomic<bool> changed{false};
  bool added = false;
  engine::register_stage(engine::SpatialStage{[&](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    if (changed.exchange(true)) return nullptr;
    std::future<void> change = std::async(std::launch::async, [&] {
      keeper().add_chunks("t", "file", "/t", {chunk("t:0", "tuatara")});
    });
    added = change.wait_for(std::chrono::duration<double>(testing::EVENT_WAIT_SECONDS)) == std::future_status::ready;
    if (added) change.get();
    return nullptr;
  }});
  ::testing::internal::CaptureStdout();
  keeper().rebuild_index();
  ::testing::internal::GetCapturedStdout();
  engine::clear_stages();
  ASSERT_TRUE(added);
  std::lock_guard lock(ray->mutex);
  const auto build = std::find(ray->events.begin(), ray->events.end(), "build 1");
  ASSERT_NE(build, ray->events.end()) << ::testing::PrintToString(ray->events);
  EXPECT_NE(std::find(build, ray->events.end(), "add t:0"), ray->events.end()) << ::testing::PrintToString(ray->events);
}

TEST_F(KeeperTest, FailedReindexIsReportedAndRetried) {
  auto ray = std::make_shared<FakeRayEngine>();
  ray->fail = true;
  keeper().attach_ray_engine(ray);
  // In the background: the change itself succeeds and is searchable.
  ::testing::internal::CaptureStdout();
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "goanna")});
  keeper().settle_index();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "  Background re-index failed: ray build failed\n");
  EXPECT_EQ(keeper().index_error(), "ray build failed");
  EXPECT_TRUE(retrievable("goanna", "s:0"));
  ray->fail = false;
  keeper().store_memory("the goanna climbs trees");  // the next change retries it
  keeper().settle_index();
  EXPECT_FALSE(keeper().index_error());
  EXPECT_EQ(ray->builds, 1);

  // On the caller's thread: rebuild_index throws, and the next change re-indexes whole.
  ray->fail = true;
  EXPECT_THROW(keeper().rebuild_index(), std::runtime_error);
  EXPECT_FALSE(keeper().indexing());
  EXPECT_EQ(keeper().index_error(), "ray build failed");
  ray->fail = false;
  keeper().add_chunks("t", "file", "/t", {chunk("t:0", "monitor lizard")});
  EXPECT_FALSE(keeper().index_error());
  EXPECT_EQ(ray->builds, 2);
  EXPECT_TRUE(retrievable("monitor", "t:0"));
}

TEST_F(KeeperTest, FailedBackgroundIndexingIsReportedAndRetried) {
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "taipan venom")});
  keeper_.reset();
  engine::reset_index();
  auto fail = std::make_shared<std::atomic<bool>>(true);
  engine::RoutingStage routing;
  routing.build = [fail](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    if (*fail) throw std::runtime_error("index build broke");
    return nullptr;
  };
  engine::register_stage(routing);
  ::testing::internal::CaptureStdout();
  open();
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("  Background indexing failed: index build broke\n"), std::string::npos) << output;
  EXPECT_EQ(keeper().index_error(), "index build broke");
  EXPECT_FALSE(keeper().indexing());
  *fail = false;
  keeper().store_memory("taipans are shy");
  EXPECT_FALSE(keeper().index_error());
  EXPECT_TRUE(retrievable("venom", "s:0"));
}

// Counts the graph's updates.
struct CountingGraph : TermGraphBuilder {
  void build_from_corpus(Database&, bool) override {}
  GraphWriter prepare_graph(Database&, bool, const std::atomic<bool>*, bool) override {
    ++updates;
    return nullptr;
  }
  std::atomic<int> updates{0};
};

// The stored graph knows which committed changes it holds: changes it
// lacks when the keeper goes (a kill during its upkeep leaves the store so)
// are taken in after the next start, and building() says so until then.
TEST_F(KeeperTest, AGraphThatLacksCommittedChangesCatchesUpAfterARestart) {
  keeper().set_min_reindex_quiet(0.05);
  auto graph = std::make_shared<CountingGraph>();
  keeper().attach_term_widener(graph);
  keeper().add_chunks("s", "file", "/s", {chunk("s:0", "taipan venom"), chunk("s:1", "brown snake")});
  keeper().add_chunks("t", "file", "/t", {chunk("t:0", "tiger snake")});
  keeper().settle_index();
  keeper().set_min_reindex_quiet(3600);  // the next change's upkeep never runs
  keeper().add_chunks("u", "file", "/u", {chunk("u:0", "death adder")});
  EXPECT_TRUE(keeper().building());

  // Each start: a new keeper, its start-up indexing done, the graph not yet
  // attached (a long pause first, so that nothing runs by itself).
  auto restart = [&] {
    keeper_.reset();
    engine::reset_index();
    open();
    keeper().set_min_reindex_quiet(3600);
    auto attached = std::make_shared<CountingGraph>();
    keeper().attach_term_widener(attached);
    return attached;
  };
  auto after_kill = restart();
  EXPECT_TRUE(keeper().building());
  keeper().settle_index();
  EXPECT_EQ(after_kill->updates, 1);
  // Ready without another change (a whole rebuild the start-up earned may
  // still be finishing on a loaded machine).
  EXPECT_TRUE(wait_until([&] { return !keeper().building(); }));
  EXPECT_TRUE(retrievable("adder", "u:0"));

  // Caught up, the next start is ready at once and runs no upkeep.
  auto caught_up = restart();
  EXPECT_FALSE(keeper().building());
  keeper().settle_index();
  EXPECT_EQ(caught_up->updates, 0);

  // Another program's commit while no graph was kept (the tool bridge's,
  // with the server stopped) is caught up the same way.
  keeper_.reset();
  {
    Database other((data_dir() / "corpus.db").string());
    other.exec("UPDATE chunks SET text = 'inland taipan' WHERE doc_id = 's:0'");
  }
  auto after_other = restart();
  EXPECT_TRUE(keeper().building());
  keeper().settle_index();
  EXPECT_EQ(after_other->updates, 1);
}

TEST_F(KeeperTest, RebuildWaitsForBackgroundIndexing) {
  std::vector<ChunkRecord> records;
  for (int i = 0; i < 3000; ++i) records.push_back(chunk("b:" + std::to_string(i), "brolga dance " + std::to_string(i)));
  keeper().add_chunks("big", "file", "/b", records);
  keeper_.reset();
  engine::reset_index();
  ::testing::internal::CaptureStdout();
  keeper_ = std::make_unique<CorpusKeeper>(data_dir().string());
  keeper().add_chunks("small", "file", "/s", {chunk("s:0", "jabiru")});
  ASSERT_TRUE(wait_until([&] { return !keeper().indexing(); }));
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("  Background indexing 3,000 chunks...\n  Background indexing complete: 3,000 chunks in "),
            std::string::npos)
      << output;
  EXPECT_TRUE(retrievable("jabiru", "s:0"));
  EXPECT_TRUE(retrievable("brolga", "b:0"));
}

// Adds, removals and memories from several threads end with the index
// holding exactly the stored chunks.
TEST_F(KeeperTest, ConcurrentChangesLeaveIndexMatchingTheStore) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 5; ++round) {
        std::string name = "src" + std::to_string(t);
        keeper().add_chunks(name, "file", "/" + name,
                            {chunk(name + ":" + std::to_string(round), "pelican " + name + " round" + std::to_string(round))});
        keeper().store_memory("pelican memory " + name + " " + std::to_string(round));
        if (round % 2 == 1) keeper().remove_source(name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> stored;
  for (const engine::SnapshotDoc& doc : keeper()._get_corpus_dict()) stored.insert(doc.doc_id);
  std::set<std::string> indexed;
  for (const engine::RetrievalHit& hit : engine::retrieve("pelican", 1000)) indexed.insert(hit.doc_id);
  EXPECT_EQ(indexed, stored);
  EXPECT_EQ(keeper().total_chunks(), static_cast<std::int64_t>(stored.size()));
}

}  // namespace
}  // namespace zirn
