#pragma once
// Small pugixml helpers for the Office Open XML readers. Elements are matched
// by local name, so any namespace prefix a writer chose is accepted.

#include <pugixml.hpp>

#include <string>
#include <string_view>

#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/package_xml.h"

namespace zirn::readers {

// "w:p" -> "p", "p" -> "p".
inline std::string_view local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

inline bool is(const pugi::xml_node& node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node) == local;
}

// The first child element with that local name (empty node when none).
inline pugi::xml_node child(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (is(c, local)) return c;
  }
  return {};
}

// The value of the attribute with that local name ("" when absent).
inline std::string_view attr(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    std::string_view name = a.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos) name = name.substr(colon + 1);
    if (name == local) return a.value();
  }
  return {};
}

// The value of a prefixed attribute with that local name ("r:id"), "" when absent.
inline std::string_view prefixed_attr(const pugi::xml_node& node, std::string_view local) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    const std::string_view name = a.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string_view::npos && name.substr(colon + 1) == local) return a.value();
  }
  return {};
}

// Parses `xml` (kept alive by `document`). Returns "" on success, else why:
// "not well-formed XML" or the nesting bound. No DTD processing is done by
// pugixml, so entities can't expand.
inline std::string parse_xml(pugi::xml_document& document, std::string& xml) {
  const std::string why = load_bounded_xml(document, xml, pugi::parse_default | pugi::parse_ws_pcdata_single);
  if (why.empty() || why == nesting_too_deep_message()) return why;
  return "not well-formed XML";
}

// The same for a part the reader cannot do without: throws PackageError
// naming the part, `what` ("the document part"), when the parse fails.
inline void parse_part_xml(pugi::xml_document& document, std::string& xml, std::string_view what) {
  const std::string why = parse_xml(document, xml);
  if (why.empty()) return;
  const std::string joint = why == nesting_too_deep_message() ? ": " : " is ";
  throw PackageError(std::string(what) + joint + why);
}

}  // namespace zirn::readers
