/*
 * Turns raw file bytes into UTF-8 text with LF line ends. `_read_text` loads the file under the
 * reader limits and keeps valid UTF-8 as it is. Failing that, it decodes by a UTF-32 or UTF-16
 * byte-order mark, and failing that, it reads every byte as Latin-1; each route ends in
 * `translate_line_ends`. `decode_lenient` repairs bad UTF-8 instead of falling back to Latin-1.
 * `decode_charset` runs iconv through the owning `Converter` and puts U+FFFD where input does not
 * convert.
 */
#include "ingest/readers/text_decoding.h"

#include <iconv.h>

#include <cerrno>
#include <variant>

#include "common/text.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

// The UTF-8 bytes of U+FFFD, appended wherever input cannot be decoded.
constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// Owns one iconv conversion descriptor.
class Converter {
 public:
  // Always converts into UTF-8 from the named set. An unknown name does not throw, so callers must
  // test ok() before using get().
  explicit Converter(const std::string& from) : cd_(::iconv_open("UTF-8", from.c_str())) {}
  ~Converter() {
    if (ok()) ::iconv_close(cd_);
  }
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // iconv_open reports failure as (iconv_t)-1, not null. The destructor closes only a descriptor
  // that opened, and copying is deleted so that no two objects close the same one.
  bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
  iconv_t get() const { return cd_; }

 private:
  iconv_t cd_;
};

// Reads the 16-bit unit at `at` and `at + 1`, which the caller keeps in range; little-endian bytes
// 3D D8 give 0xD83D.
char32_t utf16_unit(std::string_view bytes, std::size_t at, bool little_endian) {
  const auto lo = static_cast<unsigned char>(bytes[little_endian ? at : at + 1]);
  const auto hi = static_cast<unsigned char>(bytes[little_endian ? at + 1 : at]);
  return static_cast<char32_t>(hi << 8 | lo);
}

}  // namespace

