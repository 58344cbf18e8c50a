/*
 * Checks the CSV reader on files and on in-memory bytes, its summary of long tables and its
 * failure tags, then tests the delimiter sniffer and the row splitter on their own. The
 * table-driven tests run every case and name the failing one in the message.
 */
#include "ingest/readers/csv_reader.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "ingest/readers/csv_sniffer.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// One file case: `name` supplies the suffix that sets the default delimiter, `csv` the bytes
// written, and `text` and `tag` the expected result.
struct Case {
  const char* name;
  std::string_view csv;
  std::string_view text;
  std::string_view tag;
};

TEST(CsvReader, RowsCellsAndDelimiters) {
  using namespace std::string_view_literals;
  // "commas.tsv" shows the sniff overriding the tab default. "blank.csv" drops rows whose cells
  // are only blanks. "empty.csv" has no rows and so gets its own tag, while the blank lines of
  // "lines.csv" count as rows. The sv literals keep embedded NUL bytes inside the view.
  const Case cases[] = {
      {"a.csv", "a,b\n1,2\n", "a | b\n1 | 2", "csv"},
      {"tabs.csv", "a\tb\tc\n1\t2\t3\n", "a | b | c\n1 | 2 | 3", "csv"},  // the sniffer finds the tab
      {"commas.tsv", "a,b\n1,2\n", "a | b\n1 | 2", "csv"},
      {"one.tsv", "single\ncolumn\n", "single\ncolumn", "csv"},
      {"semi.csv", "a;b;c\n1;2;3\n4;5;6\n", "a | b | c\n1 | 2 | 3\n4 | 5 | 6", "csv"},
      {"pipes.csv", "x|y|z\n1|2|3\n", "x | y | z\n1 | 2 | 3", "csv"},
      {"quoted.csv", "a,\"b,c\",d\n1,\"x\ny\",2\n", "a | b,c | d\n1 | x\ny | 2", "csv"},
      {"doubled.csv", "\"a\"\"b\",c\n", "a\"b | c", "csv"},
      {"after.csv", "\"ab\"cd,e\n\"x", "abcd | e\nx", "csv"},
      {"spaces.csv", "a, b, c\n1, 2, 3\n", "a |  b |  c\n1 |  2 |  3", "csv"},  // cells are not trimmed
      {"blank.csv", "  ,  \nreal,row\n\n,\n", "real | row", "csv"},
      {"crlf.csv", "a,b\r\n1,2\r\n", "a | b\n1 | 2", "csv"},
      {"guillemet.csv", "\"\xCE\xB1\"\xC2\xAB\"\xCE\xB2\"\n", "\xCE\xB1 | \xCE\xB2", "csv"},
      {"letters.csv", "aXb\ncXd\n", "aXb\ncXd", "csv"},  // a letter never delimits
      {"ragged.csv", "a,b,c\n1,2\n3,4,5,6\n", "a | b | c\n1 | 2\n3 | 4 | 5 | 6", "csv"},
      {"nul.csv", "a\0b,c\n"sv, "a\0b | c"sv, "csv"},
      {"bad.csv", "caf\xE9,x\n", "caf\xEF\xBF\xBD | x", "csv"},  // UTF-8 with replacement
      {"utf16.csv", "\xFF\xFEh\0\t\0i\0\n\0" "1\0\t\0" "2\0"sv, "h | i\n1 | 2", "csv"},
      {"empty.csv", "", "", "csv_empty"},
      {"lines.csv", "\n\n", "", "csv"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_csv_file(files.make(c.name, c.csv));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
}

// `rows` counts the header "h1,h2". Data row n reads "n,x", or "," when n is a multiple of
// `blank_every` (0 for none), so table_of(3) is "h1,h2\n1,x\n2,x\n".
std::string table_of(int rows, int blank_every = 0) {
  std::string csv = "h1,h2\n";
  for (int row = 1; row < rows; ++row) {
    csv += blank_every != 0 && row % blank_every == 0 ? ",\n" : std::to_string(row) + ",x\n";
  }
  return csv;
}

TEST(CsvReader, LongTablesAreSummarised) {
  struct Rows {
    int rows;
    int blank_every;
    std::size_t lines;
    std::string_view first;
    std::string_view last;
  };
  // 201 rows give 200 data rows, so header, count line and 200 rows make 202 lines. 5002 rows give
  // 5001 data rows, of which 5000 are shown plus the truncation line. With blanks every 3, the
  // first 5000 data rows hold 1666 blank ones, which are dropped yet still use up the window.
  const Rows cases[] = {
      {200, 0, 200, "h1 | h2", "199 | x"},
      {201, 0, 202, "Headers: h1 | h2", "200 | x"},
      {5001, 0, 5002, "Headers: h1 | h2", "5000 | x"},
      {5002, 0, 5003, "Headers: h1 | h2", "[...1 more rows truncated]"},
      {300, 7, 2 + 299 - 42, "Headers: h1 | h2", "299 | x"},
      {5010, 3, 2 + 5000 - 1666 + 1, "Headers: h1 | h2", "[...9 more rows truncated]"},
  };
  for (const Rows& c : cases) {
    const ReadResult got = read_csv_bytes(table_of(c.rows, c.blank_every), ".csv", ReaderLimits{});
    const std::vector<std::string> lines = split(got.text, "\n");
    EXPECT_EQ(lines.size(), c.lines) << c.rows;
    EXPECT_EQ(lines.front(), c.first) << c.rows;
    EXPECT_EQ(lines.back(), c.last) << c.rows;
    // The count covers every data row, blank ones included.
    if (c.rows > 200) {
      EXPECT_EQ(lines[1], "(" + std::to_string(c.rows - 1) + " rows)") << c.rows;
    }
  }
}

TEST(CsvReader, Failures) {
  FileMaker files;
  EXPECT_EQ(read_csv_file(files.path("gone.csv")).tag,
            "csv_error: [Errno 2] No such file or directory: '" + files.path("gone.csv") + "'");
  // A field one character over CSV_FIELD_LIMIT fails, while a field of exactly the limit, without
  // a line end, reads normally.
  std::string huge_field(CSV_FIELD_LIMIT + 1, 'x');
  huge_field.push_back('\n');
  EXPECT_EQ(read_csv_bytes(huge_field, ".csv", ReaderLimits{}).tag,
            "csv_error: field larger than field limit (131072)");
  EXPECT_EQ(read_csv_bytes(std::string(CSV_FIELD_LIMIT, 'x'), ".csv", ReaderLimits{}).tag, "csv");
}

TEST(CsvSniffer, Delimiters) {
  struct Sniff {
    std::u32string_view sample;
    std::optional<char32_t> delimiter;
  };
  const Sniff cases[] = {
      {U"a,b\n1,2\n", U','},
      {U"a;b\n1;2\n", U';'},
      {U"\"a\"\t\"b\"\n", U'\t'},        // quoted fields next to the delimiter
      {U"x,\"y\"\n", U','},              // delimiter, quoted field, line end
      {U"\"a\"\n\"b\"\n", U'"'},  // evenly counted, and harmless as a delimiter
      {U"one\ntwo\n", std::nullopt},
      {U"a:b\nc:d:e\nf:g\n", std::nullopt},  // too uneven
      {U"a:b\nc:d\ne:f\n", U':'},
      {U"\x01\x02\n\x01\x02\n", std::nullopt},
      {U"a b c\nd e f\n", U' '},
      {U"a,b;c\n1,2;3\n", U','},          // a tie goes to the preferred character
      {U"x\"y\nz\"w\n", U'"'},
      {U"", std::nullopt},
  };
  for (const Sniff& c : cases) {
    EXPECT_EQ(sniff_delimiter(c.sample), c.delimiter) << to_utf8(c.sample);
  }
}

// The quoted field spans a line end, """" gives one quote, the blank line becomes an empty row and
// the unterminated "open ends with the text.
TEST(CsvParser, RowsOfAText) {
  std::vector<std::vector<std::string>> rows;
  const std::function<void(std::vector<std::string>&&)> keep = [&rows](auto&& row) { rows.push_back(row); };
  EXPECT_EQ(parse_csv("a,b\n\n\"c\nd\",\"\"\"\"\n,\n\"open", ",", keep), std::nullopt);
  const std::vector<std::vector<std::string>> want = {{"a", "b"}, {}, {"c\nd", "\""}, {"", ""}, {"open"}};
  EXPECT_EQ(rows, want);
}

}  // namespace
}  // namespace zirn::readers
