// RTF through our own converter (rtf_reader_converter.h).

#include <exception>
#include <variant>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/rtf_reader_converter.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

constexpr const char* RTF_ERROR = "rtf_error: ";

// Loads the file within reader_limits(), reads it as UTF-8 passed through translate_line_ends, and
// converts it. Load errors and oversized output return empty text with an "rtf_error: " message.
// Exceptions from the converter propagate to read_rtf.
ReadResult read_rtf_or_throw(const std::string& path) {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (const auto* error = std::get_if<LoadError>(&loaded)) return {"", RTF_ERROR + error->message};
  const std::string& bytes = std::get<std::string>(loaded);
  // The file is text in UTF-8: invalid bytes become U+FFFD, never a failure.
  const std::string content = translate_line_ends(is_valid_utf8(bytes) ? bytes : repair_utf8(bytes));
  std::string text = rtf_to_text(content);
  // The limit applies to the converted text, not to the file's size.
  if (text.size() > limits.max_text_bytes) return {"", RTF_ERROR + text_too_large_message(limits)};
  return {std::move(text), "rtf"};
}

}  // namespace

ReadResult read_rtf(const std::string& path) {
  // Both catch clauses turn every exception, the converter's depth error included, into an error
  // result, so read_rtf itself returns normally.
  try {
    return read_rtf_or_throw(path);
  } catch (const std::exception& failure) {
    return {"", RTF_ERROR + std::string(failure.what())};
  } catch (...) {
    return {"", std::string(RTF_ERROR) + "unknown failure"};
  }
}

}  // namespace zirn::readers
