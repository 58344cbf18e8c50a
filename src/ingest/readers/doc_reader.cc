#include "ingest/readers/doc_reader.h"

#include <variant>

#include "common/process.h"
#include "common/text.h"
#include "ingest/readers/cfb.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

constexpr std::size_t MIN_SCRAPED_CHARACTERS = 21;  // 20 or fewer read as nothing

bool has_visible_text(std::string_view text) { return !strip(text).empty(); }

// The program's standard output as text, or nullopt when it gave nothing
// usable.
std::optional<std::string> run_antiword(const std::string& path, const DocReaderOptions& options) {
  ProcessOptions run;
  // A relative path that starts with "-" would be read as an option.
  run.argv = {options.program, path.starts_with('-') ? "./" + path : path};
  run.timeout_seconds = options.timeout_seconds;
  run.max_output_bytes = reader_limits().max_text_bytes;
  const ProcessResult result = run_process(run);
  if (!result.started || result.timed_out || result.exit_code != 0 || result.out_truncated) return std::nullopt;
  std::string text = translate_line_ends(is_valid_utf8(result.out) ? result.out : repair_utf8(result.out));
  if (!has_visible_text(text)) return std::nullopt;
  return text;
}

std::string scrape(std::string_view stream) {
  std::string text;
  text.reserve(stream.size());
  std::size_t blanks = 0;
  auto flush_blanks = [&] {
    if (blanks >= 3) {
      text += '\n';
    } else {
      text.append(blanks, ' ');
    }
    blanks = 0;
  };
  for (const char byte : stream) {
    const auto code = static_cast<unsigned char>(byte);
    const bool keep = (code >= 0x20 && code <= 0x7E) || code == '\n' || code == '\r' || code == '\t';
    if (!keep || code == ' ') {
      ++blanks;
      continue;
    }
    flush_blanks();
    text += byte;
  }
  flush_blanks();
  return std::string(strip(text));
}

}  // namespace

std::string scrape_word_stream(std::string bytes) {
  try {
    const CompoundFile file = CompoundFile::parse(std::move(bytes));
    if (!file.has_stream("WordDocument")) return "";
    return scrape(file.read_stream("WordDocument"));
  } catch (const std::exception&) {
    return "";
  }
}

ReadResult read_doc_with(const std::string& path, const DocReaderOptions& options) {
  try {
    if (std::optional<std::string> text = run_antiword(path, options)) return {std::move(*text), "doc"};
    auto loaded = load_file(path, reader_limits());
    if (auto* bytes = std::get_if<std::string>(&loaded)) {
      std::string text = scrape_word_stream(std::move(*bytes));
      if (code_point_count(text) >= MIN_SCRAPED_CHARACTERS) return {std::move(text), "doc"};
    }
  } catch (const std::exception&) {
    // Both ways failed: report the missing components below.
  }
  return {"", NEEDS_DOC};
}

ReadResult read_doc(const std::string& path) { return read_doc_with(path, DocReaderOptions{}); }

}  // namespace zirn::readers
