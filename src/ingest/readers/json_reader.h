#pragma once
// JSON files as labelled lines ("key: value", "list: [0] item").

#include <string>
#include <string_view>
#include <variant>

#include "ingest/readers/data_tree.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// A parsed document: the tree and its root.
struct ParsedDocument {
  DataTree tree;
  DataTree::NodeId root = 0;
};

// Parses one JSON document (RFC 8259, plus the literals NaN, Infinity and
// -Infinity). Integers keep their exact digits at any length ("-0" is "0");
// other numbers are doubles written in their shortest round-trip form. A
// key repeated in one object keeps its first position and takes the last
// value. Lone surrogate escapes become U+FFFD. Nesting deeper than
// `max_depth` fails. On failure: a message that ends with the position
// ("Expecting value: line 1 column 1 (char 0)"). Never throws but for
// std::bad_alloc.
std::variant<ParsedDocument, std::string> parse_json_text(std::string_view text,
                                                          std::size_t max_depth = MAX_NESTING_DEPTH);

// The file's lines with the tag "json", or ("", "json_error: <message>") when
// the file cannot be loaded, is not UTF-8 (a byte-order mark counts as not
// JSON), is not JSON or exceeds a limit. Never throws.
ReadResult read_json(const std::string& path);

// `read_json` on bytes already in memory.
ReadResult read_json_bytes(std::string_view bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
