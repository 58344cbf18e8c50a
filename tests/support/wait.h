#pragma once
// Polling for conditions that other threads make true.

#include <chrono>
#include <thread>

namespace zirn::testing {

// Polls `predicate` every 5 ms until it holds or `seconds` pass; its last answer.
template <typename Predicate>
bool wait_until(Predicate predicate, double seconds = 20) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

}  // namespace zirn::testing
