#pragma once
// Small text helpers shared by the corpus keeper's files.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/pyfmt.h"  // group_thousands, used with these helpers

namespace zirn {

// JSON text of a list of strings in the stored form (", " separators, \u escapes).
std::string json_string_list(const std::vector<std::string>& items);

// Decodes a JSON list of strings; nullopt when the text is not valid JSON or
// not a list. Non-string elements are written as their JSON text.
std::optional<std::vector<std::string>> decode_string_list(const std::optional<std::string>& text);

}  // namespace zirn
