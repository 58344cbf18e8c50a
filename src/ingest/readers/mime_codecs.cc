// Transfer decodings and charset decoding of MIME bodies.

#include "common/hex.h"
#include "common/text.h"
#include "ingest/readers/mime.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers::mime {
namespace {

// Unlike trim_ascii it keeps \v. Used to recognise an "end" line that has blanks or a CR around
// it.
std::string_view trim_line(std::string_view line) {
  const std::string_view blanks = " \t\r\n\f";
  const std::size_t first = line.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return line.substr(first, line.find_last_not_of(blanks) - first + 1);
}

// One line of uuencoded data: a length character, then groups of four
// characters holding three bytes each (a back-quote counts as zero).
void decode_uu_line(std::string_view line, std::string& out) {
  // Characters from ' ' to '_' map to 0..63. Masking to 6 bits also maps the back-quote (0x60) to
  // 0.
  const auto value = [](char c) { return (static_cast<unsigned char>(c) - ' ') & 0x3F; };
  if (line.empty()) return;
  // The first character gives the count of bytes on the line; '#' gives 3.
  std::size_t wanted = static_cast<std::size_t>(value(line[0]));
  std::size_t at = 1;
  while (wanted > 0) {
    unsigned quad = 0;
    for (int slot = 0; slot < 4; ++slot) {
      // Past the end of a short line the missing characters read as ' ', which is 0, so the line
      // still yields its count of bytes.
      const char c = at < line.size() ? line[at] : ' ';
      quad = (quad << 6) | static_cast<unsigned>(value(c));
      ++at;
    }
    // Each group of four gives up to three bytes, highest first, and the last group stops once
    // wanted reaches 0. As the tests show, "#86)C" gives "abc".
    for (int shift = 16; shift >= 0 && wanted > 0; shift -= 8, --wanted) {
      out += static_cast<char>((quad >> shift) & 0xFF);
    }
  }
}

std::string charset_of(const MimePart& part) {
  const std::optional<std::string> declared = part.content_type_param("charset");
  // An empty or non-ASCII name becomes utf-8, so such a name is never passed to decode_charset.
  if (!declared || declared->empty()) return "utf-8";
  for (const char c : *declared) {
    if (static_cast<unsigned char>(c) >= 0x80) return "utf-8";
  }
  return ascii_lower(*declared);
}

}  // namespace

std::string decode_quoted_printable(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size());
  std::size_t at = 0;
  while (at < encoded.size()) {
    const char c = encoded[at++];
    if (c != '=') {
      out += c;
      continue;
    }
    // A lone "=" at the very end is dropped.
    if (at >= encoded.size()) break;  // a lone "=" at the very end
    // The break is skipped through the next LF, so both "=\n" and "=\r\n" vanish.
    if (encoded[at] == '\n' || encoded[at] == '\r') {  // soft line break
      while (at < encoded.size() && encoded[at] != '\n') ++at;
      if (at < encoded.size()) ++at;
      continue;
    }
    if (encoded[at] == '=') {
      out += '=';
      ++at;
      continue;
    }
    const int high = hex_value(encoded[at]);
    const int low = at + 1 < encoded.size() ? hex_value(encoded[at + 1]) : -1;
    // The '=' is kept and scanning resumes at the character after it, so "=ZZ" and "=4 " pass
    // through unchanged.
    if (high < 0 || low < 0) {
      out += '=';  // not an escape: kept as written
      continue;
    }
    // Example: "=C3" gives the byte 0xC3.
    out += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return out;
}

std::string decode_uuencode(std::string_view encoded) {
  std::size_t at = 0;
  bool begun = false;
  std::string out;
  while (at < encoded.size()) {
    // Lines are cut at LF only; a CR stays in the line until it is stripped below.
    std::size_t end = encoded.find('\n', at);
    end = end == std::string_view::npos ? encoded.size() : end + 1;
    const std::string_view line = encoded.substr(at, end - at);
    at = end;
    if (!begun) {
      // Every line before the first one starting with "begin " is skipped, and so is that line
      // itself.
      begun = line.starts_with("begin ");
      continue;
    }
    // Trimmed, so "end" followed by CR or blanks still ends the data.
    if (trim_line(line) == "end") return out;
    std::string_view data = line;
    while (!data.empty() && (data.back() == '\n' || data.back() == '\r')) data.remove_suffix(1);
    decode_uu_line(data, out);
  }
  // Returns the whole input, not the bytes decoded so far.
  return std::string(encoded);  // no "begin" line, or cut off before "end"
}

std::string decode_text(std::string_view bytes, const MimePart& part) {
  const std::string charset = charset_of(part);
  // Both spellings skip decode_charset; bytes that are not valid UTF-8 still go through
  // repair_utf8.
  if (charset == "utf-8" || charset == "utf8") return repair_utf8(bytes);
  std::optional<std::string> decoded = decode_charset(bytes, charset);
  // Unknown charsets are read as UTF-8 with invalid bytes replaced.
  if (!decoded) return repair_utf8(bytes);  // unknown charset: read as UTF-8
  return std::move(*decoded);
}

}  // namespace zirn::readers::mime
