/*
 * Tests the .xls reader end to end on workbooks built in memory by the BIFF and compound-file test
 * writers. xls_file wraps a BIFF workbook stream as the Workbook stream of a compound file, and
 * most cases write it to disk through FileMaker and read it with read_xls. The table-driven cases
 * compare the exact text and tag. They cover value forms, row and column layout, shared and
 * formula strings split over CONTINUE records, failures reported as error tags, and the text limit
 * when many sheet entries point at one substream.
 */
#include "ingest/readers/xls_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/biff.h"
#include "ingest/readers/biff_test_writer.h"
#include "ingest/readers/cfb.h"
#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using namespace testing;
using namespace std::string_view_literals;

// globals_extra is passed on to biff_workbook; the cases use it for SST records.
std::string xls_file(const std::vector<XlsSheet>& sheets, const std::string& globals_extra = "") {
  return write_cfb({{"Workbook", biff_workbook(sheets, globals_extra)}}).bytes;
}

// RK forms: integer 42, integer -3 / 100, and the top half of 3.5.
constexpr std::uint32_t RK_42 = (42u << 2) | 0x2;
// The two low bits are flags and the value sits above them: with 0x2 it is an integer, and 0x3
// also divides it by 100, so -3 reads as -0.03 in the number-forms case.
constexpr std::uint32_t RK_MINUS_3_PERCENT = (static_cast<std::uint32_t>(-3) << 2) | 0x3;
// 3.5 as a double is 0x400C000000000000. Its low 32 bits are zero, so keeping only the top half
// loses nothing.
constexpr std::uint32_t RK_3_5 = 0x400C0000;

TEST(XlsReader, SheetsRowsAndCellValues) {
  struct Case {
    const char* name;
    std::vector<XlsSheet> sheets;
    std::string globals;
    std::string_view text;
  };
  // The labelsst cells below name these strings by index: 4 holds a newline and 5 is three spaces.
  const std::string sst = sst_records({{"name"}, {"qty"}, {"caf\xC3\xA9"}, {"\xE2\x82\xAC uro"}, {"two\nlines"}, {"   "}});
  // The expected texts fix the layout rules. Rows are padded to the widest stored column, and
  // columns start at A even when data starts at C. DIMENSIONS and BLANK records add nothing. A row
  // that holds only whitespace is dropped.
  const Case cases[] = {
      {"header, empty row, data rows",
       {{"Data", {labelsst(0, 0, 0), labelsst(0, 1, 1), labelsst(2, 0, 2), number(2, 1, 42), labelsst(3, 0, 3),
                  rk(3, 1, RK_3_5)}}},
       sst, "[Sheet: Data]\nname | qty\ncaf\xC3\xA9 | 42.0\n\xE2\x82\xAC uro | 3.5"},
      {"number forms",
       {{"N", {rk(0, 0, RK_42), rk(0, 1, RK_MINUS_3_PERCENT), number(0, 2, 1e-05), number(0, 3, 1.5e16),
               number(0, 4, 0.1 + 0.2), number(0, 5, 10)}}},
       "", "[Sheet: N]\n42.0 | -0.03 | 1e-05 | 1.5e+16 | 0.30000000000000004 | 10.0"},
      {"booleans and errors read as numbers",
       {{"B", {boolerr(0, 0, 1, false), boolerr(0, 1, 0, false), boolerr(0, 2, 0x07, true), boolerr(0, 3, 0x2A, true)}}},
       "", "[Sheet: B]\n1 | 0 | 7 | 42"},
      {"formula results",
       {{"F", {formula_number(0, 0, 2.5), formula_special(0, 1, 0, 0), string_record("joined"),
               formula_special(0, 2, 1, 1), formula_special(0, 3, 2, 0x0F), formula_special(0, 4, 3, 0),
               label(0, 5, "end")}}},
       "", "[Sheet: F]\n2.5 | joined | 1 | 15 |  | end"},
      {"mulrk and label",
       {{"M", {mulrk(1, 1, {RK_42, RK_3_5, RK_42}), label(0, 0, "\xCE\xB1\xCE\xB2")}}},
       "", "[Sheet: M]\n\xCE\xB1\xCE\xB2 |  |  | \n | 42.0 | 3.5 | 42.0"},
      {"range from stored cells only",
       {{"R", {dimensions(500, 40), blank(0, 9), labelsst(0, 0, 0), labelsst(0, 1, 1), number(1, 3, 1)}}},
       sst, "[Sheet: R]\nname | qty |  | \n |  |  | 1.0"},
      {"data from column C", {{"C", {labelsst(0, 2, 0), labelsst(1, 3, 1)}}}, sst, "[Sheet: C]\n |  | name | \n |  |  | qty"},
      {"blank rows dropped, blanks kept in admitted rows",
       {{"W", {labelsst(0, 0, 5), labelsst(1, 0, 5), label(1, 1, "x"), labelsst(2, 0, 4)}}},
       sst, "[Sheet: W]\n    | x\ntwo\nlines | "},
      {"last record for a cell wins", {{"D", {number(0, 0, 1), number(0, 0, 2)}}}, "", "[Sheet: D]\n2.0"},
      {"sheets in order; empty, chart and hidden",
       {{"First", {number(0, 0, 1)}},
        {"Empty", {}},
        {"Chart", {number(0, 0, 9)}, 2},
        {"Hidden ]|", {number(0, 0, 3)}, 0, 1}},
       "", "[Sheet: First]\n1.0\n\n[Sheet: Hidden ]|]\n3.0"},
      {"embedded chart substream", {{"E", {number(0, 0, 1), bof(0x0020), number(5, 5, 9), eof_record(), number(1, 0, 2)}}},
       "", "[Sheet: E]\n1.0\n2.0"},
      {"nothing stored", {{"A", {}}, {"B", {blank(3, 3)}}}, "", ""},
  };
  FileMaker files;
  for (const Case& c : cases) {
    // Each case goes through a file on disk, so loading and compound-file parsing are covered too.
    // The file name is reused for every case.
    const ReadResult got = read_xls(files.make("book.xls", xls_file(c.sheets, c.globals)));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, "xls") << c.name << ": " << got.tag;
  }
}

