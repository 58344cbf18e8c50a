#pragma once
// Small pugixml helpers shared by the OpenDocument and EPUB readers: local
// names, document-order traversal without recursion, and a parse that keeps
// white-space text (significant inside paragraphs) and never expands
// entities beyond the five predefined ones and character references.

#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

// "text:p" -> "p", "p" -> "p".
inline std::string_view xml_local_name(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The prefix of a qualified name ("text:p" -> "text", "p" -> "").
inline std::string_view xml_prefix(const pugi::xml_node& node) {
  const std::string_view name = node.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
}

// The prefixes bound to namespace `uri` by a declaration anywhere below
// `root` ("" stands for a default namespace), in document order, without
// repeats. One pass over the tree, so callers test prefixes instead of
// walking ancestors for every element.
inline std::vector<std::string> xml_prefixes_for(const pugi::xml_node& root, std::string_view uri);

// The node after `node` in document order within `root` (pre-order: first
// child, else next sibling, else the next sibling of the nearest ancestor),
// or an empty node at the end. With `skip_children` the subtree of `node` is
// passed over.
inline pugi::xml_node xml_next(const pugi::xml_node& node, const pugi::xml_node& root, bool skip_children = false) {
  if (!skip_children && node.first_child()) return node.first_child();
  for (pugi::xml_node at = node; at && at != root; at = at.parent()) {
    if (at.next_sibling()) return at.next_sibling();
  }
  return {};
}

// Parses `xml` in place (it must outlive `document`). Returns "" on success,
// else the parser's description of the fault with its byte offset.
inline std::string parse_package_xml(pugi::xml_document& document, std::string& xml) {
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata;
  const pugi::xml_parse_result result = document.load_buffer_inplace(xml.data(), xml.size(), options);
  if (result) return {};
  return std::string(result.description()) + " at offset " + std::to_string(result.offset);
}

inline std::vector<std::string> xml_prefixes_for(const pugi::xml_node& root, std::string_view uri) {
  std::vector<std::string> prefixes;
  for (pugi::xml_node node = root; node; node = xml_next(node, root)) {
    for (pugi::xml_attribute attribute = node.first_attribute(); attribute; attribute = attribute.next_attribute()) {
      const std::string_view name = attribute.name();
      if (attribute.value() != uri) continue;
      std::string prefix;
      if (name.starts_with("xmlns:")) {
        prefix = std::string(name.substr(6));
      } else if (name != "xmlns") {
        continue;
      }
      if (std::find(prefixes.begin(), prefixes.end(), prefix) == prefixes.end()) prefixes.push_back(std::move(prefix));
    }
  }
  return prefixes;
}

}  // namespace zirn::readers
