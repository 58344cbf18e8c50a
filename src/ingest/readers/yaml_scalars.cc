/*
 * Gives each plain YAML 1.1 scalar its standard tag, then builds each scalar tag's value into a
 * Scalar: its display text plus a key string. Two values are the same mapping key when their keys
 * are equal. The key prefix names a family: "n:" for integers, booleans and whole floats (so 1,
 * 1.0 and true collide), "f:" for other floats, "s:" strings, "z" null, "d:" dates, "t:"
 * timestamps and "b:" binary. A value that does not fit its tag gives an error message in the
 * variant instead of a Scalar. The resolver list and the timestamp pattern are function-local
 * statics, built once on first use.
 */
#include "ingest/readers/yaml_scalars.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "common/pyfmt.h"
#include "common/regex.h"
#include "common/text.h"
#include "ingest/readers/big_decimal.h"

namespace zirn::readers::yaml {
namespace {

using Built = std::variant<Scalar, std::string>;

// Integers in bases other than ten are converted digit by digit; past this
// length the conversion would grow quadratic on hostile input.
constexpr std::size_t MAX_CONVERTED_DIGITS = 4300;

// One implicit rule: a plain value gets `tag` when its first character is in `first_chars` and the
// whole value matches `pattern`.
struct Resolver {
  std::string_view tag;
  std::string_view first_chars;  // "" = only the empty value
  Regex pattern;
};

// The implicit resolvers of the YAML 1.1 type repository, in the order they
// are tried; each applies only to values starting with one of its characters.
const std::vector<Resolver>& resolvers() {
  // Built once, with thread-safe static initialisation; resolve_plain takes the first rule that
  // matches, in this order.
  static const std::vector<Resolver> list = [] {
    std::vector<Resolver> made;
    // "y" and "n" pass the first-character filter but not the pattern, so a lone "y" stays a
    // string.
    made.push_back({TAG_BOOL, "yYnNtTfFoO",
                    Regex("^(?:yes|Yes|YES|no|No|NO|true|True|TRUE|false|False|FALSE"
                          "|on|On|ON|off|Off|OFF)$")});
    // A float needs a dot, and an exponent needs an explicit sign: "1.0e+5" is a float, while
    // "1e5" matches no rule and stays a string. "1:30.5" is a base-60 float.
    made.push_back({TAG_FLOAT, "-+0123456789.",
                    Regex("^(?:[-+]?(?:[0-9][0-9_]*)\\.[0-9_]*(?:[eE][-+][0-9]+)?"
                          "|\\.[0-9][0-9_]*(?:[eE][-+][0-9]+)?"
                          "|[-+]?[0-9][0-9_]*(?::[0-5]?[0-9])+\\.[0-9_]*"
                          "|[-+]?\\.(?:inf|Inf|INF)"
                          "|\\.(?:nan|NaN|NAN))$")});
    // A leading 0 followed by more digits is octal. "09" matches no branch here, because 9 is not
    // an octal digit and a decimal may not start with 0, so it stays a string.
    made.push_back({TAG_INT, "-+0123456789",
                    Regex("^(?:[-+]?0b[0-1_]+"
                          "|[-+]?0[0-7_]+"
                          "|[-+]?(?:0|[1-9][0-9_]*)"
                          "|[-+]?0x[0-9a-fA-F_]+"
                          "|[-+]?[1-9][0-9_]*(?::[0-5]?[0-9])+)$")});
    made.push_back({TAG_MERGE, "<", Regex("^(?:<<)$")});
    made.push_back({TAG_NULL, "~nN", Regex("^(?:~|null|Null|NULL)$")});
    // A bare date needs two-digit month and day. With a time part, one-digit month, day and hour
    // are allowed.
    made.push_back({TAG_TIMESTAMP, "0123456789",
                    Regex("^(?:[0-9][0-9][0-9][0-9]-[0-9][0-9]-[0-9][0-9]"
                          "|[0-9][0-9][0-9][0-9]-[0-9][0-9]?-[0-9][0-9]?"
                          "(?:[Tt]|[ \\t]+)[0-9][0-9]?"
                          ":[0-9][0-9]:[0-9][0-9](?:\\.[0-9]*)?"
                          "(?:[ \\t]*(?:Z|[-+][0-9][0-9]?(?::[0-9][0-9])?))?)$")});
    made.push_back({TAG_VALUE, "=", Regex("^(?:=)$")});
    return made;
  }();
  return list;
}

// Groups 1 to 3 are year, month and day; 4 to 6 are hour, minute and second; 7 is the fraction.
// Group 8 is the whole zone, so "Z" sets 8 without 9. Groups 9 to 11 are the sign, hour and minute
// of an offset.
const Regex& timestamp_parts() {
  static const Regex pattern(
      "^([0-9][0-9][0-9][0-9])-([0-9][0-9]?)-([0-9][0-9]?)"
      "(?:(?:[Tt]|[ \\t]+)([0-9][0-9]?):([0-9][0-9]):([0-9][0-9])"
      "(?:\\.([0-9]*))?"
      "(?:[ \\t]*(Z|([-+])([0-9][0-9]?)(?::([0-9][0-9]))?))?)?$");
  return pattern;
}

// Underscores are digit separators in ints and floats: "1_000" becomes "1000".
std::string without_underscores(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (const char c : value) {
    if (c != '_') out.push_back(c);
  }
  return out;
}

// 99 is at least any base used here, so a character outside 0-9 and a-z is rejected by the base
// check in parse_digits.
int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

// Accumulates value = value * base + digit, so "1F" in base 16 gives 1, then 1*16+15 = 31. Empty
// digits, as in "0x_", are an error. Only non-decimal bases are capped by length.
std::optional<BigDecimal> parse_digits(std::string_view digits, std::uint32_t base) {
  if (digits.empty() || (base != 10 && digits.size() > MAX_CONVERTED_DIGITS)) return std::nullopt;
  BigDecimal value;
  for (const char c : digits) {
    const int digit = digit_value(c);
    if (digit >= static_cast<int>(base)) return std::nullopt;
    value.multiply_add(base, static_cast<std::uint32_t>(digit));
  }
  return value;
}

// Reads the parts as base 60 from the left: "190:20:30" gives 190, then 11420, then 685230. An
// empty part, as in "1::2", fails in parse_digits.
std::optional<BigDecimal> parse_sexagesimal(std::string_view value) {
  const std::vector<std::string> parts = split(value, ":");
  if (parts.size() > MAX_CONVERTED_DIGITS) return std::nullopt;
  BigDecimal total;
  for (const std::string& part : parts) {
    std::optional<BigDecimal> number = parse_digits(part, 10);
    if (!number || part.size() > MAX_CONVERTED_DIGITS) return std::nullopt;
    total.multiply(60);
    total.add(*number);
  }
  return total;
}

// Zero is never signed, so "-0" reads as "0". The key shares the "n:" family with booleans and
// whole floats.
Built integer_scalar(const BigDecimal& magnitude, bool negative) {
  std::string digits = magnitude.to_string();
  if (negative && !magnitude.is_zero()) digits.insert(digits.begin(), '-');
  return Scalar{digits, "n:" + digits};
}

// The sign is taken after underscores are removed. The prefix branches run in order, so "0b", "0x"
// and "0o" are stripped before a leading 0 means octal: "010" gives 8. An explicit !!int "09"
// fails because 9 is not an octal digit.
Built construct_int(std::string_view raw) {
  std::string value = without_underscores(raw);
  if (value.empty()) return "invalid literal for int(): " + std::string(raw);
  const bool negative = value[0] == '-';
  if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
  std::optional<BigDecimal> magnitude;
  if (value == "0") {
    magnitude = BigDecimal();
  } else if (value.starts_with("0b")) {
    magnitude = parse_digits(std::string_view(value).substr(2), 2);
  } else if (value.starts_with("0x")) {
    magnitude = parse_digits(std::string_view(value).substr(2), 16);
  } else if (value.starts_with("0o")) {
    magnitude = parse_digits(std::string_view(value).substr(2), 8);
  } else if (value.starts_with("0")) {
    magnitude = parse_digits(value, 8);
  } else if (value.find(':') != std::string::npos) {
    magnitude = parse_sexagesimal(value);
  } else {
    magnitude = parse_digits(value, 10);
  }
  if (!magnitude) return "invalid literal for int(): " + std::string(cut_code_points(raw, 64));
  return integer_scalar(*magnitude, negative);
}

// A whole finite float gets the integer key, so 1.0 and 1 are one key. "%.0f" prints every digit
// of the integer part, and 400 bytes hold the largest double. -0.0 is printed as 0, giving "n:0".
std::string float_key(double value) {
  if (std::isnan(value)) return "";  // never equal to another key
  if (std::isinf(value)) return value > 0 ? "f:inf" : "f:-inf";
  if (value == std::floor(value)) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%.0f", value == 0 ? 0.0 : value);
    return std::string("n:") + buffer;
  }
  return "f:" + py_repr(value);
}

Built float_scalar(double value) { return Scalar{py_repr(value), float_key(value)}; }

// Lowercasing lets ".INF", ".Inf" and ".NaN" match. The sign is removed first and applied at the
// end, so "-.inf" gives -inf.
Built construct_float(std::string_view raw) {
  std::string value = to_lower(without_underscores(raw));
  if (value.empty()) return std::string("could not convert string to float: ''");
  const double sign = value[0] == '-' ? -1.0 : 1.0;
  if (value[0] == '-' || value[0] == '+') value.erase(0, 1);
  if (value == ".inf") return float_scalar(sign * HUGE_VAL);
  if (value == ".nan") return float_scalar(std::nan(""));
  if (value.find(':') == std::string::npos) {
    std::optional<double> number = parse_py_float(value);
    if (!number) return "could not convert string to float: " + std::string(cut_code_points(raw, 64));
    return float_scalar(sign * *number);
  }
  // Base-60 parts are read from the right with a growing weight: "1:30.5" gives 30.5*1 + 1*60 =
  // 90.5.
  std::vector<std::string> parts = split(value, ":");
  double total = 0.0;
  double base = 1.0;
  for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
    std::optional<double> digit = parse_py_float(*it);
    if (!digit) return "could not convert string to float: " + std::string(cut_code_points(raw, 64));
    total += *digit * base;
    base *= 60;
  }
  return float_scalar(sign * total);
}

