#include "corpus_keeper/chunk_row_cache.h"

#include <sqlite3.h>

#include "common/sqlite.h"

namespace zirn {

namespace {

// Bookkeeping per kept row beyond its strings: list node, map node, key copy.
constexpr std::size_t ENTRY_OVERHEAD = 256;
// Remembered-query lookups kept per version (all dropped when full).
constexpr std::size_t MAX_RECALLED = 4096;
// Files whose listing is kept per version (all dropped when full).
constexpr std::size_t MAX_LISTINGS = 65536;

// The id is counted twice, once in the list entry and once as the map key. A missing row adds
// nothing more, so id "c:1" with no row costs 256 + 6 = 262 bytes.
std::size_t entry_bytes(const std::string& doc_id, const ChunkRowCache::Row& row) {
  std::size_t bytes = ENTRY_OVERHEAD + 2 * doc_id.size();
  if (row) bytes += row->title.size() + row->text.size() + row->source_name.size() + row->source_file.size();
  return bytes;
}

}  // namespace

ChunkRowCache::ChunkRowCache(std::filesystem::path db_path, std::size_t byte_budget)
    : db_path_(std::move(db_path)), byte_budget_(byte_budget) {}

ChunkRowCache::~ChunkRowCache() = default;

std::uint64_t ChunkRowCache::version() {
  std::lock_guard lock(version_mutex_);
  if (!version_db_) {
    auto db = std::make_unique<Database>(db_path_);
    // This connection is only ever used to read data_version.
    db->exec("PRAGMA query_only=ON");
    version_query_ = std::make_unique<Statement>(db->prepare("PRAGMA data_version"));
    version_db_ = std::move(db);
  }
  version_query_->reset();
  if (!version_query_->step()) throw SqliteError(SQLITE_ERROR, "PRAGMA data_version returned no row");
  const auto version = static_cast<std::uint64_t>(version_query_->column_int(0));
  version_query_->reset();
  return version;
}

bool ChunkRowCache::adopt_locked(std::uint64_t version) {
  // Equal versions keep everything.
  if (version == version_) return true;
  // An older version is refused: callers treat it as a miss and keep nothing.
  if (version < version_) return false;
  // A newer version drops all rows, the byte total, the ceiling, recalled results and listings.
  version_ = version;
  recent_.clear();
  where_.clear();
  bytes_ = 0;
  authority_ceiling_.reset();
  recalled_.clear();
  listings_.clear();
  return true;
}

std::vector<std::string> ChunkRowCache::take(std::uint64_t version, const std::vector<std::string>& ids,
                                             Rows& rows) {
  // Views point into `ids`, which outlives the call. Found rows are moved into the map by id, and
  // missing positions are turned back into ids.
  const std::vector<std::string_view> views(ids.begin(), ids.end());
  std::vector<Row> found(ids.size());
  const std::vector<std::size_t> missing_at = take(version, views, found);
  for (std::size_t idx = 0; idx < ids.size(); ++idx) {
    if (found[idx]) rows.insert_or_assign(ids[idx], std::move(found[idx]));
  }
  std::vector<std::string> missing;
  missing.reserve(missing_at.size());
  for (std::size_t idx : missing_at) missing.push_back(ids[idx]);
  return missing;
}

std::vector<std::size_t> ChunkRowCache::take(std::uint64_t version, const std::vector<std::string_view>& ids,
                                             std::vector<Row>& rows) {
  std::vector<std::size_t> missing_at;
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) {
    // A refused version reports every position as missing, so the caller reads everything.
    missing_at.resize(ids.size());
    for (std::size_t idx = 0; idx < ids.size(); ++idx) missing_at[idx] = idx;
    return missing_at;
  }
  for (std::size_t idx = 0; idx < ids.size(); ++idx) {
    auto found = where_.find(ids[idx]);
    if (found == where_.end()) {
      missing_at.push_back(idx);
      continue;
    }
    // splice moves the entry to the front without invalidating the iterator kept in `where_`.
    recent_.splice(recent_.begin(), recent_, found->second);
    // A known "no such chunk" leaves rows[idx] untouched and is not reported missing.
    if (found->second->row) rows[idx] = found->second->row;
  }
  return missing_at;
}

void ChunkRowCache::keep(std::uint64_t version, const std::vector<std::string>& asked, const Rows& read) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return;
  for (const std::string& id : asked) {
    // Ids already kept are skipped, so their bytes are not counted twice.
    if (where_.count(id)) continue;
    auto row = read.find(id);
    // An asked id absent from `read` is kept as null, meaning no chunk.
    insert_locked(id, row == read.end() ? nullptr : row->second);
  }
  // Evicts from the tail, the least recently used, until within budget. This may evict rows just
  // inserted, and a zero budget leaves nothing.
  while (bytes_ > byte_budget_ && !recent_.empty()) {
    bytes_ -= recent_.back().bytes;
    where_.erase(recent_.back().doc_id);
    recent_.pop_back();
  }
}

void ChunkRowCache::insert_locked(std::string doc_id, Row row) {
  const std::size_t bytes = entry_bytes(doc_id, row);
  recent_.push_front(Entry{std::move(doc_id), std::move(row), bytes});
  // The map key is a copy of the front entry's id and maps to its list position.
  where_.emplace(recent_.front().doc_id, recent_.begin());
  bytes_ += bytes;
}

std::optional<double> ChunkRowCache::authority_ceiling(std::uint64_t version) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return std::nullopt;
  return authority_ceiling_;
}

void ChunkRowCache::keep_authority_ceiling(std::uint64_t version, double ceiling) {
  std::lock_guard lock(mutex_);
  if (adopt_locked(version)) authority_ceiling_ = ceiling;
}

std::optional<RecallResult> ChunkRowCache::recalled(std::uint64_t version, const std::string& query) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return std::nullopt;
  auto found = recalled_.find(query);
  if (found == recalled_.end()) return std::nullopt;
  return found->second;
}

void ChunkRowCache::keep_recalled(std::uint64_t version, const std::string& query, const RecallResult& result) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return;
  // At the cap, the whole map is cleared rather than evicting one entry.
  if (recalled_.size() >= MAX_RECALLED) recalled_.clear();
  recalled_.insert_or_assign(query, result);
}

std::optional<std::vector<std::string>> ChunkRowCache::listing(std::uint64_t version, std::string_view file) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return std::nullopt;
  auto found = listings_.find(file);
  if (found == listings_.end()) return std::nullopt;
  return found->second;
}

void ChunkRowCache::keep_listing(std::uint64_t version, std::string_view file, std::vector<std::string> names) {
  std::lock_guard lock(mutex_);
  if (!adopt_locked(version)) return;
  // As with recalled results, reaching the cap clears every listing.
  if (listings_.size() >= MAX_LISTINGS) listings_.clear();
  listings_.insert_or_assign(std::string(file), std::move(names));
}

std::size_t ChunkRowCache::bytes() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace zirn
