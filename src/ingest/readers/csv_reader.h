#pragma once
// Delimited text (.csv, .tsv) as one line per row, cells joined by " | ".

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/readers/file_input.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Longest field the parser accepts, in characters.
inline constexpr std::size_t CSV_FIELD_LIMIT = 131072;

// Splits `text` (UTF-8, line ends already LF) into rows with standard CSV
// quoting: a double quote opens a quoted field, two double quotes inside it
// stand for one, a quoted field may hold the delimiter and line ends; after
// the closing quote, further characters join the field; a quote inside an
// unquoted field is an ordinary character. A blank line is a row with no
// cells; an unterminated quoted field ends at the end of the text. Calls
// `on_row` for each row in order. Returns the failure message (a field over
// CSV_FIELD_LIMIT characters) or nullopt.
std::optional<std::string> parse_csv(std::string_view text, std::string_view delimiter,
                                     const std::function<void(std::vector<std::string>&&)>& on_row);

// Reads the file (UTF-8, invalid bytes as U+FFFD; UTF-16 when it starts
// with that byte-order mark), takes the delimiter from a sniff of the first
// 4,096 characters (default: tab for ".tsv", else comma) and renders the
// rows: up to 200 rows whole; longer tables as "Headers: ...", "(N rows)",
// the first 5,000 data rows and "[...M more rows truncated]". Rows whose
// cells are all blank are left out (but counted). Tags: "csv", "csv_empty"
// for a file without rows, "csv_error: <message>". Never throws.
ReadResult read_csv_file(const std::string& path);

// `read_csv_file` on bytes in memory; `suffix` is the lower-cased suffix.
ReadResult read_csv_bytes(std::string_view bytes, std::string_view suffix, const ReaderLimits& limits);

}  // namespace zirn::readers