// The keys equal those of integers 1 and 0, so true and 1 are the same mapping key.
Built construct_bool(std::string_view raw) {
  const std::string value = to_lower(raw);
  if (value == "yes" || value == "true" || value == "on") return Scalar{"True", "n:1"};
  if (value == "no" || value == "false" || value == "off") return Scalar{"False", "n:0"};
  return "not a boolean: " + std::string(cut_code_points(raw, 64));
}

// Gregorian rule: 2000 is a leap year and 1900 is not.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// `month` must already be in 1..12; construct_timestamp checks this before calling.
int days_in_month(int year, int month) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && leap_year(year) ? 29 : DAYS[month - 1];
}

int number_of(const Regex::Match& match, int group) { return std::stoi(match.str(group)); }

std::string two_digits(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// The zone of a timestamp as "+HH:MM" ("" without one), or why it is invalid.
struct ZoneOffset {
  std::string text;
  std::string error;
};

// The sign is '-' only for a nonzero offset: "-5" gives "-05:00", while "-0" gives "+00:00". 24
// hours or more is rejected, so "+23:59" loads and "+24:00" fails.
ZoneOffset zone_offset(const Regex::Match& match) {
  if (!match.has(8)) return {};
  if (!match.has(9)) return {"+00:00", ""};  // "Z"
  const int minutes = number_of(match, 10) * 60 + (match.has(11) ? number_of(match, 11) : 0);
  if (minutes >= 24 * 60) {
    return {"", "offset must be a timedelta strictly between -timedelta(hours=24) and "
                "timedelta(hours=24)"};
  }
  const char sign = match.str(9) == "-" && minutes != 0 ? '-' : '+';
  return {std::string(1, sign) + two_digits(minutes / 60) + ":" + two_digits(minutes % 60), ""};
}

// The date is checked first, then the time fields, then the zone; the first failure returns its
// message. A date alone gets a "d:" key, so it never equals a timestamp at midnight.
Built construct_timestamp(std::string_view value) {
  std::optional<Regex::Match> match = timestamp_parts().match(value);
  if (!match) return "not a timestamp: " + std::string(cut_code_points(value, 64));
  const int year = number_of(*match, 1);
  const int month = number_of(*match, 2);
  const int day = number_of(*match, 3);
  if (year < 1) return std::string("year 0 is out of range");
  if (month < 1 || month > 12) return std::string("month must be in 1..12");
  if (day < 1 || day > days_in_month(year, month)) return std::string("day is out of range for month");
  char date[40];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", year, month, day);
  if (!match->has(4)) return Scalar{date, std::string("d:") + date};
  const int hour = number_of(*match, 4);
  const int minute = number_of(*match, 5);
  const int second = number_of(*match, 6);
  if (hour > 23) return std::string("hour must be in 0..23");
  if (minute > 59) return std::string("minute must be in 0..59");
  if (second > 59) return std::string("second must be in 0..59");
  std::string text = std::string(date) + " " + two_digits(hour) + ":" + two_digits(minute) + ":" +
                     two_digits(second);
  // The fraction is truncated to six digits, not rounded, and then padded: ".10" becomes
  // ".100000". An all-zero fraction such as ".000" is dropped.
  std::string fraction = match->has(7) ? match->str(7).substr(0, 6) : std::string();
  if (!fraction.empty()) {
    fraction.resize(6, '0');
    if (fraction != "000000") text += "." + fraction;
  }
  const ZoneOffset zone = zone_offset(*match);
  if (!zone.error.empty()) return zone.error;
  text += zone.text;
  return Scalar{text, "t:" + text};
}

// Binary data reads as its decoded text when that is UTF-8, else as the
// base64 text itself (white space removed).
Built construct_binary(std::string_view value) {
  // Only base64 alphabet characters are kept, so white space and line breaks inside the value are
  // dropped before the length check.
  std::string compact;
  for (const char c : value) {
    const bool symbol = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                        c == '/' || c == '=';
    if (symbol) compact.push_back(c);
  }
  if (compact.size() % 4 != 0) return std::string("failed to decode base64 data: Incorrect padding");
  const std::string decoded = decode_base64(compact);
  std::string text = is_valid_utf8(decoded) ? decoded : compact;
  // The key uses the compacted text, so the same data split over lines differently is still one
  // key.
  return Scalar{text, "b:" + compact};
}

}  // namespace

// An empty plain value, as in "g:" with nothing after it, is null. The first-character filter
// skips a rule before its regex runs. A value no rule matches is a string.
std::string_view resolve_plain(std::string_view value) {
  if (value.empty()) return TAG_NULL;
  for (const Resolver& resolver : resolvers()) {
    if (resolver.first_chars.find(value.front()) == std::string_view::npos) continue;
    if (resolver.pattern.match(value)) return resolver.tag;
  }
  return TAG_STR;
}

// Strings get an "s:" key, so "1" and 1 stay distinct keys. Any other tag, including merge, value
// and the collection tags, gives nullopt.
std::optional<Built> construct_scalar(std::string_view tag, std::string_view value) {
  if (tag == TAG_STR) return Built(Scalar{std::string(value), "s:" + std::string(value)});
  if (tag == TAG_NULL) return Built(Scalar{"None", "z"});
  if (tag == TAG_BOOL) return construct_bool(value);
  if (tag == TAG_INT) return construct_int(value);
  if (tag == TAG_FLOAT) return construct_float(value);
  if (tag == TAG_TIMESTAMP) return construct_timestamp(value);
  if (tag == TAG_BINARY) return construct_binary(value);
  return std::nullopt;
}

}  // namespace zirn::readers::yaml
