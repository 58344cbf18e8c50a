#pragma once
// Event-driven (expat) parsing of the two big parts of an .xlsx workbook:
// the shared-string table and worksheets. Parts arrive in chunks as they are
// inflated, so a sheet is never held as a tree. DOCTYPE declarations are
// refused (no entity expansion), and so is nesting deeper than
// MAX_NESTING_DEPTH.
//
// Not thread-safe per object. Failures throw PackageError.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/readers/spreadsheet_text.h"

namespace zirn::readers {

// Cell formats of the workbook: which style indexes show dates/durations.
struct XlsxStyles {
  std::vector<bool> date;      // by style index
  std::vector<bool> duration;  // by style index
};

// Feeds XML in chunks to expat with per-element callbacks (local names).
class XmlStream {
 public:
  XmlStream();
  virtual ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // Throws PackageError(`what` + ": " + expat's message) on malformed XML.
  void feed(std::string_view chunk, bool last, std::string_view what);

 protected:
  virtual void on_start(std::string_view name, const char** attributes) = 0;
  virtual void on_end(std::string_view name) = 0;
  virtual void on_text(std::string_view text) = 0;
  // The value of attribute `local` (any prefix), or "" when absent.
  static std::string_view attribute(const char** attributes, std::string_view local);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Collects the shared-string table (phonetic runs left out).
class SharedStringsParser : public XmlStream {
 public:
  std::vector<std::string> strings;

 protected:
  void on_start(std::string_view name, const char** attributes) override;
  void on_end(std::string_view name) override;
  void on_text(std::string_view text) override;

 private:
  std::string current_;
  int phonetic_depth_ = 0;
  bool in_text_ = false;
};

// Turns one worksheet's cells into rows of a SheetLayout. A layout that
// grows past `room` bytes of text (a shared string costs its length in
// every cell that names it) throws PackageError(`too_large`).
class SheetParser : public XmlStream {
 public:
  SheetParser(const std::vector<std::string>& shared, const XlsxStyles& styles, bool date1904,
              SheetLayout& layout, std::uint64_t room = UINT64_MAX, std::string too_large = {})
      : shared_(shared),
        styles_(styles),
        date1904_(date1904),
        layout_(layout),
        room_(room),
        too_large_(std::move(too_large)) {}

 protected:
  void on_start(std::string_view name, const char** attributes) override;
  void on_end(std::string_view name) override;
  void on_text(std::string_view text) override;

 private:
  void start_cell(const char** attributes);
  void end_cell();
  CellValue cell_value() const;
  void charge(std::size_t bytes);

  const std::vector<std::string>& shared_;
  const XlsxStyles& styles_;
  bool date1904_;
  SheetLayout& layout_;
  const std::uint64_t room_;
  const std::string too_large_;
  std::uint64_t row_bytes_ = 0;  // text of the row being read

  std::vector<RowCell> row_;
  bool in_row_ = false;
  bool in_cell_ = false;
  std::int64_t last_column_ = -1;
  std::uint32_t column_ = 0;
  std::string type_;
  std::size_t style_ = 0;
  bool has_value_ = false;
  bool has_formula_ = false;
  bool has_inline_ = false;
  std::string value_;
  int capture_ = 0;  // 1 in <v>, 2 in inline <t>
  int phonetic_depth_ = 0;
};

// The 0-based column of a cell reference ("C7" -> 2); -1 when malformed or
// past column XFD.
std::int64_t column_of_reference(std::string_view reference);

}  // namespace zirn::readers
