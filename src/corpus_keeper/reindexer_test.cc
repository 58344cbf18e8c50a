// The background re-index: changes made while it runs, giving way to a full
// re-index, shutdown, and the bound on removed documents that starts it
// under writes that never pause.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::retrievable;
using testing_keeper::wait_until;

// A routing build that holds every whole-corpus build until released, or
// until the build is cancelled (then it stops as long builds do).
struct Gate {
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
  std::atomic<int> cancelled{0};
};

void register_gate(const std::shared_ptr<Gate>& gate) {
  engine::RoutingStage routing;
  routing.build = [gate](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    ++gate->entered;
    while (!gate->open) {
      if (engine::build_cancelled()) {
        ++gate->cancelled;
        throw engine::BuildCancelled();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return nullptr;
  };
  engine::register_stage(routing);
}

TEST_F(KeeperTest, ChangesWhileTheReindexRunsAreKept) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "numbat"), chunk("a:1", "quoll")});
  auto gate = std::make_shared<Gate>();
  register_gate(gate);
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  std::thread settle([&] { keeper().settle_index(); });
  ASSERT_TRUE(wait_until([&] { return gate->entered > 0; }));
  // The re-index read the store before these: they reach it by the journal.
  keeper().add_chunks("c", "file", "/c", {chunk("c:0", "dunnart")});
  keeper().remove_source("a");
  EXPECT_TRUE(retrievable("dunnart", "c:0"));
  gate->open = true;
  settle.join();
  EXPECT_TRUE(retrievable("dunnart", "c:0"));
  EXPECT_TRUE(retrievable("bilby", "b:0"));
  EXPECT_FALSE(retrievable("numbat", "a:0"));
  keeper().settle_index();
  EXPECT_EQ(engine::changes_since_build(), 0u);
  EXPECT_EQ(engine::N(), 2u);
  EXPECT_TRUE(retrievable("dunnart", "c:0"));
}

TEST_F(KeeperTest, FullReindexOvertakesTheBackgroundOne) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "numbat"), chunk("a:1", "quoll")});
  auto gate = std::make_shared<Gate>();
  register_gate(gate);
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  std::thread settle([&] { keeper().settle_index(); });
  ASSERT_TRUE(wait_until([&] { return gate->entered > 0; }));
  std::thread release([&] {
    // The full re-index waits for the background one to give way, then its own build passes.
    wait_until([&] { return gate->cancelled > 0; });
    gate->open = true;
  });
  keeper().rebuild_index();
  release.join();
  settle.join();
  EXPECT_EQ(gate->cancelled, 1);
  EXPECT_EQ(engine::changes_since_build(), 0u);
  EXPECT_TRUE(retrievable("bilby", "b:0"));
}

TEST_F(KeeperTest, ShutdownCancelsTheReindexAndPublishesNothing) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "numbat"), chunk("a:1", "quoll")});
  auto gate = std::make_shared<Gate>();
  register_gate(gate);
  // The re-index starts by itself: within the bound after the first change
  // no whole build holds, whether or not the change earned it.
  keeper().set_exact_within(0.5);
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  ASSERT_TRUE(wait_until([&] { return gate->entered > 0; }));
  std::shared_ptr<const engine::Generation> before = engine::current_generation();
  keeper_.reset();  // the gate never opens: only the cancel ends the build
  EXPECT_EQ(gate->cancelled, 1);
  EXPECT_EQ(engine::current_generation(), before);  // the incremental index stays in force
  EXPECT_TRUE(retrievable("bilby", "b:0"));
}

// Counts whole-corpus builds: each runs the routing stage's build once.
std::shared_ptr<std::atomic<int>> count_builds() {
  auto builds = std::make_shared<std::atomic<int>>(0);
  engine::RoutingStage routing;
  routing.build = [builds](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    ++*builds;
    return nullptr;
  };
  engine::register_stage(routing);
  return builds;
}

