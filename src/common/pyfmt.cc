/*
 * Rounding and text for doubles and integers following Python's rules. py_round rounds the exact
 * binary value. For ndigits of zero or more, it prints correctly rounded fixed text with to_chars
 * and parses it back, falling back to the printf-based format_fixed. For negative ndigits,
 * round_to_tens works digit by digit on the exact decimal expansion. append_py_repr rearranges the
 * shortest round-trip scientific digits into repr's positional or exponent layout. py_fixed,
 * py_int and group_thousands are thin text helpers over the same pieces.
 */
#include "common/pyfmt.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace zirn {
namespace {

// Beyond these, round() returns the value itself or a signed zero.
constexpr int NDIGITS_MAX = 323;
constexpr int NDIGITS_MIN = -308;

// Exact decimal expansion of `value` (glibc prints the exact binary value).
std::string exact_scientific(double value) {
  // 800 digits after the point, plus the leading digit, sign, point and exponent, fit well within
  // 1200 bytes.
  char buffer[1200];
  int written = std::snprintf(buffer, sizeof buffer, "%.800e", value);
  return std::string(buffer, static_cast<std::size_t>(written));
}

// Rounds |value| to a multiple of 10^digits_left (digits_left > 0), ties to even.
double round_to_tens(double value, int digits_left) {
  // Works on the magnitude; copysign restores the sign at the end.
  std::string text = exact_scientific(std::fabs(value));
  std::size_t e_pos = text.find('e');
  int exponent = std::atoi(text.c_str() + e_pos + 1);
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  // digits[0] has weight 10^exponent; keep those with weight >= 10^digits_left.
  int keep = exponent - digits_left + 1;
  // keep below zero means the value is under 10^(digits_left-1), which is less than half of
  // 10^digits_left, so it rounds to zero.
  if (keep < 0) return std::copysign(0.0, value);
  std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
  int first_dropped = digits[static_cast<std::size_t>(keep)] - '0';
  bool rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
  bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
  // When keep is 0, kept is empty and counts as even. For 50.0 with digits_left 2, the first
  // dropped digit is 5 with only zeros after it, so it stays at 0. For 51.0 the rest is nonzero,
  // so it rounds up to "1e2".
  bool round_up = first_dropped > 5 || (first_dropped == 5 && (rest_nonzero || last_odd));
  if (kept.empty()) kept = "0";
  if (round_up) {
    int pos = static_cast<int>(kept.size()) - 1;
    while (pos >= 0 && kept[static_cast<std::size_t>(pos)] == '9') kept[static_cast<std::size_t>(pos--)] = '0';
    if (pos < 0) {
      kept.insert(kept.begin(), '1');
    } else {
      kept[static_cast<std::size_t>(pos)]++;
    }
  }
  // strtod turns the decimal mantissa times 10^digits_left into the nearest double; for example,
  // "12e2" becomes 1200.0.
  std::string number = kept + "e" + std::to_string(digits_left);
  return std::copysign(std::strtod(number.c_str(), nullptr), value);
}

// The exact binary value rounded correctly, ties to even: the text printf's
// "%.*f" gives, without its format parsing.
std::string format_fixed(double value, int decimals) {
  char small[400];
  // to_chars with a precision gives exact, correctly rounded text. It fails only when the text
  // exceeds 400 bytes, and then snprintf first measures the length and then writes.
  auto [end, ec] = std::to_chars(small, small + sizeof small, value, std::chars_format::fixed, decimals);
  if (ec == std::errc()) return std::string(small, end);
  int length = std::snprintf(nullptr, 0, "%.*f", decimals, value);
  if (length < 0) return {};
  std::vector<char> big(static_cast<std::size_t>(length) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  return std::string(big.data(), static_cast<std::size_t>(length));
}

}  // namespace

double py_round(double value, int ndigits) {
  // Zero, NaN and the infinities come back unchanged, so the sign of zero is kept.
  if (!std::isfinite(value) || value == 0.0) return value;
  if (ndigits > NDIGITS_MAX) return value;
  if (ndigits < NDIGITS_MIN) return std::copysign(0.0, value);
  if (ndigits < 0) return round_to_tens(value, -ndigits);
  // Fixed text of any double: up to 309 integer digits, a sign, a point and ndigits.
  char text[NDIGITS_MAX + 320];
  auto [end, ec] = std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, ndigits);
  double rounded = 0.0;
  // If to_chars overflows the buffer or the text doesn't parse back, the printf-based text is
  // parsed instead.
  if (ec != std::errc() || std::from_chars(text, end, rounded).ec != std::errc())
    rounded = std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
  // Keeps the sign when a negative value rounds to zero; for example, -1e-7 at 5 digits gives
  // -0.0.
  return std::copysign(rounded, value);
}

