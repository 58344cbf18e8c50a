/*
 * Reads the BIFF8 Workbook stream of a compound file into text. read_globals walks the globals
 * substream up to its EOF and collects each BOUNDSHEET entry and the shared-string table.
 * read_biff_workbook then visits each worksheet entry: SheetReader starts at the entry's offset,
 * checks its BOF and gathers cell records by row, and sheet_block lays those cells out as one text
 * block. One byte budget from text_bound is shared by all sheets. Each sheet reader gets what is
 * left of it and counts rendered cell text as it goes, and sheet_block checks the laid-out size
 * again. Failures are thrown as BiffError, and read_xls_bytes and read_xls turn them into an
 * "xls_error: " tag with empty text.
 */
#include "ingest/readers/xls_reader.h"

#include <map>
#include <optional>
#include <variant>
#include <vector>

#include "ingest/readers/biff.h"
#include "ingest/readers/cfb.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/spreadsheet_text.h"

namespace zirn::readers {
namespace {

constexpr std::uint8_t WORKSHEET_TYPE = 0x00;  // BOUNDSHEET sheet type of a worksheet

// One BOUNDSHEET entry. offset is where the sheet's BOF record sits, measured from the start of
// the Workbook stream. type is compared with WORKSHEET_TYPE so that other kinds of sheet are
// skipped.
struct SheetInfo {
  std::string name;
  std::uint32_t offset = 0;
  std::uint8_t type = 0;
};

// What the globals substream yields: sheet entries in listing order, and the shared-string table
// that LABELSST cells index into. strings stays empty when no SST record is seen.
struct Globals {
  std::vector<SheetInfo> sheets;
  std::vector<std::string> strings;
};

// Cells of one sheet by row, in the order their records came.
using SheetCells = std::map<std::uint16_t, std::vector<RowCell>>;

// Formats the low 16 bits as four upper-case hex digits after "0x", e.g. 515 gives "0x0203".
// Higher bits are dropped.
std::string hex(unsigned value) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  for (int shift = 12; shift >= 0; shift -= 4) out += DIGITS[(value >> shift) & 0xF];
  return "0x" + out;
}

// Guards every fixed-offset read that follows. A record with fewer than `bytes` data bytes throws,
// naming its type and stream offset; otherwise the whole data is returned.
std::string_view need(const BiffRecord& record, std::size_t bytes) {
  if (record.data.size() < bytes) {
    throw BiffError("record " + hex(record.type) + " at offset " + std::to_string(record.offset) + " is too short");
  }
  return record.data;
}

// The record's data followed by the data of the CONTINUE records after it.
std::vector<std::string_view> with_continues(const BiffRecord& record, BiffRecords& records) {
  std::vector<std::string_view> segments = {record.data};
  // Peeks before consuming, so the first record that is not a CONTINUE stays in the stream for the
  // caller's loop. Only CONTINUE records are taken here.
  while (std::optional<BiffRecord> more = records.peek()) {
    if (more->type != biff::CONTINUE) break;
    segments.push_back(more->data);
    (void)records.next();
  }
  return segments;
}

// The first two data bytes must hold the BIFF8 version and the next two the expected substream
// type; `where` only labels the error. A missing record (end of stream) fails the same way as a
// wrong record type.
void expect_bof(std::optional<BiffRecord> bof, std::uint16_t substream, std::string_view where) {
  if (!bof || bof->type != biff::BOF) throw BiffError("expected a BOF record " + std::string(where));
  const std::string_view data = need(*bof, 4);
  const std::uint16_t version = le16(data, 0);
  if (version != biff::BIFF8_VERSION) {
    throw BiffError("only BIFF8 (Excel 97-2003) workbooks are read; found version " + hex(version));
  }
  if (le16(data, 2) != substream) throw BiffError("unexpected substream type " + std::string(where));
}

// Bytes 0-3 hold the BOF offset, byte 5 the sheet type, and from byte 6 comes the name, read with
// the flag false. Byte 4 is not read.
SheetInfo read_boundsheet(const BiffRecord& record) {
  const std::string_view data = need(record, 8);
  SheetInfo sheet;
  sheet.offset = le32(data, 0);
  sheet.type = static_cast<std::uint8_t>(data[5]);
  BiffSegments in({data.substr(6)});
  sheet.name = read_unicode_string(in, false);
  return sheet;
}

// Scans from offset 0 until the globals EOF and ignores record types not listed. FILEPASS throws
// at once. Running off the end of the stream without an EOF returns what was collected.
Globals read_globals(std::string_view stream) {
  BiffRecords records(stream, 0);
  expect_bof(records.next(), biff::GLOBALS_SUBSTREAM, "at the start of the workbook");
  Globals globals;
  while (std::optional<BiffRecord> record = records.next()) {
    switch (record->type) {
      case biff::END_OF_FILE: return globals;
      case biff::FILEPASS: throw BiffError("workbook is encrypted");
      case biff::BOUNDSHEET: globals.sheets.push_back(read_boundsheet(*record)); break;
      // The SST may spill into the CONTINUE records after it, so they are gathered and consumed
      // here, before the loop moves on.
      case biff::SST: globals.strings = read_shared_strings(with_continues(*record, records)); break;
      default: break;
    }
  }
  return globals;
}

// Turns one worksheet substream into SheetCells. read moves cells_ out, and used_ is never reset,
// so each instance serves a single read.
class SheetReader {
 public:
  // Cells past `room` bytes of text end the read with `bound.message`.
  SheetReader(std::string_view stream, const Globals& globals, const TextBound& bound, std::uint64_t room)
      : stream_(stream), globals_(globals), bound_(bound), room_(room) {}

