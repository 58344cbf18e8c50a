// The CPU a piece of work is charged: its own threads', and no other's.
#include "engine/parallel.h"

#include <gtest/gtest.h>

#include <future>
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
  // A busy neighbour (a search, an OCR job) burns CPU while the work's
  // scope is open: the process's CPU counts it, the work's account must
  // not. The work waits, without burning, until the neighbour has burnt
  // its share, so it runs meanwhile however the machine schedules them.
  // Both waits block (a future): a wait that polled would charge the work
  // the CPU of its wake-ups, the more the busier the machine.
  constexpr double NEIGHBOUR = 0.3;
  std::promise<void> scope_open;
  std::promise<void> neighbour_done;
  std::thread busy([&] {
    scope_open.get_future().wait();
    burn(NEIGHBOUR);
    neighbour_done.set_value();
  });

  CpuAccount account;
  std::vector<double> burnt(3, 0.0);
  const double process_before = process_cpu_seconds();
  {
    const CpuScope scope(&account);
    scope_open.set_value();
    parallel_for(3, [&](std::size_t part) { burnt[part] = burn(0.1); });
    {
      // The same account again: counted once (twice would add its 0.3 s).
      const CpuScope nested(&account);
      burnt.push_back(burn(0.3));
    }
    neighbour_done.get_future().wait();
  }
  const double process_used = process_cpu_seconds() - process_before;
  busy.join();

  double own = 0;
  for (double seconds : burnt) own += seconds;
  EXPECT_GE(account.seconds(), own - 0.005);
  // What the scopes, the threads and the waits cost beyond it is far less
  // than the neighbour's share or a second count of the nested work.
  EXPECT_LT(account.seconds(), own + 0.15);
  EXPECT_GE(process_used, own + NEIGHBOUR - 0.01);
  EXPECT_EQ(CpuScope::current(), nullptr);
}

}  // namespace
}  // namespace zirn::engine
