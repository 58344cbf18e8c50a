#pragma once
// UTF-8 text helpers. Every cut and count is by code points, never bytes.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

bool is_valid_utf8(std::string_view text);
// Invalid sequences become U+FFFD (one per maximal invalid subpart).
std::string repair_utf8(std::string_view text);

std::size_t code_point_count(std::string_view text);
// The first `max_code_points` code points of `text` (all of it when shorter).
std::string cut_code_points(std::string_view text, std::size_t max_code_points);
// Code points [start, start + length) like Python's s[start:start+length].
std::string substr_code_points(std::string_view text, std::size_t start,
                               std::size_t length = std::string::npos);

std::u32string to_u32(std::string_view text);  // invalid bytes -> U+FFFD
// Decodes the code point at `pos` into `out` as to_u32 does; returns the bytes it takes.
std::size_t decode_utf8(std::string_view text, std::size_t pos, char32_t& out);
std::string to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t code_point);

// Full Unicode case mapping through ICU (Python's str.lower / str.upper).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// ASCII-only lower-casing, for protocol tokens and suffixes.
std::string ascii_lower(std::string_view text);

// Python's str.isspace() set for one code point.
bool is_py_space(char32_t code_point);
// Python's str.split() with no argument: runs of Unicode white space.
std::vector<std::string> split_whitespace(std::string_view text);
// Python's str.split(sep) with a non-empty separator.
std::vector<std::string> split(std::string_view text, std::string_view sep);
// Python's str.strip() / lstrip() / rstrip() with no argument (Unicode white space).
std::string_view strip(std::string_view text);
std::string_view lstrip(std::string_view text);
std::string_view rstrip(std::string_view text);
// Strip the given ASCII characters from both ends.
std::string_view strip_chars(std::string_view text, std::string_view chars);

std::string join(const std::vector<std::string>& parts, std::string_view sep);
std::string replace_all(std::string_view text, std::string_view from, std::string_view to);

// The scheme of an address that starts "<scheme>://" (a letter, then
// letters, digits, "+", "-" or "."), as URL readers take one; nullopt for any
// other address, even one holding "://" further on.
std::optional<std::string_view> url_scheme(std::string_view url);

// Python's float(text) acceptance: surrounding white space, sign, digits with
// optional "_" between digits, ".", exponent, "inf"/"infinity"/"nan" in any case.
std::optional<double> parse_py_float(std::string_view text);
// Python's int(text) acceptance (base 10); nullopt on overflow of int64.
std::optional<long long> parse_py_int(std::string_view text);

// For console lines: drops C0/C1 control characters (keeps tab).
std::string strip_control(std::string_view text);

// Base64 (standard alphabet) decoded leniently: characters outside the
// alphabet, padding included, are skipped; trailing odd bits are dropped.
std::string decode_base64(std::string_view encoded);

}  // namespace zirn
