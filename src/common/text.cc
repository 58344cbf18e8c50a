/*
 * Handles UTF-8 text by code points: decoding, validation, repair, counting and cutting, case
 * mapping through ICU, and Python-like white-space splitting and stripping. It also parses numbers
 * the way Python accepts them and decodes Base64 leniently. Every walker over text goes through
 * decode_one, so each maximal invalid subpart becomes one U+FFFD and counts as one code point
 * everywhere alike. The number parsers first fold the text to ASCII with to_ascii_number_text,
 * check the grammar by hand, then convert with strtod_l in the C locale or with checked integer
 * accumulation.
 */
#include "common/text.h"

#include <clocale>
#include <cstdint>
#include <cstring>
#include <cstdlib>
#include <limits>

#include <locale.h>

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>

namespace zirn {
namespace {

// This is used both as decode_one's result for bad bytes and as append_utf8's substitute for
// values it cannot encode.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point at `pos`. Returns the bytes consumed; an invalid
// sequence yields U+FFFD and consumes its maximal invalid subpart (at least one byte).
std::size_t decode_one(std::string_view text, std::size_t pos, char32_t& out) {
  auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte_at(pos);
  if (lead < 0x80) {
    out = lead;
    return 1;
  }
  std::size_t length = 0;
  // Bounds for the second byte only. E0 and F0 raise the low bound to reject overlong forms, ED
  // lowers the high bound to reject surrogates, and F4 lowers it to stay at or below U+10FFFF. For
  // example, ED A0 80 would be U+D800, so A0 fails and one byte is consumed.
  unsigned char low = 0x80, high = 0xBF;
  char32_t value = 0;
  // C0 and C1 are left out because they could only spell overlong two-byte forms. Stray
  // continuation bytes 80–BF and F5–FF fall to the else branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    out = REPLACEMENT;
    return 1;
  }
  for (std::size_t i = 1; i < length; ++i) {
    // A sequence cut off by the end consumes the bytes present. For example, E2 82 at the end
    // takes 2 bytes for one U+FFFD.
    if (pos + i >= text.size()) {
      out = REPLACEMENT;
      return i;
    }
    unsigned char byte = byte_at(pos + i);
    unsigned char lo = i == 1 ? low : 0x80;
    unsigned char hi = i == 1 ? high : 0xBF;
    // The bad byte is not consumed, so the next call decodes it afresh.
    if (byte < lo || byte > hi) {
      out = REPLACEMENT;
      return i;
    }
    // Example: for E2 82 AC, value goes 0x2, then 0x82, then 0x20AC, which is the euro sign.
    value = (value << 6) | (byte & 0x3F);
  }
  out = value;
  return length;
}

bool decode_is_valid(std::string_view text, std::size_t pos, std::size_t& consumed) {
  char32_t cp = 0;
  consumed = decode_one(text, pos, cp);
  // U+FFFD is ambiguous as a result, so the bytes decide whether it was real input or a decoding
  // error.
  if (cp != REPLACEMENT) return true;
  // A literal U+FFFD in the input is valid (EF BF BD).
  return text.substr(pos, consumed) == "\xEF\xBF\xBD";
}

// Byte offset of code point number `count` (or text.size()).
std::size_t offset_of_code_point(std::string_view text, std::size_t count) {
  // Every code point takes at least one byte, so a count at or above the byte size reaches the
  // end.
  if (text.size() <= count) return text.size();  // no code point is shorter than a byte
  std::size_t pos = 0;
  while (count > 0 && pos < text.size()) {
    // Eight ASCII bytes at a time.
    while (count >= 8 && pos + 8 <= text.size()) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + pos, 8);
      // A set high bit in any byte means non-ASCII, which must be decoded one code point at a
      // time.
      if (word & 0x8080808080808080ULL) break;
      pos += 8;
      count -= 8;
    }
    if (count == 0) break;
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      char32_t cp = 0;
      // An invalid subpart counts as one code point here, matching code_point_count and to_u32.
      pos += decode_one(text, pos, cp);
    }
    --count;
  }
  return pos;
}