void append_py_repr(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "nan";
    return;
  }
  if (std::isinf(value)) {
    out += value > 0 ? "inf" : "-inf";
    return;
  }
  // Shortest round-trip digits, as d.ddde[+-]x.
  char buffer[64];
  // Example: 0.00012345 becomes "1.2345e-04", which gives digits "12345" and exponent -4.
  char* const end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
  const char* text = buffer;
  if (*text == '-') {
    out += '-';
    ++text;
  }
  const char* e_pos = std::find(text, static_cast<const char*>(end), 'e');
  int exponent = 0;
  // Skips a '+' before the exponent, which from_chars does not accept.
  std::from_chars(e_pos + (e_pos[1] == '+' ? 2 : 1), end, exponent);
  char digits[32];
  std::size_t count = 0;
  for (const char* at = text; at < e_pos; ++at) {
    if (*at != '.') digits[count++] = *at;
  }
  const std::string_view all(digits, count);
  const int decpt = exponent + 1;  // position of the decimal point after the first digit
  // Positional form is used for decpt from -3 to 16. For example, 0.0001 (decpt -3) stays "0.0001"
  // and 1e16 (decpt 17) becomes "1e+16".
  if (decpt > -4 && decpt <= 16) {
    // Example: 0.00012345 has decpt -3, so the text is "0." followed by "000" and "12345".
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += all;
    } else if (static_cast<std::size_t>(decpt) >= count) {
      out += all;
      out.append(static_cast<std::size_t>(decpt) - count, '0');
      out += ".0";
    } else {
      out += all.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += all.substr(static_cast<std::size_t>(decpt));
    }
    return;
  }
  // Exponent form always has at least two exponent digits; for example, 1.5e-7 becomes "1.5e-07".
  out += all[0];
  if (count > 1) {
    out += '.';
    out += all.substr(1);
  }
  out += exponent < 0 ? "e-" : "e+";
  const int magnitude = std::abs(exponent);
  if (magnitude < 10) out += '0';
  char exp_text[8];
  out.append(exp_text, std::to_chars(exp_text, exp_text + sizeof exp_text, magnitude).ptr);
}

std::string py_repr(double value) {
  std::string out;
  append_py_repr(out, value);
  return out;
}

std::string py_fixed(double value, int decimals) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  if (decimals < 0) decimals = 0;
  return format_fixed(value, decimals);
}

std::string py_int(long long value) { return std::to_string(value); }

std::string group_thousands(long long value) {
  // The magnitude as unsigned, so the most negative value has one too.
  const unsigned long long magnitude =
      value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
  const std::string digits = std::to_string(magnitude);
  std::string out = value < 0 ? "-" : "";
  for (std::size_t idx = 0; idx < digits.size(); ++idx) {
    // A comma goes before each digit that has a nonzero multiple of three digits after it;
    // "1234567" gets commas before '2' and '5'.
    if (idx > 0 && (digits.size() - idx) % 3 == 0) out += ',';
    out += digits[idx];
  }
  return out;
}

}  // namespace zirn
