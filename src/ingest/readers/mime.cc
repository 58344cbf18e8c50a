/*
 * Parses a message into a flat, depth-first vector of MimePart values that point into the input.
 * parse_message starts a Parser on the whole text. Parser::entity splits each entity into headers
 * and body with parse_headers, appends it, and reads its type to decide whether to go deeper. A
 * multipart is cut at its delimiter lines by split_multipart and each piece is parsed as an
 * entity; an encapsulated message has its body parsed as one entity. One output vector and one set
 * of limits are shared through the recursion, so parts land in walk order and both bounds are
 * checked as each entity is entered.
 */
#include "ingest/readers/mime.h"

#include <algorithm>

#include "common/text.h"

namespace zirn::readers::mime {
namespace {

// The end of the line that starts at `at`, after its line break (LF, CR LF
// or a lone CR), or the end of the text.
std::size_t next_line(std::string_view text, std::size_t at) {
  while (at < text.size()) {
    const char c = text[at++];
    if (c == '\n') return at;
    // A CR followed by LF counts as one break. Example: in "a\r\nb" from 0, the CR at 1 is
    // followed by the LF at 2, so 3 is returned. A CR as the last character returns the end.
    if (c == '\r') return at < text.size() && text[at] == '\n' ? at + 1 : at;
  }
  return at;
}

// Applied to single lines cut by next_line, so an exact match means the line is blank.
bool is_line_break(std::string_view text) { return text == "\n" || text == "\r\n" || text == "\r"; }

// Strips every trailing CR and LF, not just one; without_one_line_break removes exactly one.
std::string_view without_line_break(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// ASCII-only case folding: bytes outside A-Z compare unchanged, so header lookup does not depend
// on the locale.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim_ascii(std::string_view text) {
  const std::string_view blanks = " \t\r\n\f\v";
  const std::size_t first = text.find_first_not_of(blanks);
  // All-blank or empty input returns an empty view instead of calling substr with npos.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// A header line: an envelope "From " line, a continuation (leading blank or
// tab), or a field name of printable ASCII other than ":" followed by ":".
bool is_header_line(std::string_view line) {
  if (line.starts_with("From ")) return true;
  // Lines reach here from header_lines, where next_line always advances at least one character, so
  // front() has a character to read.
  if (line.front() == ' ' || line.front() == '\t') return true;
  for (const char c : line) {
    if (c == ':') return true;
    // Any byte outside '!'..'~' before the colon disqualifies the line, a blank included. So "To :
    // x" starts the body, and so does a line with no colon at all.
    if (c < '!' || c > '~') return false;
  }
  return false;
}

struct HeaderBlock {
  std::vector<MimeHeader> headers;
  // Offset in the entity where the body begins, just past the blank line if there was one.
  std::size_t body_start = 0;
};

// Collects the header lines; the blank line that ends them is consumed, a
// line that is no header line is left to the body.
std::vector<std::string_view> header_lines(std::string_view entity, std::size_t& body_start) {
  std::vector<std::string_view> lines;
  std::size_t at = 0;
  while (at < entity.size()) {
    const std::size_t end = next_line(entity, at);
    const std::string_view line = entity.substr(at, end - at);
    // The blank line ends the headers and is consumed. Example: "\nTo: x" has an empty header
    // block and the body "To: x".
    if (is_line_break(line)) {
      at = end;
      break;
    }
    // The non-header line is not consumed: body_start stays at its start, so it becomes the first
    // line of the body.
    if (!is_header_line(line)) break;
    lines.push_back(line);
    at = end;
  }
  body_start = at;
  return lines;
}

HeaderBlock parse_headers(std::string_view entity) {
  HeaderBlock block;
  const std::vector<std::string_view> lines = header_lines(entity, block.body_start);
  std::optional<MimeHeader> current;
  const char* value_begin = nullptr;
  // The value runs from value_begin to wherever the next field line starts, so continuation lines
  // in between are included with their breaks. Only the trailing break is stripped. This works
  // because the lines are contiguous views of the entity.
  const auto finish = [&](const char* value_end) {
    if (!current) return;
    current->value = without_line_break(std::string_view(value_begin, static_cast<std::size_t>(value_end - value_begin)));
    block.headers.push_back(*current);
    current.reset();
  };
  for (const std::string_view line : lines) {
    // A continuation extends the current value (it ends where the next
    // field starts); one with nothing to continue is dropped.
    if (line.front() == ' ' || line.front() == '\t') continue;
    // Every non-continuation line closes the pending field, including "From " and empty-name
    // lines. Continuations after those lines therefore find no current field and are dropped.
    finish(line.data());
    if (line.starts_with("From ")) continue;  // envelope line, or a stray one
    const std::size_t colon = line.find(':');
    // An empty name such as ":odd" is skipped. current stays empty, so its continuations are
    // dropped too.
    if (colon == 0) continue;
    std::size_t value_at = colon + 1;
    while (value_at < line.size() && (line[value_at] == ' ' || line[value_at] == '\t')) ++value_at;
    current = MimeHeader{line.substr(0, colon), {}};
    // With no blank after the colon, value_begin can point at the line break itself. Example:
    // "Cc:\n x" gives the value "\n x".
    value_begin = line.data() + value_at;
  }
  // The last field ends at the end of the last header line; the terminating blank line was never
  // added to lines.
  if (!lines.empty()) finish(lines.back().data() + lines.back().size());
  return block;
}

// Splits the parameters after the first ";" at semicolons outside quotes.
std::vector<std::string_view> parameter_pieces(std::string_view value) {
  std::vector<std::string_view> pieces;
  const std::size_t first = value.find(';');
  // The text before the first ';' is the type itself, so a value without ';' has no parameters.
  if (first == std::string_view::npos) return pieces;
  std::size_t start = first + 1;
  bool quoted = false;
  // at runs to size() inclusive so that the final piece is emitted when the end is reached.
  for (std::size_t at = start; at <= value.size(); ++at) {
    if (at == value.size() || (value[at] == ';' && !quoted)) {
      pieces.push_back(value.substr(start, at - start));
      start = at + 1;
      continue;
    }
    // Inside quotes a backslash skips the next character, so \" does not end the quote. A quoted
    // ';' never splits: '; charset="a;b"' yields the single piece ' charset="a;b"'.
    if (value[at] == '\\' && quoted) {
      ++at;
    } else if (value[at] == '"') {
      quoted = !quoted;
    }
  }
  return pieces;
}

std::string unquote(std::string_view value) {
  // Only a value quoted at both ends is unescaped; anything else is returned as written.
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') return std::string(value);
  std::string out;
  for (std::size_t at = 1; at + 1 < value.size(); ++at) {
    // A backslash drops itself and keeps the next character, unless that next character is the
    // closing quote. Example: "q\"x" in quotes gives q"x.
    if (value[at] == '\\' && at + 2 < value.size()) ++at;
    out += value[at];
  }
  return out;
}

// A delimiter line of `delimiter` ("--" + boundary): the delimiter, an
// optional closing "--", optional blanks and tabs, then the line break.
enum class Delimiter { none, part, close };

// Examples with delimiter "--b": "--b--x" is none because "x" remains; "--bb" is none; "--b \t\n"
// is part; "--b--" at the very end of the body is close.
Delimiter delimiter_kind(std::string_view line, std::string_view delimiter) {
  if (!line.starts_with(delimiter)) return Delimiter::none;
  std::string_view rest = line.substr(delimiter.size());
  const bool closing = rest.starts_with("--");
  if (closing) rest.remove_prefix(2);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  if (!rest.empty() && !is_line_break(rest)) return Delimiter::none;
  return closing ? Delimiter::close : Delimiter::part;
}

// Only one break is removed, so a part ending in a blank line keeps the earlier break.
std::string_view without_one_line_break(std::string_view text) {
  if (text.ends_with("\r\n")) return text.substr(0, text.size() - 2);
  if (text.ends_with('\n') || text.ends_with('\r')) return text.substr(0, text.size() - 1);
  return text;
}

// The bodies of the parts of a multipart body, or nothing when no delimiter
// line occurs in it. A part's last line break belongs to the delimiter that
// follows it; parts after a closing delimiter (the epilogue) are ignored.
std::vector<std::string_view> split_multipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<std::string_view> parts;
  // Empty until the first delimiter line, so any preamble before it is never pushed.
  std::optional<std::size_t> part_start;
  std::size_t at = 0;
  while (at < body.size()) {
    // Scanning goes line by line, so a delimiter counts only at the start of a line.
    const std::size_t end = next_line(body, at);
    const Delimiter kind = delimiter_kind(body.substr(at, end - at), delimiter);
    if (kind != Delimiter::none) {
      // Two delimiters in a row produce an empty part.
      if (part_start) parts.push_back(without_one_line_break(body.substr(*part_start, at - *part_start)));
      if (kind == Delimiter::close) return parts;
      part_start = end;
    }
    at = end;
  }
  // Without a closing delimiter the last part runs to the end of the body and keeps its final
  // break, e.g. "two\n".
  if (part_start) parts.push_back(body.substr(*part_start));  // no closing delimiter
  return parts;
}

bool is_encapsulated(std::string_view type) {
  return type.starts_with("message/") && type != "message/delivery-status";
}

class Parser {
 public:
  Parser(const MimeLimits& limits, std::vector<MimePart>& out) : limits_(limits), out_(out) {}

