#pragma once
// Wall-clock timestamps as the stored formats write them, and steady timers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day);

// Seconds since the epoch (wall clock), like Python's time.time().
double now_epoch_seconds();
// ISO 8601 UTC "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"; the fraction is left out
// when the microseconds are zero (datetime.isoformat()).
std::string utc_now_iso();
// For tests: the wall clock of the two calls above runs `seconds` ahead of
// the system's (0, the default: the system's own), so that a test moves
// past a stored time instead of sleeping until it. Thread-safe.
void _set_wall_clock_offset(double seconds);
// Microseconds rounded half to even (datetime.fromtimestamp); values outside
// the years 1..9999 are clamped, non-finite ones read as 0.
std::string iso_from_epoch(double epoch_seconds);
// Accepts what datetime.fromisoformat accepts (date, optional time, optional
// fraction, "Z" or +HH:MM offset; no offset = UTC). nullopt when unparsable.
std::optional<double> parse_iso8601(std::string_view text);

// Steady-clock stopwatch for durations (never the wall clock).
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double elapsed_ms() const;
  double elapsed_seconds() const { return elapsed_ms() / 1000.0; }
  void restart() { start_ = std::chrono::steady_clock::now(); }

 private:
  std::chrono::steady_clock::time_point start_;
};

// CPU seconds this process has used, every thread counted.
double process_cpu_seconds();
// CPU seconds the calling thread has used.
double thread_cpu_seconds();

// The CPU of the threads doing one piece of work, and of no other: the
// thread that opens a CpuScope on it, and the threads that work started
// while the scope was open and that open a scope on CpuScope::current()
// (engine::parallel_for does). Searches and other requests running
// meanwhile are not counted. Thread-safe.
class CpuAccount {
 public:
  double seconds() const { return static_cast<double>(nanos_.load()) * 1e-9; }
  void add(double seconds) { nanos_ += static_cast<std::int64_t>(seconds * 1e9); }

 private:
  std::atomic<std::int64_t> nanos_{0};
};

// Counts the calling thread's CPU into `account` (null: nothing) until it
// ends; while it is open, CpuScope::current() on this thread is `account`.
// A scope on the account the thread already counts into adds nothing.
class CpuScope {
 public:
  explicit CpuScope(CpuAccount* account);
  ~CpuScope();
  CpuScope(const CpuScope&) = delete;
  CpuScope& operator=(const CpuScope&) = delete;
  // The account this thread counts into; null outside scopes.
  static CpuAccount* current();

 private:
  CpuAccount* previous_;
  CpuAccount* account_;  // null when this scope counts nothing
  double start_ = 0;
};

}  // namespace zirn