TEST_F(KeeperTest, ALongerPauseHoldsTheReindexOffUntilASettle) {
  // Batches smaller than the corpus, so that each takes the incremental road.
  keeper().add_chunks("base", "file", "/base", {chunk("base:0", "quoll"), chunk("base:1", "wombat")});
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "numbat")});
  keeper().settle_index();
  auto builds = count_builds();
  keeper().set_min_reindex_quiet(3600);
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  keeper().remove_source("a");
  // Past the default pause of one second, nothing has started.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_EQ(*builds, 0);
  EXPECT_GT(engine::changes_since_build(), 0u);
  EXPECT_TRUE(retrievable("bilby", "b:0"));
  EXPECT_FALSE(retrievable("numbat", "a:0"));
  // A settle does not wait for the pause.
  Stopwatch stopwatch;
  keeper().settle_index();
  EXPECT_LT(stopwatch.elapsed_seconds(), 60.0);
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(engine::changes_since_build(), 0u);
  // Back to a short pause: the next change is rebuilt by itself.
  keeper().set_min_reindex_quiet(0.05);
  keeper().add_chunks("c", "file", "/c", {chunk("c:0", "dunnart")});
  EXPECT_TRUE(wait_until([&] { return *builds == 2; }));
}

// A whole build that costs at least `cpu_seconds` of CPU, counted in `builds`.
// The building thread burns it itself: other threads' work can't shorten it.
std::shared_ptr<std::atomic<int>> count_costly_builds(double cpu_seconds) {
  auto builds = std::make_shared<std::atomic<int>>(0);
  engine::RoutingStage routing;
  routing.build = [builds, cpu_seconds](const engine::Generation&) -> std::shared_ptr<const engine::StageState> {
    ++*builds;
    const double start = thread_cpu_seconds();
    while (thread_cpu_seconds() - start < cpu_seconds) {
    }
    return nullptr;
  };
  engine::register_stage(routing);
  return builds;
}

std::vector<ChunkRecord> numbered_chunks(const std::string& source, int count) {
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < count; ++idx)
    records.push_back(chunk(source + ":" + std::to_string(idx), source + std::to_string(idx) + " wombat burrow"));
  return records;
}

// An anchor build that holds until released, as a long one does.
struct GatedRay : RayIndexBuilder {
  void build_index(const engine::CorpusSnapshot&) override {
    ++entered;
    while (!open) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  long long _n_anchors() const override { return 0; }
  double _build_time_ms() const override { return 0.0; }
  std::atomic<int> entered{0};
  std::atomic<bool> open{false};
};

// Changes committed while a whole index reads its snapshot miss it: the
// core index takes them once it is built, not after the anchors' build.
TEST_F(KeeperTest, ChangesMadeDuringTheSnapshotReadAreSearchableWhileTheAnchorsBuild) {
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 20));
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "numbat")});
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  keeper().settle_index();
  // The changes made during the read wait for a long pause: no background
  // re-index reads the corpus again while the test looks.
  keeper().set_min_reindex_quiet(3600);
  auto ray = std::make_shared<GatedRay>();
  keeper().attach_ray_engine(ray);
  std::atomic<int> reads{0};
  keeper()._set_snapshot_read_hook([&] {
    if (reads++ > 0) return;
    keeper().add_chunks("c", "file", "/c", {chunk("c:0", "dunnart")});  // added
    keeper().add_chunks("b", "file", "/b", {chunk("b:0", "potoroo")});  // edited
    keeper().remove_source("a");                                        // removed
  });
  auto expect_changes_found = [] {
    EXPECT_TRUE(retrievable("dunnart", "c:0"));
    EXPECT_TRUE(retrievable("potoroo", "b:0"));
    EXPECT_FALSE(retrievable("bilby", "b:0"));
    EXPECT_FALSE(retrievable("numbat", "a:0"));
    EXPECT_TRUE(retrievable("base7", "base:7"));
  };
  std::thread rebuild([&] { keeper().rebuild_index(); });
  ASSERT_TRUE(wait_until([&] { return ray->entered > 0; }));
  {
    SCOPED_TRACE("while the anchors build");
    expect_changes_found();
  }
  ray->open = true;
  rebuild.join();
  SCOPED_TRACE("after it");
  EXPECT_EQ(reads, 1);
  expect_changes_found();
}

