#pragma once
// A parallel loop over indices for the folder walk and directory chunking,
// and the idle threads of such a loop lent to the work still running.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

namespace zirn {

// The threads of one parallel loop that have run out of indices while other
// calls of the loop still run. A long call (one large document) may borrow
// them to share its own work, so that the loop keeps its thread count busy
// without running more threads than it was given. Thread-safe.
class SpareWorkers {
 public:
  // Takes up to `wanted` idle threads, right now (0 when none is idle). The
  // caller may then run that many extra threads of its own and must hand
  // each one back with give_back() when it is done.
  std::size_t borrow(std::size_t wanted) {
    std::size_t idle = idle_.load(std::memory_order_relaxed);
    while (idle > 0) {
      const std::size_t taken = std::min(idle, wanted);
      if (idle_.compare_exchange_weak(idle, idle - taken, std::memory_order_acq_rel)) return taken;
    }
    return 0;
  }

  // Returns `count` borrowed threads, or adds threads that have gone idle.
  void give_back(std::size_t count) { idle_.fetch_add(count, std::memory_order_acq_rel); }

  // Threads idle and not lent out at this moment.
  std::size_t idle() const { return idle_.load(std::memory_order_acquire); }

 private:
  std::atomic<std::size_t> idle_{0};
};

namespace parallel_detail {
inline thread_local SpareWorkers* current_spare = nullptr;
}  // namespace parallel_detail

// The spare threads of the parallel loop (of more than one thread) whose call
// runs on this thread; nullptr elsewhere, e.g. in a one-thread loop outside
// any other. Valid until that call returns.
inline SpareWorkers* current_spare_workers() { return parallel_detail::current_spare; }

// Calls `body(index)` once for every index in [0, count) on up to `threads`
// threads, the caller's among them, and returns when every call is done.
// Indices are handed out one at a time in increasing order, so work listed
// first is started first. Calls for different indices may run at once: they
// must write only what belongs to their own index. With `threads` <= 1 (or
// one index) everything runs on the caller's thread, in order.
// With more threads, a thread that finds no index left becomes one of the
// loop's SpareWorkers, which running calls see as current_spare_workers().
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
  SpareWorkers spare;
  const auto work = [&] {
    SpareWorkers* const outer = parallel_detail::current_spare;
    if (workers > 1) parallel_detail::current_spare = &spare;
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
    parallel_detail::current_spare = outer;
    if (workers > 1) spare.give_back(1);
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
