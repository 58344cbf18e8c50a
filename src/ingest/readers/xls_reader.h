#pragma once
// Legacy Excel workbooks (.xls, BIFF8 inside an OLE2 compound file): the
// cells of every worksheet as text, one "[Sheet: name]" block per sheet with
// content. Numbers (dates included) read as floats ("42.0"), booleans as 1
// or 0, error cells as their error code, formulas as their stored result.
// The used range comes from the cells actually stored; blank cells that
// only carry formatting are not cells. Stateless; safe on any thread.

#include <string>
#include <string_view>

#include "ingest/readers/file_input.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// The text of the BIFF8 "Workbook" stream `stream`. Throws BiffError for a
// stream that is not BIFF8, encrypted or malformed, and when the text would
// outgrow `limits.max_text_bytes` or the expansion bound of the stream's
// size (reader_bounds.h). A sheet listed again is read once.
std::string read_biff_workbook(std::string_view stream, const ReaderLimits& limits);

// The workbook held in `bytes` (the whole file): ("text", "xls"), or
// ("", "xls_error: <why>"). Never throws.
ReadResult read_xls_bytes(std::string bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
