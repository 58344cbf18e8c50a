#pragma once
// Runs `body(part)` for part = 0 .. parts-1, one thread per part (the
// calling thread takes part 0). Rethrows the first exception after every
// part has finished. The parts see the calling thread's build (so
// build_cancelled() answers for it there too), and count their CPU where
// the calling thread does (CpuScope).

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace zirn::engine {

// Threads a build may use: the cores this process may run on, at most 8.
std::size_t build_threads();

// The build a thread works for (see build_cancelled in engine.h); null
// outside builds. Set for the scope of a BuildScope.
struct BuildControl;
const BuildControl* current_build();

class BuildScope {
 public:
  explicit BuildScope(const BuildControl* build);
  ~BuildScope();
  BuildScope(const BuildScope&) = delete;
  BuildScope& operator=(const BuildScope&) = delete;

 private:
  const BuildControl* previous_;
};

template <typename Body>
void parallel_for(std::size_t parts, Body&& body) {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  const BuildControl* build = current_build();
  CpuAccount* account = CpuScope::current();
  auto run = [&](std::size_t part) {
    try {
      BuildScope scope(build);
      CpuScope cpu(account);
      body(part);
    } catch (...) {
      std::lock_guard<std::mutex> lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(parts > 0 ? parts - 1 : 0);
  for (std::size_t part = 1; part < parts; ++part) threads.emplace_back(run, part);
  if (parts > 0) run(0);
  for (std::thread& thread : threads) thread.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace zirn::engine
