/*
 * Builds BIFF8 byte streams for tests, in the layouts the readers in biff.cc parse. Small helpers
 * write little-endian fields and wrap data in 4-byte record headers, and the cell builders prepend
 * the shared row, column and XF head. sst_records spreads shared strings over SST and CONTINUE
 * records, restarting character runs with an option byte as BiffSegments::characters expects.
 * biff_workbook lays out the globals and one BOF-to-EOF substream per sheet, then patches each
 * BOUNDSHEET record with its sheet's byte offset.
 */
#pragma once
// Test helper: BIFF8 records and whole "Workbook" streams, for .xls
// fixtures (wrap the stream with write_cfb as "Workbook"). Header-only so
// that it stays out of the library.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zirn::readers::testing {

// Writes the low `width` bytes of value, least significant first; higher bytes are dropped, so
// put_le(out, 0x12345, 2) writes 0x45 0x23.
inline void put_le(std::string& out, std::uint64_t value, int width) {
  for (int byte = 0; byte < width; ++byte) out.push_back(static_cast<char>((value >> (8 * byte)) & 0xFF));
}

// A 2-byte type and 2-byte data length, then the data, as BiffRecords::peek reads it back.
inline std::string biff_record(std::uint16_t type, std::string_view data) {
  std::string out;
  put_le(out, type, 2);
  put_le(out, data.size(), 2);
  out += data;
  return out;
}

// Characters as BIFF stores them: 8-bit when every one fits, else UTF-16-LE.
struct BiffChars {
  std::string bytes;
  bool wide = false;
  // In wide mode count is in UTF-16 units, the unit the reader's character count uses.
  std::size_t count = 0;
};

// The width is settled over the whole string before any byte is written, so one code point above
// 0xFF, or force_wide, makes every character two bytes. A code point above 0xFFFF becomes a
// surrogate pair and counts twice: U+1F600 gives 0xD83D then 0xDE00.
inline BiffChars biff_chars(std::string_view utf8, bool force_wide = false) {
  BiffChars out;
  const std::u32string code_points = to_u32(utf8);
  out.wide = force_wide;
  for (const char32_t c : code_points) out.wide = out.wide || c > 0xFF;
  for (const char32_t c : code_points) {
    if (!out.wide) {
      out.bytes.push_back(static_cast<char>(c));
      ++out.count;
    } else if (c < 0x10000) {
      put_le(out.bytes, c, 2);
      ++out.count;
    } else {
      put_le(out.bytes, 0xD800 + ((c - 0x10000) >> 10), 2);
      put_le(out.bytes, 0xDC00 + ((c - 0x10000) & 0x3FF), 2);
      out.count += 2;
    }
  }
  return out;
}

// An XLUnicodeString with a 16-bit count (LABEL, STRING) or 8-bit count.
inline std::string biff_string(std::string_view utf8, bool wide_count = true) {
  const BiffChars chars = biff_chars(utf8);
  std::string out;
  put_le(out, chars.count, wide_count ? 2 : 1);
  // The option byte carries only the HIGH_BYTE bit.
  out.push_back(chars.wide ? 1 : 0);
  return out + chars.bytes;
}

// The 6-byte head shared by cell records: row, column, then XF index.
inline std::string cell_head(std::uint16_t row, std::uint16_t column) {
  std::string out;
  put_le(out, row, 2);
  put_le(out, column, 2);
  put_le(out, 15, 2);  // XF index
  return out;
}

// The double's bit pattern in little-endian order, the form read_double reassembles.
inline std::string double_bytes(double value) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  std::string out;
  put_le(out, bits, 8);
  return out;
}

// A BOF record with 16 data bytes: version, substream type, two more 2-byte fields and 8 zero
// bytes.
inline std::string bof(std::uint16_t substream, std::uint16_t version = 0x0600) {
  std::string data;
  put_le(data, version, 2);
  put_le(data, substream, 2);
  put_le(data, 0x0DBB, 2);
  put_le(data, 1996, 2);
  put_le(data, 0, 8);
  return biff_record(0x0809, data);
}
inline std::string eof_record() { return biff_record(0x000A, ""); }

