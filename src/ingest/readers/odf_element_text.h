#pragma once
// The text of one OpenDocument element (a paragraph or heading, in
// practice), flattened in document order.

#include <pugixml.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

inline constexpr std::string_view ODF_TEXT_NAMESPACE = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
inline constexpr unsigned long MAX_SPACE_RUN = 1000;

// Which prefixes of one document stand for the OpenDocument text namespace.
class OdfNames {
 public:
  // Collects the declarations of the whole tree that holds `node` (one pass).
  explicit OdfNames(const pugi::xml_node& node);
  // Whether `node` is an element of the text namespace with local name `local`.
  bool is_text_element(const pugi::xml_node& node, std::string_view local) const;

 private:
  std::vector<std::string> text_prefixes_;
};

// The character data of every text node below `element` (CDATA included), in
// document order, with nothing inserted between pieces and nothing trimmed.
// The spacing elements of the text namespace stand for the characters they
// encode: <text:tab/> gives "\t", <text:line-break/> gives "\n" and
// <text:s text:c="N"/> gives N blanks (1 without a usable count; counts are
// capped at MAX_SPACE_RUN). Text nested at any depth (spans, links, notes,
// nested paragraphs) is included where it stands. Iterative: deep nesting
// cannot exhaust the stack. Never throws except std::bad_alloc.
std::string _odf_element_text(const pugi::xml_node& element, const OdfNames& names);
// The same, collecting the document's names first (one pass over it).
std::string _odf_element_text(const pugi::xml_node& element);
// The same, but nullopt as soon as the text would pass `max_bytes`.
std::optional<std::string> odf_element_text_within(const pugi::xml_node& element, const OdfNames& names,
                                                   std::uint64_t max_bytes);

}  // namespace zirn::readers
