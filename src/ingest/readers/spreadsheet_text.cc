/*
 * Turns typed cell values into text and lays a sheet's rows out as one text block. render_cell
 * visits the CellValue variant with Renderer, whose overloads hand date, time and duration
 * formatting to the helpers above. Readers feed each rendered row to SheetLayout::add_row, call
 * note_column for cells not passed there, then call block once per sheet, and join_sheet_blocks
 * joins the sheet blocks. SheetLayout keeps each row sorted by column so block can walk it with
 * one iterator.
 */
#include "ingest/readers/spreadsheet_text.h"

#include <algorithm>
#include <cstdio>

#include "common/pyfmt.h"
#include "common/text.h"

namespace zirn::readers {
namespace {

std::string two(int value) {
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d", value);
  return buffer;
}

// Six digits after the point, omitted entirely when zero: 123000 gives ".123000".
std::string micro_suffix(std::int64_t microsecond) {
  if (microsecond == 0) return "";
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, ".%06lld", static_cast<long long>(microsecond));
  return buffer;
}

std::string render_datetime(const DateTimeCell& v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d %02d:%02d:%02d", v.year, v.month, v.day, v.hour,
                v.minute, v.second);
  return buffer + micro_suffix(v.microsecond);
}

std::string render_time(const TimeCell& v) {
  return two(v.hour) + ":" + two(v.minute) + ":" + two(v.second) + micro_suffix(v.microsecond);
}

// Hours are not zero-padded and days print before them, with "day" only for 1 and -1: {1, 7384, 0}
// gives 2 hours, 3 minutes, 4 seconds, so "1 day, 2:03:04".
std::string render_duration(const DurationCell& v) {
  std::string out;
  if (v.days != 0) {
    out = std::to_string(v.days) + (v.days == 1 || v.days == -1 ? " day, " : " days, ");
  }
  const std::int64_t hours = v.seconds / 3600;
  const std::int64_t minutes = (v.seconds % 3600) / 60;
  const std::int64_t seconds = v.seconds % 60;
  out += std::to_string(hours) + ":" + two(static_cast<int>(minutes)) + ":" +
         two(static_cast<int>(seconds)) + micro_suffix(v.microseconds);
  return out;
}

struct Renderer {
  std::string operator()(std::monostate) const { return ""; }
  std::string operator()(const std::string& text) const { return text; }
  std::string operator()(const IntegerCell& value) const { return value.digits; }
  std::string operator()(double value) const { return py_repr(value); }
  std::string operator()(bool value) const { return value ? "True" : "False"; }
  std::string operator()(const DateTimeCell& value) const { return render_datetime(value); }
  std::string operator()(const TimeCell& value) const { return render_time(value); }
  std::string operator()(const DurationCell& value) const { return render_duration(value); }
  std::string operator()(const ErrorCell& value) const { return value.text; }
};

// Cells that are empty or only white space after strip do not count.
bool has_visible_text(const std::vector<RowCell>& cells) {
  return std::any_of(cells.begin(), cells.end(),
                     [](const RowCell& cell) { return !strip(cell.text).empty(); });
}

// Sorted by column; of two cells in one column the later given wins.
void sort_unique(std::vector<RowCell>& cells) {
  // A stable sort keeps duplicates of one column in the order given, so the loop below overwrites
  // the earlier with the later.
  std::stable_sort(cells.begin(), cells.end(),
                   [](const RowCell& a, const RowCell& b) { return a.column < b.column; });
  std::vector<RowCell> unique;
  unique.reserve(cells.size());
  for (RowCell& cell : cells) {
    if (!unique.empty() && unique.back().column == cell.column) {
      unique.back() = std::move(cell);
    } else {
      unique.push_back(std::move(cell));
    }
  }
  cells = std::move(unique);
}

}  // namespace

// Strips one optional sign, returns empty digits for anything but ASCII digits after it (nothing
// included), then drops leading zeros: "-007" gives "-7", while all zeros give "0" with the sign
// dropped.
IntegerCell integer_cell(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return {};
  for (const char c : text) {
    if (c < '0' || c > '9') return {};
  }
  const std::size_t first = text.find_first_not_of('0');
  if (first == std::string_view::npos) return {"0"};
  return {(negative ? "-" : "") + std::string(text.substr(first))};
}

std::string render_cell(const CellValue& value) { return std::visit(Renderer{}, value); }

bool SheetLayout::add_row(std::vector<RowCell> cells) {
  // Width is noted before the visibility test, so a blank row that is dropped still widens the
  // sheet.
  for (const RowCell& cell : cells) note_column(cell.column);
  if (!has_visible_text(cells)) return false;
  sort_unique(cells);
  // Three bytes per kept cell stand for its " | " separator.
  for (const RowCell& cell : cells) approx_bytes_ += cell.text.size() + 3;
  rows_.push_back(std::move(cells));
  return true;
}

void SheetLayout::note_column(std::uint32_t column) {
  if (column >= width_) width_ = column + 1;
}

// Relies on each row being sorted by column with no duplicates: the iterator advances only when
// its cell's column matches, and columns with no cell print empty. Width 4 and a row {1: " ", 2:
// "x"} print " |   | x | ".
std::string SheetLayout::block(std::string_view sheet_name) const {
  if (rows_.empty()) return "";
  std::string out = "[Sheet: " + std::string(sheet_name) + "]\n";
  for (std::size_t r = 0; r < rows_.size(); ++r) {
    if (r > 0) out += '\n';
    auto cell = rows_[r].begin();
    for (std::uint32_t column = 0; column < width_; ++column) {
      if (column > 0) out += " | ";
      if (cell != rows_[r].end() && cell->column == column) {
        out += cell->text;
        ++cell;
      }
    }
  }
  return out;
}

std::string join_sheet_blocks(const std::vector<std::string>& blocks) {
  std::string out;
  for (const std::string& block : blocks) {
    // Empty blocks are skipped, so sheets without rows add no blank lines.
    if (block.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += block;
  }
  return out;
}

}  // namespace zirn::readers