// Records how exact each update of the graph was asked to be.
struct PrecisionRecorder : TermGraphBuilder {
  void build_from_corpus(Database&, bool) override {}
  GraphWriter prepare_graph(Database&, bool, const std::atomic<bool>*, bool exact) override {
    std::lock_guard lock(mutex);
    asked.push_back(exact);
    return nullptr;
  }
  std::vector<bool> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }
  std::mutex mutex;
  std::vector<bool> asked;
};

// What a whole build costs, as if measured; the builds themselves are
// quick, so that the pauses that follow them (three times their time) stay
// short on a busy machine. At two seconds of CPU a change must earn the
// rebuild with a hundred changed documents, and changes that never do are
// folded in a minute after the first of them: far past the pauses.
constexpr double PINNED_CPU_SECONDS = 2.0;
constexpr double PINNED_WALL_SECONDS = 0.1;

TEST_F(KeeperTest, TheWholeIndexIsRebuiltOnceTheChangesHaveEarnedItsCost) {
  keeper().set_min_reindex_quiet(0.05);
  auto graph = std::make_shared<PrecisionRecorder>();
  keeper().attach_term_widener(graph);
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  auto builds = count_builds();
  keeper().settle_index();
  ASSERT_EQ(*builds, 1);
  keeper()._set_whole_index_cost(PINNED_CPU_SECONDS, PINNED_WALL_SECONDS);
  ASSERT_DOUBLE_EQ(keeper().reindex_wait_seconds(), 60.0);
  graph->taken();

  // One changed document earns far less: after the quiet period the graph
  // is brought up to date (holding what only the corpus's size moves), the
  // incremental index goes on serving.
  keeper().add_chunks("one", "file", "/one", numbered_chunks("one", 1));
  keeper().await_upkeep();
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(engine::changes_since_build(), 1u);
  EXPECT_TRUE(retrievable("one0", "one:0"));
  EXPECT_FALSE(keeper().building());
  EXPECT_EQ(graph->taken(), std::vector<bool>{false});

  // A hundred more pay for it: rebuilt by itself, with no settle, and the
  // graph with it, exactly.
  keeper().add_chunks("many", "file", "/many", numbered_chunks("many", 100));
  keeper().await_upkeep();
  EXPECT_EQ(*builds, 2);
  EXPECT_EQ(engine::changes_since_build(), 0u);
  EXPECT_TRUE(retrievable("many99", "many:99"));
  const std::vector<bool> asked = graph->taken();  // a held update may come first, in the index's quiet period
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.back());

  // A settle makes the index whole whatever the changes earned.
  keeper().remove_source("one");
  keeper().settle_index();
  EXPECT_EQ(*builds, 3);
  EXPECT_EQ(engine::changes_since_build(), 0u);
  const std::vector<bool> settled = graph->taken();  // the removal's held update may come first
  ASSERT_FALSE(settled.empty());
  EXPECT_TRUE(settled.back());
}

