// Change detection and refresh of directory sources.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <ios>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_map>

#include "common/clock.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_files.h"
#include "ingest/checked_open.h"
#include "ingest/dir_walk.h"

namespace zirn {
namespace fs = std::filesystem;

// One new or changed file, chunked before anything is deleted.
struct CorpusKeeper::FileChunks {
  std::string path;
  bool is_new = false;
  bool readable = false;  // false: keep its stored rows, add nothing
  double mtime = 0;
  std::vector<ChunkRecord> records;
};

namespace {

// Files whose stored time differs by more than this count as changed.
constexpr double MTIME_TOLERANCE_SECONDS = 0.5;

struct StoredFiles {
  std::vector<std::string> order;                               // first appearance
  std::unordered_map<std::string, std::optional<double>> mtime;  // last row read wins
};

// The files the source lists that have rows, whichever source the rows
// are under (another that read the file later holds them, as read then).
StoredFiles stored_files(Database& db, const std::string& source_name) {
  StoredFiles stored;
  Statement st = db.prepare(
      "SELECT m.source_file, c.file_mtime FROM source_files m JOIN chunks c "
      "ON c.source_file = m.source_file AND (m.source_file != '' OR c.source_name = m.source_name) "
      "WHERE m.source_name = ? ORDER BY m.source_file");
  st.bind(1, source_name);
  while (st.step()) {
    std::string file = st.column_text(0);
    std::optional<double> mtime;
    if (!st.is_null(1)) mtime = st.column_double(1);
    auto [it, inserted] = stored.mtime.insert_or_assign(file, mtime);
    if (inserted) stored.order.push_back(std::move(file));
  }
  return stored;
}

bool under_any(const std::string& path, const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    std::string prefix = (fs::path(dir) / "").string();
    if (path.starts_with(prefix)) return true;
  }
  return false;
}

std::optional<double> file_mtime(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// Throws std::system_error when `path` can't be opened for reading now.
// Readers report a file they could not read by giving no text, as they do
// for an empty one: only a file that opens was read empty.
void require_openable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path);
  ::close(fd);
}

// Deleted files that are gone from disk, not merely out of the walk's reach.
std::set<std::string> gone_from_disk(const std::vector<std::string>& deleted) {
  std::set<std::string> gone;
  for (const std::string& path : deleted) {
    if (zirn::gone_from_disk(path)) gone.insert(path);
  }
  return gone;
}

}  // namespace

ChangeSet CorpusKeeper::check_for_changes(const std::string& source_name) {
  std::optional<Json> entry = manifest_.entry(source_name);
  if (!entry || !entry->is_object() || entry->value("type", Json()) != "directory") return {};
  auto path_value = entry->find("path");
  if (path_value == entry->end() || !path_value->is_string()) return {};
  std::string root = path_value->get<std::string>();
  // A relative path (stored by an older build) would be read from wherever
  // this process runs, perhaps another folder than the one it named.
  if (!root.starts_with('/')) return {};
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return {};

  StoredFiles stored = stored_files(db_, source_name);
  WalkResult walk = walk_source_files(root);
  if (!walk.root_listed) return {};  // can't list it now: nothing is known to have changed

  std::map<std::string, double> unchunked;
  {
    std::lock_guard lock(state_mutex_);
    auto it = unchunked_.find(source_name);
    if (it != unchunked_.end()) unchunked = it->second;
  }
  ChangeSet changes;
  changes.root = root;
  std::unordered_map<std::string, bool> current;
  for (const std::string& path : walk.unstatable_files) current.emplace(path, true);  // there, time unknown
  for (const WalkedFile& file : walk.files) {
    current.emplace(file.path, true);
    auto known = stored.mtime.find(file.path);
    if (known == stored.mtime.end()) {
      auto empty = unchunked.find(file.path);
      bool unchanged_empty =
          empty != unchunked.end() && std::fabs(file.mtime - empty->second) <= MTIME_TOLERANCE_SECONDS;
      if (!unchanged_empty) {
        changes.new_files.push_back(file.path);
        changes.seen.emplace(file.path, file.identity);
      }
      continue;
    }
    if (known->second && std::fabs(file.mtime - *known->second) > MTIME_TOLERANCE_SECONDS) {
      changes.changed.push_back(file.path);
      changes.seen.emplace(file.path, file.identity);
    }
  }
  for (const std::string& file : stored.order) {
    if (current.contains(file)) continue;
    if (under_any(file, walk.unlisted_dirs)) continue;  // unlistable for now, not deleted
    changes.deleted.push_back(file);
  }
  return changes;
}

