#include "enterprise/rate_limiter.h"

#include "common/clock.h"

namespace zirn::enterprise {

RateLimiter::RateLimiter(std::size_t max_events, double window_seconds, Clock now)
    : max_events_(max_events), window_seconds_(window_seconds), clock_(std::move(now)) {}

double RateLimiter::now() const { return clock_ ? clock_() : now_epoch_seconds(); }

bool RateLimiter::try_acquire(const std::string& key) {
  const double at = now();
  std::lock_guard lock(mutex_);
  if (windows_.size() >= MAX_KEYS && windows_.count(key) == 0) {
    std::erase_if(windows_, [&](const auto& entry) { return at - entry.second.start >= window_seconds_; });
    // Every window still running: refuse a new key rather than forget a
    // running one (which would reset its count).
    if (windows_.size() >= MAX_KEYS) return false;
  }
  Window& window = windows_[key];
  if (window.count == 0 || at - window.start >= window_seconds_) window = Window{at, 0};
  if (window.count >= max_events_) return false;
  ++window.count;
  return true;
}

bool RateLimiter::exhausted(const std::string& key) const {
  const double at = now();
  std::lock_guard lock(mutex_);
  auto it = windows_.find(key);
  if (it == windows_.end() || at - it->second.start >= window_seconds_) return false;
  return it->second.count >= max_events_;
}

}  // namespace zirn::enterprise