// A first batch builds the index whole as it is stored: what that cost is
// what the next whole rebuild must earn, as after a rebuild, and the bound
// on the wait for one counts from the first change after it, so the first
// change after it is no whole rebuild. On a clock the test moves.
TEST_F(KeeperTest, AFirstBatchBuiltWholeCountsAsTheLastRebuild) {
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);  // nanoseconds
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  keeper()._set_clock([ticks, origin] { return origin + std::chrono::nanoseconds(ticks->load()); });
  auto advance = [&](double seconds) {
    *ticks += std::llround(seconds * 1e9);
    keeper()._clock_moved();
  };
  keeper().set_min_reindex_quiet(0.05);
  constexpr double BOUND = 5.0;
  keeper().set_exact_within(BOUND);
  auto graph = std::make_shared<PrecisionRecorder>();
  keeper().attach_term_widener(graph);
  auto builds = count_costly_builds(0.5);
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  // Its half second of CPU makes the wait at least half the bound, less
  // twice its time or twice its time: 2.5 s at the least.
  ASSERT_GE(keeper().reindex_wait_seconds(), BOUND / 2);
  advance(2.2);  // past the graph's pause (two seconds at most)
  keeper().await_upkeep();
  ASSERT_EQ(*builds, 1);
  EXPECT_EQ(engine::changes_since_build(), 0u);
  graph->taken();
  advance(BOUND + 0.5);

  keeper().add_chunks("one", "file", "/one", numbered_chunks("one", 1));
  advance(2.2);  // past the pauses, within the wait from this change
  keeper().await_upkeep();
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(engine::changes_since_build(), 1u);
  EXPECT_EQ(graph->taken(), std::vector<bool>{false});
}

// A ray engine is built by the first whole index after it is attached,
// which the next change earns; one built apart at start-up earns nothing.
TEST_F(KeeperTest, OnlyARayEngineNoBuildHasMadeEarnsTheWholeRebuild) {
  struct CountingRay : RayIndexBuilder {
    std::atomic<int> builds{0};
    void build_index(const engine::CorpusSnapshot&) override { ++builds; }
    long long _n_anchors() const override { return 0; }
    double _build_time_ms() const override { return 0.0; }
  };
  keeper().set_min_reindex_quiet(0.05);
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  auto builds = count_builds();
  keeper().settle_index();
  keeper()._set_whole_index_cost(PINNED_CPU_SECONDS, PINNED_WALL_SECONDS);
  for (const bool built_apart : {true, false}) {
    SCOPED_TRACE(built_apart ? "built apart" : "not built");
    auto ray = std::make_shared<CountingRay>();
    keeper().attach_ray_engine(ray);
    if (built_apart) keeper().ray_engine_built();
    const int before = *builds;
    keeper().add_chunks("one", "file", "/one", numbered_chunks(built_apart ? "one" : "two", 1));
    keeper().await_upkeep();
    EXPECT_EQ(ray->builds, built_apart ? 0 : 1);
    EXPECT_EQ(*builds - before, built_apart ? 0 : 1);
  }
}

TEST_F(KeeperTest, ChangesThatNeverEarnTheRebuildAreFoldedInOnceTheCorpusIsLeftAlone) {
  keeper().set_min_reindex_quiet(0.05);
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  auto builds = count_builds();
  keeper().settle_index();
  ASSERT_EQ(*builds, 1);
  keeper()._set_whole_index_cost(PINNED_CPU_SECONDS, PINNED_WALL_SECONDS);
  keeper().add_chunks("one", "file", "/one", numbered_chunks("one", 1));
  keeper().await_upkeep();
  EXPECT_EQ(*builds, 1);
  EXPECT_EQ(engine::changes_since_build(), 1u);
  const std::optional<double> due = keeper()._whole_rebuild_due_in();
  ASSERT_TRUE(due.has_value());
  EXPECT_GT(*due, 0.0);
  // Left alone until the wait after the change is over (here it ends three
  // seconds after the change, as for a small corpus): folded in.
  // (The deferred change counts as dealt with for await_upkeep: the end of
  // the rebuild is what building() says.)
  keeper().set_exact_within(3.0);
  EXPECT_TRUE(wait_until([&] { return engine::changes_since_build() == 0 && !keeper().building(); }));
  EXPECT_EQ(*builds, 2);
  EXPECT_TRUE(retrievable("one0", "one:0"));
  // Nothing changed since: nothing more is due.
  EXPECT_FALSE(keeper()._whole_rebuild_due_in().has_value());
  EXPECT_EQ(*builds, 2);
}

