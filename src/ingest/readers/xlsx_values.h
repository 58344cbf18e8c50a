#pragma once
// Cell values of .xlsx workbooks: number formats that mean dates, times and
// durations, and serial numbers turned into those values by the workbook's
// date system. Pure functions; never throw except std::bad_alloc.

#include <string>
#include <string_view>

#include "ingest/readers/spreadsheet_text.h"

namespace zirn::readers {

// The format code of a built-in number format id ("" when there is none).
std::string_view builtin_number_format(int id);

// Whether the first section of a format code shows a date or time (quoted
// literals, escaped characters and bracketed colours/locales ignored).
bool is_date_format(std::string_view code);
// Whether the format code begins with an elapsed-time field ("[h]", "[mm]", ...).
bool is_duration_format(std::string_view code);

// A stored number under a date format: a time of day for 0 <= serial < 1, a
// duration when `duration`, else a date-time, rounded to the millisecond;
// `date1904` picks the 1904 date system. A value outside the years 1..9999
// (or not finite) gives the error cell "#VALUE!".
CellValue from_serial(double serial, bool date1904, bool duration);

// A stored number's text: an integer when it has no '.', 'e' or 'E', else a
// double. Returns the text itself when it is not a number.
CellValue parse_stored_number(std::string_view text);

// An ISO 8601 date, date-time or time ("2024-01-15T12:30:00Z") as a cell;
// other text stays text.
CellValue parse_iso_datetime(std::string_view text);

// Replaces the "_xHHHH_" escapes of the workbook's string tables.
std::string unescape_ooxml_string(std::string_view text);

}  // namespace zirn::readers