// A CR always becomes LF and swallows at most one following LF, so "a\r\n\r" gives "a\n\n". The
// output never outgrows the input, hence the reserve.
std::string translate_line_ends(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r') {
      out.push_back(text[i]);
      continue;
    }
    out.push_back('\n');
    if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
  }
  return out;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  // Bytes 0x80 to 0xFF take two UTF-8 bytes each; the extra eighth is only a starting reserve.
  out.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) append_utf8(out, static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> decode_utf16_with_bom(std::string_view bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  const auto b1 = static_cast<unsigned char>(bytes[1]);
  const bool little_endian = b0 == 0xFF && b1 == 0xFE;
  if (!little_endian && !(b0 == 0xFE && b1 == 0xFF)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 2;
  // Starts past the two-byte mark and needs two bytes per pass, so an odd trailing byte is left
  // for the check after the loop.
  while (at + 1 < bytes.size()) {
    const char32_t unit = utf16_unit(bytes, at, little_endian);
    at += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
      continue;
    }
    // A high surrogate pairs with a following low one: D83D DE00 gives 0x10000 + (0x3D << 10) +
    // 0x200 = 0x1F600. A lone low surrogate or an unpaired high one gives one U+FFFD, and a unit
    // after an unpaired high one is not consumed but decoded on its own.
    const bool high = unit < 0xDC00;
    if (high && at + 1 < bytes.size()) {
      const char32_t low = utf16_unit(bytes, at, little_endian);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    out.append(REPLACEMENT);
  }
  if (at < bytes.size()) out.append(REPLACEMENT);
  return out;
}

std::optional<std::string> decode_utf32_with_bom(std::string_view bytes) {
  using namespace std::string_view_literals;
  // The sv literals keep the NUL bytes that a plain char literal would end at.
  const bool little_endian = bytes.starts_with("\xFF\xFE\0\0"sv);
  if (!little_endian && !bytes.starts_with("\0\0\xFE\xFF"sv)) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() / 2);
  std::size_t at = 4;
  // Assembles four bytes most significant first; for little-endian it reads at+3 down to at, so 00
  // F6 01 00 gives 0x1F600.
  for (; at + 3 < bytes.size(); at += 4) {
    char32_t unit = 0;
    for (std::size_t byte_idx = 0; byte_idx < 4; ++byte_idx) {
      const std::size_t from = little_endian ? at + 3 - byte_idx : at + byte_idx;
      unit = unit << 8 | static_cast<unsigned char>(bytes[from]);
    }
    if (unit > 0x10FFFF || (unit >= 0xD800 && unit <= 0xDFFF)) {
      out.append(REPLACEMENT);
    } else {
      append_utf8(out, unit);
    }
  }
  // One to three bytes after the last whole unit give a single U+FFFD together.
  if (at < bytes.size()) out.append(REPLACEMENT);
  return out;
}

std::optional<std::string> decode_with_bom(std::string_view bytes) {
  // UTF-32 first: its little-endian mark begins with the UTF-16 one.
  if (std::optional<std::string> utf32 = decode_utf32_with_bom(bytes)) return utf32;
  return decode_utf16_with_bom(bytes);
}

// Unlike `_read_text`, text without a mark is never read as Latin-1; it stays UTF-8 with bad
// sequences repaired.
std::string decode_lenient(std::string_view bytes) {
  if (std::optional<std::string> unicode = decode_with_bom(bytes)) {
    return translate_line_ends(*unicode);
  }
  return translate_line_ends(repair_utf8(bytes));
}

// The 40-byte cap and the small character set keep spaces and slashes out, so an iconv suffix such
// as "//TRANSLIT" taken from a file never reaches iconv_open.
bool looks_like_charset_name(std::string_view name) {
  if (name.empty() || name.size() > 40) return false;
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  if (!alnum(name.front())) return false;
  for (const char c : name) {
    if (!alnum(c) && c != '.' && c != '_' && c != ':' && c != '+' && c != '-') return false;
  }
  return true;
}

std::optional<std::string> decode_charset(std::string_view bytes, std::string_view charset) {
  if (!looks_like_charset_name(charset)) return std::nullopt;
  Converter converter{std::string(charset)};
  if (!converter.ok()) return std::nullopt;
  std::string out;
  out.reserve(bytes.size() + bytes.size() / 4);
  // iconv writes into this 8 KiB buffer, and each pass appends what it wrote. E2BIG means only
  // that the buffer filled, so the loop simply goes round again.
  char buffer[8192];
  // iconv's signature takes a non-const char**; it advances the pointer past the bytes it
  // consumed.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t done = ::iconv(converter.get(), &in, &in_left, &dst, &dst_left);
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    // errno is read only when iconv returned (size_t)-1.
    if (done != static_cast<std::size_t>(-1) || errno == E2BIG) continue;
    out.append(REPLACEMENT);  // EILSEQ: skip one byte; EINVAL: cut off at the end
    if (errno == EINVAL) break;
    ++in;
    --in_left;
  }
  return out;
}

// The function-try-block turns any exception from limits, loading or decoding into a read error.
ReadResult _read_text(const std::string& path) try {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (std::holds_alternative<LoadError>(loaded)) return {"", "read_error"};
  const std::string& bytes = std::get<std::string>(loaded);
  std::string text;
  // FE and FF never occur in valid UTF-8, so every file with a UTF-16 or UTF-32 mark fails this
  // test and reaches decode_with_bom. A UTF-8 mark passes it and stays.
  if (is_valid_utf8(bytes)) {
    text = translate_line_ends(bytes);
  } else if (std::optional<std::string> unicode = decode_with_bom(bytes)) {
    text = translate_line_ends(*unicode);
  } else {
    text = translate_line_ends(latin1_to_utf8(bytes));
  }
  // The cap counts decoded bytes after line-end translation: ten Latin-1 bytes 0xE9 become twenty.
  if (text.size() > limits.max_text_bytes) return {"", "read_error"};
  return {std::move(text), suffix_tag(path)};
} catch (const std::exception&) {
  return {"", "read_error"};
}

}  // namespace zirn::readers
