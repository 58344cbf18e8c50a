// The CPU a piece of work is charged: its own threads', and no other's.
#include "engine/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace zirn::engine {
namespace {

// Burns `seconds` of this thread's CPU; returns what it burnt, measured apart.
double burn(double seconds) {
  const double start = thread_cpu_seconds();
  volatile double sink = 0;
  while (thread_cpu_seconds() - start < seconds) {
    for (int i = 0; i < 1000; ++i) sink = sink + 1.0;
  }
  return thread_cpu_seconds() - start;
}

TEST(CpuAccountTest, ParallelWorkIsChargedItsOwnThreadsOnly) {
  // A busy neighbour burns CPU all the while (a search, an OCR job): the
  // process's CPU counts it, the work's account must not.
  std::atomic<bool> stop{false};
  std::atomic<double> neighbour{0};
  std::thread busy([&] {
    double total = 0;
    while (!stop) total += burn(0.01);
    neighbour = total;
  });

  CpuAccount account;
  std::vector<double> burnt(3, 0.0);
  const double process_before = process_cpu_seconds();
  {
    const CpuScope scope(&account);
    parallel_for(3, [&](std::size_t part) { burnt[part] = burn(0.15); });
    {
      const CpuScope nested(&account);  // the same account again: counted once
      burnt.push_back(burn(0.05));
    }
  }
  const double process_used = process_cpu_seconds() - process_before;
  stop = true;
  busy.join();

  double own = 0;
  for (double seconds : burnt) own += seconds;
  EXPECT_GE(account.seconds(), own - 0.005);
  EXPECT_LE(account.seconds(), own + 0.05);  // what the scopes and threads cost beyond it
  EXPECT_GT(process_used, account.seconds() + 0.1) << "the neighbour did not run meanwhile";
  EXPECT_GT(neighbour.load(), 0.1);
  EXPECT_EQ(CpuScope::current(), nullptr);
}

}  // namespace
}  // namespace zirn::engine
