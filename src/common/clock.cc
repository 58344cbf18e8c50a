/*
 * Converts between epoch seconds and ISO 8601 text in UTC, and measures wall and CPU time.
 * days_from_civil and civil_from_days map Gregorian dates to day counts from 1970-01-01 and back,
 * and format_iso and parse_iso8601 build on them; parse_iso8601 reads its input through the Reader
 * cursor. One process-wide offset, set by _set_wall_clock_offset, shifts now_epoch_seconds and
 * utc_now_iso alike. CpuScope keeps a per-thread current CpuAccount and restores the previous one
 * on exit, so nested scopes charge each stretch of thread CPU time to one account.
 */
#include "common/clock.h"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>

namespace zirn {
namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

std::atomic<std::int64_t> wall_clock_offset_micros{0};  // tests only

}  // namespace

// Counts years from March, so the leap day falls at a year's end, in 400-year eras of 146097 days.
// For 1970-01-01: year 1969, era 4, year_of_era 369, day_of_year 306, day_of_era 135080, and
// 4*146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2;
  // Negative years step down a full era first, so the division floors instead of truncating.
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

// Inverse of days_from_civil. mp counts months from March as 0, so mp 10 and 11 become January and
// February of the next year; days 0 gives 1970-01-01.
void civil_from_days(std::int64_t days, std::int64_t& year, unsigned& month, unsigned& day) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  day = day_of_year - (153 * mp + 2) / 5 + 1;
  month = mp < 10 ? mp + 3 : mp - 9;
  year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2);
}

namespace {

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Month must be 1..12, since it indexes kDays directly.
unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap(year)) return 29;
  return kDays[month - 1];
}

// Splits into whole days and second of day with flooring: seconds -1 gives days -1 and rest 86399,
// which prints 1969-12-31T23:59:59+00:00. Microseconds appear only when nonzero, and the suffix is
// always +00:00.
std::string format_iso(std::int64_t seconds, std::int64_t micros) {
  std::int64_t days = seconds / SECONDS_PER_DAY;
  std::int64_t rest = seconds % SECONDS_PER_DAY;
  if (rest < 0) {
    rest += SECONDS_PER_DAY;
    --days;
  }
  std::int64_t year = 0;
  unsigned month = 0, day = 0;
  civil_from_days(days, year, month, day);
  char buffer[64];
  int length = std::snprintf(buffer, sizeof buffer, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(year),
                             month, day, static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                             static_cast<int>(rest % 60));
  std::string out(buffer, static_cast<std::size_t>(length));
  if (micros != 0) {
    std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(micros));
    out += buffer;
  }
  out += "+00:00";
  return out;
}

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}
  bool at_end() const { return pos_ >= text_.size(); }
  // At the end, peek returns '\0', so every digit or character test fails instead of reading past
  // the text.
  char peek() const { return at_end() ? '\0' : text_[pos_]; }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // Needs exactly `digits` digits, so "9:00" fails as an hour.
  bool number(int digits, int& out) {
    out = 0;
    for (int i = 0; i < digits; ++i) {
      char c = peek();
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
      ++pos_;
    }
    return true;
  }
  // 1+ digits of fraction; the first six count (later ones are dropped).
  bool fraction(int& micros) {
    micros = 0;
    int count = 0;
    while (peek() >= '0' && peek() <= '9') {
      if (count < 6) micros = micros * 10 + (peek() - '0');
      ++count;
      ++pos_;
    }
    // Pads short fractions: ".5" gives 500000 microseconds.
    for (int i = count; i < 6; ++i) micros *= 10;
    return count > 0;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

// HH[:MM[:SS[.ffffff]]] into seconds of the day and microseconds.
bool parse_time(Reader& reader, int& seconds, int& micros, bool allow_fraction) {
  int hour = 0, minute = 0, second = 0;
  micros = 0;
  // Minutes and seconds are optional, and 60 seconds is rejected.
  if (!reader.number(2, hour) || hour > 23) return false;
  if (reader.take(':')) {
    if (!reader.number(2, minute) || minute > 59) return false;
    if (reader.take(':')) {
      if (!reader.number(2, second) || second > 59) return false;
      if (reader.peek() == '.' || reader.peek() == ',') {
        if (!allow_fraction) return false;
        reader.take(reader.peek());
        if (!reader.fraction(micros)) return false;
      }
    }
  }
  seconds = hour * 3600 + minute * 60 + second;
  return true;
}

}  // namespace

