#pragma once
// JSON values and the one writer every stored format goes through.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zirn {

// Key order is part of several formats, so objects keep insertion order.
using Json = nlohmann::ordered_json;

// Writes `value` the way the stored formats expect (Python's json.dumps with
// default options): ", " between elements and ": " after keys when compact;
// with indent >= 0, one element per line indented by `indent` spaces and ","
// at line ends. Characters outside ASCII become \uXXXX escapes of their
// UTF-16 code units; floats use the shortest round-trip form ("1.0", "1e-05",
// "1e+16"). Non-finite numbers are written as null. Invalid UTF-8 in strings
// is repaired (U+FFFD) rather than throwing.
std::string dumps(const Json& value, int indent = -1);

// Pieces of a compact dumps, for bodies written without building a Json:
// `text` as dumps writes a string, and `value` as it writes a float.
void append_json_string(std::string& out, std::string_view text);
void append_json_number(std::string& out, double value);

// Deepest nesting of arrays and objects any parsed document may have. Copies,
// comparisons and dumps of a Json recurse once per level, so a deeper
// document could overflow a thread's stack; it is refused before parsing.
inline constexpr std::size_t MAX_JSON_DEPTH = 1000;

// Parses `text`; nullopt when it is not valid JSON or nests deeper than
// MAX_JSON_DEPTH. Never throws.
std::optional<Json> parse_json(std::string_view text);

// True when the brackets of `text` (outside strings) nest deeper than
// `max_depth`; linear, no recursion, meaningful for any text.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

}  // namespace zirn
