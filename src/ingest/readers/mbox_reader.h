#pragma once
// The mailbox reader (".mbox"): one block per message, a header line with
// sender, subject and date followed by the message's plain-text bodies.
// `read_mbox` itself is declared in document_readers.h.

#include <cstddef>
#include <string_view>
#include <vector>

#include "ingest/readers/file_input.h"
#include "ingest/readers/read_result.h"

namespace zirn::readers {

// Messages past this many are not read; a marker block says so.
inline constexpr std::size_t MBOX_MAX_MESSAGES = 5000;

// The messages of an mbox archive in file order, separator lines left out.
// A message starts after a line beginning "From " and ends before the next
// one; a lone "\n" line right before that separator (or the end) is not part
// of it; text before the first separator belongs to no message.
std::vector<std::string_view> split_mbox(std::string_view archive);

// The reading of an archive held in memory: ("...", "mbox"), or ("",
// "mbox_error: ...") when the text outgrows `limits.max_text_bytes`. Never
// throws except std::bad_alloc.
ReadResult read_mbox_bytes(std::string_view archive, const ReaderLimits& limits);

}  // namespace zirn::readers
