#pragma once
// Waiting for conditions that other threads or processes make true.

#include <chrono>
#include <thread>

namespace zirn::testing {

// How long a test waits for an event that must come before it calls the
// wait failed. Far past what the event takes on the busiest machine: only a
// fault (a deadlock, an event that never comes) gets there, so a test never
// fails because the machine was slow. Not a measure of speed.
inline constexpr double EVENT_WAIT_SECONDS = 120;

// Polls `predicate` every 5 ms until it holds or `seconds` pass; its last
// answer. For a predicate that the awaited event itself makes true: never
// to let time pass before a check that something did not happen.
template <typename Predicate>
bool wait_until(Predicate predicate, double seconds = EVENT_WAIT_SECONDS) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

}  // namespace zirn::testing