  void entity(std::string_view text, std::size_t depth, std::string_view default_type) {
    // Checked before anything is appended, so once the count reaches max_parts every later entity,
    // at any depth, is skipped and the vector never grows past max_parts.
    if (out_.size() >= limits_.max_parts) return;
    HeaderBlock block = parse_headers(text);
    // An index rather than a reference, because the recursive calls push_back into out_ and may
    // reallocate it.
    const std::size_t index = out_.size();
    out_.push_back(MimePart{std::move(block.headers), text.substr(block.body_start), false, depth, default_type});
    const std::string type = out_[index].content_type();
    // At max_depth the part stays a leaf with its body. too_deep is set only when its type would
    // otherwise have been split. With max_depth 8, a deeper chain stops after the parts at depths
    // 0 to 8, nine in all.
    if (depth >= limits_.max_depth) {
      out_[index].too_deep = type.starts_with("multipart/") || is_encapsulated(type);
      return;
    }
    if (type.starts_with("multipart/")) {
      multipart(index, type == "multipart/digest");
    } else if (is_encapsulated(type)) {
      // The body view is copied out before the field is cleared, because the nested entity is
      // parsed from it.
      const std::string_view body = out_[index].body;
      out_[index].container = true;
      out_[index].body = {};
      entity(body, depth + 1, "text/plain");
    }
  }

