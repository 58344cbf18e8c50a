#pragma once
// The e-mail message reader (".eml"): five header lines, then the text of
// every plain-text and HTML part. `read_eml` itself is declared in
// document_readers.h.

#include <string_view>

#include "ingest/readers/file_input.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// The reading of one message held in memory: ("...", "eml"), or ("",
// "eml_error: ...") when the text outgrows `limits.max_text_bytes`. Line
// breaks of the message (CR LF, CR) are read as LF. Never throws except
// std::bad_alloc.
ReadResult read_eml_bytes(std::string_view bytes, const ReaderLimits& limits);

}  // namespace zirn::readers
