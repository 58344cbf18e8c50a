#pragma once
// One path of an ingest: chunked by its kind and stored as one source.
// Shared by the server's POST /ingest and the tool bridge's ingest tool;
// each caller classifies and names its paths by its own rules and words its
// own errors, so failures come back as values, not HTTP or tool errors.
//
// Thread-safe as far as the chunker and the corpus keeper are.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "corpus_keeper/neighbours.h"
#include "ingest/chunker.h"
#include "ingest/chunker_record.h"
#include "ingest/citations.h"
#include "ingest/ingest_context.h"

namespace zirn {

class CorpusKeeper;
struct AddChunksResult;

// Source kinds as the corpus keeper stores them.
inline constexpr const char* KIND_GIT = "git";
inline constexpr const char* KIND_DIRECTORY = "directory";
inline constexpr const char* KIND_FILE = "file";
inline constexpr const char* KIND_WEB = "web";

inline constexpr int DEFAULT_MAX_PAGES = 500;

struct PathIngestOptions {
  // Set `file_mtime` on the chunks of files and folders (refresh needs it).
  bool stamp_mtimes = true;
  // Store file-name and BibTeX citations, then re-classify authority.
  bool store_citations = true;
  bool classify_authority = true;
  // Git sources are recorded under their clone folder (true) or under the
  // URL as given (false).
  bool record_clone_path = true;
  // Web crawl: depth 0 fetches the page alone.
  int crawl_depth = 0;
  int max_pages = DEFAULT_MAX_PAGES;
  // Threads that read the files of a folder or clone.
  ChunkOptions chunking = default_chunk_options();
  // The ingest's cancel token and ZIP budget; null: ingest_path makes one
  // from the keeper's token, chunk_path reads without one.
  std::shared_ptr<const IngestContext> context;

  // Every core reads files; the walk and the result order stay the same.
  static ChunkOptions default_chunk_options();
};

// What one path yielded before anything was stored.
struct PathChunks {
  std::string source_path;  // what the source is recorded under
  std::vector<ChunkRecord> chunks;
  CitationMap citations;
};

// Chunks `path` of `kind` (one of the KIND_ names) under `source_name`.
// Throws what the chunker throws (GitCloneError for a failed clone,
// GitAddressRefused for a remote at a refused address, the
// crawl's error for an unreachable page, std::invalid_argument for an
// unknown kind, Cancelled once the context's token is cancelled).
PathChunks chunk_path(const std::string& kind, const std::string& path, const std::string& source_name,
                      const PathIngestOptions& options);

// The outcome of one path.
struct PathIngestOutcome {
  enum class Status { added, no_text, failed };
  // Where a failure happened: reading and chunking the path, or storing.
  enum class Stage { chunking, storing };

  Status status = Status::no_text;
  std::int64_t chunks = 0;  // the store's counts, when added
  std::int64_t files = 0;
  double index_time_ms = 0;
  Stage stage = Stage::chunking;  // when failed
  bool clone_failed = false;      // when failed: git ran and failed
  std::string clone_reason;       // when clone_failed: git's own words (GitCloneError::reason)
  bool cancelled = false;         // when failed: the keeper's writes were cancelled (shutdown)
  bool data_folder = false;       // when failed: the path is or lies in a data folder (nothing read)
  bool not_absolute = false;      // when failed: a local path that is not absolute (nothing read)
  bool address_refused = false;   // when failed: ZIRN_FETCH_BLOCK_PRIVATE refused the web start page or git remote
  bool fetch_failed = false;      // when failed: the web start page could not be fetched (the site's or the network's failure)
  bool replace_refused = false;   // when failed: an editor's source would replace one beyond the editors' folders
  bool writes_refused = false;    // when failed: a restore of the folder could not be undone (RestoreNotUndone)
  std::string error;              // when failed: the failure's text
};

// The local file or folder a path of `kind` reads: the path itself for files
// and folders, the path of a "file://" repository URL as git takes it (host
// ignored, %XX decoded); nullopt for what is fetched from elsewhere (web
// pages, remote repositories).
std::optional<std::string> local_path_read(const std::string& kind, const std::string& path);

// The refusal of a path that is or lies in a data folder (a folder that
// holds one is read without it): the failure's text, or nullopt.
std::optional<std::string> data_folder_refusal(const std::string& kind, const std::string& path);

// The refusal of a local path that is not absolute, or nullopt. The
// server and the tool bridge would read it from their own working folder,
// and the source would keep a spelling that leads elsewhere once they run
// from another one.
std::optional<std::string> relative_path_refusal(const std::string& kind, const std::string& path);

// The chunker of `keeper`'s refreshes and folder watcher: chunk_file under
// the keeper's cancel token, so that a stopping program kills a reader
// worker that hangs on a file instead of waiting for its deadline.
ChunkFileFn keeper_chunk_file(const CorpusKeeper& keeper);

// Chunks `path` and, when it yields text, stores it as source `source_name`
// (re-indexing the corpus), storing citations and re-classifying authority
// as `options` ask. A path in a data folder, and a local one that is not
// absolute, are refused before anything is read; a local path is read and
// recorded in its one spelling (folded_source_path). A source read within
// `options.chunking.allowed` (an editor's) is stored with those bounds, so
// its refreshes read within them too, and replaces no source of that name
// that reads beyond them (CorpusKeeper::editor_replace_refusal). Never throws for a failure of the
// path: it comes back in the outcome. Prints one console line for an added
// or skipped path.
PathIngestOutcome ingest_path(CorpusKeeper& keeper, const std::string& kind, const std::string& path,
                              const std::string& source_name, const PathIngestOptions& options = {});

// `path` as error texts and the console show it: a URL's "user:token@"
// left out.
std::string shown_path(const std::string& path);

// What to add to "Path not found: <path>" for a path that is not absolute:
// the server and the tool bridge read paths themselves, from their own
// working folder, and expand no "~". Empty for an absolute path or a URL.
std::string path_not_found_hint(const std::string& path);

// Sets `file_mtime` of every chunk to the modification time of its
// `source_file` (seconds since the epoch), or null when it can't be read;
// each file is asked once.
void _stamp_file_mtimes(std::vector<ChunkRecord>& chunks);

}  // namespace zirn
