#pragma once
// JSON values and the one writer every stored format goes through.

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

// Parses `text`; nullopt when it is not valid JSON. Never throws.
std::optional<Json> parse_json(std::string_view text);

}  // namespace zirn
