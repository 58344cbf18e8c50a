/*
 * Implements the gate's bookkeeping under one mutex and one condition variable. Writers count
 * themselves in writing_. A restore first raises restores_asking_, which makes enter_write hold
 * new writers back, then waits for writing_ to reach zero and sets restoring_. Each Pass gives its
 * share back through leave(), which wakes every waiter so both kinds check their conditions again.
 */
#include "enterprise/write_gate.h"

namespace zirn::enterprise {

WriteGate::Pass& WriteGate::Pass::operator=(Pass&& other) noexcept {
  // Self-move is skipped: releasing first would let go of the very pass being moved in.
  if (this != &other) {
    release();
    gate_ = other.gate_;
    alone_ = other.alone_;
    other.gate_ = nullptr;
  }
  return *this;
}

void WriteGate::Pass::release() {
  if (gate_ == nullptr) return;
  gate_->leave(alone_);
  gate_ = nullptr;
}

WriteGate::Pass WriteGate::enter_write() {
  std::unique_lock lock(mutex_);
  ++writes_waiting_;
  changed_.wait(lock, [this] { return restores_asking_ == 0; });
  --writes_waiting_;
  ++writing_;
  return Pass(this, false);
}

WriteGate::Pass WriteGate::enter_restore(const std::function<void()>& asked) {
  {
    std::lock_guard lock(mutex_);
    ++restores_asking_;
  }
  if (asked) {
    try {
      asked();
    } catch (...) {
      {
        std::lock_guard lock(mutex_);
        --restores_asking_;
      }
      changed_.notify_all();
      throw;
    }
  }
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return writing_ == 0 && !restoring_; });
  restoring_ = true;
  return Pass(this, true);
}

std::size_t WriteGate::writes_waiting() const {
  std::lock_guard lock(mutex_);
  return writes_waiting_;
}

void WriteGate::leave(bool alone) {
  {
    std::lock_guard lock(mutex_);
    if (alone) {
      --restores_asking_;
      restoring_ = false;
    } else {
      --writing_;
    }
  }
  changed_.notify_all();
}

}  // namespace zirn::enterprise
