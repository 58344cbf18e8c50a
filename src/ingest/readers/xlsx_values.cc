/*
 * Converts raw .xlsx cell text into typed CellValues. Number-format codes are classified as date
 * or elapsed-time formats, stored serials become times, date-times or durations, and ISO text and
 * _xHHHH_ escapes are decoded. Dates are computed in whole milliseconds and durations in
 * microseconds, with floor division so that negative values move toward earlier instants.
 * Out-of-range input becomes the #VALUE! error cell, and unparsable input stays text.
 */
#include "ingest/readers/xlsx_values.h"

#include <array>
#include <cmath>
#include <cstdint>

#include "common/clock.h"
#include "common/text.h"

namespace zirn::readers {
namespace {

constexpr std::int64_t MS_PER_DAY = 86400000;
constexpr std::int64_t US_PER_DAY = 86400000000;
constexpr std::int64_t MAX_TIMEDELTA_DAYS = 999999999;

ErrorCell value_error() { return ErrorCell{"#VALUE!"}; }

// Rounds toward negative infinity, unlike C++ /; e.g. floor_div(-1, 1000000) is -1 rather than 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Rounds the serial to whole microseconds, rounds any sub-second part to milliseconds
// half-to-even, and splits the result into days plus non-negative seconds and microseconds.
CellValue duration_from_serial(double serial) {
  const double micros = std::nearbyint(serial * 86400.0 * 1e6);
  if (std::fabs(micros) > static_cast<double>(MAX_TIMEDELTA_DAYS) * static_cast<double>(US_PER_DAY)) {
    return value_error();
  }
  auto total = static_cast<std::int64_t>(micros);
  if (total % 1000000 != 0) {
    // Whole seconds (floored) plus the microseconds rounded half-even to ms.
    const std::int64_t seconds = floor_div(total, 1000000);
    std::int64_t fraction = total - seconds * 1000000;
    std::int64_t ms = fraction / 1000;
    const std::int64_t rest = fraction % 1000;
    // Half-to-even on the dropped microseconds: 1234500 µs stays 1.234 s, 1235500 µs becomes 1.236
    // s, and -1500 µs (seconds -1, fraction 998500) becomes -2 ms.
    if (rest > 500 || (rest == 500 && ms % 2 == 1)) ++ms;
    total = seconds * 1000000 + ms * 1000;
  }
  DurationCell out;
  // A negative duration carries its sign only in days: -2 ms gives days -1, seconds 86399 and
  // microseconds 998000.
  out.days = floor_div(total, US_PER_DAY);
  const std::int64_t within = total - out.days * US_PER_DAY;
  out.seconds = within / 1000000;
  out.microseconds = within % 1000000;
  return out;
}

// A case-sensitive prefix test; is_duration_format lowercases first, which is why "[MM]:ss"
// counts.
bool is_elapsed_token(std::string_view text) {
  static constexpr std::array<std::string_view, 6> TOKENS = {"[h]", "[hh]", "[m]", "[mm]", "[s]", "[ss]"};
  for (std::string_view token : TOKENS) {
    if (text.starts_with(token)) return true;
  }
  return false;
}

// Drops "quoted" literals and [bracketed] groups other than elapsed-time fields.
std::string strip_literals(std::string_view code) {
  // An unclosed quote or bracket is kept as an ordinary character. Example: "[$-409]mmmm d"
  // becomes "mmmm d", while "[h]:mm" stays whole.
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (c == '"') {
      const std::size_t close = code.find('"', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    } else if (c == '[' && !is_elapsed_token(code.substr(i))) {
      const std::size_t close = code.find(']', i + 1);
      if (close != std::string_view::npos) {
        i = close;
        continue;
      }
    }
    out.push_back(c);
  }
  return out;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads exactly `count` ASCII digits starting at `at`; returns false if the text is too short or a
// character is not a digit.
bool read_digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
  if (at + count > text.size()) return false;
  out = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

// "HH:MM:SS[.ffffff...]" at `at`, the rest only "Z" or nothing.
bool parse_clock(std::string_view text, std::size_t at, TimeCell& out) {
  // The at+2 bound check must come before the colon is read, because read_digits only guarantees
  // positions at and at+1.
  if (!read_digits(text, at, 2, out.hour) || at + 2 >= text.size() || text[at + 2] != ':' ||
      !read_digits(text, at + 3, 2, out.minute)) {
    return false;
  }
  std::size_t pos = at + 5;
  out.second = 0;
  if (pos < text.size() && text[pos] == ':') {
    if (!read_digits(text, pos + 1, 2, out.second)) return false;
    pos += 3;
  }
  out.microsecond = 0;
  if (pos < text.size() && text[pos] == '.') {
    int scale = 100000;
    // Each digit adds its place value in microseconds; from the seventh digit on, scale is 0, so
    // ".1234567" gives 123456.
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      out.microsecond += (text[pos] - '0') * scale;
      scale /= 10;
    }
  }
  // Only a trailing Z is accepted; an offset such as +01:00 leaves text unconsumed and fails.
  if (pos < text.size() && text[pos] == 'Z') ++pos;
  return pos == text.size() && out.hour < 24 && out.minute < 60 && out.second < 60;
}

}  // namespace

std::string_view builtin_number_format(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/??";
    case 14: return "mm-dd-yy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yy h:mm";
    case 37: return "#,##0_);(#,##0)";
    case 38: return "#,##0_);[Red](#,##0)";
    case 39: return "#,##0.00_);(#,##0.00)";
    case 40: return "#,##0.00_);[Red](#,##0.00)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mmss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    default: return "";
  }
}

