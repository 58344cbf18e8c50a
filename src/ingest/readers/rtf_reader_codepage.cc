/*
 * Turns runs of RTF hex-escaped bytes into UTF-8 for a given Windows code page.
 * rtf_charset_code_page maps a font charset number to a code page, falling back to the document's
 * ANSI page. decode_code_page then either uses the built-in Windows-1252 table or passes the bytes
 * to decode_charset under a name from iconv_name, returning to the table when that yields nothing.
 */
#include "ingest/readers/rtf_reader_codepage.h"

#include <optional>

#include "common/text.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

// Windows-1252 0x80..0x9F; 0 marks the five bytes it leaves undefined.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// The common case by table: no converter per escape.
std::string decode_cp1252(std::string_view bytes) {
  std::string out;
  // Only a size hint: a byte at or above 0x80 takes two or three UTF-8 bytes.
  out.reserve(bytes.size() * 2);
  for (const char byte : bytes) {
    const auto value = static_cast<unsigned char>(byte);
    char32_t code_point = value;
    // Bytes below 0x80 and from 0xA0 up keep their value as the code point, e.g. 0xE9 becomes
    // U+00E9; only 0x80..0x9F go through the table, whose zeros become U+FFFD.
    if (value >= 0x80 && value < 0xA0) code_point = CP1252_HIGH[value - 0x80];
    append_utf8(out, code_point == 0 ? U'\uFFFD' : code_point);
  }
  return out;
}

std::string iconv_name(int code_page) {
  switch (code_page) {
    case 10000: return "MACINTOSH";
    case 1361: return "JOHAB";
    case 20127: return "ASCII";
    case 65001: return "UTF-8";
    // Any other page is named "CP" plus its number, e.g. 1251 gives "CP1251".
    default: return "CP" + std::to_string(code_page);
  }
}

}  // namespace

int rtf_charset_code_page(int charset, int ansi_code_page) {
  switch (charset) {
    case 77: return 10000;
    case 128: return 932;
    case 129: return 949;
    case 130: return 1361;
    case 134: return 936;
    case 136: return 950;
    case 161: return 1253;
    case 162: return 1254;
    case 163: return 1258;
    case 177: return 1255;
    case 178: return 1256;
    case 186: return 1257;
    case 204: return 1251;
    case 222: return 874;
    case 238: return 1250;
    case 254: return 437;
    case 255: return 850;
    default: return ansi_code_page;
  }
}

std::string decode_code_page(std::string_view bytes, int code_page) {
  // Non-positive values, such as an "\ansicpg" without digits that the converter parses as 0, go
  // straight to the table.
  if (code_page == RTF_DEFAULT_CODE_PAGE || code_page <= 0) return decode_cp1252(bytes);
  std::optional<std::string> decoded = decode_charset(bytes, iconv_name(code_page));
  // When decode_charset returns no value, the same bytes are read as Windows-1252.
  if (!decoded) return decode_cp1252(bytes);
  // Converted output is still checked, and invalid sequences are repaired before the text joins
  // the document.
  return is_valid_utf8(*decoded) ? std::move(*decoded) : repair_utf8(*decoded);
}

}  // namespace zirn::readers
