/*
 * These helpers decode UTF-8 by hand and classify code points with ICU's general categories.
 * decode_at is the basis of canonical_digits and of the code-point scans elsewhere. The path
 * helpers split only on "/", which keeps drive letters and URL schemes inside the name.
 */
#include "ingest/citations_text.h"

#include <cstdint>

#include <unicode/uchar.h>

namespace zirn::citations_text {

std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(pos);
  // U+FFFD is set first, so every early return of length 1 reports the replacement character.
  cp = 0xFFFD;
  if (lead < 0x80) {
    cp = lead;
    return 1;
  }
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min_value = 0;
  // Lead bytes C0, C1 and F5 to FF, and stray continuation bytes 80 to BF, fall to the final else
  // and give length 1.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, min_value = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, min_value = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, min_value = 0x10000;
  } else {
    return 1;
  }
  // A truncated sequence also gives length 1, so callers advance a single byte and continue.
  if (pos + length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 1;
    value = (value << 6) | (next & 0x3F);
  }
  // Overlong forms are rejected (for example, E0 80 80 decodes to 0, below 0x800), as are values
  // above U+10FFFF and surrogates.
  if (value < min_value || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 1;
  cp = value;
  return length;
}

bool is_word_char(char32_t cp) {
  if (cp < 0x80) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9') ||
           cp == '_';
  }
  const std::int8_t type = u_charType(static_cast<UChar32>(cp));
  switch (type) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_decimal_digit(char32_t cp) {
  if (cp < 0x80) return cp >= '0' && cp <= '9';
  return u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER;
}

std::string canonical_digits(std::string_view digits) {
  std::string out;
  for (std::size_t pos = 0; pos < digits.size();) {
    char32_t cp = 0;
    pos += decode_at(digits, pos, cp);
    // ICU's u_charDigitValue returns a negative value for non-digits. The U+FFFD produced by
    // malformed bytes is therefore skipped rather than emitted.
    const int value = cp < 0x80 ? static_cast<int>(cp - '0') : u_charDigitValue(static_cast<UChar32>(cp));
    if (value < 0 || value > 9) continue;
    // Leading zeros are dropped, so "007" gives "7". An all-zero input leaves "out" empty and
    // becomes "0" below.
    if (out.empty() && value == 0) continue;
    out.push_back(static_cast<char>('0' + value));
  }
  if (out.empty()) out.push_back('0');
  return out;
}

std::string_view file_name(std::string_view path) {
  std::size_t end = path.size();
  // The loop walks back over trailing slashes and "." components, so "a/b/./" gives "b".
  while (end > 0) {
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") return component;
    if (slash == std::string_view::npos) break;
    end = slash;
  }
  return {};
}

std::string_view file_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  // A leading dot or a trailing dot leaves the name whole. So ".bashrc" and "x." are unchanged,
  // and "a.tar.gz" gives "a.tar".
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return name;
  return name.substr(0, dot);
}

}  // namespace zirn::citations_text
