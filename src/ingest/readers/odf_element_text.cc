/*
 * Flattens one OpenDocument element into text. It walks the element's subtree with xml_next,
 * appending character data and the characters that text:tab, text:line-break and text:s stand for.
 * OdfNames gathers the prefixes bound to the text namespace once per document, so spacing elements
 * are matched by namespace rather than by a literal "text:" prefix. odf_element_text_within stops
 * as soon as a byte bound is passed, and the two _odf_element_text overloads call it with no
 * bound.
 */
#include "ingest/readers/odf_element_text.h"

#include <algorithm>
#include <optional>

#include "ingest/readers/package_xml.h"

namespace zirn::readers {
namespace {

// The repeat count of a <text:s> element: its "c" attribute when it is a
// positive whole number, else 1.
unsigned long space_count(const pugi::xml_node& space) {
  for (pugi::xml_attribute attribute = space.first_attribute(); attribute; attribute = attribute.next_attribute()) {
    const std::string_view name = attribute.name();
    // Any attribute whose local name is "c" counts, whatever its prefix. Only the first such
    // attribute is looked at.
    if (name != "c" && !name.ends_with(":c")) continue;
    unsigned long count = 0;
    for (const char c : std::string_view(attribute.value())) {
      // Any non-digit, such as a sign or a blank, makes the whole count 1. An empty value leaves
      // count at 0, which also becomes 1.
      if (c < '0' || c > '9') return 1;
      // Capping at every digit keeps the product from overflowing. For example,
      // "99999999999999999999" reaches 1000 after four digits and stays there.
      count = std::min(count * 10 + static_cast<unsigned long>(c - '0'), MAX_SPACE_RUN);
    }
    return count == 0 ? 1 : count;
  }
  return 1;
}

// What a spacing element contributes, or nullopt for any other element.
std::optional<std::string> spacing(const pugi::xml_node& node, const OdfNames& names) {
  if (names.is_text_element(node, "tab")) return std::string("\t");
  if (names.is_text_element(node, "line-break")) return std::string("\n");
  if (names.is_text_element(node, "s")) return std::string(space_count(node), ' ');
  return std::nullopt;
}

}  // namespace

OdfNames::OdfNames(const pugi::xml_node& node) : text_prefixes_(xml_prefixes_for(node.root(), ODF_TEXT_NAMESPACE)) {}

bool OdfNames::is_text_element(const pugi::xml_node& node, std::string_view local) const {
  if (node.type() != pugi::node_element || xml_local_name(node) != local) return false;
  return std::find(text_prefixes_.begin(), text_prefixes_.end(), xml_prefix(node)) != text_prefixes_.end();
}

std::optional<std::string> odf_element_text_within(const pugi::xml_node& element, const OdfNames& names,
                                                   std::uint64_t max_bytes) {
  std::string text;
  for (pugi::xml_node node = element.first_child(); node; node = xml_next(node, element)) {
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      text += node.value();
    } else if (std::optional<std::string> spaces = spacing(node, names)) {
      text += *spaces;
    }
    // The check runs after each piece is appended, so the text may pass max_bytes by one piece
    // before nullopt is returned.
    if (text.size() > max_bytes) return std::nullopt;
  }
  return text;
}

std::string _odf_element_text(const pugi::xml_node& element, const OdfNames& names) {
  // No length can exceed UINT64_MAX, so the optional is always set here.
  return *odf_element_text_within(element, names, UINT64_MAX);
}

std::string _odf_element_text(const pugi::xml_node& element) { return _odf_element_text(element, OdfNames(element)); }

}  // namespace zirn::readers
