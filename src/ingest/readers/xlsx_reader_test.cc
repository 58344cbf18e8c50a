/*
 * Runs hand-written worksheet XML through a real .xlsx package. Each test fills an XlsxWorkbook,
 * xlsx_of zips its members into a temporary file and runs read_xlsx, and the test compares the
 * ReadResult text and tag. A successful read carries the tag "xlsx" and renders each non-empty
 * sheet as a "[Sheet: name]" header followed by rows whose cells are joined by " | ". A failure,
 * whether an unreadable file, bad cell data or an exceeded size budget, must give empty text and a
 * tag starting "xlsx_error: ".
 */
#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_ooxml_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::XlsxWorkbook;

// The read happens while `files` is still in scope, so the temporary package still exists when
// read_xlsx opens it.
ReadResult xlsx_of(const XlsxWorkbook& book) {
  FileMaker files;
  const std::string path = files.path("book.xlsx");
  testing::write_zip(path, testing::xlsx_members(book));
  return read_xlsx(path);
}

std::string row(int r, const std::string& cells) { return "<row r=\"" + std::to_string(r) + "\">" + cells + "</row>"; }
// Always writes an s attribute, so plain numbers carry an explicit style 0.
std::string num(const std::string& ref, const std::string& v, int style = 0) {
  return "<c r=\"" + ref + "\" s=\"" + std::to_string(style) + "\"><v>" + v + "</v></c>";
}
// A shared-string cell: `index` is a position in book.shared, not the text itself.
std::string str(const std::string& ref, int index) {
  return "<c r=\"" + ref + "\" t=\"s\"><v>" + std::to_string(index) + "</v></c>";
}

TEST(XlsxReader, SheetsRowsAndCellTypes) {
  XlsxWorkbook book;
  // Index 3 is a lone space, so row 2 holds only blank text and is absent from the expected
  // output.
  book.shared = {"name", "qty", "pear", " "};
  book.cell_formats = {14, 46};  // style 1: date, style 2: elapsed time
  book.sheets = {
      {"Main", row(1, str("A1", 0) + str("B1", 1)) + row(2, str("A2", 3)) +
                   row(3, str("A3", 2) + num("B3", "42")) +
                   row(4, "<c r=\"A4\" t=\"b\"><v>1</v></c><c r=\"B4\" t=\"e\"><v>#DIV/0!</v></c>") +
                   row(5, num("A5", "45306", 1) + num("B5", "3.5")) +
                   row(6, "<c r=\"A6\" t=\"inlineStr\"><is><t>two\nlines</t></is></c>" + num("B6", "0.0208333333333333", 2)) +
                   row(7, "<c r=\"A7\" t=\"str\"><f>A1</f><v>calc</v></c><c r=\"B7\"><f>1+1</f></c>")},
      {"Empty", ""},
      {"Hidden", row(1, num("C1", "1.5"))},
  };
  // Booleans render as True, the date-styled 45306 as 2024-01-15 00:00:00 and the elapsed-time
  // fraction as 0:30:00. The inline string keeps its newline, and B7 has a formula but no stored
  // value, so it only adds an empty column. "Empty" gets no header, sheets are separated by a
  // blank line, and C1 alone on Hidden still yields two empty columns before it.
  EXPECT_EQ(xlsx_of(book),
            (ReadResult{"[Sheet: Main]\nname | qty\npear | 42\nTrue | #DIV/0!\n2024-01-15 00:00:00 | 3.5\n"
                        "two\nlines | 0:30:00\ncalc | \n\n[Sheet: Hidden]\n |  | 1.5",
                        "xlsx"}));
}

TEST(XlsxReader, RangeComesFromStoredCellsNotTheDeclaredDimension) {
  XlsxWorkbook book;
  book.shared = {"a", "b", "d"};
  book.dimension = "A1:Z9999";  // a stale, much larger declared range
  book.sheets = {{"S", row(1, str("A1", 0) + str("B1", 1)) + row(2, str("D2", 2))}};
  // Row 2 reaches column D, so both rows render four columns, far fewer than the declared range.
  EXPECT_EQ(xlsx_of(book).text, "[Sheet: S]\na | b |  | \n |  |  | d");
}

TEST(XlsxReader, CellsWithoutReferencesFollowTheirPredecessor) {
  XlsxWorkbook book;
  book.sheets = {{"S", "<row><c><v>1</v></c><c><v>2</v></c></row>"}};
  EXPECT_EQ(xlsx_of(book).text, "[Sheet: S]\n1 | 2");
}

TEST(XlsxReader, AllEmptySheetsGiveEmptySuccess) {
  XlsxWorkbook book;
  book.shared = {"  "};
  book.sheets = {{"A", ""}, {"B", row(1, str("A1", 0))}};
  // A sheet holding only whitespace strings counts as empty: there is no header, yet the tag still
  // reports success.
  EXPECT_EQ(xlsx_of(book), (ReadResult{"", "xlsx"}));
}

TEST(XlsxReader, Failures) {
  FileMaker files;
  XlsxWorkbook bad_index;
  bad_index.sheets = {{"S", row(1, str("A1", 7))}};
  XlsxWorkbook bad_ref;
  bad_ref.sheets = {{"S", row(1, num("A1B", "1"))}};
  XlsxWorkbook malformed;
  malformed.sheets = {{"S", "<row><c r=\"A1\"><v>1</v></row>"}};
  XlsxWorkbook doctype;
  const std::string members_path = files.path("doctype.xlsx");
  XlsxWorkbook plain;
  plain.sheets = {{"S", ""}};
  auto members = testing::xlsx_members(plain);
  members[2].data = "<!DOCTYPE x [<!ENTITY a \"aaaa\">]>" + members[2].data;
  testing::write_zip(members_path, members);
  // Covers a missing path, a file that is not a zip, an empty file, a file opening with the eight
  // given bytes, and the three malformed workbooks plus the DOCTYPE package built above.
  const std::vector<ReadResult> results = {
      read_xlsx(files.path("missing.xlsx")),
      read_xlsx(files.make("text.xlsx", "plain text")),
      read_xlsx(files.make("empty.xlsx", "")),
      read_xlsx(files.make("enc.xlsx", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) + std::string(600, '\0'))),
      xlsx_of(bad_index),
      xlsx_of(bad_ref),
      xlsx_of(malformed),
      read_xlsx(members_path),
  };
  for (const ReadResult& result : results) {
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.tag.starts_with("xlsx_error: ")) << result.tag;
  }
  // Only the fourth input must name encryption; the others need just the error prefix.
  EXPECT_NE(results[3].tag.find("encrypted"), std::string::npos);
}

TEST(XlsxReader, HighlyCompressedSheetStopsAtTheMemberBudget) {
  XlsxWorkbook book;
  std::string rows;
  for (int r = 1; r <= 20000; ++r) rows += row(r, num("A" + std::to_string(r), "1"));
  book.sheets = {{"S", rows}};
  // Caps one inflated package member at 65536 bytes, which the 20000 rows exceed. The variable is
  // cleared right after the read so that later tests use the default budget.
  setenv("ZIRN_ZIP_MAX_MEMBER_BYTES", "65536", 1);
  const ReadResult result = xlsx_of(book);
  unsetenv("ZIRN_ZIP_MAX_MEMBER_BYTES");
  EXPECT_EQ(result.text, "");
  EXPECT_TRUE(result.tag.starts_with("xlsx_error: ")) << result.tag;
}

}  // namespace
}  // namespace zirn::readers