TEST(XlsReader, SharedStringsAcrossContinueRecords) {
  const std::string long_narrow(300, 'n');
  const std::string long_wide = "\xD0\x96" + std::string(200, 'w');  // Cyrillic forces 16-bit characters
  const std::vector<SstString> strings = {
      {"plain"}, {long_narrow}, {long_wide}, {"rich", false, 3, 0}, {"phonetic", true, 2, 40}, {"\xF0\x9F\x98\x80 emoji"}, {""}};
  std::vector<std::string> cells;
  std::string expected = "[Sheet: S]";
  for (std::uint32_t index = 0; index < strings.size(); ++index) {
    cells.push_back(labelsst(static_cast<std::uint16_t>(index), 0, index));
    cells.push_back(number(static_cast<std::uint16_t>(index), 1, index));
    // The number cell beside each string renders its index as a float, e.g. 3 gives "3.0".
    expected += "\n" + strings[index].text + " | " + std::to_string(index) + ".0";
  }
  // The SST is split at record sizes from 8224 down to 16 bytes, so strings break across CONTINUE
  // records at many points, including inside 16-bit text.
  for (const std::size_t record_bytes : {8224u, 100u, 37u, 16u}) {
    const std::string stream = biff_workbook({{"S", cells}}, sst_records(strings, record_bytes));
    EXPECT_EQ(read_biff_workbook(stream, ReaderLimits{}), expected) << record_bytes;
  }
  // The formula STRING record may spill into a CONTINUE record as well.
  const std::string spilled = biff_record(0x0207, "\x05\x00\x00" "ab"sv) + biff_record(0x003C, "\x01" "c\0d\0e\0"sv);
  const std::string stream = biff_workbook({{"T", {formula_special(0, 0, 0, 0), spilled}}});
  EXPECT_EQ(read_biff_workbook(stream, ReaderLimits{}), "[Sheet: T]\nabcde");
}

TEST(XlsReader, LargeWorkbookStream) {
  std::vector<std::string> cells;
  // 2000 NUMBER records of 18 bytes each make a stream of about 36 KB. It is read through
  // read_xls_bytes without a file, and only the start and end of the text are checked.
  for (std::uint16_t row = 0; row < 2000; ++row) cells.push_back(number(row, 0, row));
  const ReadResult got = read_xls_bytes(xls_file({{"Big", cells}}), ReaderLimits{});
  ASSERT_EQ(got.tag, "xls");
  EXPECT_TRUE(got.text.starts_with("[Sheet: Big]\n0.0\n1.0\n"));
  EXPECT_TRUE(got.text.ends_with("\n1999.0"));
}

