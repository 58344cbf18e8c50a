#include "ingest/readers/doc_reader.h"

#include <filesystem>
#include <optional>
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
constexpr const char* DOC_ERROR = "doc_error: ";
// How the program reaches the document: the descriptor it is handed, so it
// reads the file that was checked, whatever the path leads to by then.
constexpr std::string_view HANDED_DOCUMENT = "/proc/self/fd/3";
constexpr std::size_t MAX_MESSAGE_BYTES = 500;

bool has_visible_text(std::string_view text) { return !strip(text).empty(); }

// What the program gave: its text, or why there is none (`started` false:
// it could not be run at all).
struct ProgramOutcome {
  std::optional<std::string> text;
  bool started = false;
  bool too_large = false;  // its text outgrew the reader limit
  std::string failure;
};

// The program's own words about a failure, naming the document by its path.
std::string program_said(const ProcessResult& result, const std::string& path) {
  std::string said(strip(repair_utf8(result.err.empty() ? result.out : result.err)));
  said = replace_all(said, HANDED_DOCUMENT, path);
  if (said.size() > MAX_MESSAGE_BYTES) said = cut_code_points(said, MAX_MESSAGE_BYTES) + "…";
  return said;
}

ProgramOutcome run_antiword(const OpenedFile& file, const std::string& path, const DocReaderOptions& options) {
  ProcessOptions run;
  run.argv = {options.program, std::string(HANDED_DOCUMENT)};
  run.pass_fds = {file.fd.get()};
  run.timeout_seconds = options.timeout_seconds;
  run.max_output_bytes = reader_limits().max_text_bytes;
  const ProcessResult result = run_process(run);
  ProgramOutcome outcome;
  outcome.started = result.started;
  const std::string program = std::filesystem::path(options.program).filename().string();
  if (!result.started) {
    outcome.failure = result.error;
  } else if (result.timed_out) {
    outcome.failure = program + " " + result.error;
  } else if (result.out_truncated) {
    outcome.too_large = true;
    outcome.failure = program + ": " + text_too_large_message(reader_limits());
  } else if (result.exit_code != 0) {
    const std::string said = program_said(result, path);
    outcome.failure = program + " failed" + (said.empty() ? " with exit status " + std::to_string(result.exit_code)
                                                           : ": " + said);
  } else {
    std::string text = translate_line_ends(is_valid_utf8(result.out) ? result.out : repair_utf8(result.out));
    if (text.size() > reader_limits().max_text_bytes) {  // grown by the repair
      outcome.too_large = true;
      outcome.failure = program + ": " + text_too_large_message(reader_limits());
    } else if (has_visible_text(text)) {
      outcome.text = std::move(text);
    } else {
      outcome.failure = program + " found no text";
    }
  }
  return outcome;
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

// The fallback's text from the same open file, or "" when it gives too little.
std::string scraped_text(const OpenedFile& file, const std::string& path) {
  auto loaded = read_opened(file, path, reader_limits());
  auto* bytes = std::get_if<std::string>(&loaded);
  if (bytes == nullptr) return "";
  std::string text = scrape_word_stream(std::move(*bytes));
  return code_point_count(text) >= MIN_SCRAPED_CHARACTERS ? text : "";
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
    auto opened = open_regular_file(path, reader_limits());
    if (auto* failure = std::get_if<LoadError>(&opened)) return {"", DOC_ERROR + failure->message};
    const OpenedFile& file = std::get<OpenedFile>(opened);
    ProgramOutcome program = run_antiword(file, path, options);
    if (program.text) return {std::move(*program.text), "doc"};
    // Too much text is refused as the other readers refuse it, not scraped instead.
    if (program.too_large) return {"", DOC_ERROR + program.failure};
    std::string text = scraped_text(file, path);
    if (text.size() > reader_limits().max_text_bytes) return {"", DOC_ERROR + text_too_large_message(reader_limits())};
    if (!text.empty()) return {std::move(text), "doc"};
    // The program ran and could not read the document: installing it is no help.
    if (program.started) return {"", DOC_ERROR + program.failure};
  } catch (const std::exception&) {
    // Both ways failed: report the missing components below.
  }
  return {"", NEEDS_DOC};
}

ReadResult read_doc(const std::string& path) { return read_doc_with(path, DocReaderOptions{}); }

}  // namespace zirn::readers
