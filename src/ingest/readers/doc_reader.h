#pragma once
// Legacy Word documents (.doc): the text printed by the external `antiword`
// program, or, when it fails, a crude scrape of the printable ASCII in the
// compound file's "WordDocument" stream.

#include <string>
#include <string_view>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

struct DocReaderOptions {
  std::string program = "antiword";  // looked up on PATH; run without a shell
  double timeout_seconds = 30;
};

// The document is opened once, checked (see open_regular_file); `antiword`
// is handed that open file (as /proc/self/fd/3), never the path, so it reads
// the file that was checked whatever the path leads to by then. Exit status
// 0 with some non-blank output gives that output (not trimmed; invalid
// UTF-8 replaced by U+FFFD; CR LF and CR read as LF) and "doc". A failing,
// hanging (stopped at the time-out), missing or unstartable program falls
// back to the "WordDocument" stream of the same open file: bytes outside
// printable ASCII, LF, CR and TAB become blanks, runs of three or more
// blanks become LF, and a trimmed result longer than 20 characters is
// returned with "doc". Otherwise: ("", "doc_error: " and why) when the file
// could not be opened, the program ran and could not read it (its own
// words, naming the path), or the text of either way outgrew the reader
// limit (then nothing is scraped instead); ("", NEEDS_DOC) when it could not
// be run. Never throws.
ReadResult read_doc_with(const std::string& path, const DocReaderOptions& options);

// The fallback alone: the scraped "WordDocument" text of the compound file
// in `bytes`, trimmed; "" when there is no such stream or the file is
// damaged. Never throws.
std::string scrape_word_stream(std::string bytes);

}  // namespace zirn::readers
