#pragma once
// The gate between the writers of this process on a data folder and a
// restore's take-up. Writes pass it together; a restore passes it alone. It
// prefers the restore: once one asks, new writes wait and only those in
// flight finish, so a steady stream of overlapping writes can't hold a
// restore off; and the restore waits for those only so long.
//
// One gate per data folder (of_folder): the server's requests that write
// and every writer outside them (WritersLock::for_write) pass the same one,
// so once a restore holds it no thread of this process writes the folder.
//
// Thread-safe. A thread that holds a pass passes again at once as a writer
// (a write inside a write, or inside the restore's take-up); a pass is let
// go on the thread that took it. A thread that holds a pass must not ask
// for the restore's.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>

namespace zirn {

// Requests' writes that may wait for a restore at once: the rest are
// refused, so the waiting writes never take up the threads that serve
// reads (32 by default).
inline constexpr std::size_t REQUEST_WRITES_MAY_WAIT = 8;

class WriteGate {
 public:
  using Clock = std::chrono::steady_clock;

  // A pass through the gate, let go when destroyed (or by release()).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept : gate_(other.gate_), kind_(other.kind_) { other.gate_ = nullptr; }
    Pass& operator=(Pass&& other) noexcept;
    Pass(const Pass&) = delete;
    Pass& operator=(const Pass&) = delete;
    ~Pass() { release(); }
    void release();

   private:
    friend class WriteGate;
    enum class Kind { write, nested_write, restore };
    Pass(WriteGate* gate, Kind kind) : gate_(gate), kind_(kind) {}
    WriteGate* gate_ = nullptr;
    Kind kind_ = Kind::write;
  };

  // Waits while a restore holds the gate or asks for it (unless this
  // thread holds a pass already).
  Pass enter_write();
  // As enter_write, but when it would wait and `may_wait` writes wait
  // already, nullopt at once (it neither waited nor passed).
  std::optional<Pass> try_enter_write(std::size_t may_wait);
  // Asks for the gate (new writes wait from here on), calls `asked` (a test
  // seam; may be empty), then waits for the writes in flight until `until`.
  // nullopt when they had not all finished by then: the ask is withdrawn
  // and the writes that waited go on.
  std::optional<Pass> enter_restore(Clock::time_point until, const std::function<void()>& asked = {});

  // Writes waiting at the gate now (for tests that drive a race).
  std::size_t writes_waiting() const;

  // True while this thread holds the restore's pass: its take-up writes
  // the folder that the restore holds alone.
  bool restoring_on_this_thread() const;

  // The gate of this process's writers on `data_dir` (however its path is
  // spelled), made at the first call; it lives as long as the process.
  static WriteGate& of_folder(const std::filesystem::path& data_dir);

 private:
  std::optional<Pass> enter_write_if(const std::optional<std::size_t>& may_wait);
  void leave(Pass::Kind kind);
  void withdraw_ask();

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t writing_ = 0;          // GUARDED_BY(mutex_): writes in flight
  std::size_t writes_waiting_ = 0;   // GUARDED_BY(mutex_)
  std::size_t restores_asking_ = 0;  // GUARDED_BY(mutex_): asking or holding
  bool restoring_ = false;           // GUARDED_BY(mutex_)
};

}  // namespace zirn