locale_t c_locale() {
  // Created once and reused, so strtod_l reads "." as the decimal point whatever the process
  // locale is.
  static locale_t locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return locale;
}

// Python accepts any Unicode decimal digit and white space in number texts.
std::string to_ascii_number_text(std::string_view text) {
  std::string out;
  // Surrounding white space is dropped first; inner white space stays ASCII and later fails the
  // grammar check. Any non-ASCII character that is not a decimal digit yields an empty result,
  // which the parsers reject just like empty input.
  for (char32_t cp : to_u32(strip(text))) {
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (u_charType(static_cast<UChar32>(cp)) == U_DECIMAL_DIGIT_NUMBER) {
      // u_charDigitValue gives the digit's value, so for example U+0663 becomes '3'.
      out.push_back(static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(cp))));
    } else {
      return {};
    }
  }
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with single "_" between digits; appends the digits to `out`.
bool take_digits(std::string_view text, std::size_t& pos, std::string& out) {
  std::size_t start = pos;
  while (pos < text.size()) {
    if (is_digit(text[pos])) {
      out.push_back(text[pos++]);
    } else if (text[pos] == '_' && pos > start && pos + 1 < text.size() && is_digit(text[pos - 1]) &&
               is_digit(text[pos + 1])) {
      ++pos;
    } else {
      break;
    }
  }
  return pos > start;
}

// Only a is lowered, so b must already be lower case.
bool equals_ignore_case(std::string_view a, std::string_view b) { return ascii_lower(a) == b; }

}  // namespace

std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out) { return decode_one(text, pos, out); }

bool is_valid_utf8(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    // ASCII bytes are stepped over without decoding.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
      continue;
    }
    std::size_t consumed = 0;
    if (!decode_is_valid(text, pos, consumed)) return false;
    pos += consumed;
  }
  return true;
}

std::string repair_utf8(std::string_view text) {
  // Already valid text, a literal U+FFFD included, is copied unchanged.
  if (is_valid_utf8(text)) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_one(text, pos, cp);
    // Each invalid subpart is re-encoded as EF BF BD, so output may be longer than input.
    append_utf8(out, cp);
  }
  return out;
}

std::size_t code_point_count(std::string_view text) {
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    // For example, "a\xFFb" counts 3.
    pos += decode_one(text, pos, cp);
    ++count;
  }
  return count;
}

std::string cut_code_points(std::string_view text, std::size_t max_code_points) {
  return std::string(text.substr(0, offset_of_code_point(text, max_code_points)));
}

std::string substr_code_points(std::string_view text, std::size_t start, std::size_t length) {
  // A start past the end yields the text's end, so the result is empty. The length is then
  // measured from begin, inside rest.
  std::size_t begin = offset_of_code_point(text, start);
  std::string_view rest = text.substr(begin);
  if (length == std::string::npos) return std::string(rest);
  return std::string(rest.substr(0, offset_of_code_point(rest, length)));
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // Code points never outnumber bytes, so this is an upper bound.
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    pos += decode_one(text, pos, cp);
    out.push_back(cp);
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t cp : text) append_utf8(out, cp);
  return out;
}

