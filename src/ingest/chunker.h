#pragma once
// The chunker: text, files and folder trees become chunk records with line
// numbers, entity-context lines and (for folders) a citation map.
//
// Budgets count whitespace-separated words. Every function here is
// deterministic: the same input gives the same chunks, ids and order.
// Thread-safety: no shared mutable state; any number of calls may run at once
// (whether two files may be read at the same time is up to the readers).

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/checked_open.h"
#include "ingest/chunker_record.h"
#include "ingest/citations.h"
#include "ingest/dir_walk.h"
#include "ingest/ingest_context.h"

namespace zirn {

inline constexpr int DEFAULT_TARGET_TOKENS = 500;
inline constexpr int DEFAULT_OVERLAP_TOKENS = 75;
// A paragraph (or sentence) longer than this many targets is cut further.
inline constexpr double LONG_PARAGRAPH_FACTOR = 2.0;
// Names seen in the last (this + 1) chunks make up the context line.
inline constexpr std::size_t ENTITY_WINDOW_DEPTH = 5;
inline constexpr std::size_t MAX_ENTITY_NAMES = 8;

// One piece of cut text.
struct ChunkSpan {
  std::string text;            // may begin with a "[Context: ...]" line
  std::size_t char_start = 0;  // code-point offset in the cut text where the piece begins
  std::size_t line_start = 1;  // 1-based line of `char_start` (only "\n" starts a line)

  bool operator==(const ChunkSpan&) const = default;
};

// Cuts `text` at blank lines into chunks of about `target_tokens` words;
// consecutive chunks overlap by up to `overlap_tokens` words of the previous
// chunk's last paragraph, and a chunk after the first may begin with a line
// naming the proper names of recent chunks. A paragraph longer than twice the
// target is cut at sentence ends (the pending chunk is emitted first), and a
// sentence longer than twice the target into word windows with the overlap,
// so no chunk grows far past the target. Blank text gives no chunks.
// Budgets below 1 (target) or 0 (overlap) are raised to those values.
// Invalid UTF-8 is repaired first; offsets then refer to the repaired text.
std::vector<ChunkSpan> chunk_text(std::string_view text, int target_tokens = DEFAULT_TARGET_TOKENS,
                                  int overlap_tokens = DEFAULT_OVERLAP_TOKENS);

// Reads one file through the document readers and returns one record per
// chunk; empty when the readers give blank text (unsupported, unreadable,
// missing component, empty file), the file lies in a data folder
// (ingest/data_folders.h: not read at all) or the thread's read rules
// refuse it (ingest/checked_open.h), and then prints "  [SKIP] <path>:
// <the reader's status tag, "no text", or why>". The ids depend only on the
// path string and the content. Throws std::invalid_argument when `file_path` is not valid
// UTF-8; passes on whatever the readers throw (they report failures in their
// tags instead, so this is rare). With `cancel`, a cancel while the file is
// read kills its reader worker and throws Cancelled.
std::vector<ChunkRecord> chunk_file(const std::string& file_path, const std::string& source_name,
                                    const CancelToken* cancel = nullptr);

struct ChunkOptions {
  // Threads that list folders and chunk files (the caller's among them);
  // the records, their order and the citation map are the same for every
  // value. 1 does everything on the caller's thread.
  std::size_t threads = 1;
  // The ingest this chunking belongs to: its cancel token is checked before
  // each file, and its files' archives share its ZIP budget. None: not
  // cancellable, each archive has its own budget.
  std::shared_ptr<const IngestContext> context = nullptr;
  // When set, only files these folders hold are read (an editor's ingest),
  // checked on each file as it is opened.
  std::shared_ptr<const AllowedFolders> allowed = nullptr;
};

struct DirectoryChunks {
  std::vector<ChunkRecord> records;  // every chunked file's records, in walk order
  CitationMap citations;             // BibTeX matches, else file-name metadata
};

// Walks `dir_path` (see walk_source_files), chunks every admitted file and
// builds the citation map from the ".bib" files found and the chunked files.
// A file whose chunking throws an I/O (std::system_error) or invalid-value
// (std::invalid_argument) error is left out; other errors propagate and
// nothing is returned. Every admitted file left without records gets one
// "  [SKIP] <path>: <why>" console line, in walk order, and so does every
// name passed over for not being UTF-8, every data folder and every other
// file the walk passed over. Each file is read only when it is still the
// file the walk saw (and, with `options.allowed`, lies in those folders). A missing path or a plain file gives
// empty results. Throws Cancelled, after the files under way, once the
// context's token is cancelled.
DirectoryChunks chunk_directory(const std::string& dir_path, const std::string& source_name,
                                const ChunkOptions& options = {});

// The citation map of one walk: entries of all `bib_files` matched to the
// chunked files, then file-name metadata for files left without an entry.
// Unreadable .bib files are skipped.
CitationMap _build_citations(const std::vector<std::string>& bib_files,
                             const std::vector<ChunkRecord>& docs);

// Web form of the records of one fetched page (the crawl itself lives in the
// web harvester): doc_id "<8 hex of MD5(url)>:<index>", title the page title
// or else the URL, source_file the URL, line the chunk's first line.
std::vector<ChunkRecord> chunk_web_page(const std::string& url, const std::string& title,
                                        std::string_view text, const std::string& source_name);

// Crawls `url` with the web harvester (depth and page cap as the crawl takes
// them; depth 0 fetches the start page alone) and returns the web records of
// every crawled page, pages in crawl order, chunks in text order. Crawl
// errors (an unreachable start page) propagate; nothing is returned then.
// With a context, its token is checked before each page (Cancelled) and the
// downloaded documents' archives share its ZIP budget.
std::vector<ChunkRecord> chunk_web(const std::string& url, const std::string& source_name,
                                   int max_depth = 0, int max_pages = 500,
                                   std::shared_ptr<const IngestContext> context = nullptr);

// --- Helpers, exposed for tests --------------------------------------------------

// First 8 hex digits of MD5 over the path's UTF-8 bytes.
std::string _file_hash(std::string_view path);
// Words: runs of characters that are not Unicode white space.
std::size_t _estimate_tokens(std::string_view text);
// Up to 8 proper names of a chunk text: multi-word names first, then single
// capitalised words not part of them; "[Context: ...]" spans are ignored.
std::vector<std::string> _extract_entity_names(std::string_view text);
// "[Context: A, B]" listing up to 8 names, newest chunk first, ties by name;
// "" for an empty window. `entity_window` maps name -> newest chunk index.
std::string _make_context_prefix(const std::map<std::string, std::size_t>& entity_window);

}  // namespace zirn
