/*
 * Pulls the spoken lines out of SRT and WebVTT text: subtitle_text strips a UTF-8 byte-order mark,
 * splits on "\n" and keeps each trimmed line that passes the filters, with its tags removed.
 * read_subtitle loads the file within reader_limits, decodes it leniently and filters it, falling
 * back to _read_text when loading fails, the text exceeds max_text_bytes or an exception escapes.
 */
#include "ingest/readers/subtitle_reader.h"

#include <unicode/uchar.h>

#include <variant>
#include <vector>

#include "common/text.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/markup.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

// Every character a digit in the wide sense (decimal or other digit).
bool all_digits(std::string_view line) {
  // Tests the Unicode numeric type, so Arabic-Indic digits count as well as ASCII ones.
  for (const char32_t c : to_u32(line)) {
    const int type = u_getIntPropertyValue(static_cast<UChar32>(c), UCHAR_NUMERIC_TYPE);
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
  }
  return true;
}

bool is_timing(std::string_view line) { return line.find("-->") != std::string_view::npos; }

bool is_cue_number(const std::vector<std::string>& lines, std::size_t index, std::string_view line) {
  // The last line is never a cue number, since no timing line follows it.
  if (index + 1 >= lines.size() || !all_digits(line)) return false;
  return is_timing(strip(lines[index + 1]));
}

}  // namespace

std::string subtitle_text(std::string_view text) {
  if (text.starts_with(BOM)) text.remove_prefix(BOM.size());
  const std::vector<std::string> lines = split(text, "\n");
  std::vector<std::string> kept;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const std::string_view line = strip(lines[index]);
    // Trimming first lets "\r\n" line ends and padded cue numbers match the tests.
    if (line.empty() || is_timing(line) || is_cue_number(lines, index, line)) continue;
    if (line.starts_with("WEBVTT")) continue;
    std::string spoken = replace_tags(line, "");
    // A line made only of tags is dropped, but one whose tags leave spaces is kept as those
    // spaces.
    if (!spoken.empty()) kept.push_back(std::move(spoken));
  }
  return join(kept, "\n");
}

ReadResult read_subtitle(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    std::variant<std::string, LoadError> loaded = load_file(path, limits);
    if (std::holds_alternative<LoadError>(loaded)) return _read_text(path);
    std::string text = subtitle_text(decode_lenient(std::get<std::string>(loaded)));
    if (text.size() > limits.max_text_bytes) return _read_text(path);
    return {std::move(text), suffix_tag(path)};
  } catch (const std::exception&) {
    return _read_text(path);
  }
}

}  // namespace zirn::readers