// Changes that never pause (stored memories among them) never leave the
// corpus alone, and each one earns too little: the whole rebuild still
// lands, and again after the changes its snapshot missed. When it lands is
// the wait rule's (tested on a driven clock below); here, on the real one,
// only that it does, with room for a loaded machine.
TEST_F(KeeperTest, TheWholeRebuildLandsHoweverTheChangesGoOn) {
  keeper().set_min_reindex_quiet(0.05);
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  // Its quiet period (three times its time) is longer than the pause
  // between changes; ten changes would earn it.
  auto builds = count_costly_builds(0.2);
  keeper().settle_index();
  ASSERT_EQ(*builds, 1);
  constexpr double BOUND = 3.0;
  keeper().set_exact_within(BOUND);

  const Stopwatch since_first;
  int step = 0;
  while (*builds < 3 && since_first.elapsed_seconds() < 120) {
    ++step;
    const std::string name = "s" + std::to_string(step);
    if (step % 2 == 0) {
      keeper().store_memory("a burrow note " + name);
    } else {
      keeper().add_chunks(name, "file", "/" + name, {chunk(name + ":0", "wombat " + name)});
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Once, and again for the changes each one missed.
  ASSERT_GE(*builds, 3) << "whole rebuilds in " << step << " changes: " << *builds;
  // Once they stop, the last of them are built whole too.
  EXPECT_TRUE(wait_until([&] { return engine::changes_since_build() == 0; }));
  EXPECT_TRUE(retrievable("s1", "s1:0"));
  EXPECT_EQ(engine::N(), 300u + static_cast<std::size_t>(step));
}

// The schedule on a clock the test moves: with a change every half quiet
// period (so the quiet period never passes), the whole rebuild is due
// exactly the wait after the first change no whole build holds, which the
// last rebuild's cost sets, and starts once the clock gets there.
TEST_F(KeeperTest, TheWholeRebuildStartsTheWaitAfterTheFirstChangeItLacks) {
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);  // nanoseconds
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  keeper()._set_clock([ticks, origin] { return origin + std::chrono::nanoseconds(ticks->load()); });
  auto advance = [&](double seconds) {
    *ticks += std::llround(seconds * 1e9);
    keeper()._clock_moved();
  };
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 300));
  auto builds = count_builds();
  keeper().settle_index();
  ASSERT_EQ(*builds, 1);

  struct Case {
    double quiet, cpu, wall, bound;  // the last rebuild's CPU and wall seconds
    double wait;
    const char* what;
  };
  const Case cases[] = {
      {1, 0.1, 0.1, 600, 60, "a small corpus: sixty quiet periods"},
      {1, 5, 1, 600, 150, "thirty times the rebuild's CPU"},
      {20, 5, 100, 600, 400, "the bound less twice the rebuild's time"},
      {20, 10, 250, 600, 500, "never less than twice the rebuild's time"},
      {20, 10, 300, 600, 600, "a rebuild of half the bound does not start the next at once"},
      {20, 10, 400, 600, 800, "a rebuild past half the bound"},
      {1, 1, 0.5, 3, 2, "a short bound"},
  };
  int changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keeper().set_min_reindex_quiet(c.quiet);
    keeper().set_exact_within(c.bound);
    keeper()._set_whole_index_cost(c.cpu, c.wall);
    EXPECT_DOUBLE_EQ(keeper().reindex_wait_seconds(), c.wait);
    const int before = *builds;
    for (double elapsed = 0; elapsed < c.wait; elapsed += c.quiet / 2) {
      const std::string name = "c" + std::to_string(++changes);
      keeper().add_chunks(name, "file", "/" + name, {chunk(name + ":0", "wombat " + name)});
      const std::optional<double> due = keeper()._whole_rebuild_due_in();
      ASSERT_TRUE(due.has_value()) << elapsed;
      EXPECT_NEAR(*due, c.wait - elapsed, 1e-6) << elapsed;
      EXPECT_EQ(*builds, before) << elapsed;
      advance(c.quiet / 2);
    }
    ASSERT_TRUE(wait_until([&] { return *builds == before + 1; }));
    keeper().await_upkeep();
    EXPECT_EQ(engine::changes_since_build(), 0u);
    EXPECT_FALSE(keeper()._whole_rebuild_due_in().has_value());
  }
}

