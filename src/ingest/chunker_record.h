#pragma once
// The record a chunk travels in from the chunker to the corpus store.

#include <cstdint>
#include <optional>
#include <string>

namespace zirn {

// The chunker fills every field but `file_mtime`, which the ingest and the
// corpus store's refresh stamp afterwards. The optionals exist for records
// made elsewhere (the store gives absent ones its defaults).
struct ChunkRecord {
  std::string doc_id;                  // "<8 hex of MD5(path)>:<file name>:<index>"
  std::optional<std::string> title;    // the file name (web: page title or URL)
  std::string text;                    // may begin with a "[Context: ...]" line
  std::optional<std::string> source_file;  // the path as passed (web: final URL)
  std::string source_name;
  std::optional<std::int64_t> line;    // 1-based line of the read text where the chunk starts
  std::optional<double> file_mtime;    // never set by the chunker

  bool operator==(const ChunkRecord&) const = default;
};

}  // namespace zirn