bool is_date_format(std::string_view code) {
  // Only the first section counts, so "0;[Red]dd" checks just "0". A date letter preceded by '_'
  // or '\\' is not a field, so "0_d" and "0\\d" are not dates.
  const std::string stripped = strip_literals(code.substr(0, code.find(';')));
  for (std::size_t i = 0; i < stripped.size(); ++i) {
    const char c = stripped[i];
    const bool date_letter = std::string_view("dmhysDMHYS").find(c) != std::string_view::npos;
    if (date_letter && (i == 0 || (stripped[i - 1] != '_' && stripped[i - 1] != '\\'))) return true;
  }
  return false;
}

bool is_duration_format(std::string_view code) {
  return is_elapsed_token(ascii_lower(code.substr(0, code.find(';'))));
}

// Durations are handled before the 4e6 bound and the year check, so they are limited only by their
// own day count.
CellValue from_serial(double serial, bool date1904, bool duration) {
  if (!std::isfinite(serial)) return value_error();
  if (duration) return duration_from_serial(serial);
  if (std::fabs(serial) > 4e6) return value_error();  // far outside the years 1..9999
  double day = std::floor(serial);
  const double fraction = serial - day;
  // The fraction is rounded to whole milliseconds first, so 0.99999999999 gives 86400000 ms, a
  // full day.
  const auto diff_ms = static_cast<std::int64_t>(std::nearbyint(fraction * 86400 * 1000));
  // A serial in [0, 1) is a bare time of day unless rounding reached a full day; 0.99999999999
  // falls through and becomes 1900-01-01 00:00:00.
  if (serial >= 0 && serial < 1 && diff_ms < MS_PER_DAY) {
    TimeCell time;
    time.hour = static_cast<int>(diff_ms / 3600000);
    time.minute = static_cast<int>(diff_ms / 60000 % 60);
    time.second = static_cast<int>(diff_ms / 1000 % 60);
    time.microsecond = static_cast<int>(diff_ms % 1000 * 1000);
    return time;
  }
  // In the 1900 system, serials below 60 are shifted by one day against the 1899-12-30 epoch: 10
  // becomes day 11, 1900-01-10, while 61 is unshifted and lands on 1900-03-01.
  if (serial > 0 && serial < 60 && !date1904) day += 1;
  const std::int64_t epoch = date1904 ? days_from_civil(1904, 1, 1) : days_from_civil(1899, 12, 30);
  const std::int64_t total_ms = (epoch + static_cast<std::int64_t>(day)) * MS_PER_DAY + diff_ms;
  // total_ms is negative for negative serials, and floor division keeps the time of day within
  // 0..86399999 ms.
  const std::int64_t days = floor_div(total_ms, MS_PER_DAY);
  const std::int64_t ms = total_ms - days * MS_PER_DAY;
  DateTimeCell out;
  std::int64_t year = 0;
  unsigned month = 0;
  unsigned mday = 0;
  civil_from_days(days, year, month, mday);
  // This check sets the exact 1..9999 range behind the looser 4e6 bound; 3000000 and -700000 both
  // give #VALUE!.
  if (year < 1 || year > 9999) return value_error();
  out.year = static_cast<int>(year);
  out.month = static_cast<int>(month);
  out.day = static_cast<int>(mday);
  out.hour = static_cast<int>(ms / 3600000);
  out.minute = static_cast<int>(ms / 60000 % 60);
  out.second = static_cast<int>(ms / 1000 % 60);
  out.microsecond = static_cast<int>(ms % 1000 * 1000);
  return out;
}