  SheetCells read(const SheetInfo& sheet) {
    BiffRecords records(stream_, sheet.offset);
    expect_bof(records.next(), biff::WORKSHEET_SUBSTREAM, "for sheet '" + sheet.name + "'");
    int depth = 1;  // charts embedded in the sheet bring BOF/EOF pairs of their own
    while (std::optional<BiffRecord> record = records.next()) {
      if (record->type == biff::BOF) ++depth;
      // An EOF ends the sheet only when it closes the sheet's own BOF, and records at depth 2 or
      // more are skipped. E.g. BOF NUMBER BOF NUMBER EOF NUMBER EOF keeps the first and the last
      // NUMBER.
      if (record->type == biff::END_OF_FILE && --depth == 0) break;
      if (depth == 1) cell_record(*record, records);
    }
    return std::move(cells_);
  }

 private:
  // A shared string costs its length in every cell that names it, so the
  // text is counted as the cells come, not once the sheet is read.
  void put(std::uint16_t row, std::uint16_t column, const CellValue& value) {
    std::string text = render_cell(value);
    // Each cell is charged its text plus 3 bytes, so two empty cells cost 6. The check runs before
    // the cell is stored, so the cell that crosses room_ is never kept.
    used_ += text.size() + 3;
    if (used_ > room_) throw BiffError(bound_.message);
    cells_[row].push_back(RowCell{column, std::move(text)});
  }

  // Every cell record handled here starts with its row at byte 0 and its column at byte 2, both
  // little-endian 16-bit.
  static std::uint16_t row_of(std::string_view data) { return le16(data, 0); }
  static std::uint16_t column_of(std::string_view data) { return le16(data, 2); }

  // Record types not listed here add no cells. STRING also needs `records`, so that it can take
  // the CONTINUE records that follow it.
  void cell_record(const BiffRecord& record, BiffRecords& records) {
    switch (record.type) {
      case biff::NUMBER: number(record); return;
      case biff::RK: rk(record); return;
      case biff::MULRK: mulrk(record); return;
      case biff::LABELSST: labelsst(record); return;
      case biff::LABEL:
      case biff::RSTRING: label(record); return;
      case biff::BOOLERR: boolerr(record); return;
      case biff::FORMULA: formula(record); return;
      case biff::STRING: formula_string(record, records); return;
      default: return;
    }
  }

