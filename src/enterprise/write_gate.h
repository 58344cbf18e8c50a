#pragma once
// The gate between the requests that may write and a restore's take-up.
// Writes pass it together; a restore passes it alone. It prefers the
// restore: once one asks, new writes wait and only those in flight finish,
// so a steady stream of overlapping writes can't hold a restore off.
//
// Thread-safe. A thread that holds a pass must not ask for another.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace zirn::enterprise {

class WriteGate {
 public:
  // A pass through the gate, let go when destroyed (or by release()).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_), alone_(other.alone_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release();

   private:
    friend class WriteGate;
    Pass(WriteGate* gate, bool alone) : gate_(gate), alone_(alone) {}
    WriteGate* gate_ = nullptr;
    bool alone_ = false;
  };

  // Waits while a restore holds the gate or asks for it.
  Pass enter_write();
  // Asks for the gate (new writes wait from here on), calls `asked` (a test
  // seam; may be empty), then waits for the writes in flight.
  Pass enter_restore(const std::function<void()>& asked = {});

  // Writes waiting at the gate now (for tests that drive a race).
  std::size_t writes_waiting() const;

 private:
  void leave(bool alone);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writing_ = 0;          // GUARDED_BY(mutex_): writes in flight
  std::size_t writes_waiting_ = 0;   // GUARDED_BY(mutex_)
  std::size_t restores_asking_ = 0;  // GUARDED_BY(mutex_): asking or holding
  bool restoring_ = false;           // GUARDED_BY(mutex_)
};

}  // namespace zirn::enterprise
