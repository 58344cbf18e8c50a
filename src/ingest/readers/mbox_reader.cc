/*
 * Reads an mbox archive into text. split_mbox cuts the archive into message views, and
 * read_mbox_bytes turns each one into a block with message_block and joins the blocks with
 * "\n\n---\n\n". A block is a summary header line followed by the decoded plain-text bodies from
 * the MIME parser. Reading stops at MBOX_MAX_MESSAGES with a marker block, and it fails as a whole
 * on a message that nests too deep or on output past the byte limit. read_mbox adds file loading
 * and turns exceptions into error tags.
 */
#include "ingest/readers/mbox_reader.h"

#include <exception>
#include <optional>
#include <string>
#include <variant>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/mime.h"

namespace zirn::readers {
namespace {

constexpr std::string_view TRUNCATION_MARKER = "[...truncated at 5000 messages]";

// A header that is present but empty gives "", not the fallback; only a missing header falls back.
std::string header_or(const mime::MimePart& message, std::string_view name, std::string_view fallback) {
  const std::optional<std::string_view> value = message.header(name);
  return value ? mime::header_text(*value) : std::string(fallback);
}

// A message whose parts nest past the bound of the MIME parser.
struct TooDeep {};

// Header line, then the decoded text of every non-empty text/plain part (of
// the whole body, whatever its type, for a single-part message).
std::string message_block(std::string_view bytes) {
  const std::vector<mime::MimePart> parts = mime::parse_message(bytes);
  // Thrown rather than returned so that read_mbox_bytes can name the message by its 1-based index.
  if (mime::nests_too_deep(parts)) throw TooDeep{};
  const mime::MimePart& message = parts.front();
  std::vector<std::string> lines;
  lines.push_back("From: " + header_or(message, "From", "") + " | Subject: " +
                  header_or(message, "Subject", "(no subject)") + " | Date: " + header_or(message, "Date", ""));
  for (const mime::MimePart& part : parts) {
    // In a multipart message only text/plain parts count, and the container itself is skipped by
    // this test. A single-part message keeps its one body, whatever its type, and stops after it.
    if (message.container && part.content_type() != "text/plain") continue;
    const std::string body = part.decoded_body();
    if (!body.empty()) lines.push_back(mime::decode_text(body, part));
    if (!message.container) break;
  }
  return join(lines, "\n");
}

}  // namespace

std::vector<std::string_view> split_mbox(std::string_view archive) {
  std::vector<std::string_view> messages;
  std::optional<std::size_t> body_start;  // of the message being collected
  bool last_was_empty = false;
  const auto close = [&](std::size_t line_pos) {
    if (!body_start) return;
    // Drops a last line that is exactly "\n"; a "\r\n" line does not count as empty.
    std::size_t stop = last_was_empty ? line_pos - 1 : line_pos;
    stop = std::max(stop, *body_start);
    messages.push_back(archive.substr(*body_start, stop - *body_start));
  };
  std::size_t at = 0;
  while (at < archive.size()) {
    std::size_t end = archive.find('\n', at);
    end = end == std::string_view::npos ? archive.size() : end + 1;
    const std::string_view line = archive.substr(at, end - at);
    // Only "From " at the very start of a line separates messages; ">From" lines stay in the body.
    if (line.starts_with("From ")) {
      close(at);
      body_start = end;
      last_was_empty = false;
    } else {
      last_was_empty = line == "\n";
    }
    at = end;
  }
  close(archive.size());
  return messages;
}

ReadResult read_mbox_bytes(std::string_view archive, const ReaderLimits& limits) {
  const std::vector<std::string_view> messages = split_mbox(archive);
  std::string text;
  for (std::size_t index = 0; index < messages.size(); ++index) {
    if (index > 0) text += "\n\n---\n\n";
    // The separator is written first, so after 5000 messages the marker is a block of its own.
    if (index == MBOX_MAX_MESSAGES) {
      text += TRUNCATION_MARKER;
      break;
    }
    try {
      text += message_block(messages[index]);
    } catch (const TooDeep&) {
      return {"", "mbox_error: message " + std::to_string(index + 1) + ": " + mime::too_deep_message()};
    }
    // Checked after each message; crossing the limit throws away all the text read so far.
    if (text.size() > limits.max_text_bytes) return {"", "mbox_error: " + text_too_large_message(limits)};
  }
  return {std::move(text), "mbox"};
}

// Any std::exception, whether from loading or from reading, becomes an mbox_error tag.
ReadResult read_mbox(const std::string& path) try {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (const auto* error = std::get_if<LoadError>(&loaded)) return {"", "mbox_error: " + error->message};
  return read_mbox_bytes(std::get<std::string>(loaded), limits);
} catch (const std::exception& error) {
  return {"", std::string("mbox_error: ") + error.what()};
}

}  // namespace zirn::readers
