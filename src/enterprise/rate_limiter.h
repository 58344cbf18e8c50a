#pragma once
// Counts events per key (a client address, a user, or an address and a user
// name) in fixed windows: at most `max_events` per window of
// `window_seconds`.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the table, so a count and its test are one step. The table is
// bounded by `max_keys`. An exhausted window is never forgotten before it
// ends (that would hand its key a fresh set of events): to make room for a
// new key, windows that have ended go first, then the oldest running window
// with events left; when every running window is exhausted the new key is
// refused, as if its own window were full.

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace zirn::enterprise {

class RateLimiter {
 public:
  using Clock = std::function<double()>;  // seconds, any origin
  static constexpr std::size_t MAX_KEYS = 10000;

  RateLimiter(std::size_t max_events, double window_seconds, Clock now = {}, std::size_t max_keys = MAX_KEYS);

  // Counts one event of `key`; false (and not counted) when its window is
  // full, or when it is new and the table has no room for it.
  bool try_acquire(const std::string& key);
  // Gives back one event counted in `key`'s running window (an attempt that
  // turned out not to count, e.g. a login that succeeded).
  void release(const std::string& key);
  // True when `key` has no event left in its window.
  bool exhausted(const std::string& key) const;
  std::size_t size() const;

 private:
  struct Window {
    double start = 0.0;
    std::size_t count = 0;
  };
  double now() const;
  // True when a new key fits. REQUIRES: mutex_ held.
  bool make_room_locked(double at);

  const std::size_t max_events_;
  const double window_seconds_;
  Clock clock_;
  const std::size_t max_keys_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn::enterprise
