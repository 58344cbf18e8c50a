#pragma once
// Runs `body(part)` for part = 0 .. parts-1, one thread per part (the
// calling thread takes part 0). Rethrows the first exception after every
// part has finished.

#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zirn::engine {

// Threads a build may use: the machine's cores, at most 8.
std::size_t build_threads();

template <typename Body>
void parallel_for(std::size_t parts, Body&& body) {
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto run = [&](std::size_t part) {
    try {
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
