#pragma once
// Admits at most `slots` searches at once and the rest in arrival order.
// With more request workers than cores, searches running side by side share
// the cores and each takes longer; one that must wait here waits only for
// those ahead of it, so a burst's last reply is not held up by every other.
//
// Thread-safety: all members may be called from any number of threads.

#include <cstddef>
#include <deque>
#include <mutex>

namespace zirn {

class SearchGate {
 public:
  explicit SearchGate(std::size_t slots);
  SearchGate(const SearchGate&) = delete;
  SearchGate& operator=(const SearchGate&) = delete;

  // Holds a slot for its lifetime.
  class Pass {
   public:
    explicit Pass(SearchGate* gate);  // null: no gate
    ~Pass();
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;

   private:
    SearchGate* gate_;
  };

  std::size_t waiting() const;

 private:
  struct Waiter;
  void enter();
  void leave();

  mutable std::mutex mutex_;
  std::size_t free_;              // GUARDED_BY(mutex_)
  std::deque<Waiter*> waiters_;  // GUARDED_BY(mutex_), oldest first
};

}  // namespace zirn
