/*
 * Checks the promises of parallel_for_each_index: each index runs exactly once for any count and
 * thread count, a one-thread loop stays on the caller in order, throws are gathered instead of
 * stopping the loop, and threads out of work become borrowable SpareWorkers.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ingest/chunker_parallel.h"
#include "support/wait.h"

namespace zirn {
namespace {

TEST(ParallelForEachIndex, EveryIndexOnceForAnyThreadCount) {
  for (const std::size_t count : {0u, 1u, 7u, 500u}) {
    // A thread count of 0 is clamped to one thread, so it must behave like 1.
    for (const std::size_t threads : {0u, 1u, 3u, 16u}) {
      std::vector<int> calls(count, 0);
      // Only running is shared between calls, hence atomic; each call writes just its own slot of
      // calls, as the loop requires.
      std::atomic<std::size_t> running{0};
      parallel_for_each_index(count, threads, [&](std::size_t index) {
        ++running;
        ++calls[index];
      });
      EXPECT_EQ(running.load(), count) << count << " indices, " << threads << " threads";
      EXPECT_EQ(calls, std::vector<int>(count, 1)) << count << " indices, " << threads << " threads";
    }
  }
}

TEST(ParallelForEachIndex, OneThreadRunsInOrderOnTheCaller) {
  std::vector<std::size_t> order;
  const std::thread::id caller = std::this_thread::get_id();
  parallel_for_each_index(5, 1, [&](std::size_t index) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(index);
  });
  EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

// A throwing call stops nothing: the others still run, and the exception of
// the lowest throwing index comes out, whichever thread threw first.
TEST(ParallelForEachIndex, LowestThrowingIndexIsRethrownAfterAllRan) {
  // With four threads, 150 or 199 may throw before 40 does; the lowest index must still win, and
  // ran shows that no index was skipped after a throw.
  for (const std::size_t threads : {1u, 4u}) {
    std::atomic<std::size_t> ran{0};
    try {
      parallel_for_each_index(200, threads, [&](std::size_t index) {
        ++ran;
        if (index == 150 || index == 40 || index == 199) throw std::runtime_error(std::to_string(index));
      });
      ADD_FAILURE() << "nothing thrown with " << threads << " threads";
    } catch (const std::runtime_error& error) {
      EXPECT_EQ(std::string(error.what()), "40") << threads;
    }
    EXPECT_EQ(ran.load(), 200u) << threads;
  }
}

// Threads out of indices are lent to calls still running, and only then: a
// one-thread loop (or code outside any loop) has none to lend.
TEST(ParallelForEachIndex, IdleThreadsBecomeSpareWorkers) {
  EXPECT_EQ(current_spare_workers(), nullptr);
  parallel_for_each_index(3, 1, [](std::size_t) { EXPECT_EQ(current_spare_workers(), nullptr); });

  constexpr std::size_t THREADS = 4;
  std::size_t borrowed = 0;
  std::size_t left_after_borrowing = 0;
  parallel_for_each_index(THREADS, THREADS, [&](std::size_t index) {
    SpareWorkers* spare = current_spare_workers();
    ASSERT_NE(spare, nullptr);
    if (index != 0) return;
    // Indices 1 to 3 return at once, so the three threads not running index 0 run out of indices
    // and each adds itself as idle; then borrow(2) leaves 1, borrow(5) gets only that 1, and
    // borrow(1) finds none.
    ASSERT_TRUE(zirn::testing::wait_until([&] { return spare->idle() == THREADS - 1; }));
    borrowed = spare->borrow(2);
    left_after_borrowing = spare->idle();
    EXPECT_EQ(spare->borrow(5), 1u);
    EXPECT_EQ(spare->borrow(1), 0u);
    spare->give_back(3);
  });
  EXPECT_EQ(borrowed, 2u);
  EXPECT_EQ(left_after_borrowing, 1u);
  // When its work ends, the loop puts back this thread's previous pointer, here nullptr.
  EXPECT_EQ(current_spare_workers(), nullptr);
}

}  // namespace
}  // namespace zirn
