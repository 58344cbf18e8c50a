/*
 * Writes Json values as text byte for byte in the layout of Python's json.dumps, and checks
 * bracket depth before parsing. dumps goes through write_value, which dispatches on the value's
 * type to write_object and write_list (recursing one level per nesting) and to write_string for
 * strings. write_string copies runs of printable ASCII straight out, testing eight bytes at a time
 * with all_plain_ascii, and sends everything else through write_code_point, which escapes it.
 * parse_json runs json_nesting_exceeds first, so the library parser never sees a document deeper
 * than MAX_JSON_DEPTH.
 */
#include "common/json.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "common/pyfmt.h"
#include "common/text.h"

namespace zirn {
namespace {

void append_u_escape(std::string& out, unsigned unit) {
  static constexpr char HEX[] = "0123456789abcdef";
  const char escape[6] = {'\\', 'u', HEX[(unit >> 12) & 0xf], HEX[(unit >> 8) & 0xf], HEX[(unit >> 4) & 0xf], HEX[unit & 0xf]};
  out.append(escape, sizeof escape);
}

void write_code_point(std::string& out, char32_t cp) {
  switch (cp) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    default: break;
  }
  if (cp >= 0x20 && cp < 0x7f) {
    out += static_cast<char>(cp);
  } else if (cp < 0x10000) {
    append_u_escape(out, static_cast<unsigned>(cp));
  } else {
    unsigned offset = static_cast<unsigned>(cp) - 0x10000;
    append_u_escape(out, 0xd800 + (offset >> 10));
    append_u_escape(out, 0xdc00 + (offset & 0x3ff));
  }
}

bool is_plain_ascii(unsigned char byte) { return byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\'; }

// Whether all eight bytes of `word` are plain ASCII (exact: each test
// below is the standard any-byte test, without false positives).
bool all_plain_ascii(std::uint64_t word) {
  constexpr std::uint64_t ONES = 0x0101010101010101ULL;
  constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
  auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
  // Flags bytes below 0x20 in the same way has_zero flags zero bytes. A borrow can mark a byte
  // above one that really matches, but only when some byte really matches, so the OR of all tests
  // is zero exactly when every byte is plain.
  const std::uint64_t below_space = (word - ONES * 0x20) & ~word & HIGHS;
  return ((word & HIGHS) | below_space | has_zero(word ^ (ONES * '"')) | has_zero(word ^ (ONES * '\\')) |
          has_zero(word ^ (ONES * 0x7f))) == 0;
}

void write_string(std::string& out, std::string_view text) {
  out += '"';
  std::size_t pos = 0;
  while (pos < text.size()) {
    // Printable ASCII other than quote and backslash goes out as it is, a run at a time.
    std::size_t plain = pos;
    // memcpy loads the word without an unaligned read. The first word that fails stops the loop,
    // and the byte loop below then finds the exact end of the run.
    for (std::uint64_t word; plain + 8 <= text.size(); plain += 8) {
      std::memcpy(&word, text.data() + plain, 8);
      if (!all_plain_ascii(word)) break;
    }
    while (plain < text.size() && is_plain_ascii(static_cast<unsigned char>(text[plain]))) ++plain;
    if (plain > pos) {
      out.append(text.data() + pos, plain - pos);
      pos = plain;
      continue;
    }
    // Only an ASCII byte that needs an escape reaches this point, because a plain byte would have
    // extended the run.
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      write_code_point(out, static_cast<char32_t>(text[pos++]));
      continue;
    }
    // A run of non-ASCII bytes: decode it (repairing invalid UTF-8) and escape each code point.
    std::size_t end = pos;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    const std::string_view run = text.substr(pos, end - pos);
    // decode_utf8 sees only this run, so a multibyte sequence cut short by a following ASCII byte
    // is decoded without that byte. The returned count advances `at` past the bytes it consumed.
    for (std::size_t at = 0; at < run.size();) {
      char32_t cp = 0;
      at += decode_utf8(run, at, cp);
      write_code_point(out, cp);
    }
    pos = end;
  }
  out += '"';
}

// Any indent of zero or more, 0 included, puts each element on its own line; indent 0 simply adds
// no spaces.
void write_newline(std::string& out, int indent, int level) {
  out += '\n';
  out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
}

void write_value(std::string& out, const Json& value, int indent, int level);

void write_object(std::string& out, const Json& value, int indent, int level) {
  if (value.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    // Indented output puts a bare "," before the newline. Compact output uses ", ". Keys are
    // followed by ": " in both modes.
    if (!first) out += indent >= 0 ? "," : ", ";
    first = false;
    if (indent >= 0) write_newline(out, indent, level + 1);
    write_string(out, it.key());
    out += ": ";
    write_value(out, it.value(), indent, level + 1);
  }
  if (indent >= 0) write_newline(out, indent, level);
  out += '}';
}

// Serves both Json arrays and binary values, whose byte containers are written as lists of
// unsigned numbers.
template <typename Items>
void write_list(std::string& out, const Items& items, int indent, int level) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  bool first = true;
  for (const auto& item : items) {
    if (!first) out += indent >= 0 ? "," : ", ";
    first = false;
    if (indent >= 0) write_newline(out, indent, level + 1);
    if constexpr (std::is_same_v<std::decay_t<decltype(item)>, Json>) {
      write_value(out, item, indent, level + 1);
    } else {
      out += std::to_string(static_cast<unsigned>(item));
    }
  }
  if (indent >= 0) write_newline(out, indent, level);
  out += ']';
}

void write_value(std::string& out, const Json& value, int indent, int level) {
  switch (value.type()) {
    case Json::value_t::null:
    // A discarded value, such as the result of a failed parse, is written as null rather than
    // rejected.
    case Json::value_t::discarded:
      out += "null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::number_integer:
      out += std::to_string(value.get<std::int64_t>());
      return;
    case Json::value_t::number_unsigned:
      out += std::to_string(value.get<std::uint64_t>());
      return;
    case Json::value_t::number_float:
      append_json_number(out, value.get<double>());
      return;
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      return;
    case Json::value_t::array:
      write_list(out, value, indent, level);
      return;
    case Json::value_t::object:
      write_object(out, value, indent, level);
      return;
    case Json::value_t::binary:
      write_list(out, value.get_binary(), indent, level);
      return;
  }
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) { write_string(out, text); }

void append_json_number(std::string& out, double value) {
  if (std::isfinite(value)) {
    append_py_repr(out, value);
  } else {
    out += "null";
  }
}

std::string dumps(const Json& value, int indent) {
  std::string out;
  write_value(out, value, indent, 0);
  return out;
}

// Only '[' and '{' outside strings add depth. A closer at depth 0 is ignored, and an unclosed
// string hides the rest of the text. For example, "[\"[[\"]" reaches depth 1.
bool json_nesting_exceeds(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t pos = 0; pos < text.size(); ++pos) {
    const char byte = text[pos];
    if (in_string) {
      // Skipping the byte after a backslash keeps \" from ending the string.
      if (byte == '\\') ++pos;  // the escaped character can't end the string
      else if (byte == '"') in_string = false;
      continue;
    }
    if (byte == '"') {
      in_string = true;
    } else if (byte == '[' || byte == '{') {
      if (++depth > max_depth) return true;
    } else if ((byte == ']' || byte == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

std::optional<Json> parse_json(std::string_view text) {
  if (json_nesting_exceeds(text)) return std::nullopt;
  // allow_exceptions=false reports syntax errors as a discarded value; the catch keeps the
  // never-throws promise for anything the parse throws all the same.
  try {
    Json parsed = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace zirn
