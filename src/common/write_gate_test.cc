#include "common/write_gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"

namespace zirn {
namespace {

using Clock = WriteGate::Clock;

// Spins until `done` (another thread's progress), failing after a generous bound.
bool wait_until(const std::function<bool()>& done) {
  const Clock::time_point until = Clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

Clock::time_point far() { return Clock::now() + std::chrono::hours(1); }

// Once a restore asks, a write that comes later waits for it, however long
// the writes already in flight take; they finish first.
TEST(WriteGate, ARestoreThatAskedGoesBeforeLaterWrites) {
  WriteGate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  std::optional<WriteGate::Pass> in_flight = gate.enter_write();
  std::promise<void> asked;
  std::thread restore([&] {
    std::optional<WriteGate::Pass> alone = gate.enter_restore(far(), [&] { asked.set_value(); });
    EXPECT_TRUE(alone.has_value());
    note("restore");
  });
  asked.get_future().wait();
  std::thread later([&] {
    WriteGate::Pass writing = gate.enter_write();
    note("later write");
  });
  ASSERT_TRUE(wait_until([&] { return gate.writes_waiting() == 1; }));
  note("in flight done");
  in_flight.reset();
  restore.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"in flight done", "restore", "later write"}));
  // Nothing is held after them.
  std::optional<WriteGate::Pass> again = gate.enter_restore(far());
  ASSERT_TRUE(again.has_value());
  again.reset();
  WriteGate::Pass writing = gate.enter_write();
}

// A write in flight that does not end by the restore's bound: the restore
// gives up without the gate, and the writes that waited for it go on.
TEST(WriteGate, ARestoreWaitsForWritesInFlightOnlySoLong) {
  WriteGate gate;
  WriteGate::Pass in_flight = gate.enter_write();
  std::atomic<bool> later_wrote{false};
  std::thread later;
  std::optional<WriteGate::Pass> alone = gate.enter_restore(Clock::now(), [&] {
    later = std::thread([&] {
      WriteGate::Pass writing = gate.enter_write();
      later_wrote = true;
    });
    ASSERT_TRUE(wait_until([&] { return gate.writes_waiting() == 1; }));
  });
  EXPECT_FALSE(alone.has_value());
  later.join();
  EXPECT_TRUE(later_wrote);
  in_flight.release();
  EXPECT_TRUE(gate.enter_restore(far()).has_value()) << "the gate is free once the write ended";
}

// Only so many writes wait for a restore: past `may_wait` a write is
// refused at once. A write passes at once as ever when no restore asks, or
// when its thread holds a pass already, however many wait.
TEST(WriteGate, OnlySoManyWritesWaitForARestore) {
  WriteGate gate;
  EXPECT_TRUE(gate.try_enter_write(0).has_value()) << "no restore asks";
  WriteGate::Pass in_flight = gate.enter_write();
  std::promise<void> asked;
  std::thread restore([&] { EXPECT_TRUE(gate.enter_restore(far(), [&] { asked.set_value(); }).has_value()); });
  asked.get_future().wait();
  std::thread waiting([&] { EXPECT_TRUE(gate.try_enter_write(2).has_value()); });
  ASSERT_TRUE(wait_until([&] { return gate.writes_waiting() == 1; }));
  std::thread second([&] { EXPECT_TRUE(gate.try_enter_write(2).has_value()); });
  ASSERT_TRUE(wait_until([&] { return gate.writes_waiting() == 2; }));
  EXPECT_FALSE(std::async(std::launch::async, [&] { return gate.try_enter_write(2).has_value(); }).get());
  EXPECT_EQ(gate.writes_waiting(), 2u) << "a refused write leaves no count behind";
  EXPECT_TRUE(gate.try_enter_write(0).has_value()) << "this thread holds a pass";
  in_flight.release();
  restore.join();
  waiting.join();
  second.join();
  EXPECT_EQ(gate.writes_waiting(), 0u);
  EXPECT_TRUE(gate.try_enter_write(0).has_value());
}

// A write made inside a write (a request's write that takes the folder's
// writers lock for a part of it) passes at once, even while a restore asks:
// it is part of a write in flight, which the restore waits for.
TEST(WriteGate, AWriteInsideAWritePassesWhileARestoreAsks) {
  WriteGate gate;
  std::promise<void> outer_held;
  std::promise<void> asked;
  std::promise<void> nested_done;
  std::thread writer([&] {
    WriteGate::Pass outer = gate.enter_write();
    outer_held.set_value();
    asked.get_future().wait();
    {
      WriteGate::Pass inner = gate.enter_write();
    }
    nested_done.set_value();
  });
  outer_held.get_future().wait();
  std::optional<WriteGate::Pass> alone = gate.enter_restore(far(), [&] { asked.set_value(); });
  writer.join();
  EXPECT_TRUE(alone.has_value());
  EXPECT_EQ(nested_done.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(gate.writes_waiting(), 0u);
}

// The restore's own take-up writes as it goes: a write pass on its thread
// passes at once, and the gate is free once both are let go.
TEST(WriteGate, TheRestoresOwnWritesPass) {
  WriteGate gate;
  std::optional<WriteGate::Pass> alone = gate.enter_restore(far());
  ASSERT_TRUE(alone.has_value());
  {
    WriteGate::Pass own = gate.enter_write();
  }
  alone.reset();
  std::thread other([&] { WriteGate::Pass writing = gate.enter_write(); });
  other.join();
  EXPECT_TRUE(gate.enter_restore(far()).has_value());
}

// One gate per folder, however its path is spelled.
TEST(WriteGate, OneGatePerFolder) {
  TempDir dir("zirn-gate-");
  TempDir other("zirn-gate-");
  WriteGate& gate = WriteGate::of_folder(dir.path());
  for (const std::filesystem::path& spelled : {dir.path() / "", dir.path() / ".", dir.path() / "sub" / ".."}) {
    EXPECT_EQ(&WriteGate::of_folder(spelled), &gate) << spelled;
  }
  EXPECT_NE(&WriteGate::of_folder(other.path()), &gate);
}

}  // namespace
}  // namespace zirn