CellValue parse_stored_number(std::string_view text) {
  const std::string_view trimmed = strip(text);
  // A '.', 'e' or 'E' marks a float; if parse_py_float rejects it, the untrimmed original text is
  // returned.
  if (trimmed.find_first_of(".eE") != std::string_view::npos) {
    if (auto value = parse_py_float(trimmed)) return *value;
    return std::string(text);
  }
  IntegerCell integer = integer_cell(trimmed);
  // No integer digits means non-numeric text, or words such as inf and nan that parse_py_float
  // still accepts.
  if (integer.digits.empty()) {
    if (auto value = parse_py_float(trimmed)) return *value;  // "inf", "nan"
    return std::string(text);
  }
  return integer;
}

CellValue parse_iso_datetime(std::string_view text) {
  DateTimeCell date;
  if (text.size() >= 10 && text[4] == '-' && text[7] == '-' && read_digits(text, 0, 4, date.year) &&
      read_digits(text, 5, 2, date.month) && read_digits(text, 8, 2, date.day) && date.year >= 1 &&
      date.month >= 1 && date.month <= 12 && date.day >= 1 && date.day <= 31) {
    // A bare date means midnight. A date followed by anything but a valid clock after T or a space
    // stays text.
    if (text.size() == 10) return date;
    TimeCell clock;
    if ((text[10] == 'T' || text[10] == ' ') && parse_clock(text, 11, clock)) {
      date.hour = clock.hour;
      date.minute = clock.minute;
      date.second = clock.second;
      date.microsecond = clock.microsecond;
      return date;
    }
    return std::string(text);
  }
  TimeCell clock;
  if (parse_clock(text, 0, clock)) return clock;
  return std::string(text);
}

std::string unescape_ooxml_string(std::string_view text) {
  if (text.find("_x") == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape is exactly seven characters: _x, four hex digits, then _, and i+6 < size keeps the
    // closing _ in range. "_xZZZZ_" fails the hex test and is copied as is.
    if (text[i] == '_' && i + 6 < text.size() && text[i + 1] == 'x' && text[i + 6] == '_') {
      int value = 0;
      bool ok = true;
      for (std::size_t k = i + 2; k < i + 6 && ok; ++k) {
        const int digit = hex_digit(text[k]);
        ok = digit >= 0;
        value = value * 16 + digit;
      }
      if (ok) {
        // A lone surrogate cannot be encoded in UTF-8, so it becomes U+FFFD.
        const bool surrogate = value >= 0xD800 && value <= 0xDFFF;
        append_utf8(out, surrogate ? U'\uFFFD' : static_cast<char32_t>(value));
        i += 6;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace zirn::readers