TEST(XlsReader, FailuresAreErrorTags) {
  FileMaker files;
  const std::string good = biff_workbook({{"S", {number(0, 0, 1)}}});
  std::string bad_offset = good;
  bad_offset[bof(5).size() + 7] = '\x7F';  // the sheet's BOF offset now points past the stream
  // A BOF with version 0x0500, then EOF. Stored as "Book" it is reported as BIFF5; stored as
  // "Workbook" it fails the version check.
  std::string biff5 = bof(0x0005, 0x0500) + eof_record();
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view tag_start;
  };
  const Case cases[] = {
      {"text file", "a,b\n1,2\n", "xls_error: not an OLE2 compound file"},
      {"empty file", "", "xls_error: not an OLE2 compound file"},
      {"no workbook stream", write_cfb({{"WordDocument", "x"}}).bytes, "xls_error: no Workbook stream"},
      {"BIFF5 container", write_cfb({{"Book", biff5}}).bytes, "xls_error: Excel 5.0/95 (BIFF5)"},
      {"BIFF5 stream named Workbook", write_cfb({{"Workbook", biff5}}).bytes, "xls_error: only BIFF8"},
      {"not starting with BOF", write_cfb({{"Workbook", eof_record()}}).bytes, "xls_error: expected a BOF record"},
      {"encrypted", write_cfb({{"Workbook", bof(5) + biff_record(0x002F, "\x01\x00") + eof_record()}}).bytes,
       "xls_error: workbook is encrypted"},
      {"truncated record", write_cfb({{"Workbook", good.substr(0, good.size() - 10)}}).bytes, "xls_error: record"},
      {"sheet offset outside", write_cfb({{"Workbook", bad_offset}}).bytes, "xls_error: record offset"},
      {"shared string missing", xls_file({{"S", {labelsst(0, 0, 3)}}}, sst_records({{"only"}})),
       "xls_error: shared string 3 does not exist"},
      {"short cell record", xls_file({{"S", {biff_record(0x0203, "\0\0")}}}), "xls_error: record 0x0203"},
  };
  // Every case must give empty text. Only the start of the tag is fixed, so the offsets that
  // appear in messages are not pinned.
  for (const Case& c : cases) {
    const ReadResult got = read_xls(files.make("bad.xls", c.bytes));
    EXPECT_EQ(got.text, "") << c.name;
    EXPECT_TRUE(got.tag.starts_with(c.tag_start)) << c.name << ": " << got.tag;
  }
  const ReadResult missing = read_xls(files.path("absent.xls"));
  // A path never created must give a load error under the xls_error prefix.
  EXPECT_TRUE(missing.tag.starts_with("xls_error: [Errno 2]")) << missing.tag;
}

// Many sheet entries may point at one substream; the text limit still holds.
TEST(XlsReader, TextLimitHoldsForRepeatedSheets) {
  // A cell at column 200 widens each of the three rows to 201 columns, so one sheet's text far
  // outweighs its three stored cells.
  std::string stream = biff_workbook({{"S", {number(0, 200, 1), number(1, 0, 1), number(2, 0, 1)}}});
  // 13 bytes: the 4-byte header, 6 bytes of offset and type fields, and 3 bytes for the
  // one-character name with its length and flag bytes.
  const std::string sheet_entry = stream.substr(bof(5).size(), 4 + 6 + 3);  // the BOUNDSHEET record
  std::string repeated = stream.substr(0, bof(5).size());
  for (int copy = 0; copy < 200; ++copy) repeated += sheet_entry;
  repeated += stream.substr(bof(5).size() + sheet_entry.size());
  // Offsets are relative to the stream start; move every copy to the shifted substream.
  const std::uint32_t shift = 199 * static_cast<std::uint32_t>(sheet_entry.size());
  for (int copy = 0; copy < 200; ++copy) {
    // The added 4 skips the record header to reach the offset field, which is rewritten
    // little-endian below.
    const std::size_t at = bof(5).size() + copy * sheet_entry.size() + 4;
    const std::uint32_t old = le32(repeated, at);
    for (int byte = 0; byte < 4; ++byte) repeated[at + byte] = static_cast<char>(((old + shift) >> (8 * byte)) & 0xFF);
  }
  ReaderLimits limits;
  EXPECT_EQ(read_xls_bytes(write_cfb({{"Workbook", repeated}}).bytes, limits).tag, "xls");
  // The cells are read once, but each of the 200 entries charges its block again, so the total
  // crosses 50000 bytes while a single block stays far below it.
  limits.max_text_bytes = 50000;
  EXPECT_EQ(read_xls_bytes(write_cfb({{"Workbook", repeated}}).bytes, limits).tag,
            "xls_error: text longer than the reader limit of 50000 bytes");
}

}  // namespace
}  // namespace zirn::readers