  // Needs 14 bytes. Bytes 4-5 are not read, and the 8-byte double starts at byte 6.
  void number(const BiffRecord& record) {
    const std::string_view data = need(record, 14);
    put(row_of(data), column_of(data), read_double(data, 6));
  }

  void rk(const BiffRecord& record) {
    const std::string_view data = need(record, 10);
    put(row_of(data), column_of(data), decode_rk(le32(data, 6)));
  }

  // The 4-byte row/column header is followed by 6-byte entries, each with its RK value at entry
  // byte 2. Subtracting 6 removes the header and the 2 bytes after the last entry: an 18-byte
  // record gives (18-6)/6 = 2 cells.
  void mulrk(const BiffRecord& record) {
    const std::string_view data = need(record, 6);
    const std::size_t count = (data.size() - 6) / 6;
    for (std::size_t index = 0; index < count; ++index) {
      // Columns count up from the first column; the cast wraps at 16 bits.
      const auto column = static_cast<std::uint16_t>(column_of(data) + index);
      put(row_of(data), column, decode_rk(le32(data, 4 + 6 * index + 2)));
    }
  }

  // The 32-bit index at byte 6 must fall inside the SST read with the globals, e.g. index 3
  // against a one-string table throws.
  void labelsst(const BiffRecord& record) {
    const std::string_view data = need(record, 10);
    const std::uint32_t index = le32(data, 6);
    if (index >= globals_.strings.size()) {
      throw BiffError("shared string " + std::to_string(index) + " does not exist");
    }
    put(row_of(data), column_of(data), globals_.strings[index]);
  }

  // The string starts at byte 6 and is read with the flag true, unlike a BOUNDSHEET name.
  void label(const BiffRecord& record) {
    const std::string_view data = need(record, 9);
    BiffSegments in({data.substr(6)});
    put(row_of(data), column_of(data), read_unicode_string(in, true));
  }

  void boolerr(const BiffRecord& record) {
    // Only byte 6 is read. A boolean and an error with the same byte 6 give the same text.
    const std::string_view data = need(record, 8);
    const auto value = static_cast<std::uint8_t>(data[6]);
    put(row_of(data), column_of(data), integer_cell(std::to_string(value)));  // 1/0, or the error code
  }

  // When bytes 12-13 are not 0xFFFF, bytes 6-13 hold the cached result as a double. Otherwise byte
  // 6 gives the kind of result and byte 8 its value.
  void formula(const BiffRecord& record) {
    const std::string_view data = need(record, 14);
    // Any new FORMULA cancels a pending text result, so a STRING record only fills the cell of the
    // FORMULA directly before it.
    pending_string_.reset();
    if (le16(data, 12) != 0xFFFF) {
      put(row_of(data), column_of(data), read_double(data, 6));
      return;
    }
    const auto kind = static_cast<std::uint8_t>(data[6]);
    const auto value = static_cast<std::uint8_t>(data[8]);
    switch (kind) {
      case 0:  // text, in the STRING record that follows
        put(row_of(data), column_of(data), std::string());
        // The placeholder is the last cell pushed to that row, hence size() - 1.
        pending_string_ = std::make_pair(row_of(data), cells_[row_of(data)].size() - 1);
        return;
      case 1:  // boolean
      case 2:  // error code
        put(row_of(data), column_of(data), integer_cell(std::to_string(value)));
        return;
      case 3: put(row_of(data), column_of(data), std::string()); return;  // empty text
      // Unknown kinds add no cell.
      default: return;
    }
  }

