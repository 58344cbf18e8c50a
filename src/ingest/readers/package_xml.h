#pragma once
// Small pugixml helpers shared by the OpenDocument and EPUB readers: local
// names, document-order traversal without recursion, and a parse that keeps
// white-space text (significant inside paragraphs) and never expands
// entities beyond the five predefined ones and character references. Every
// pugixml parse of the readers goes through `load_bounded_xml`, which
// refuses trees nested deeper than MAX_NESTING_DEPTH: whatever walks them
// later (recursive text collection among others) stays within the stack.

#include <pugixml.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/readers/reader_bounds.h"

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

// Whether an element below `root` stands deeper than `limit` elements (the
// root's own child elements at depth 1). Iterative, so it is safe on any
// tree pugixml built.
inline bool xml_nests_deeper_than(const pugi::xml_node& root, std::size_t limit) {
  std::size_t depth = 0;
  pugi::xml_node node = root;
  for (;;) {
    if (pugi::xml_node child = node.first_child()) {
      node = child;
      ++depth;
      if (depth > limit && node.type() == pugi::node_element) return true;
      continue;
    }
    while (node != root && !node.next_sibling()) {
      node = node.parent();
      --depth;
    }
    if (node == root) return false;
    node = node.next_sibling();
  }
}

// Parses `xml` in place (it must outlive `document`) with pugixml `options`.
// Returns "" on success, else why: the parser's description of the fault
// with its byte offset, or the nesting bound. pugixml itself parses and
// frees without recursion, so a deep file costs no more than its size here.
inline std::string load_bounded_xml(pugi::xml_document& document, std::string& xml, unsigned options) {
  const pugi::xml_parse_result result = document.load_buffer_inplace(xml.data(), xml.size(), options);
  if (!result) return std::string(result.description()) + " at offset " + std::to_string(result.offset);
  if (xml_nests_deeper_than(document, MAX_NESTING_DEPTH)) {
    document.reset();
    return nesting_too_deep_message();
  }
  return {};
}

// Parses `xml` in place (it must outlive `document`), keeping white-space
// text. Returns "" on success, else why (see load_bounded_xml).
inline std::string parse_package_xml(pugi::xml_document& document, std::string& xml) {
  return load_bounded_xml(document, xml, pugi::parse_default | pugi::parse_ws_pcdata);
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
