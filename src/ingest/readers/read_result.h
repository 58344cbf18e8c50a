#pragma once
// What every document reader returns.

#include <string>

namespace zirn::readers {

// The text of one file and a tag. The tag names the format read ("json",
// "csv", the file's own suffix for plain text, ...) or, with empty text, a
// status: "needs: <component>", "<format>_error: <message>", "csv_empty",
// "read_error", "encoding_error", "unsupported", ... Consumers treat blank
// text as nothing to index and use the tag only to explain why.
struct ReadResult {
  std::string text;
  std::string tag;

  // Spelled out, not defaulted: some files that include this are built as
  // C++17 (see src/ingest/CMakeLists.txt).
  bool operator==(const ReadResult& other) const { return text == other.text && tag == other.tag; }
};

// Every reader has this shape: the caller's path, unchanged, in; never throws.
using Reader = ReadResult (*)(const std::string& path);

}  // namespace zirn::readers
