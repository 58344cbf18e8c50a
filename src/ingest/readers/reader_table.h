#pragma once
// The entry point of the document readers: a path in, text and a tag out,
// the reader chosen by the file's suffix; and the report of which suffixes
// this build can read. Everything here is fixed at start-up and may be used
// from any number of threads at once.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/readers/read_result.h"

namespace zirn::readers {

// One entry of the reader table.
struct ReaderEntry {
  std::string_view suffix;  // lower case, with its dot
  Reader reader;
  std::string_view name;    // the reader's name, for reports
};

// The 32 suffixes that have a reader of their own, in table order.
const std::vector<ReaderEntry>& READERS();

// The reader bound to a lower-cased suffix, or nullptr.
const ReaderEntry* find_reader(std::string_view suffix);

// Reads one file. The lower-cased suffix picks the reader; without one,
// ".html"/".htm" files are read as text and reduced with `_strip_html`
// (tag "html"; an empty file or a read failure keeps `_read_text`'s
// result), other plain-text suffixes are read by `_read_text`, and anything
// else gives ("", "unsupported") without the file being opened. Failures
// come back as status tags; never throws.
ReadResult read_file(const std::string& path);

// Suffix -> status ("supported...", or "needs: ..." with what to install):
// 72 entries, the text suffixes first, then the documents, the images and
// ".zip"; ".ppt" (no reader) is absent.
using SupportedFormats = std::vector<std::pair<std::string, std::string>>;
SupportedFormats get_supported_formats();

}  // namespace zirn::readers
