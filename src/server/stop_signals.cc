/*
 * Stops the server on SIGINT or SIGTERM using a dedicated thread that waits in sigwait rather than
 * a signal handler. That thread prints a line, runs the stop action under mutex_, and then waits
 * up to grace_ for the destructor to set done_. If done_ is still false by then, it ends the
 * process with _Exit. The destructor sets done_, wakes the wait and sends SIGTERM to the thread so
 * a pending sigwait returns. block_stop_signals() must run before any thread starts, and start()
 * comes after it.
 */
#include "server/stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstdlib>

#include "common/console.h"

namespace zirn {
namespace {

constexpr int EXIT_FORCED = 1;

sigset_t stop_signal_set() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

}  // namespace

void block_stop_signals() {
  sigset_t signals = stop_signal_set();
  // The mask is inherited by threads created afterwards, which is why this must run before any of
  // them exist.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
}

void StopSignals::start(std::function<void()> on_stop) {
  {
    std::lock_guard lock(mutex_);
    on_stop_ = std::move(on_stop);
  }
  thread_ = std::thread([this] { wait_for_signal(); });
}

void StopSignals::disarm() {
  std::lock_guard lock(mutex_);
  on_stop_ = nullptr;
}

StopSignals::~StopSignals() {
  {
    std::lock_guard lock(mutex_);
    done_ = true;
    on_stop_ = nullptr;
  }
  finished_.notify_all();
  // If start() never ran, there is no thread to wake or join.
  if (!thread_.joinable()) return;
  // Wakes the thread if it still waits for a signal (it is blocked here, so
  // it stays pending for sigwait).
  pthread_kill(thread_.native_handle(), SIGTERM);
  thread_.join();
}

void StopSignals::wait_for_signal() {
  try {
    const sigset_t signals = stop_signal_set();
    int received = 0;
    if (sigwait(&signals, &received) != 0) return;
    std::unique_lock lock(mutex_);
    // done_ set here means the destructor itself sent the SIGTERM, not a user.
    if (done_) return;
    console_line("  Stopping: no new requests; ingests and refreshes cancel between files");
    if (on_stop_) {
      std::function<void()> stop = std::move(on_stop_);
      on_stop_ = nullptr;
      // This runs with mutex_ held, so disarm() and the destructor wait until the stop action
      // returns.
      stop();
    }
    // This returns true once done_ is set within grace_. The predicate also absorbs spurious
    // wakeups.
    if (finished_.wait_for(lock, grace_, [this] { return done_; })) return;
    console_error("  Still busy " + std::to_string(grace_.count() / 1000) +
                  " s after the stop signal: exiting now (committed data is kept)");
    // _Exit skips destructors and atexit handlers.
    std::_Exit(EXIT_FORCED);
  } catch (...) {
    console_error("  Stopping the server failed");
  }
}

}  // namespace zirn