 private:
  // Requires out_[index] to be the multipart just appended by entity, with its body still set.
  void multipart(std::size_t index, bool digest) {
    std::optional<std::string> boundary = out_[index].content_type_param("boundary");
    if (!boundary) return;
    while (!boundary->empty() && (boundary->back() == ' ' || boundary->back() == '\t')) boundary->pop_back();
    if (boundary->empty()) return;
    const std::vector<std::string_view> parts = split_multipart(out_[index].body, *boundary);
    if (parts.empty()) return;  // no delimiter: the body stays one leaf
    out_[index].container = true;
    out_[index].body = {};
    const std::size_t depth = out_[index].depth + 1;
    // Each piece goes through entity, so it counts against max_parts. In a digest only the direct
    // parts default to message/rfc822.
    for (const std::string_view part : parts) entity(part, depth, digest ? "message/rfc822" : "text/plain");
  }

  // Both members are references: the Parser lives only for one parse_message call and writes into
  // the caller's vector.
  const MimeLimits& limits_;
  std::vector<MimePart>& out_;
};

}  // namespace

std::optional<std::string_view> MimePart::header(std::string_view name) const {
  // A linear scan, so the first field with a matching name wins and later duplicates are never
  // returned.
  for (const MimeHeader& field : headers) {
    if (iequals(field.name, name)) return field.value;
  }
  return std::nullopt;
}

std::string MimePart::content_type() const {
  const std::optional<std::string_view> value = header("content-type");
  // default_type applies only when the header is absent; a malformed value falls through to the
  // check below.
  if (!value) return std::string(default_type);
  const std::string type = ascii_lower(trim_ascii(value->substr(0, value->find(';'))));
  // "text" has no slash and "a/b/c" has two, so both become text/plain, not default_type.
  if (std::count(type.begin(), type.end(), '/') != 1) return "text/plain";
  return type;
}

std::optional<std::string> MimePart::content_type_param(std::string_view name) const {
  const std::optional<std::string_view> value = header("content-type");
  if (!value) return std::nullopt;
  for (const std::string_view piece : parameter_pieces(*value)) {
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos) continue;
    // Names are trimmed with trim_ascii, which also removes the line break of a folded value such
    // as "text/plain;\n charset=utf-8". The first matching piece wins, and pieces without '=' are
    // skipped.
    if (!iequals(trim_ascii(piece.substr(0, equals)), name)) continue;
    return unquote(trim_ascii(piece.substr(equals + 1)));
  }
  return std::nullopt;
}

std::string MimePart::decoded_body() const {
  if (container) return {};
  // A missing header yields an empty name, which matches none of the encodings below, so the raw
  // body is returned. Trimming and lower-casing let " Base64 " match.
  const std::string encoding = ascii_lower(trim_ascii(header("content-transfer-encoding").value_or("")));
  if (encoding == "quoted-printable") return decode_quoted_printable(body);
  if (encoding == "base64") return decode_base64(body);
  if (encoding == "x-uuencode" || encoding == "uuencode" || encoding == "uue" || encoding == "x-uue") {
    return decode_uuencode(body);
  }
  return std::string(body);
}

std::vector<MimePart> parse_message(std::string_view bytes, const MimeLimits& limits) {
  std::vector<MimePart> parts;
  // The root entity is parsed at depth 0 with text/plain as its default type.
  Parser(limits, parts).entity(bytes, 0, "text/plain");
  return parts;
}

bool nests_too_deep(const std::vector<MimePart>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const MimePart& part) { return part.too_deep; });
}

std::string header_text(std::string_view raw_value) {
  std::string out;
  out.reserve(raw_value.size());
  for (const char c : raw_value) {
    // Each byte of 0x80 or above is replaced separately, so a two-byte UTF-8 character yields two
    // replacement characters and the output can grow to three times the input.
    if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else {
      out += "\xEF\xBF\xBD";
    }
  }
  return out;
}

}  // namespace zirn::readers::mime
