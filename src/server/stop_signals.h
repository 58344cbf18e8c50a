#pragma once
// SIGINT and SIGTERM stop the server: a thread takes the signal (so no work
// runs inside a signal handler), calls the stop action once, and ends the
// process if it is still running a grace period later. Ending it then is
// safe: every write is a transaction or an atomic file replacement, and
// start-up mends a manifest that missed its last write.
//
// REQUIRES: the two signals blocked in every thread (block_stop_signals()
// before any thread starts), so only the waiting thread receives them.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace zirn {

inline constexpr std::chrono::seconds STOP_GRACE{5};

// Blocks SIGINT and SIGTERM in the calling thread (and threads it starts).
void block_stop_signals();

class StopSignals {
 public:
  explicit StopSignals(std::chrono::milliseconds grace = STOP_GRACE) : grace_(grace) {}
  // Ends the waiting thread; the process is then done stopping.
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // Starts waiting; `on_stop` runs on the waiting thread at the first signal.
  void start(std::function<void()> on_stop);
  // After this, a signal no longer calls the stop action (what it refers to
  // is going away); the grace period still applies.
  void disarm();

 private:
  void wait_for_signal();

  const std::chrono::milliseconds grace_;
  std::mutex mutex_;
  std::condition_variable finished_;
  std::function<void()> on_stop_;  // GUARDED_BY(mutex_)
  bool done_ = false;              // GUARDED_BY(mutex_)
  std::thread thread_;
};

}  // namespace zirn
