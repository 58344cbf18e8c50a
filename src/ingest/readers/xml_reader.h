#pragma once
// XML files as lines of element text ("title: Dune") and tails, parsed with
// expat: no DTD or external entity is ever fetched, parameter entities are
// off, and entity expansion is bounded (billion-laughs protection).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingest/readers/file_input.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// An element tree: element 0 is the root. Text is the character data before
// the first child (or the end tag), tail the data after the end tag up to the
// next sibling or the parent's end; comments and processing instructions are
// left out, CDATA and expanded entities count as data.
struct XmlTree {
  struct Element {
    std::string name;  // local name: a namespace ("{uri}") is dropped
    std::optional<std::string> text;
    std::optional<std::string> tail;
    std::vector<std::uint32_t> children;
  };
  std::vector<Element> elements;
};

struct XmlLimits {
  std::size_t max_depth = MAX_NESTING_DEPTH;
  std::size_t max_elements = 10'000'000;
  std::size_t max_text_bytes = ReaderLimits::DEFAULT_MAX_TEXT_BYTES;
};

// Parses a whole document. The byte-order mark and the encoding declaration
// decide the character set (UTF-8 without either); a declared charset that is
// unknown, or does not look like a charset name, reads as UTF-8 with invalid
// bytes replaced. Fails, with expat's message and the position ("not
// well-formed (invalid token): line 1, column 5"), on malformed XML, an
// undefined entity, a reference to an external entity, an unbound namespace
// prefix or a limit reached. Never throws but for std::bad_alloc.
std::variant<XmlTree, std::string> parse_xml(std::string_view bytes, const XmlLimits& limits = {});

// Appends the element's lines: "name: text" when its text is not blank, then
// its tail when not blank, then the lines of its children; texts trimmed.
void _extract_xml_text(const XmlTree& tree, std::uint32_t element, std::vector<std::string>& texts);

// The file's lines with the tag "xml", or ("", "xml_error: <message>").
// Never throws.
ReadResult read_xml(const std::string& path);

// `read_xml` on bytes in memory.
ReadResult read_xml_bytes(std::string_view bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
