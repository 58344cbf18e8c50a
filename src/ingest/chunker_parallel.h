#pragma once
// A parallel loop over indices for the folder walk and directory chunking.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zirn {

// Calls `body(index)` once for every index in [0, count) on up to `threads`
// threads, the caller's among them, and returns when every call is done.
// Indices are handed out one at a time in increasing order, so work listed
// first is started first. Calls for different indices may run at once: they
// must write only what belongs to their own index. With `threads` <= 1 (or
// one index) everything runs on the caller's thread, in order.
// When calls throw, the remaining indices are still run and the exception of
// the lowest throwing index is rethrown at the end.
template <typename Body>
void parallel_for_each_index(std::size_t count, std::size_t threads, Body&& body) {
  if (count == 0) return;
  const std::size_t workers = std::min(std::max<std::size_t>(threads, 1), count);
  std::atomic<std::size_t> next{0};
  std::mutex error_mutex;
  std::exception_ptr error;                  // GUARDED_BY(error_mutex)
  std::size_t error_index = count;           // GUARDED_BY(error_mutex)
  const auto work = [&] {
    for (std::size_t index = next.fetch_add(1, std::memory_order_relaxed); index < count;
         index = next.fetch_add(1, std::memory_order_relaxed)) {
      try {
        body(index);
      } catch (...) {
        const std::lock_guard<std::mutex> lock(error_mutex);
        if (index < error_index) {
          error_index = index;
          error = std::current_exception();
        }
      }
    }
  };
  {
    std::vector<std::jthread> helpers;  // joined when the block ends
    helpers.reserve(workers - 1);
    for (std::size_t helper = 1; helper < workers; ++helper) helpers.emplace_back(work);
    work();
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace zirn
