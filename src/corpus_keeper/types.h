#pragma once
// Plain records the corpus keeper takes and returns. Each has a to_json()
// giving the keys in the order the API and the tool bridge write them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "ingest/chunker_record.h"
#include "ingest/data_folders.h"

namespace zirn {

// ChunkRecord (ingest/chunker_record.h) is the chunk as the chunker hands it
// over. Absent optionals take the defaults add_chunks gives them (title "",
// source_file = the source path, line and file_mtime null). The record's own
// source_name is ignored by the store: rows always take the source name of
// the call.

// From the chunker's JSON map form. Throws std::invalid_argument naming the
// missing key when "doc_id" or "text" is absent.
ChunkRecord chunk_record_from_json(const Json& record);
Json chunk_record_to_json(const ChunkRecord& record);

// One entry of the sources manifest, as listed (watch false when absent).
struct SourceEntry {
  std::string name;
  std::string type;
  std::string path;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  std::string ingested_at;
  bool watch = false;
  Json to_json() const;  // name, type, path, chunks, files, ingested_at, watch
};

struct AddChunksResult {
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  double index_time_ms = 0;
  Json to_json() const;
};

struct RemoveResult {
  std::int64_t removed = 0;
  std::int64_t chunks_removed = 0;
  Json to_json() const;
};

struct ChunkRow {
  std::string title;
  std::string text;
  std::string source_name;
  std::string source_file;
  std::optional<std::int64_t> line;
  Json to_json() const;
};

struct WeightedChunkRow : ChunkRow {
  double authority_weight = 1.0;
  Json to_json() const;
};

struct ChunkMeta {
  std::string source_name;
  std::string source_file;
  std::optional<std::int64_t> line;
  Json to_json() const;
};

// Where the files of a source may be read from, at its ingest and at every
// refresh after it: anywhere but the data folders, or only from the folders
// editors may ingest from (a source an editor added, whoever refreshes it).
enum class ReadBounds : bool { anywhere, editor_folders };
// The word `bounds` is stored as with a source's origin.
std::string read_bounds_text(ReadBounds bounds);

// New, changed and deleted file paths of one directory source.
struct ChangeSet {
  std::vector<std::string> new_files;  // key "new"
  std::vector<std::string> changed;
  std::vector<std::string> deleted;
  // What the walk saw at each new or changed path: only that file is read.
  std::map<std::string, FileIdentity> seen;
  std::string root;  // the folder walked (its entry's path)
  bool empty() const { return new_files.empty() && changed.empty() && deleted.empty(); }
  Json to_json() const;  // {"new": [...], "changed": [...], "deleted": [...]}
};

// A source's origin as the store records it.
struct StoredOrigin {
  std::string type;
  std::string path;
  std::string ingested_at;
  // Whether it is a folder source at `folder` (either in any spelling).
  bool is_folder(const std::string& folder) const;
};

struct RefreshResult {
  std::int64_t new_files = 0;
  std::int64_t changed_files = 0;
  std::int64_t deleted_files = 0;
  std::int64_t chunks_added = 0;
  std::int64_t chunks_removed = 0;
  Json to_json() const;
};

// Ids remembered for a query and how often it was remembered.
struct RecallResult {
  std::vector<std::string> doc_ids;
  std::int64_t hit_count = 0;
};

// A stored answer as a lookup returns it.
struct KnowledgeArtifact {
  std::string answer_text;
  std::string sources_cited;  // JSON text, undecoded
  std::string corpus_version;
  std::int64_t chunks_processed = 0;
  std::int64_t batches = 0;
  std::int64_t hit_count = 0;  // after this lookup
  std::string created_at;
  bool stale = false;
  bool similar = false;
  std::optional<double> similarity_score;  // similar matches only (3 decimals)
  std::optional<std::string> original_query;
  Json to_json() const;
};

struct MemoryRecord {
  std::string memory_id;
  std::string text;
  std::vector<std::string> tags;
  std::optional<std::string> session_id;
  std::optional<std::string> source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> expires_at;
  std::optional<std::string> supersedes;
  std::optional<std::string> superseded_by;
  std::int64_t recall_count = 0;
  std::optional<std::string> last_recalled;
  Json to_json() const;
};

// A recalled memory: the record without last_recalled, with the recall
// count including this recall and the retrieval score (4 decimals).
struct MemoryHit {
  MemoryRecord record;
  double score = 0;
  Json to_json() const;
};

struct MemoryListItem {
  std::string memory_id;
  std::string text;
  std::vector<std::string> tags;
  std::optional<std::string> session_id;
  std::optional<std::string> source;
  std::string created_at;
  std::optional<std::string> superseded_by;
  std::int64_t recall_count = 0;
  Json to_json() const;
};

// Bibliographic metadata of one file, key -> value text (BibTeX or file-name form).
using CitationMeta = std::map<std::string, std::string>;
// Source file path -> its metadata.
using CitationMap = std::map<std::string, CitationMeta>;

struct StoredCitation {
  std::string author;
  std::string author_short;
  std::string year;
  std::string title;
  std::string doi;
  std::string arxiv_id;
  std::string journal;
  std::string pages;
  std::string bibtex_key;
  Json to_json() const;  // the nine keys in this order
};

struct AuthorityGroup {
  std::int64_t count = 0;
  double weight = 1.0;
  std::vector<std::string> examples;  // up to three base names
  Json to_json() const;
};
// Category -> group, in the order of the summary (highest weight first).
using AuthoritySummary = std::vector<std::pair<std::string, AuthorityGroup>>;
// Category -> number of files, in order of first occurrence.
using CategoryCounts = std::vector<std::pair<std::string, std::int64_t>>;

}  // namespace zirn
