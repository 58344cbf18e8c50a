#pragma once
// Running test code on a thread that may use only some of the CPUs.

#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <thread>

namespace zirn::testing {

// The CPUs the calling thread may use.
inline std::size_t allowed_cpus() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof mask, &mask) != 0) return 0;
  return static_cast<std::size_t>(CPU_COUNT(&mask));
}

// Runs `body` on a new thread whose affinity mask holds only the first
// `count` CPUs of the caller's mask; false when that mask can't be set.
template <typename Body>
bool run_on_cpus(std::size_t count, Body body) {
  bool pinned = false;
  std::thread runner([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    cpu_set_t narrowed;
    CPU_ZERO(&narrowed);
    std::size_t taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
      if (!CPU_ISSET(cpu, &mask)) continue;
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
    if (pthread_setaffinity_np(pthread_self(), sizeof narrowed, &narrowed) != 0) return;
    pinned = true;
    body();
  });
  runner.join();
  return pinned;
}

}  // namespace zirn::testing