// Anchors of a ray engine whose builds note what building() said while
// each one ran.
struct WatchedRay : RayIndexBuilder {
  explicit WatchedRay(CorpusKeeper& keeper) : keeper(keeper) {}
  void build_index(const engine::CorpusSnapshot&) override {
    building_in_build = keeper.building();
    ++builds;
    if (fail) throw std::runtime_error("anchors failed");
  }
  long long _n_anchors() const override { return 0; }
  double _build_time_ms() const override { return 0.0; }
  CorpusKeeper& keeper;
  std::atomic<int> builds{0};
  std::atomic<bool> building_in_build{false};
  std::atomic<bool> fail{false};
};

// "indexing" from the first change until the whole rebuild it has earned
// is done, however long the pause before it: a rebuild that holds a ray
// engine's build takes seconds, and the pause is three times that. Never
// ready in the pause and indexing again when it ends. Changes too small to
// earn a rebuild leave the index ready until the rebuild that folds them in
// is close. On a clock the test moves, no widener (its own pause is short).
TEST_F(KeeperTest, AnEarnedRebuildIsWorkFromTheChangeOnHoweverLongItsPause) {
  auto ticks = std::make_shared<std::atomic<std::int64_t>>(0);  // nanoseconds
  const auto origin = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  keeper()._set_clock([ticks, origin] { return origin + std::chrono::nanoseconds(ticks->load()); });
  auto advance = [&](double seconds) {
    *ticks += std::llround(seconds * 1e9);
    keeper()._clock_moved();
  };
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 50));
  keeper().settle_index();
  constexpr double PAUSE = 600;  // a slow rebuild's; the bound on the wait is as long
  keeper().set_min_reindex_quiet(PAUSE);

  struct Case {
    const char* what;
    bool ray_built;  // apart from a whole index, before the change
    double cpu;      // the last whole rebuild's
    bool earned;
  };
  const Case cases[] = {
      {"changes that paid for the rebuild", true, 0.001, true},
      {"a ray engine no build has made yet", false, 1000, true},
      {"changes too small to pay for it", true, 1000, false},
  };
  int changes = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto ray = std::make_shared<WatchedRay>(keeper());
    keeper().attach_ray_engine(ray);
    EXPECT_TRUE(keeper().building()) << "an engine no build has made is due work";
    if (c.ray_built) keeper().ray_engine_built();
    keeper()._set_whole_index_cost(c.cpu, 0.001);
    const std::string name = "c" + std::to_string(++changes);
    keeper().add_chunks(name, "file", "/" + name, {chunk(name + ":0", "wombat " + name)});
    EXPECT_EQ(keeper().building(), c.earned) << "at the change";
    advance(PAUSE / 2);
    EXPECT_EQ(keeper().building(), c.earned) << "in the pause";
    advance(PAUSE / 2 - 1);
    EXPECT_TRUE(keeper().building()) << "a second before the rebuild";
    EXPECT_EQ(ray->builds, 0);
    advance(1);
    keeper().await_upkeep();
    EXPECT_EQ(ray->builds, 1);
    EXPECT_TRUE(ray->building_in_build);
    EXPECT_FALSE(keeper().building()) << "after the rebuild";
    EXPECT_EQ(engine::changes_since_build(), 0u);
  }

  // A rebuild that fails counts as done until the next change, which is
  // due work again through its pause; two changes count from the first.
  auto ray = std::make_shared<WatchedRay>(keeper());
  keeper().attach_ray_engine(ray);
  ray->fail = true;
  keeper()._set_whole_index_cost(1000, 0.001);
  keeper().add_chunks("f1", "file", "/f1", {chunk("f1:0", "wombat f1")});
  advance(PAUSE / 2);
  keeper().add_chunks("f2", "file", "/f2", {chunk("f2:0", "wombat f2")});
  EXPECT_TRUE(keeper().building()) << "a second change";
  advance(PAUSE);
  keeper().await_upkeep();
  EXPECT_EQ(ray->builds, 1);
  EXPECT_TRUE(keeper().index_error().has_value());
  EXPECT_FALSE(keeper().building()) << "after a failed rebuild";
  ray->fail = false;
  keeper().add_chunks("f3", "file", "/f3", {chunk("f3:0", "wombat f3")});
  EXPECT_TRUE(keeper().building()) << "the next change after a failed rebuild";
  advance(PAUSE / 2);
  EXPECT_TRUE(keeper().building()) << "in the pause after a failed rebuild";
  advance(PAUSE);
  keeper().await_upkeep();
  EXPECT_EQ(ray->builds, 2);
  EXPECT_FALSE(keeper().index_error().has_value());
  EXPECT_FALSE(keeper().building());
}