inline std::string number(std::uint16_t row, std::uint16_t column, double value) {
  return biff_record(0x0203, cell_head(row, column) + double_bytes(value));
}
inline std::string rk(std::uint16_t row, std::uint16_t column, std::uint32_t rk_value) {
  std::string data = cell_head(row, column);
  put_le(data, rk_value, 4);
  return biff_record(0x027E, data);
}
// After the row and first column, each value takes 6 bytes (XF index, then the RK), and the last
// column closes the record; three values starting at column 2 end with 4.
inline std::string mulrk(std::uint16_t row, std::uint16_t first, const std::vector<std::uint32_t>& values) {
  std::string data;
  put_le(data, row, 2);
  put_le(data, first, 2);
  for (const std::uint32_t value : values) {
    put_le(data, 15, 2);
    put_le(data, value, 4);
  }
  put_le(data, first + values.size() - 1, 2);
  return biff_record(0x00BD, data);
}
inline std::string labelsst(std::uint16_t row, std::uint16_t column, std::uint32_t index) {
  std::string data = cell_head(row, column);
  put_le(data, index, 4);
  return biff_record(0x00FD, data);
}
inline std::string label(std::uint16_t row, std::uint16_t column, std::string_view text) {
  return biff_record(0x0204, cell_head(row, column) + biff_string(text));
}
inline std::string boolerr(std::uint16_t row, std::uint16_t column, std::uint8_t value, bool error) {
  std::string data = cell_head(row, column);
  data.push_back(static_cast<char>(value));
  data.push_back(error ? 1 : 0);
  return biff_record(0x0205, data);
}
inline std::string blank(std::uint16_t row, std::uint16_t column) { return biff_record(0x0201, cell_head(row, column)); }
// Data layout: 4-byte first row 0, 4-byte `rows`, 2-byte first column 0, 2-byte `columns`, then 2
// zero bytes.
inline std::string dimensions(std::uint32_t rows, std::uint16_t columns) {
  std::string data;
  put_le(data, 0, 4);
  put_le(data, rows, 4);
  put_le(data, 0, 2);
  put_le(data, columns, 2);
  put_le(data, 0, 2);
  return biff_record(0x0200, data);
}
// A FORMULA record with a numeric result.
inline std::string formula_number(std::uint16_t row, std::uint16_t column, double value) {
  std::string data = cell_head(row, column) + double_bytes(value);
  // After the 8-byte result come 2 + 4 zero bytes, then a zero 2-byte expression length.
  put_le(data, 0, 2 + 4);
  put_le(data, 0, 2);  // empty parsed expression
  return biff_record(0x0006, data);
}
// A FORMULA record with a special result: 0 text (STRING record follows),
// 1 boolean, 2 error, 3 empty text.
inline std::string formula_special(std::uint16_t row, std::uint16_t column, std::uint8_t kind, std::uint8_t value) {
  // kind, a zero byte, value, 3 zero bytes and 0xFFFF fill the 8-byte result slot; the trailing
  // 0xFFFF is what marks a BIFF8 formula result as not a double.
  std::string data = cell_head(row, column);
  data.push_back(static_cast<char>(kind));
  data.push_back(0);
  data.push_back(static_cast<char>(value));
  put_le(data, 0, 3);
  put_le(data, 0xFFFF, 2);
  put_le(data, 0, 2 + 4 + 2);
  return biff_record(0x0006, data);
}
inline std::string string_record(std::string_view text) { return biff_record(0x0207, biff_string(text)); }

// One shared string with optional rich-text runs and phonetic bytes.
struct SstString {
  std::string text;
  bool wide = false;
  std::uint16_t runs = 0;
  std::uint32_t phonetic_bytes = 0;
};