void append_utf8(std::string& out, char32_t cp) {
  // Surrogates and values above U+10FFFF become U+FFFD, so every branch below writes well-formed
  // UTF-8.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = REPLACEMENT;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // Example: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string to_lower(std::string_view text) {
  // ICU is given repaired UTF-8. If ICU fails, the repaired text is returned with its case
  // unchanged.
  std::string valid = repair_utf8(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode status = U_ZERO_ERROR;
  // "" selects ICU's root locale, so the mapping does not follow the process's default locale. The
  // sink grows as needed, since lengths can change.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

std::string to_upper(std::string_view text) {
  // Upper-casing can lengthen text, for example ß becomes SS; the sink size is only a starting
  // capacity.
  std::string valid = repair_utf8(text);
  std::string out;
  icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(valid.size()));
  UErrorCode status = U_ZERO_ERROR;
  icu::CaseMap::utf8ToUpper("", 0, icu::StringPiece(valid.data(), static_cast<int32_t>(valid.size())), sink,
                            nullptr, status);
  if (U_FAILURE(status)) return valid;
  return out;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes at or above 0x80 are left as they are, so UTF-8 sequences pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_py_space(char32_t cp) {
  // This range covers tab to carriage return; the next covers 1C–1F and space.
  if (cp >= 0x09 && cp <= 0x0D) return true;
  if (cp >= 0x1C && cp <= 0x20) return true;
  switch (cp) {
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return cp >= 0x2000 && cp <= 0x200A;
  }
}

std::vector<std::string> split_whitespace(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t pos = 0;
  std::size_t word_start = std::string::npos;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t length = decode_one(text, pos, cp);
    // Words are cut at decoded code points but copied as their original bytes, invalid ones
    // included. Empty or all-space text gives no parts.
    if (is_py_space(cp)) {
      if (word_start != std::string::npos) parts.emplace_back(text.substr(word_start, pos - word_start));
      word_start = std::string::npos;
    } else if (word_start == std::string::npos) {
      word_start = pos;
    }
    pos += length;
  }
  if (word_start != std::string::npos) parts.emplace_back(text.substr(word_start));
  return parts;
}

std::vector<std::string> split(std::string_view text, std::string_view sep) {
  std::vector<std::string> parts;
  // An empty separator returns the whole text as one part.
  if (sep.empty()) return {std::string(text)};
  std::size_t start = 0;
  while (true) {
    std::size_t found = text.find(sep, start);
    if (found == std::string_view::npos) break;
    parts.emplace_back(text.substr(start, found - start));
    start = found + sep.size();
  }
  // The remainder after the last separator is always added, so "a,,b" gives "a", "", "b" and ""
  // gives one empty part.
  parts.emplace_back(text.substr(start));
  return parts;
}

std::string_view lstrip(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t length = decode_one(text, pos, cp);
    if (!is_py_space(cp)) break;
    pos += length;
  }
  return text.substr(pos);
}

std::string_view rstrip(std::string_view text) {
  // Decoding only runs forward, so the scan starts at the beginning and remembers where the last
  // non-space code point ended.
  std::size_t end = 0;  // end of the last non-space code point
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t length = decode_one(text, pos, cp);
    pos += length;
    if (!is_py_space(cp)) end = pos;
  }
  return text.substr(0, end);
}

std::string_view strip(std::string_view text) { return rstrip(lstrip(text)); }

std::string_view strip_chars(std::string_view text, std::string_view chars) {
  // This works on bytes, treating chars as a set. If every byte is in the set, the result is an
  // empty view at the end.
  std::size_t begin = text.find_first_not_of(chars);
  if (begin == std::string_view::npos) return text.substr(text.size());
  std::size_t end = text.find_last_not_of(chars);
  return text.substr(begin, end - begin + 1);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::optional<std::string_view> url_scheme(std::string_view url) {
  auto scheme_char = [](char ch, bool first) {
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    if (first) return letter;
    return letter || (ch >= '0' && ch <= '9') || ch == '+' || ch == '-' || ch == '.';
  };
  std::size_t end = 0;
  while (end < url.size() && scheme_char(url[end], end == 0)) ++end;
  if (end == 0 || !url.substr(end).starts_with("://")) return std::nullopt;
  return url.substr(0, end);
}

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(text);
  std::string out;
  std::size_t start = 0;
  while (true) {
    std::size_t found = text.find(from, start);
    if (found == std::string_view::npos) break;
    out += text.substr(start, found - start);
    out += to;
    start = found + from.size();
  }
  out += text.substr(start);
  return out;
}

