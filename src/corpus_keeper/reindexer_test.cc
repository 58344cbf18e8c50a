// The background re-index: changes made while it runs, giving way to a full
// re-index, and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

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
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby")});
  // The re-index starts by itself once the changes have quieted down.
  ASSERT_TRUE(wait_until([&] { return gate->entered > 0; }));
  std::shared_ptr<const engine::Generation> before = engine::current_generation();
  Stopwatch stopwatch;
  keeper_.reset();
  EXPECT_LT(stopwatch.elapsed_seconds(), 5.0);
  EXPECT_EQ(gate->cancelled, 1);
  EXPECT_EQ(engine::current_generation(), before);  // the incremental index stays in force
  EXPECT_TRUE(retrievable("bilby", "b:0"));
}

}  // namespace
}  // namespace zirn