void CorpusKeeper::remember_unchunked(const std::string& source_name, const std::string& path, double mtime) {
  std::lock_guard lock(state_mutex_);
  unchunked_[source_name][path] = mtime;
}

void CorpusKeeper::forget_unchunked(const std::string& source_name, const std::string& path) {
  std::lock_guard lock(state_mutex_);
  auto it = unchunked_.find(source_name);
  if (it != unchunked_.end()) it->second.erase(path);
}

std::vector<CorpusKeeper::FileChunks> CorpusKeeper::chunk_files(const std::string& source_name,
                                                                const ChangeSet& changes, ReadBounds asker) {
  ChunkFileFn chunk_file;
  {
    std::lock_guard lock(state_mutex_);
    chunk_file = chunk_file_;
  }
  if (!chunk_file) throw std::logic_error("no chunker is attached to the corpus keeper");
  std::vector<FileChunks> out;
  const std::shared_ptr<const AllowedFolders> allowed = refresh_allowed(source_name, asker);
  auto chunk_one = [&](const std::string& path, bool is_new) {
    FileChunks file{path, is_new, false, 0, {}};
    const auto seen = changes.seen.find(path);
    ReadRulesScope rules(ReadRules{seen == changes.seen.end() ? std::nullopt : std::optional(seen->second), allowed});
    try {
      file.records = chunk_file(path, source_name);
      // A file the rules refused was not read: it keeps its chunks, as one
      // that can't be opened now does, and is tried again next time.
      if (file.records.empty() && !rules.refusal().empty()) {
        throw std::system_error(EACCES, std::generic_category(), rules.refusal());
      }
      if (file.records.empty()) require_openable(path);
      std::optional<double> mtime = file_mtime(path);
      if (!mtime) throw std::system_error(errno, std::generic_category(), "stat " + path);
      file.mtime = *mtime;
      for (ChunkRecord& record : file.records) record.file_mtime = file.mtime;
      file.readable = true;
    } catch (const std::system_error&) {
      file.records.clear();
    } catch (const std::invalid_argument&) {
      file.records.clear();
    } catch (const std::range_error&) {
      file.records.clear();
    }
    out.push_back(std::move(file));
  };
  for (const std::string& path : changes.new_files) {
    cancel_.throw_if_cancelled();
    chunk_one(path, true);
  }
  for (const std::string& path : changes.changed) {
    cancel_.throw_if_cancelled();
    chunk_one(path, false);
  }
  return out;
}

CorpusKeeper::RefreshOvertaken::RefreshOvertaken(const std::string& source_name, bool removed)
    : std::runtime_error(removed ? "Source not found: " + source_name
                                 : "Source '" + source_name +
                                       "' was stored again from another folder while it was refreshed"),
      removed_(removed) {}

