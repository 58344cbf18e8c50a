/*
 * Table-driven checks of the cell-value helpers: format-code classification, serial conversion
 * under both date systems and as durations, stored-number parsing, ISO date text and _xHHHH_
 * escapes. Most results are compared through render_cell's text.
 */
#include "ingest/readers/xlsx_values.h"

#include <gtest/gtest.h>

namespace zirn::readers {
namespace {

TEST(XlsxValues, DateFormatDetection) {
  // Every code is checked against both classifiers. Quoted literals, escapes and later ';'
  // sections must not make a code a date, and each elapsed-time code must also count as a date.
  struct Case {
    std::string_view code;
    bool date;
    bool duration;
  } cases[] = {
      {"General", false, false},
      {"0.00", false, false},
      {"0.00E+00", false, false},
      {"mm-dd-yy", true, false},
      {"yyyy-mm-dd hh:mm:ss", true, false},
      {"[$-409]mmmm d, yyyy", true, false},
      {"[Red]0.00", false, false},
      {"\"days\" 0", false, false},
      {"0_d", false, false},
      {"0\\d", false, false},
      {"0;[Red]dd", false, false},
      {"[h]:mm:ss", true, true},
      {"[MM]:ss", true, true},
      {"@", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_date_format(c.code), c.date) << c.code;
    EXPECT_EQ(is_duration_format(c.code), c.duration) << c.code;
  }
  EXPECT_TRUE(is_date_format(builtin_number_format(14)));
  EXPECT_FALSE(is_date_format(builtin_number_format(3)));
}

TEST(XlsxValues, SerialNumbersBecomeDatesTimesAndDurations) {
  // Covers the edges of from_serial: the 1900 shift below 60, a fraction that rounds to a whole
  // day, the 1904 epoch, and years outside 1..9999.
  struct Case {
    double serial;
    bool date1904;
    bool duration;
    std::string text;
  } cases[] = {
      {10, false, false, "1900-01-10 00:00:00"},
      {45306, false, false, "2024-01-15 00:00:00"},
      {45306.5, false, false, "2024-01-15 12:00:00"},
      {61, false, false, "1900-03-01 00:00:00"},
      {0, true, false, "00:00:00"},
      {0.5, false, false, "12:00:00"},
      {0.75 + 0.123 / 86400, false, false, "18:00:00.123000"},
      {0.99999999999, false, false, "1900-01-01 00:00:00"},
      {1, true, false, "1904-01-02 00:00:00"},
      {0.0208333333333333, false, true, "0:30:00"},
      {1.085462962962963, false, true, "1 day, 2:03:04"},
      {3000000, false, false, "#VALUE!"},
      {-700000, false, false, "#VALUE!"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_cell(from_serial(c.serial, c.date1904, c.duration)), c.text) << c.serial;
  }
}

TEST(XlsxValues, StoredNumbersIsoDatesAndEscapes) {
  // "1E3" parses as a double and renders with a decimal point, a 20-digit integer keeps all its
  // digits, and "_xZZZZ_" is not hex, so it stays.
  EXPECT_EQ(render_cell(parse_stored_number("42")), "42");
  EXPECT_EQ(render_cell(parse_stored_number("3.5")), "3.5");
  EXPECT_EQ(render_cell(parse_stored_number("1E3")), "1000.0");
  EXPECT_EQ(render_cell(parse_stored_number("99999999999999999999")), "99999999999999999999");
  EXPECT_EQ(render_cell(parse_stored_number("junk")), "junk");
  EXPECT_EQ(render_cell(parse_iso_datetime("2024-01-15T12:30:00.123Z")), "2024-01-15 12:30:00.123000");
  EXPECT_EQ(render_cell(parse_iso_datetime("2024-01-15")), "2024-01-15 00:00:00");
  EXPECT_EQ(render_cell(parse_iso_datetime("08:15:00")), "08:15:00");
  EXPECT_EQ(render_cell(parse_iso_datetime("soon")), "soon");
  EXPECT_EQ(unescape_ooxml_string("a_x000D_b_x00e9__xZZZZ_"), "a\rb\xC3\xA9_xZZZZ_");
}

}  // namespace
}  // namespace zirn::readers
