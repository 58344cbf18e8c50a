/*
 * Counts free slots under a mutex and queues blocked callers oldest first; leave hands its slot
 * straight to the oldest waiter, and free_ rises only when none waits.
 */
#include "server/search_gate.h"

#include <semaphore>

namespace zirn {

struct SearchGate::Waiter {
  std::binary_semaphore admitted{0};
};

// A gate of zero slots would block its first caller for good, so it gets one.
SearchGate::SearchGate(std::size_t slots) : free_(slots > 0 ? slots : 1) {}

void SearchGate::enter() {
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    // Taking a free slot while others wait would let this caller jump the queue.
    if (free_ > 0 && waiters_.empty()) {
      --free_;
      return;
    }
    waiters_.push_back(&waiter);
  }
  waiter.admitted.acquire();  // leave() handed this waiter its slot
}

void SearchGate::leave() {
  Waiter* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (waiters_.empty()) {
      ++free_;
      return;
    }
    next = waiters_.front();
    waiters_.pop_front();
  }
  next->admitted.release();
}

std::size_t SearchGate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiters_.size();
}

SearchGate::Pass::Pass(SearchGate* gate) : gate_(gate) {
  if (gate_) gate_->enter();
}

SearchGate::Pass::~Pass() {
  if (gate_) gate_->leave();
}

}  // namespace zirn
