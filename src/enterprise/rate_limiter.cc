/*
 * Counts events per key in fixed windows, using a mutex-guarded map from each key to its window
 * start and count. try_acquire opens, restarts or fills a window, release gives one event back,
 * and exhausted checks a key without counting anything. When the table is full, make_room_locked
 * evicts entries. Time comes from the injected clock, or from epoch seconds when no clock was
 * given.
 */
#include "enterprise/rate_limiter.h"

#include <algorithm>

#include "common/clock.h"

namespace zirn::enterprise {

RateLimiter::RateLimiter(std::size_t max_events, double window_seconds, Clock now, std::size_t max_keys)
    : max_events_(max_events), window_seconds_(window_seconds), clock_(std::move(now)), max_keys_(max_keys) {}

// An empty std::function means no clock was injected, so wall-clock seconds are used.
double RateLimiter::now() const { return clock_ ? clock_() : now_epoch_seconds(); }

bool RateLimiter::make_room_locked(double at) {
  // Ended windows go first; with a 60-second window, one started at 0 is dropped at 60.
  std::erase_if(windows_, [&](const auto& entry) { return at - entry.second.start >= window_seconds_; });
  if (windows_.size() < max_keys_) return true;
  auto oldest = windows_.end();
  for (auto it = windows_.begin(); it != windows_.end(); ++it) {
    // A window with no events left is never evicted, so a locked-out key cannot get a fresh window
    // by waiting for churn.
    if (it->second.count >= max_events_) continue;  // a lock-out stays to its end
    if (oldest == windows_.end() || it->second.start < oldest->second.start) oldest = it;
  }
  // Every running window is exhausted, so the caller refuses the new key.
  if (oldest == windows_.end()) return false;
  windows_.erase(oldest);
  return true;
}

bool RateLimiter::try_acquire(const std::string& key) {
  // The time is read before the lock is taken, so a slow clock does not hold the mutex.
  const double at = now();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end()) {
    if (windows_.size() >= max_keys_ && !make_room_locked(at)) return false;
    it = windows_.emplace(key, Window{at, 0}).first;
  }
  Window& window = it->second;
  // A count of zero also restarts the window, so a key whose events were all released starts
  // timing from now.
  if (window.count == 0 || at - window.start >= window_seconds_) window = Window{at, 0};
  if (window.count >= max_events_) return false;
  ++window.count;
  return true;
}

void RateLimiter::release(const std::string& key) {
  const double at = now();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  // Release ignores an ended window and a zero count, so it never underflows and never credits a
  // window that has already expired.
  if (it == windows_.end() || at - it->second.start >= window_seconds_ || it->second.count == 0) return;
  --it->second.count;
}

bool RateLimiter::exhausted(const std::string& key) const {
  const double at = now();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  // A window that has ended but is still in the map counts as not exhausted.
  if (it == windows_.end() || at - it->second.start >= window_seconds_) return false;
  return it->second.count >= max_events_;
}

std::size_t RateLimiter::size() const {
  std::lock_guard lock(mutex_);
  return windows_.size();
}

}  // namespace zirn::enterprise