// An SST record and the CONTINUE records it spills into when a record
// would pass `max_record_bytes`; a character run cut by a record boundary
// restarts with an option byte, as Excel writes it.
inline std::string sst_records(const std::vector<SstString>& strings, std::size_t max_record_bytes = 8224) {
  // records[0] opens with the 8-byte SST head, both counts set to the number of strings; room() is
  // the space left in the last record.
  std::vector<std::string> records(1);
  put_le(records[0], strings.size(), 4);
  put_le(records[0], strings.size(), 4);
  auto room = [&] { return max_record_bytes - records.back().size(); };
  // Run and phonetic bytes spill into a new CONTINUE record without an option byte, since only
  // character runs restart with one.
  auto append_raw = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      if (room() == 0) records.emplace_back();
      const std::size_t take = std::min(room(), bytes.size());
      records.back() += bytes.substr(0, take);
      bytes.remove_prefix(take);
    }
  };
  for (const SstString& entry : strings) {
    const BiffChars chars = biff_chars(entry.text, entry.wide);
    std::string head;
    put_le(head, chars.count, 2);
    head.push_back(static_cast<char>((chars.wide ? 1 : 0) | (entry.runs ? 8 : 0) | (entry.phonetic_bytes ? 4 : 0)));
    if (entry.runs) put_le(head, entry.runs, 2);
    if (entry.phonetic_bytes) put_le(head, entry.phonetic_bytes, 4);
    // A new record is started unless the head plus one more byte fit, so a string's head always
    // stays whole in one record.
    if (room() < head.size() + 1) records.emplace_back();
    records.back() += head;
    const std::size_t width = chars.wide ? 2 : 1;
    std::string_view rest = chars.bytes;
    while (!rest.empty()) {
      // A record opened in the middle of a string begins with the option byte that
      // BiffSegments::characters reads there.
      if (room() < width) {
        records.emplace_back();
        records.back().push_back(chars.wide ? 1 : 0);
      }
      // Takes whole characters only, so a two-byte character never straddles records. With
      // max_record_bytes 12, the 8-byte SST head and "abcdef" in Latin-1, the 3-byte string head
      // leaves room for "a", then a CONTINUE record holds option byte 0 and "bcdef".
      const std::size_t take = std::min(rest.size(), room() / width * width);
      records.back() += rest.substr(0, take);
      rest.remove_prefix(take);
    }
    // Filler bytes; the reader skips them by count alone.
    append_raw(std::string(entry.runs * 4u, '\x01'));
    append_raw(std::string(entry.phonetic_bytes, '\x02'));
  }
  // The first chunk becomes the SST record and every later chunk a CONTINUE record.
  std::string out = biff_record(0x00FC, records[0]);
  for (std::size_t index = 1; index < records.size(); ++index) out += biff_record(0x003C, records[index]);
  return out;
}

struct XlsSheet {
  std::string name;
  std::vector<std::string> records;  // cell records, between the sheet's BOF and EOF
  std::uint8_t type = 0;             // 0 worksheet, 2 chart
  std::uint8_t hidden = 0;
};

// A whole "Workbook" stream: globals (with `globals_extra`, e.g. the SST,
// after the sheet list) and one substream per sheet.
inline std::string biff_workbook(const std::vector<XlsSheet>& sheets, const std::string& globals_extra = "") {
  // Each BOUNDSHEET gets a zero 4-byte placeholder for its sheet's stream offset, then the hidden
  // flag, the type and the name with an 8-bit count.
  std::vector<std::string> boundsheets;
  for (const XlsSheet& sheet : sheets) {
    std::string data;
    put_le(data, 0, 4);
    data.push_back(static_cast<char>(sheet.hidden));
    data.push_back(static_cast<char>(sheet.type));
    data += biff_string(sheet.name, false);
    boundsheets.push_back(biff_record(0x0085, data));
  }
  // The globals are BOF, the BOUNDSHEET records added below, the extra records and EOF;
  // overwriting the placeholders later keeps the record sizes, so this length stays right.
  std::size_t offset = bof(0x0005).size() + globals_extra.size() + eof_record().size();
  for (const std::string& record : boundsheets) offset += record.size();
  std::string substreams;
  for (std::size_t index = 0; index < sheets.size(); ++index) {
    // A sheet starts after the globals and every earlier substream.
    const std::uint32_t start = static_cast<std::uint32_t>(offset + substreams.size());
    // Bytes 4 to 7 are the placeholder, just past the 4-byte record header.
    for (int byte = 0; byte < 4; ++byte) boundsheets[index][4 + byte] = static_cast<char>((start >> (8 * byte)) & 0xFF);
    substreams += bof(0x0010);
    for (const std::string& record : sheets[index].records) substreams += record;
    substreams += eof_record();
  }
  std::string stream = bof(0x0005);
  for (const std::string& record : boundsheets) stream += record;
  // This order must match the one the offset sum above assumes.
  return stream + globals_extra + eof_record() + substreams;
}

}  // namespace zirn::readers::testing
