#pragma once
// Counts events per key (a client address) in fixed windows: at most
// `max_events` per window of `window_seconds`.
//
// Thread-safety: every member may be called from any thread. The table is
// bounded: windows that have ended are dropped once it holds MAX_KEYS keys.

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

  RateLimiter(std::size_t max_events, double window_seconds, Clock now = {});

  // Counts one event of `key`; false (and not counted) when its window is full.
  bool try_acquire(const std::string& key);
  // True when `key` has no event left in its window.
  bool exhausted(const std::string& key) const;

 private:
  struct Window {
    double start = 0.0;
    std::size_t count = 0;
  };
  double now() const;

  const std::size_t max_events_;
  const double window_seconds_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn::enterprise
