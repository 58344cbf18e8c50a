#pragma once
// YAML files as labelled lines, typed the YAML 1.1 way ("on" is True,
// "010" is 8), with a plain-text reading whenever the file is no usable
// YAML document.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "ingest/readers/file_input.h"
#include "ingest/readers/json_reader.h"
#include "ingest/readers/read_result.h"
#include "ingest/readers/yaml_compose.h"

namespace zirn::readers {

// Loads exactly one YAML document with the safe rules: standard tags only,
// implicit YAML 1.1 typing of plain scalars, aliases resolved (a node that
// contains itself fails), merge keys applied, a repeated key kept at its
// first position with the last value. A stream of no document gives a null
// root. On failure: the parser's or loader's message. Never throws but for
// std::bad_alloc.
std::variant<ParsedDocument, std::string> parse_yaml_text(std::string_view text,
                                                          const YamlLimits& limits = {});

// The file's lines with the tag "yaml"; `_read_text` of the path when the
// file is not UTF-8, not exactly one YAML document, uses a tag this loader
// does not construct, exceeds a limit, or loads to null, false, zero, "" or
// an empty collection. Never throws.
ReadResult read_yaml(const std::string& path);

// `read_yaml` on bytes in memory: nullopt where the plain-text reading
// would be returned.
std::optional<ReadResult> read_yaml_bytes(std::string_view bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
