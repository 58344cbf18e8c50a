/*
 * Keeps the gate's shared counts under one mutex: outer writes in flight, writes blocked, restores
 * asking or holding, and whether one holds. Thread-local maps record the passes each thread holds
 * per gate. That lets a holder pass again without the mutex, and lets leave undo the count on the
 * same thread. A restore raises its ask first, which blocks new outer writes, then waits for
 * writing_ to reach zero. leave and withdraw_ask notify every waiter so both sides re-check.
 */
#include "common/write_gate.h"

#include <map>
#include <memory>
#include <set>
#include <string>

namespace zirn {

namespace {

// Passes this thread holds, per gate (writes, and a restore's).
thread_local std::map<const WriteGate*, std::size_t> held_by_thread;
// The gates whose restore pass this thread holds.
thread_local std::set<const WriteGate*> restoring_by_thread;

}  // namespace

// Lets go of this pass's own hold before taking over other's, and clears other so only one object
// releases the gate.
WriteGate::Pass& WriteGate::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    release();
    gate_ = other.gate_;
    kind_ = other.kind_;
    other.gate_ = nullptr;
  }
  return *this;
}

void WriteGate::Pass::release() {
  if (gate_ == nullptr) return;
  gate_->leave(kind_);
  gate_ = nullptr;
}

// With no bound, enter_write_if always reaches the waiting path and returns a pass, so the
// dereference holds.
WriteGate::Pass WriteGate::enter_write() { return *enter_write_if(std::nullopt); }

std::optional<WriteGate::Pass> WriteGate::try_enter_write(std::size_t may_wait) { return enter_write_if(may_wait); }

std::optional<WriteGate::Pass> WriteGate::enter_write_if(const std::optional<std::size_t>& may_wait) {
  // operator[] inserts a zero entry when absent. The refusal path erases it again so that a gate
  // the thread never held leaves no entry.
  std::size_t& held = held_by_thread[this];
  // Any pass this thread holds, a write or a restore's take-up, nests without the mutex. Waiting
  // here would block on its own pass.
  if (held > 0) {
    ++held;
    return Pass(this, Pass::Kind::nested_write);
  }
  std::unique_lock lock(mutex_);
  // Refuses only when waiting would really happen, that is when a restore asks, and may_wait
  // writes already wait. For example, may_wait 2 with 2 waiting refuses the third without touching
  // writes_waiting_.
  if (may_wait && restores_asking_ > 0 && writes_waiting_ >= *may_wait) {
    if (held == 0) held_by_thread.erase(this);
    return std::nullopt;
  }
  ++writes_waiting_;
  // The predicate reads restores_asking_, not restoring_, so a write arriving after an ask waits
  // even before the restore holds the gate.
  changed_.wait(lock, [this] { return restores_asking_ == 0; });
  --writes_waiting_;
  ++writing_;
  held = 1;
  return Pass(this, Pass::Kind::write);
}

void WriteGate::withdraw_ask() {
  {
    std::lock_guard lock(mutex_);
    --restores_asking_;
  }
  changed_.notify_all();
}

std::optional<WriteGate::Pass> WriteGate::enter_restore(Clock::time_point until, const std::function<void()>& asked) {
  {
    std::lock_guard lock(mutex_);
    ++restores_asking_;
  }
  if (asked) {
    // A throwing callback still withdraws the ask before rethrowing; otherwise new writes would
    // stay blocked.
    try {
      asked();
    } catch (...) {
      withdraw_ask();
      throw;
    }
  }
  {
    std::unique_lock lock(mutex_);
    // Passes once no outer write is in flight and no other restore holds. The ask stays counted
    // while holding and is dropped in leave.
    if (changed_.wait_until(lock, until, [this] { return writing_ == 0 && !restoring_; })) {
      restoring_ = true;
      // Counting the restore as a held pass makes later enter_write calls on this thread nest
      // rather than wait behind its own ask.
      ++held_by_thread[this];  // the take-up's own writes pass
      restoring_by_thread.insert(this);
      return Pass(this, Pass::Kind::restore);
    }
  }
  // On timeout, withdrawing the ask lets the writes queued behind it proceed.
  withdraw_ask();
  return std::nullopt;
}

std::size_t WriteGate::writes_waiting() const {
  std::lock_guard lock(mutex_);
  return writes_waiting_;
}

bool WriteGate::restoring_on_this_thread() const { return restoring_by_thread.contains(this); }

void WriteGate::leave(Pass::Kind kind) {
  auto held = held_by_thread.find(this);
  // The thread-local count is undone for every kind, nested passes included, since they share one
  // count with the outer pass.
  if (held != held_by_thread.end() && --held->second == 0) held_by_thread.erase(held);
  // Nested passes never changed the shared counters, so there is nothing to undo or notify.
  if (kind == Pass::Kind::nested_write) return;
  if (kind == Pass::Kind::restore) restoring_by_thread.erase(this);
  {
    std::lock_guard lock(mutex_);
    if (kind == Pass::Kind::restore) {
      --restores_asking_;
      restoring_ = false;
    } else {
      --writing_;
    }
  }
  changed_.notify_all();
}

WriteGate& WriteGate::of_folder(const std::filesystem::path& data_dir) {
  // Never destroyed: threads may pass a gate until the process ends.
  static auto* registry_mutex = new std::mutex;
  static auto* registry = new std::map<std::string, std::unique_ptr<WriteGate>>;  // GUARDED_BY(*registry_mutex)
  std::error_code ignored;
  // Errors are ignored. When canonicalizing yields empty, the normalized absolute path is used
  // instead, and trailing separators are trimmed so that spellings differing only by them share
  // one key.
  std::filesystem::path key = std::filesystem::weakly_canonical(std::filesystem::absolute(data_dir, ignored), ignored);
  if (key.empty()) key = std::filesystem::absolute(data_dir, ignored).lexically_normal();
  std::string name = key.string();
  while (name.size() > 1 && name.back() == '/') name.pop_back();
  std::lock_guard lock(*registry_mutex);
  // The registry lock covers both lookup and creation, so two threads seeing a folder for the
  // first time get the same gate.
  std::unique_ptr<WriteGate>& gate = (*registry)[name];
  if (!gate) gate = std::make_unique<WriteGate>();
  return *gate;
}

}  // namespace zirn
