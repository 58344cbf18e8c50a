/*
 * Tests render_cell on every CellValue alternative, integer_cell's parsing, and how SheetLayout
 * sizes, filters, deduplicates and prints rows.
 */
#include "ingest/readers/spreadsheet_text.h"

#include <gtest/gtest.h>

#include <cmath>

namespace zirn::readers {
namespace {

// Doubles follow Python's repr, so 0.1 + 0.2 shows all 17 significant digits and -0.0 keeps its
// sign; {-1, 86399, 0} is one second before zero.
TEST(SpreadsheetText, RendersEachValueType) {
  struct Case {
    CellValue value;
    std::string text;
  } cases[] = {
      {std::monostate{}, ""},
      {std::string("  keep \n me "), "  keep \n me "},
      {integer_cell("42"), "42"},
      {integer_cell("-007"), "-7"},
      {integer_cell("123456789012345678901234567890"), "123456789012345678901234567890"},
      {42.0, "42.0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {1e-05, "1e-05"},
      {1.5e16, "1.5e+16"},
      {true, "True"},
      {false, "False"},
      {DateTimeCell{2024, 1, 15, 0, 0, 0, 0}, "2024-01-15 00:00:00"},
      {DateTimeCell{2024, 1, 15, 12, 30, 0, 123000}, "2024-01-15 12:30:00.123000"},
      {TimeCell{9, 5, 7, 0}, "09:05:07"},
      {DurationCell{0, 1800, 0}, "0:30:00"},
      {DurationCell{1, 7384, 0}, "1 day, 2:03:04"},
      {DurationCell{2, 0, 0}, "2 days, 0:00:00"},
      {DurationCell{-1, 86399, 0}, "-1 day, 23:59:59"},
      {DurationCell{0, 1, 500000}, "0:00:01.500000"},
      {ErrorCell{"#N/A"}, "#N/A"},
  };
  for (const Case& c : cases) EXPECT_EQ(render_cell(c.value), c.text);
  EXPECT_EQ(integer_cell("12a").digits, "");
  EXPECT_EQ(integer_cell("-0").digits, "0");
}

// The dropped row's cell in column 3 sets the width to 4, so both kept rows pad to four cells; the
// last row's cells arrive out of order and print sorted.
TEST(SheetLayout, WidthComesFromStoredCellsAndBlankRowsDrop) {
  SheetLayout layout;
  EXPECT_TRUE(layout.add_row({{0, "a"}, {1, "b"}}));
  EXPECT_FALSE(layout.add_row({{0, "  "}, {3, "\t\n"}}));  // dropped, but widens to column D
  EXPECT_FALSE(layout.add_row({}));
  EXPECT_TRUE(layout.add_row({{2, "x"}, {1, " "}}));
  EXPECT_EQ(layout.block("S"), "[Sheet: S]\na | b |  | \n |   | x | ");
}

// Column 3 appears twice in the second row and the later text replaces the earlier.
TEST(SheetLayout, DataStartingInColumnCKeepsLeadingEmptyCells) {
  SheetLayout layout;
  layout.add_row({{2, "h1"}, {3, "h2"}});
  layout.add_row({{3, "v"}, {3, "later wins"}});
  EXPECT_EQ(layout.block("Data"), "[Sheet: Data]\n |  | h1 | h2\n |  |  | later wins");
}

TEST(SheetLayout, EmptySheetHasNoBlockAndBlocksJoinWithABlankLine) {
  SheetLayout empty;
  // A row whose only cell is empty is dropped, so the layout has no rows and no block.
  empty.add_row({{0, ""}});
  EXPECT_FALSE(empty.has_rows());
  EXPECT_EQ(empty.block("E"), "");
  EXPECT_EQ(join_sheet_blocks({"[Sheet: A]\n1", "", "[Sheet: C]\n3"}), "[Sheet: A]\n1\n\n[Sheet: C]\n3");
  EXPECT_EQ(join_sheet_blocks({"", ""}), "");
}

}  // namespace
}  // namespace zirn::readers
