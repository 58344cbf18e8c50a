#pragma once
// The text form of a spreadsheet, shared by the .xlsx and .xls readers:
// cell values rendered in the standard textual form of their type, rows with
// their cells joined by " | " from column A to the sheet's last stored
// column, blank rows dropped, one "[Sheet: name]" block per sheet with
// content, blocks joined by a blank line.
//
// Plain value types and functions; no shared state; never throws except
// std::bad_alloc.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zirn::readers {

// A whole number of any length, kept as its decimal digits with an optional
// leading '-' (make it with integer_cell()).
struct IntegerCell {
  std::string digits;
};
struct DateTimeCell {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};
struct TimeCell {
  int hour = 0, minute = 0, second = 0, microsecond = 0;
};
// Normalised like a time delta: 0 <= seconds < 86400, 0 <= microseconds < 10^6;
// a negative duration has negative days.
struct DurationCell {
  std::int64_t days = 0;
  std::int64_t seconds = 0;
  std::int64_t microseconds = 0;
};
// An error cell's text, e.g. "#N/A".
struct ErrorCell {
  std::string text;
};

// Empty, text, integer, floating point, boolean, date-time, time of day,
// duration, error text.
using CellValue = std::variant<std::monostate, std::string, IntegerCell, double, bool, DateTimeCell,
                               TimeCell, DurationCell, ErrorCell>;

// An IntegerCell from a stored decimal integer ("+007" -> "7", "-0" -> "0");
// empty digits when `text` is not [+-]digits.
IntegerCell integer_cell(std::string_view text);

// The cell's text: "" for empty, text unchanged, integer digits, Python's
// repr for doubles ("42.0", "1e-05", "1.5e+16"), "True"/"False",
// "YYYY-MM-DD HH:MM:SS[.ffffff]", "HH:MM:SS[.ffffff]",
// "[N day(s), ]H:MM:SS[.ffffff]", the error text.
std::string render_cell(const CellValue& value);

// One stored cell of a row: its 0-based column and its rendered text.
struct RowCell {
  std::uint32_t column = 0;
  std::string text;
};

// Gathers one sheet's rows as they stream in and lays them out at the end.
// The width is the largest column among ALL cells given (stored cells of
// dropped rows included), never a declared dimension.
class SheetLayout {
 public:
  // Adds one row's stored cells (any order; a column given twice keeps the
  // last text). The row is kept only when some cell holds a character that
  // is not white space; returns whether it was kept.
  bool add_row(std::vector<RowCell> cells);
  // Widens the sheet for a stored cell that was not passed to add_row.
  void note_column(std::uint32_t column);

  bool has_rows() const { return !rows_.empty(); }
  // Bytes the block will take, roughly (for text-size limits while
  // streaming), the " | " of the empty cells that pad every row to the
  // widest column included: one far cell widens every row of the sheet.
  std::size_t approx_bytes() const { return approx_bytes_ + rows_.size() * static_cast<std::size_t>(width_) * 3; }

  // "[Sheet: <name>]\n" + the kept rows, each from column A to the widest
  // column, cells joined by " | ", rows joined by "\n". Empty text when no
  // row was kept.
  std::string block(std::string_view sheet_name) const;

 private:
  std::vector<std::vector<RowCell>> rows_;
  std::uint32_t width_ = 0;  // largest column + 1
  std::size_t approx_bytes_ = 0;
};

// The non-empty blocks joined by "\n\n".
std::string join_sheet_blocks(const std::vector<std::string>& blocks);

}  // namespace zirn::readers
