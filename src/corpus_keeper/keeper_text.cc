/*
 * Converts string lists to and from JSON text. json_string_list writes a JSON array.
 * decode_string_list reads one back, giving nullopt for missing, invalid or non-array text.
 */
#include "corpus_keeper/keeper_text.h"

#include <optional>

namespace zirn {

std::string json_string_list(const std::vector<std::string>& items) {
  Json list = Json::array();
  for (const std::string& item : items) list.push_back(item);
  return dumps(list);
}

std::optional<std::vector<std::string>> decode_string_list(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::optional<Json> parsed = parse_json(*text);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  std::vector<std::string> items;
  // Non-string elements are kept as their JSON text, so [1] decodes to "1".
  for (const Json& element : *parsed) items.push_back(element.is_string() ? element.get<std::string>() : dumps(element));
  return items;
}

}  // namespace zirn