RefreshResult CorpusKeeper::refresh_source(const std::string& source_name, ReadBounds asker) {
  std::lock_guard refresh_lock(refresh_mutex_);
  ChangeSet changes = check_for_changes(source_name);
  if (changes.empty()) {
    if (!manifest_.entry(source_name)) throw RefreshOvertaken(source_name, true);
    return {};
  }
  RefreshResult result;
  result.new_files = static_cast<std::int64_t>(changes.new_files.size());
  result.changed_files = static_cast<std::int64_t>(changes.changed.size());
  result.deleted_files = static_cast<std::int64_t>(changes.deleted.size());

  // Chunk first: a file that can't be read now keeps its stored chunks.
  std::vector<FileChunks> files = chunk_files(source_name, changes, asker);
  const std::set<std::string> gone = gone_from_disk(changes.deleted);
  std::vector<ChunkRecord> records;
  for (const FileChunks& file : files) records.insert(records.end(), file.records.begin(), file.records.end());

  SourceCounts source_counts;
  std::map<std::string, SourceCounts> recounted;  // other sources listing files that changed
  cancel_.throw_if_cancelled();
  // Only the store holds off a restore, and only from before the commit
  // until the manifest says what it stored.
  std::optional<WritersLock> writing(lock_for_write());
  std::optional<SourcesManifest::Hold> held(manifest_.hold());
  bool incremental = true;
  bool rows_changed = false;
  bool counts_changed = false;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    // Removed (or moved to another folder) while its files were read, here
    // or by another process: nothing read is written.
    const std::optional<StoredOrigin> origin = stored_origin_locked(source_name);
    if (!origin || !origin->is_folder(changes.root)) throw RefreshOvertaken(source_name, !origin);
    engine::IndexChanges index_changes;
    std::set<std::string> others;
    SourceFileWriter writer(db_, source_name, editor_folders(), changes.root);
    // A file gone from disk goes from every source; one merely out of the
    // walk's reach keeps its rows while another source lists or covers it.
    for (const std::string& path : changes.deleted) {
      if (gone.contains(path)) {
        result.chunks_removed += writer.forget(path, index_changes.removed, others);
      } else {
        result.chunks_removed += writer.unlist(path, index_changes.removed, others);
      }
    }
    for (const FileChunks& file : files) {
      if (file.is_new || !file.readable) continue;
      result.chunks_removed += writer.drop_rows(file.path, index_changes.removed, others).rows;
      if (file.records.empty()) writer.unlist(file.path, index_changes.removed, others);
    }
    const std::optional<std::int64_t> new_rows =
        insert_chunks_locked(source_name, records, "", changes.root, index_changes.removed, others);
    result.chunks_added = static_cast<std::int64_t>(records.size());
    rows_changed = result.chunks_added != 0 || result.chunks_removed != 0;
    // A deleted file handed to another source changes no row, but this
    // source's counts.
    counts_changed = rows_changed || !changes.deleted.empty();
    if (rows_changed) mark_artifacts_stale_locked();
    tx.commit();
    if (counts_changed) {
      source_counts = count_source_files(db_, source_name);
      recounted = count_sources_locked(others);
    }
    if (rows_changed) {
      count_chunks_after_locked(new_rows, index_changes.removed.size());
      incremental = !whole_index_due();
      if (incremental) {
        for (ChunkRecord& record : records)
          index_changes.added.push_back(
              {std::move(record.doc_id), record.title.value_or(""), std::move(record.text)});
        apply_index_changes(std::move(index_changes));
      }
    }
  }
  for (const FileChunks& file : files) {
    if (!file.readable) continue;
    if (file.records.empty()) {
      remember_unchunked(source_name, file.path, file.mtime);
    } else {
      forget_unchunked(source_name, file.path);
    }
  }
  if (!counts_changed) return result;
  if (committed_hook_) committed_hook_();

  std::string ingested_at = utc_now_iso();
  manifest_.update(*held, [&](Json& entries) {
    record_counts(entries, recounted);
    auto entry = entries.find(source_name);
    if (entry == entries.end() || !entry->is_object()) return;
    // Stored again from another folder since the commit: that ingest's
    // entry and counts stay.
    const std::optional<StoredOrigin> now = stored_origin(source_name);
    if (!now || !now->is_folder(changes.root)) return;
    (*entry)["chunks"] = source_counts.chunks;
    (*entry)["files"] = source_counts.files;
    (*entry)["ingested_at"] = ingested_at;
  });
  held.reset();
  writing.reset();
  if (rows_changed) finish_index_change(incremental);
  return result;
}

}  // namespace zirn