std::optional<double> parse_py_float(std::string_view raw) {
  std::string text = to_ascii_number_text(raw);
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  std::string_view body = std::string_view(text).substr(pos);
  // Checked before the digits, on the text after the sign, so "-Inf" gives negative infinity. A
  // sign before "nan" is accepted and ignored.
  if (equals_ignore_case(body, "inf") || equals_ignore_case(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (equals_ignore_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  // number rebuilds the text without underscores for strtod_l.
  std::string number = negative ? "-" : "";
  bool int_digits = take_digits(text, pos, number);
  bool frac_digits = false;
  if (pos < text.size() && text[pos] == '.') {
    number.push_back('.');
    ++pos;
    frac_digits = take_digits(text, pos, number);
  }
  // "5." and ".5" pass, and "." alone fails.
  if (!int_digits && !frac_digits) return std::nullopt;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    number.push_back('e');
    ++pos;
    if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) number.push_back(text[pos++]);
    // An exponent marker needs digits after its optional sign.
    if (!take_digits(text, pos, number)) return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Example: " 1_000.5e-3 " becomes "1000.5e-3", which gives 1.0005. Too large an exponent gives
  // infinity from strtod_l.
  return strtod_l(number.c_str(), nullptr, c_locale());
}

std::optional<long long> parse_py_int(std::string_view raw) {
  std::string text = to_ascii_number_text(raw);
  if (text.empty()) return std::nullopt;
  std::size_t pos = 0;
  bool negative = false;
  if (text[pos] == '+' || text[pos] == '-') negative = text[pos++] == '-';
  std::string digits;
  if (!take_digits(text, pos, digits) || pos != text.size()) return std::nullopt;
  unsigned long long magnitude = 0;
  // A negative value may reach one more than the positive maximum, to allow the minimum long long.
  const unsigned long long limit =
      negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
               : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  for (char digit : digits) {
    unsigned value = static_cast<unsigned>(digit - '0');
    // This keeps magnitude * 10 + value within limit. For example, "9223372036854775808" fails on
    // its last digit when positive but passes when negative.
    if (magnitude > (limit - value) / 10) return std::nullopt;
    magnitude = magnitude * 10 + value;
  }
  // Unsigned negation followed by the cast gives the negative value, including -2^63, whose
  // magnitude has no positive long long.
  if (negative) return static_cast<long long>(0 - magnitude);
  return static_cast<long long>(magnitude);
}

std::string strip_control(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    std::size_t length = decode_one(text, pos, cp);
    // The C1 range is tested on decoded code points (C2 80–C2 9F in UTF-8), not on raw bytes.
    bool control = (cp < 0x20 && cp != '\t') || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (!control) {
      // Invalid bytes are written as a real U+FFFD; valid sequences, a literal U+FFFD included,
      // are copied byte for byte.
      if (cp == REPLACEMENT && text.substr(pos, length) != "\xEF\xBF\xBD") {
        append_utf8(out, cp);
      } else {
        out.append(text.substr(pos, length));
      }
    }
    pos += length;
  }
  return out;
}

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  // -1 marks anything outside the standard alphabet, "=" included.
  return -1;
}

}  // namespace

std::string decode_base64(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3 + 3);
  unsigned bits = 0;
  int bit_count = 0;
  // Each character adds 6 bits, and a byte is emitted whenever 8 are available. High bits that
  // shift out of bits are never needed. For example, "TWE=" emits 77 'M' and then 97 'a'; the "="
  // is skipped and the last 2 bits are dropped.
  for (const char c : encoded) {
    const int value = base64_value(c);
    if (value < 0) continue;  // line breaks, padding and stray characters
    bits = (bits << 6) | static_cast<unsigned>(value);
    bit_count += 6;
    if (bit_count >= 8) {
      bit_count -= 8;
      out += static_cast<char>((bits >> bit_count) & 0xFF);
    }
  }
  return out;
}


}  // namespace zirn
