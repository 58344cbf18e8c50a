/*
 * Checks that concurrent passes never exceed the slot count and leave no waiters, and that callers
 * queued behind a held slot run in queue order once it is released.
 */
#include "server/search_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace zirn {
namespace {

// Polls every millisecond for up to about five seconds, then fails the test if the condition is
// still false.
void wait_until(const std::function<bool()>& done) {
  for (int spin = 0; spin < 5000 && !done(); ++spin) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(done());
}

TEST(SearchGate, RunsAtMostItsSlotsAtOnce) {
  SearchGate gate(2);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int idx = 0; idx < 16; ++idx) {
    threads.emplace_back([&] {
      for (int round = 0; round < 50; ++round) {
        SearchGate::Pass pass(&gate);
        const int now = ++running;
        int seen = most.load();
        // Raises most to now unless a higher count is already recorded; each failed
        // compare_exchange_weak reloads seen.
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        std::this_thread::yield();
        --running;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(most.load(), 2);
  EXPECT_EQ(gate.waiting(), 0u);
  SearchGate::Pass unlimited(nullptr);  // no gate: nothing to hold
}

// Waiters are let in in the order they came, each as a slot frees.
TEST(SearchGate, AdmitsWaitersInArrivalOrder) {
  SearchGate gate(1);
  std::vector<int> order;
  std::mutex order_mutex;
  std::vector<std::thread> threads;
  {
    SearchGate::Pass held(&gate);
    for (int idx = 0; idx < 5; ++idx) {
      threads.emplace_back([&, idx] {
        SearchGate::Pass pass(&gate);
        std::lock_guard lock(order_mutex);
        order.push_back(idx);
      });
      // Waits until this thread is queued before starting the next, so arrival order matches idx.
      wait_until([&] { return gate.waiting() == static_cast<std::size_t>(idx + 1); });
    }
    // The held slot keeps all five blocked, so none has recorded yet.
    EXPECT_TRUE(order.empty());
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  SearchGate::Pass again(&gate);  // the slot came back
}

}  // namespace
}  // namespace zirn