  // The string and its CONTINUE records are consumed even when no formula is waiting, and such a
  // string is then dropped. The reset keeps a second STRING from overwriting the same cell.
  void formula_string(const BiffRecord& record, BiffRecords& records) {
    BiffSegments in(with_continues(record, records));
    std::string text = read_unicode_string(in, true);
    if (!pending_string_) return;
    cells_[pending_string_->first][pending_string_->second].text = std::move(text);
    pending_string_.reset();
  }

  std::string_view stream_;
  // These are references: the Globals and TextBound passed in must outlive the reader.
  const Globals& globals_;
  const TextBound& bound_;
  const std::uint64_t room_;
  std::uint64_t used_ = 0;
  SheetCells cells_;
  std::optional<std::pair<std::uint16_t, std::size_t>> pending_string_;  // row, index in its row
};

// Rows enter the layout in ascending row order, as the map keeps them. cells is taken by value, so
// the cached copy in read_sheets stays whole for later entries at the same offset.
std::string sheet_block(const SheetInfo& sheet, SheetCells cells, const TextBound& bound, std::uint64_t room) {
  SheetLayout layout;
  for (auto& [row, row_cells] : cells) layout.add_row(std::move(row_cells));
  // The layout is checked against the same room as the cell count, because padding can make the
  // layout larger.
  if (layout.approx_bytes() > room) throw BiffError(bound.message);
  return layout.block(sheet.name);
}

}  // namespace

std::string read_biff_workbook(std::string_view stream, const ReaderLimits& limits) {
  const Globals globals = read_globals(stream);
  const TextBound bound = text_bound(limits, stream.size());
  // Sheets listed again at the same offset are read once.
  std::map<std::uint32_t, SheetCells> read_sheets;
  std::vector<std::string> blocks;
  std::uint64_t used = 0;
  for (const SheetInfo& sheet : globals.sheets) {
    if (sheet.type != WORKSHEET_TYPE) continue;  // chart, macro and module sheets hold no cells
    // What remains of bound.bytes. std::min keeps the subtraction from wrapping, e.g. bytes 100
    // and used 120 give room 0.
    const std::uint64_t room = bound.bytes - std::min(used, bound.bytes);
    auto found = read_sheets.find(sheet.offset);
    if (found == read_sheets.end()) {
      // Only the first entry at an offset is read, with the room left at that point. Repeated
      // entries reuse its cells but are still laid out, checked and charged again.
      found = read_sheets.emplace(sheet.offset, SheetReader(stream, globals, bound, room).read(sheet)).first;
    }
    std::string block = sheet_block(sheet, found->second, bound, room);
    // The extra 2 bytes are charged for every sheet, even one whose block is empty and dropped.
    used += block.size() + 2;
    if (!block.empty()) blocks.push_back(std::move(block));
  }
  return join_sheet_blocks(blocks);
}

// A missing Workbook stream is told apart from a BIFF5 "Book" stream. Any exception, including one
// from parsing the container, becomes empty text with an xls_error tag.
ReadResult read_xls_bytes(std::string bytes, const ReaderLimits& limits) {
  try {
    const CompoundFile file = CompoundFile::parse(std::move(bytes));
    if (!file.has_stream("Workbook")) {
      if (file.has_stream("Book")) throw BiffError("Excel 5.0/95 (BIFF5) workbooks are not supported");
      throw BiffError("no Workbook stream in this compound file");
    }
    return {read_biff_workbook(file.read_stream("Workbook"), limits), "xls"};
  } catch (const std::exception& error) {
    return {"", std::string("xls_error: ") + error.what()};
  }
}

ReadResult read_xls(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    // A load failure keeps its own message under the xls_error prefix; on success the same limits
    // go on to bound the text.
    if (auto* failure = std::get_if<LoadError>(&loaded)) return {"", "xls_error: " + failure->message};
    return read_xls_bytes(std::move(std::get<std::string>(loaded)), limits);
  } catch (const std::exception& error) {
    return {"", std::string("xls_error: ") + error.what()};
  }
}

}  // namespace zirn::readers
