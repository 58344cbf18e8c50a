#pragma once
// Wall-clock timestamps as the stored formats write them, and steady timers.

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

}  // namespace zirn