// An attached ray engine built apart from a whole index (at start-up, from
// the stored chunks) is due work until its build ends; a failed build is
// reported, and the next change's whole index builds it.
TEST_F(KeeperTest, ARayEngineBuiltApartIsDueWorkUntilItsBuildEnds) {
  keeper().set_min_reindex_quiet(0.05);
  auto ray = std::make_shared<WatchedRay>(keeper());
  keeper().attach_ray_engine(ray);
  EXPECT_FALSE(keeper().building()) << "nothing stored: nothing to build";
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 50));
  keeper().settle_index();
  ASSERT_EQ(ray->builds, 1);

  ray = std::make_shared<WatchedRay>(keeper());
  keeper().attach_ray_engine(ray);
  EXPECT_TRUE(keeper().building());
  keeper().ray_engine_built();
  EXPECT_FALSE(keeper().building());

  ray = std::make_shared<WatchedRay>(keeper());
  keeper().attach_ray_engine(ray);
  EXPECT_TRUE(keeper().building());
  keeper().ray_engine_build_failed("the ray engine's anchor build failed");
  EXPECT_FALSE(keeper().building());
  EXPECT_EQ(keeper().index_error(), "the ray engine's anchor build failed");
  keeper().add_chunks("one", "file", "/one", numbered_chunks("one", 1));
  keeper().await_upkeep();
  EXPECT_EQ(ray->builds, 1);
  EXPECT_FALSE(keeper().index_error().has_value());
  EXPECT_FALSE(keeper().building());
}

// A graph whose updates return at once, except while `slow` is set (a
// whole count, as the first change after a start or an ingest makes).
struct SlowOnceGraph : TermGraphBuilder {
  void build_from_corpus(Database&, bool) override {}
  GraphWriter prepare_graph(Database&, bool, const std::atomic<bool>*, bool) override {
    ++updates;
    if (slow.exchange(false)) std::this_thread::sleep_for(std::chrono::seconds(3));
    return nullptr;
  }
  std::atomic<int> updates{0};
  std::atomic<bool> slow{false};
};

