#pragma once
// Chunk rows with their authority weight (and the highest weight and
// remembered-query lookups), as last read, kept while the
// database file is unchanged. The file's version is SQLite's data_version,
// read on a connection of the cache's own: it moves with every commit by
// any other connection, in this process or another, so a kept row (or a
// kept "no such chunk") is exactly what reading again would give.
//
// Use: v = version(); take(v, ids, rows) for the kept ones; read the rest
// from the database (a read started after version() sees at least state v);
// keep(v, ...) what was read. Rows of an older version are dropped as soon
// as a newer one is seen, and nothing is kept for a version already left.
//
// Thread-safety: all members may be called from any number of threads.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corpus_keeper/types.h"

namespace zirn {

class Database;
class Statement;

class ChunkRowCache {
 public:
  using Row = std::shared_ptr<const WeightedChunkRow>;
  using Rows = std::unordered_map<std::string, Row>;

  // Rows are dropped, least recently used first, beyond `byte_budget`.
  // The version connection opens on first use.
  ChunkRowCache(std::filesystem::path db_path, std::size_t byte_budget);
  ~ChunkRowCache();
  ChunkRowCache(const ChunkRowCache&) = delete;
  ChunkRowCache& operator=(const ChunkRowCache&) = delete;

  // The file's version now. Throws SqliteError when it can't be read.
  std::uint64_t version();

  // Adds the kept rows of `ids` to `rows` and returns the ids not known
  // for `version` (ids known to have no chunk are neither added nor
  // returned).
  std::vector<std::string> take(std::uint64_t version, const std::vector<std::string>& ids, Rows& rows);
  // The same by position: sets rows[i] (REQUIRES: rows.size() == ids.size())
  // to the kept row of ids[i] and returns the positions of the ids not
  // known for `version`; an id known to have no chunk leaves rows[i] as it
  // was and is not returned.
  std::vector<std::size_t> take(std::uint64_t version, const std::vector<std::string_view>& ids,
                                std::vector<Row>& rows);

  // Keeps `read`, the rows of `asked` as read at `version` or later; an id
  // of `asked` without a row is kept as having no chunk.
  void keep(std::uint64_t version, const std::vector<std::string>& asked, const Rows& read);

  std::size_t bytes() const;

  // The sources listing `file` as kept for `version`; nullopt when nothing
  // is kept for it.
  std::optional<std::vector<std::string>> listing(std::uint64_t version, std::string_view file);
  // Keeps `names`, read at `version` or later.
  void keep_listing(std::uint64_t version, std::string_view file, std::vector<std::string> names);

  // The highest authority weight, as kept for `version`; nullopt when none
  // is kept for it.
  std::optional<double> authority_ceiling(std::uint64_t version);
  // Keeps `ceiling`, read at `version` or later.
  void keep_authority_ceiling(std::uint64_t version, double ceiling);

  // The remembered query `query` as kept for `version` (an empty result
  // when it is not remembered); nullopt when nothing is kept for it.
  std::optional<RecallResult> recalled(std::uint64_t version, const std::string& query);
  // Keeps `result`, read at `version` or later.
  void keep_recalled(std::uint64_t version, const std::string& query, const RecallResult& result);

 private:
  struct Entry {
    std::string doc_id;
    Row row;  // null: no such chunk
    std::size_t bytes = 0;
  };

  // False when `version` is older than the one adopted.
  bool adopt_locked(std::uint64_t version);
  void insert_locked(std::string doc_id, Row row);

  const std::filesystem::path db_path_;
  const std::size_t byte_budget_;

  std::mutex version_mutex_;
  std::unique_ptr<Database> version_db_;  // GUARDED_BY(version_mutex_)
  std::unique_ptr<Statement> version_query_;  // GUARDED_BY(version_mutex_)

  mutable std::mutex mutex_;
  std::uint64_t version_ = 0;                                           // GUARDED_BY(mutex_)
  std::size_t bytes_ = 0;                                               // GUARDED_BY(mutex_)
  std::list<Entry> recent_;                                             // GUARDED_BY(mutex_), newest first
  // Looked up by std::string_view as well as std::string.
  struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
  };
  std::unordered_map<std::string, std::list<Entry>::iterator, IdHash, std::equal_to<>> where_;  // GUARDED_BY(mutex_)
  std::optional<double> authority_ceiling_;                             // GUARDED_BY(mutex_)
  std::unordered_map<std::string, RecallResult> recalled_;             // GUARDED_BY(mutex_)
  std::unordered_map<std::string, std::vector<std::string>, IdHash, std::equal_to<>> listings_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn
