#pragma once
// Small text helpers shared by the citation sources (not part of the library's
// public surface): code-point decoding, character classes, path pieces.

#include <cstddef>
#include <string>
#include <string_view>

namespace zirn::citations_text {

// Decodes the code point at byte `pos` into `cp` and returns its length in
// bytes (>= 1). A malformed sequence yields U+FFFD with length 1.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp);

// Regex \w with Unicode classes: letters, numbers and "_".
bool is_word_char(char32_t cp);
// Regex \d with Unicode classes: decimal digits of any script.
bool is_decimal_digit(char32_t cp);

// Decimal digits (any script) as ASCII digits without leading zeros ("0" for
// all zeros). REQUIRES: every code point of `digits` is a decimal digit.
std::string canonical_digits(std::string_view digits);

// Last path component with "/" as the only separator; empty components and
// "." are skipped, so "a/b/" gives "b" and "", "." and "/" give "".
std::string_view file_name(std::string_view path);
// The name without its last suffix; the suffix starts at the last "." when
// that dot is neither the first nor the last character of the name.
std::string_view file_stem(std::string_view name);

}  // namespace zirn::citations_text