// The graph's pause after a change follows what its last update cost, but
// a long whole count must not hold the next change off (and /health at
// "indexing") for three times as long: a few seconds at most.
TEST_F(KeeperTest, AfterALongGraphUpdateTheNextChangeIsTakenUpInSeconds) {
  keeper().set_min_reindex_quiet(0.05);
  auto graph = std::make_shared<SlowOnceGraph>();
  keeper().attach_term_widener(graph);
  count_builds();
  keeper().add_chunks("base", "file", "/base", numbered_chunks("base", 50));
  keeper().settle_index();
  keeper()._set_whole_index_cost(PINNED_CPU_SECONDS, PINNED_WALL_SECONDS);  // one changed document leaves the index incremental
  graph->slow = true;
  keeper().add_chunks("one", "file", "/one", numbered_chunks("one", 1));
  EXPECT_TRUE(keeper().building());
  keeper().await_upkeep();  // three seconds of a whole count
  EXPECT_FALSE(keeper().building());
  const int before = graph->updates;

  keeper().add_chunks("two", "file", "/two", numbered_chunks("two", 1));
  EXPECT_TRUE(keeper().building());
  const std::optional<double> due = keeper()._graph_update_due_in();
  ASSERT_TRUE(due.has_value());
  EXPECT_LE(*due, 2.0);  // the longest pause; three times the update would be nine
  EXPECT_TRUE(wait_until([&] { return !keeper().building(); }));
  EXPECT_EQ(graph->updates, before + 1);
}

// 100 chunks of about 1,200 tokens: 120,000 tokens in all.
std::vector<ChunkRecord> long_chunks() {
  std::string filler;
  for (int word = 0; word < 1200; ++word) filler += word % 2 == 0 ? " marsh" : " reed";
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < 100; ++idx) {
    records.push_back(chunk("long:" + std::to_string(idx), "wombat" + std::to_string(idx) + filler,
                            "/long/f" + std::to_string(idx % 10) + ".txt"));
  }
  return records;
}

TEST_F(KeeperTest, RemovedDocumentsPastTheBoundReindexUnderWritesThatNeverPause) {
  keeper().add_chunks("long", "directory", "/long", long_chunks());
  keeper().add_chunks("memo", "file", "/memo", {chunk("memo:0", "step0")});
  keeper().settle_index();
  auto builds = count_builds();
  // Writes that never pause: the quiet period never ends between them,
  // however slowly a busy machine makes them.
  keeper().set_min_reindex_quiet(3600);

  // One change every few milliseconds: each replaces the memo's one chunk,
  // which is findable by its new text at once and no longer by the old.
  int step = 0;
  auto change = [&] {
    ++step;
    const std::string now = "step" + std::to_string(step), before = "step" + std::to_string(step - 1);
    keeper().add_chunks("memo", "file", "/memo", {chunk("memo:0", now)});
    EXPECT_TRUE(retrievable(now, "memo:0")) << now;
    EXPECT_FALSE(retrievable(before, "memo:0")) << before;
    EXPECT_TRUE(retrievable("wombat7", "long:7")) << now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  };

  // Below the bound: a few dozen small tombstones, and no rebuild.
  while (step < 30) change();
  EXPECT_EQ(*builds, 0);
  EXPECT_GE(engine::index_debt().dead_documents, 20u);

  // Past it: storing the long chunks again leaves 120,000 tokens of
  // tombstones, as many as the live corpus holds; the rebuild starts while
  // the changes go on.
  keeper().add_chunks("long", "directory", "/long", long_chunks());
  const Stopwatch past;
  while (*builds == 0 && past.elapsed_seconds() < testing::EVENT_WAIT_SECONDS) change();
  EXPECT_GE(*builds, 1);
  // The long tombstones are gone once that rebuild lands, the changes going on.
  while (engine::index_debt().dead_length >= 50000.0 && past.elapsed_seconds() < testing::EVENT_WAIT_SECONDS) change();
  EXPECT_LT(engine::index_debt().dead_length, 50000.0);
  keeper().settle_index();
  EXPECT_EQ(engine::N(), 101u);
  EXPECT_EQ(engine::index_debt().dead_documents, 0u);
}

}  // namespace
}  // namespace zirn
