/*
 * Turns an e-mail message into text. Line ends are translated and the message is split into MIME
 * parts. The From, To, Cc, Subject and Date headers of the top part become lines, followed by the
 * text of the plain and HTML body parts, all joined by blank lines. read_eml loads the file under
 * the reader limits and hands the bytes to read_eml_bytes. Every failure becomes empty text with
 * an "eml_error: " status.
 */
#include "ingest/readers/eml_reader.h"

#include <array>
#include <exception>
#include <variant>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/markup.h"
#include "ingest/readers/mime.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

constexpr std::array<std::string_view, 5> HEADER_FIELDS = {"From", "To", "Cc", "Subject", "Date"};

void add_header_lines(const mime::MimePart& message, std::vector<std::string>& blocks) {
  for (const std::string_view field : HEADER_FIELDS) {
    const std::optional<std::string_view> value = message.header(field);
    if (!value || value->empty()) continue;
    blocks.push_back(std::string(field) + ": " + mime::header_text(*value));
  }
}

// The text block of a plain or HTML part; nullopt for other types and for
// an empty body. HTML that strips to nothing still gives an (empty) block.
std::optional<std::string> text_block(const mime::MimePart& part, bool html) {
  const std::string bytes = part.decoded_body();
  if (bytes.empty()) return std::nullopt;
  std::string text = mime::decode_text(bytes, part);
  // An empty block still adds a "\n\n" separator when the blocks are joined.
  if (html) return _strip_html(text);
  return text;
}

void add_body_blocks(const std::vector<mime::MimePart>& parts, std::vector<std::string>& blocks) {
  // A single-part message is read as text whatever its type, and as HTML only when it is
  // text/html.
  if (!parts.front().container) {
    const bool html = parts.front().content_type() == "text/html";
    if (std::optional<std::string> text = text_block(parts.front(), html)) blocks.push_back(std::move(*text));
    return;
  }
  // In a multipart message every plain and HTML part in the parsed list counts, so a part offering
  // both forms gives both texts.
  for (const mime::MimePart& part : parts) {
    const std::string type = part.content_type();
    if (type != "text/plain" && type != "text/html") continue;
    if (std::optional<std::string> text = text_block(part, type == "text/html")) blocks.push_back(std::move(*text));
  }
}

}  // namespace

ReadResult read_eml_bytes(std::string_view bytes, const ReaderLimits& limits) {
  const std::string message = translate_line_ends(bytes);
  const std::vector<mime::MimePart> parts = mime::parse_message(message);
  if (mime::nests_too_deep(parts)) return {"", "eml_error: " + mime::too_deep_message()};
  std::vector<std::string> blocks;
  add_header_lines(parts.front(), blocks);
  add_body_blocks(parts, blocks);
  std::string text = join(blocks, "\n\n");
  // The limit applies to the joined text, header lines included, so an over-long message yields no
  // text at all.
  if (text.size() > limits.max_text_bytes) return {"", "eml_error: " + text_too_large_message(limits)};
  return {std::move(text), "eml"};
}

ReadResult read_eml(const std::string& path) try {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (const auto* error = std::get_if<LoadError>(&loaded)) return {"", "eml_error: " + error->message};
  return read_eml_bytes(std::get<std::string>(loaded), limits);
} catch (const std::exception& error) {
  return {"", std::string("eml_error: ") + error.what()};
}

}  // namespace zirn::readers
