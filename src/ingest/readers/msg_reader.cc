#include "ingest/readers/msg_reader.h"

#include <array>
#include <utility>
#include <variant>

#include "common/text.h"
#include "ingest/readers/cfb.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"

namespace zirn::readers {
namespace {

struct MsgField {
  std::string_view label;
  std::string_view stream;
};

// Header lines, in output order; only the Unicode (001F) variants are read.
constexpr std::array<MsgField, 5> MSG_FIELDS = {{
    {"From", "__substg1.0_0C1F001F"},     // sender e-mail address
    {"To", "__substg1.0_0E04001F"},       // display list of To recipients
    {"Cc", "__substg1.0_0E03001F"},       // display list of Cc recipients
    {"Subject", "__substg1.0_0037001F"},  // subject
    {"Date", "__substg1.0_0039001F"},     // submit time, when kept as a string
}};

// The body: Unicode first, then the 8-bit variant.
constexpr std::array<std::string_view, 2> BODY_STREAMS = {"__substg1.0_1000001F", "__substg1.0_1000001E"};

std::string_view strip_nuls(std::string_view text) {
  while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return text;
}

// The stream's text: UTF-16-LE for names ending in "1F", UTF-8 otherwise,
// bad sequences as U+FFFD; NULs trimmed from the ends, then white space.
// Empty when the stream is absent.
std::string stream_text(const CompoundFile& file, std::string_view name) {
  const std::optional<std::uint32_t> index = file.find(name);
  if (!index || file.entry(*index).type != CfbEntry::Type::stream) return "";
  const std::string bytes = file.read_stream(*index);
  const bool unicode = name.ends_with("1F");
  const std::string decoded = unicode ? utf16le_to_utf8(bytes) : repair_utf8(bytes);
  return std::string(strip(strip_nuls(decoded)));
}

// A part that fails to read is left out; the others still count.
std::string guarded_text(const CompoundFile& file, std::string_view name) {
  try {
    return stream_text(file, name);
  } catch (const std::exception&) {
    return "";
  }
}

std::string body_of(const CompoundFile& file) {
  for (const std::string_view name : BODY_STREAMS) {
    std::string body = guarded_text(file, name);
    if (!body.empty()) return body;
  }
  return "";
}

ReadResult read_message(const CompoundFile& file) {
  (void)file.children(CompoundFile::ROOT);  // a damaged root storage fails the whole file
  std::vector<std::string> parts;
  for (const MsgField& field : MSG_FIELDS) {
    const std::string text = guarded_text(file, field.stream);
    if (!text.empty()) parts.push_back(std::string(field.label) + ": " + text);
  }
  std::string body = body_of(file);
  if (!body.empty()) parts.push_back(std::move(body));
  if (parts.empty()) return {"", "msg_empty"};
  return {join(parts, "\n\n"), "msg"};
}

}  // namespace

ReadResult read_msg_bytes(std::string bytes) {
  try {
    return read_message(CompoundFile::parse(std::move(bytes)));
  } catch (const std::exception& error) {
    return {"", std::string("msg_error: ") + error.what()};
  }
}

ReadResult read_msg(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (auto* failure = std::get_if<LoadError>(&loaded)) return {"", "msg_error: " + failure->message};
    ReadResult result = read_msg_bytes(std::move(std::get<std::string>(loaded)));
    if (result.text.size() > limits.max_text_bytes) return {"", "msg_error: " + text_too_large_message(limits)};
    return result;
  } catch (const std::exception& error) {
    return {"", std::string("msg_error: ") + error.what()};
  }
}

}  // namespace zirn::readers
