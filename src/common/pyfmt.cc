#include "common/pyfmt.h"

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
  char buffer[1200];
  int written = std::snprintf(buffer, sizeof buffer, "%.800e", value);
  return std::string(buffer, static_cast<std::size_t>(written));
}

// Rounds |value| to a multiple of 10^digits_left (digits_left > 0), ties to even.
double round_to_tens(double value, int digits_left) {
  std::string text = exact_scientific(std::fabs(value));
  std::size_t e_pos = text.find('e');
  int exponent = std::atoi(text.c_str() + e_pos + 1);
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  // digits[0] has weight 10^exponent; keep those with weight >= 10^digits_left.
  int keep = exponent - digits_left + 1;
  if (keep < 0) return std::copysign(0.0, value);
  std::string kept = digits.substr(0, static_cast<std::size_t>(keep));
  int first_dropped = digits[static_cast<std::size_t>(keep)] - '0';
  bool rest_nonzero = digits.find_first_not_of('0', static_cast<std::size_t>(keep) + 1) != std::string::npos;
  bool last_odd = !kept.empty() && ((kept.back() - '0') % 2 == 1);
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
  std::string number = kept + "e" + std::to_string(digits_left);
  return std::copysign(std::strtod(number.c_str(), nullptr), value);
}

// printf rounds the exact binary value correctly, ties to even (glibc).
std::string format_fixed(double value, int decimals) {
  char small[64];
  int length = std::snprintf(small, sizeof small, "%.*f", decimals, value);
  if (length < 0) return {};
  if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, static_cast<std::size_t>(length));
  std::vector<char> big(static_cast<std::size_t>(length) + 1);
  std::snprintf(big.data(), big.size(), "%.*f", decimals, value);
  return std::string(big.data(), static_cast<std::size_t>(length));
}

}  // namespace

double py_round(double value, int ndigits) {
  if (!std::isfinite(value) || value == 0.0) return value;
  if (ndigits > NDIGITS_MAX) return value;
  if (ndigits < NDIGITS_MIN) return std::copysign(0.0, value);
  if (ndigits < 0) return round_to_tens(value, -ndigits);
  double rounded = std::strtod(format_fixed(value, ndigits).c_str(), nullptr);
  return std::copysign(rounded, value);
}

std::string py_repr(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string text(buffer, end);
  bool negative = text[0] == '-';
  if (negative) text.erase(0, 1);
  std::size_t e_pos = text.find('e');
  int exponent = std::atoi(text.c_str() + e_pos + 1);
  std::string digits;
  for (std::size_t i = 0; i < e_pos; ++i) {
    if (text[i] != '.') digits.push_back(text[i]);
  }
  int decpt = exponent + 1;  // position of the decimal point after the first digit
  std::string out = negative ? "-" : "";
  if (decpt > -4 && decpt <= 16) {
    if (decpt <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-decpt), '0');
      out += digits;
    } else if (static_cast<std::size_t>(decpt) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(decpt) - digits.size(), '0');
      out += ".0";
    } else {
      out += digits.substr(0, static_cast<std::size_t>(decpt));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(decpt));
    }
    return out;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  char exp_text[32];
  std::snprintf(exp_text, sizeof exp_text, "e%c%02d", exponent < 0 ? '-' : '+', std::abs(exponent));
  out += exp_text;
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
    if (idx > 0 && (digits.size() - idx) % 3 == 0) out += ',';
    out += digits[idx];
  }
  return out;
}

}  // namespace zirn
