#pragma once
// TOML files as labelled lines, with the plain-text reading when a file does
// not parse.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ingest/readers/file_input.h"
#include "ingest/readers/json_reader.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Documents nested deeper than this are refused before parsing: the parser
// recurses once per array or inline table, and its values free themselves
// recursively, dotted keys and table headers included.
inline constexpr std::size_t MAX_TOML_NESTING = 200;

// How deep the tree of a TOML text goes, told from its syntax (strings and
// comments skipped): every segment of a table header or dotted key is one
// level, every array and inline table another. Stops counting once past
// MAX_TOML_NESTING. Linear time; malformed text gives some estimate.
std::size_t toml_nesting_depth(std::string_view text);

// Parses a TOML document (UTF-8) into a data tree, keys in document order.
// Values render as: strings unchanged, integers in decimal, floats in the
// shortest round-trip form, booleans "True"/"False", dates "YYYY-MM-DD",
// times "HH:MM:SS[.ffffff]", date-times "YYYY-MM-DD HH:MM:SS[.ffffff]" plus
// "+HH:MM" when they carry an offset ("Z" is "+00:00"). On failure: the
// parser's message. Never throws but for std::bad_alloc.
std::variant<ParsedDocument, std::string> parse_toml_text(std::string_view text);

// The file's lines with the tag "toml"; `_read_text` of the path when the
// file cannot be loaded, is not UTF-8 or is not TOML. Never throws.
ReadResult read_toml(const std::string& path);

// `read_toml` on bytes in memory: nullopt where the plain-text reading
// would be returned.
std::optional<ReadResult> read_toml_bytes(std::string_view bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