double now_epoch_seconds() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration<double>(now).count() + static_cast<double>(wall_clock_offset_micros.load()) * 1e-6;
}

std::string utc_now_iso() {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  // Offset and clock are added in whole microseconds before the split into seconds and
  // microseconds.
  std::int64_t micros = std::chrono::duration_cast<std::chrono::microseconds>(now).count() + wall_clock_offset_micros.load();
  std::int64_t seconds = micros / 1'000'000;
  return format_iso(seconds, micros % 1'000'000);
}

void _set_wall_clock_offset(double seconds) {
  wall_clock_offset_micros = std::llround(seconds * 1e6);
}

std::string iso_from_epoch(double epoch_seconds) {
  // Years 1..9999, as datetime allows; outside that the value is clamped.
  constexpr double EARLIEST = -62135596800.0, LATEST = 253402300799.0;
  if (!std::isfinite(epoch_seconds)) epoch_seconds = 0;
  epoch_seconds = std::min(std::max(epoch_seconds, EARLIEST), LATEST);
  // Microseconds rounded half to even, as datetime.fromtimestamp does.
  double whole = 0;
  double fraction = std::modf(epoch_seconds, &whole);
  double micros = std::nearbyint(fraction * 1e6);
  if (micros >= 1e6) {
    micros -= 1e6;
    whole += 1;
  } else if (micros < 0) {
    micros += 1e6;
    whole -= 1;
  }
  return format_iso(static_cast<std::int64_t>(whole), static_cast<std::int64_t>(micros));
}

// Takes a date alone, or a date with 'T' or a space, a time, and an optional 'Z' or ±HH[:MM[:SS]]
// offset. No offset means UTC, and trailing text fails.
std::optional<double> parse_iso8601(std::string_view text) {
  Reader reader(text);
  int year = 0, month = 0, day = 0;
  if (!reader.number(4, year) || !reader.take('-') || !reader.number(2, month) || !reader.take('-') ||
      !reader.number(2, day)) {
    return std::nullopt;
  }
  if (year < 1 || month < 1 || month > 12 || day < 1 ||
      static_cast<unsigned>(day) > days_in_month(year, static_cast<unsigned>(month))) {
    return std::nullopt;
  }
  int seconds = 0, micros = 0, offset = 0;
  if (!reader.at_end()) {
    if (!reader.take('T') && !reader.take(' ')) return std::nullopt;
    if (!parse_time(reader, seconds, micros, true)) return std::nullopt;
    if (reader.take('Z')) {
      offset = 0;
    } else if (reader.peek() == '+' || reader.peek() == '-') {
      int sign = reader.peek() == '-' ? -1 : 1;
      reader.take(reader.peek());
      int offset_micros = 0;
      if (!parse_time(reader, offset, offset_micros, true)) return std::nullopt;
      offset *= sign;
    }
    if (!reader.at_end()) return std::nullopt;
  }
  std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Subtracting the offset turns local time into UTC: 1970-01-01T01:00:00+01:00 gives 3600 - 3600
  // = 0. Any fraction on the offset is ignored.
  double total = static_cast<double>(days * SECONDS_PER_DAY + seconds - offset);
  return total + micros / 1e6;
}

double Stopwatch::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
}

double process_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

namespace {
thread_local CpuAccount* current_account = nullptr;
}  // namespace

// When the account is already current, account_ stays null and the scope neither times nor swaps,
// so nested scopes on one account do not count time twice. Scopes must end in reverse order, since
// each destructor restores the account its constructor saw.
CpuScope::CpuScope(CpuAccount* account)
    : previous_(current_account), account_(account == current_account ? nullptr : account) {
  if (account_ != nullptr) {
    start_ = thread_cpu_seconds();
    current_account = account_;
  }
}

CpuScope::~CpuScope() {
  if (account_ == nullptr) return;
  account_->add(thread_cpu_seconds() - start_);
  current_account = previous_;
}

CpuAccount* CpuScope::current() { return current_account; }

}  // namespace zirn
