/*
 * Checks that the pool returns results through futures, carries job exceptions in them, and runs
 * every queued job before destruction. Also checks that start_thread contains exceptions and that
 * usable_cpu_count follows the thread's affinity mask.
 */
#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

#include "support/cpu_affinity.h"

namespace zirn {
namespace {

TEST(ThreadPool, RunsJobsAndReturnsResults) {
  ThreadPool pool(4, "test-pool");
  EXPECT_EQ(pool.size(), 4u);
  std::vector<std::future<int>> results;
  for (int i = 0; i < 100; ++i) results.push_back(pool.submit([i] { return i * i; }));
  long total = 0;
  for (auto& result : results) total += result.get();
  // The sum of i*i for i from 0 to 99 is 99*100*199/6 = 328350.
  EXPECT_EQ(total, 328350);
}

TEST(ThreadPool, ExceptionsTravelInTheFuture) {
  ThreadPool pool(2);
  auto failing = pool.submit([]() -> int { throw std::runtime_error("job broke"); });
  auto fine = pool.submit([] { return 7; });
  EXPECT_THROW(failing.get(), std::runtime_error);
  EXPECT_EQ(fine.get(), 7);
}

TEST(ThreadPool, DestructorFinishesQueuedJobs) {
  std::atomic<int> done{0};
  {
    ThreadPool pool(1);
    for (int i = 0; i < 50; ++i) {
      pool.submit([&done] {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
        ++done;
      });
    }
  }
  // One worker with 50 slow jobs means the pool can leave scope while jobs are still queued, so
  // counting all 50 shows the destructor drains the queue before joining.
  EXPECT_EQ(done.load(), 50);
}

TEST(ThreadPool, StartThreadCatchesExceptions) {
  std::atomic<bool> ran{false};
  std::thread thread = start_thread("test-thread", [&] {
    ran = true;
    throw std::runtime_error("escaped?");
  });
  // Reaching join without the process terminating is the check; start_thread logged the exception.
  thread.join();
  EXPECT_TRUE(ran.load());
}

TEST(UsableCpus, CountsTheAffinityMask) {
  const std::size_t allowed = testing::allowed_cpus();
  ASSERT_GT(allowed, 0u);
  EXPECT_EQ(usable_cpu_count(), allowed);
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > allowed) continue;
    std::size_t seen = 0;
    // run_on_cpus narrows the affinity mask, and the count must follow it. Counts above the
    // allowed CPUs are skipped.
    ASSERT_TRUE(testing::run_on_cpus(count, [&] { seen = usable_cpu_count(); }));
    EXPECT_EQ(seen, count);
  }
}

}  // namespace
}  // namespace zirn
