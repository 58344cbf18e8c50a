#include "corpus_keeper/source_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/read_bounds.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/data_folders.h"

namespace zirn {

namespace {

// The rows of a file: every row of it, or of the empty file only the
// source's own (?1 the file, ?2 the source); memory mirror rows are no
// file's (?3).
constexpr const char* FILE_ROWS = "source_file = ?1 AND (?1 != '' OR source_name = ?2) AND source_name != ?3";

std::string sql(std::string_view head, std::string_view tail) { return std::string(head) + std::string(tail); }

// Whether another source may take `file` on: a file on disk, never one of
// a data folder (rows of one come only from a build that read them, and go
// with the source that holds them).
bool may_pass_on(std::string_view file) {
  const std::string path(file);
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && !data_folder_holding(path);
}

bool under_folder(std::string_view file, std::string_view folder) {
  return file.size() > folder.size() && file.starts_with(folder) && file[folder.size()] == '/';
}

// File times that differ by no more than this are one time.
constexpr double TIME_TOLERANCE_SECONDS = 0.5;

double seconds_of(const timespec& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

// Whether the file at `file` is, as far as its times tell, the one whose
// rows were stamped `read_mtime`: its content time is theirs, and its
// status has not changed since (a file put in its place, a link swapped
// for it, a time set by hand or a link count changed, all change it). A
// file written in place passes; one whose status changed later (an atomic
// save renamed in slowly, a copy that kept its time) does not, and is read
// again by the next refresh of a folder that walks it.
bool unchanged_since(std::string_view file, double read_mtime) {
  const std::string path(file);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  const double mtime = seconds_of(info.st_mtim);
  return std::abs(mtime - read_mtime) <= TIME_TOLERANCE_SECONDS &&
         seconds_of(info.st_ctim) <= mtime + TIME_TOLERANCE_SECONDS;
}

}  // namespace

OriginCover::OriginCover(Database& db, const std::vector<std::string>& editor_folders)
    : editor_folders_(editor_folders) {
  Statement origins = db.prepare(
      "SELECT source_name, source_type, source_path, read_bounds FROM source_origins ORDER BY source_name");
  while (origins.step()) {
    const std::string type = origins.column_text(1);
    if (type != "directory" && type != "file") continue;
    if (stored_read_bounds(origins.column_text(3), type, origins.column_text(2), editor_folders_) ==
        ReadBounds::editor_folders) {
      bounded_.insert(origins.column_text(0));
    }
    std::string path = folded_source_path(type, origins.column_text(2));
    if (!path.starts_with('/')) continue;  // relative: where it leads is not known
    (type == "directory" ? folders_ : files_).push_back({origins.column_text(0), std::move(path)});
  }
}

std::vector<std::string> OriginCover::sources_of_file(std::string_view file, std::string_view except) const {
  std::vector<std::string> names;
  for (const Origin& origin : files_) {
    if (origin.path == file && origin.name != except) names.push_back(origin.name);
  }
  return names;
}

std::vector<std::string> OriginCover::sources_of_folder(std::string_view folder, std::string_view except) const {
  std::vector<std::string> names;
  for (const Origin& origin : folders_) {
    if (origin.path == folder && origin.name != except) names.push_back(origin.name);
  }
  return names;
}

std::optional<std::string> OriginCover::first_covering(std::string_view file, const std::vector<std::string>& except,
                                                       bool bounded_may_take) const {
  std::optional<std::string> first;
  auto consider = [&](const Origin& origin, bool covers, bool folder) {
    if (!covers || (first && origin.name >= *first)) return;
    if (std::find(except.begin(), except.end(), origin.name) != except.end()) return;
    if (!bounded_may_take && bounded(origin.name)) return;
    // A folder whose walk passes the file over would find it gone and pass it on again.
    if (folder && passes_over(origin, file)) return;
    first = origin.name;
  };
  for (const Origin& origin : folders_) consider(origin, under_folder(file, origin.path), true);
  for (const Origin& origin : files_) consider(origin, origin.path == file, false);
  return first;
}

bool OriginCover::passes_over(const Origin& folder, std::string_view file) const {
  auto walk = walks_.find(folder.path);
  if (walk == walks_.end()) walk = walks_.emplace(folder.path, WalkPassOver(folder.path)).first;
  return walk->second(file);
}

bool OriginCover::passed_over_by(std::string_view name, std::string_view file) const {
  for (const Origin& origin : folders_) {
    if (origin.name == name) return passes_over(origin, file);
  }
  return false;
}

bool OriginCover::editors_hold(std::string_view file) const {
  auto held = held_.find(file);
  if (held != held_.end()) return held->second;
  if (!editors_) editors_ = std::make_shared<const AllowedFolders>(editor_folders_);
  return held_.emplace(std::string(file), editors_->hold(std::string(file))).first->second;
}

SourceFileWriter::SourceFileWriter(Database& db, std::string source_name, std::vector<std::string> editor_folders,
                                   std::string folder)
    : db_(db),
      source_name_(std::move(source_name)),
      editor_folders_(std::move(editor_folders)),
      folder_(folder.empty() ? std::string() : folded_source_path("directory", folder)),
      file_rows_(db.prepare(sql("SELECT doc_id, file_mtime FROM chunks WHERE ", FILE_ROWS))),
      delete_file_rows_(db.prepare(sql("DELETE FROM chunks WHERE ", FILE_ROWS))),
      own_rows_(db.prepare("SELECT doc_id FROM chunks WHERE source_file = ? AND source_name = ?")),
      delete_own_rows_(db.prepare("DELETE FROM chunks WHERE source_file = ? AND source_name = ?")),
      listers_(db.prepare("SELECT source_name FROM source_files WHERE source_file = ? AND source_name != ?")),
      insert_(db.prepare("INSERT OR IGNORE INTO source_files (source_name, source_file) VALUES (?, ?)")),
      remove_(db.prepare("DELETE FROM source_files WHERE source_name = ? AND source_file = ?")),
      heir_(db.prepare("SELECT source_name FROM source_files WHERE source_file = ? AND source_name != ? "
                       "AND source_name != ? ORDER BY source_name")),
      hand_over_(db.prepare("UPDATE chunks SET source_name = ? WHERE source_file = ? AND source_name = ?")),
      unlist_everywhere_(db.prepare("DELETE FROM source_files WHERE source_file = ?")),
      row_times_(db.prepare("SELECT MIN(file_mtime), MAX(file_mtime), COUNT(*) = COUNT(file_mtime) FROM chunks "
                            "WHERE source_file = ? AND source_name != ?")) {}

SourceFileWriter::Dropped SourceFileWriter::drop_rows(std::string_view file, std::vector<std::string>& removed,
                                                      std::set<std::string>& others) {
  Dropped dropped;
  file_rows_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE);
  for (; file_rows_.step(); ++dropped.rows) {
    removed.push_back(file_rows_.column_text(0));
    if (!dropped.file_mtime && !file_rows_.is_null(1)) dropped.file_mtime = file_rows_.column_double(1);
  }
  file_rows_.reset();
  delete_file_rows_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE).run();
  delete_file_rows_.reset();
  if (file.empty()) return dropped;
  listers_.bind_static(1, file).bind_static(2, source_name_);
  while (listers_.step()) others.insert(listers_.column_text(0));
  listers_.reset();
  return dropped;
}

const OriginCover& SourceFileWriter::cover() {
  if (!cover_) cover_.emplace(db_, editor_folders_);
  return *cover_;
}

const std::vector<std::string>& SourceFileWriter::same_folder() {
  if (!same_folder_) {
    same_folder_.emplace();
    if (!folder_.empty()) *same_folder_ = cover().sources_of_folder(folder_, source_name_);
  }
  return *same_folder_;
}

void SourceFileWriter::list(std::string_view file, std::set<std::string>& others) {
  insert_.bind_static(1, source_name_).bind_static(2, file).run();
  insert_.reset();
  if (file.empty()) return;
  unlist_unheld(file, others);
  std::vector<std::string> co_listers = cover().sources_of_file(file, source_name_);
  co_listers.insert(co_listers.end(), same_folder().begin(), same_folder().end());
  if (co_listers.empty() || !may_pass_on(file)) return;
  for (const std::string& name : co_listers) {
    // The editors' folders would not read it: not a file of theirs.
    if (cover().bounded(name) && !cover().editors_hold(file)) continue;
    insert_.bind_static(1, name).bind_static(2, file).run();
    insert_.reset();
    others.insert(name);
  }
}

void SourceFileWriter::unlist_unheld(std::string_view file, std::set<std::string>& others) {
  if (!cover().any_bounded() || !file.starts_with('/') || cover().editors_hold(file)) return;
  std::vector<std::string> listers;
  listers_.bind_static(1, file).bind_static(2, source_name_);
  while (listers_.step()) listers.push_back(listers_.column_text(0));
  listers_.reset();
  for (const std::string& name : listers) {
    if (!cover().bounded(name) || owns_rows(name, file)) continue;
    remove_.bind_static(1, name).bind_static(2, file).run();
    remove_.reset();
    others.insert(name);
  }
}

bool SourceFileWriter::hand_over(std::string_view file, const std::string& from, const std::string& heir) {
  hand_over_.bind_static(1, heir).bind_static(2, file).bind_static(3, from).run();
  hand_over_.reset();
  return db_.changes() > 0;
}

bool SourceFileWriter::owns_rows(const std::string& name, std::string_view file) {
  own_rows_.bind_static(1, file).bind_static(2, name);
  const bool owns = own_rows_.step();
  own_rows_.reset();
  return owns;
}

bool SourceFileWriter::may_take(const std::string& name, std::string_view file) {
  return !cover().bounded(name) || bounded_may_take(file);
}

bool SourceFileWriter::bounded_may_take(std::string_view file) {
  // Rows of no local file (a web page's) are read by no folder's rules.
  if (!file.starts_with('/')) return true;
  auto known = bounded_may_take_.find(file);
  if (known != bounded_may_take_.end()) return known->second;
  bool may = cover().editors_hold(file);
  if (may) {
    // The rows' time: of every row of the file, one time, all stamped.
    row_times_.bind_static(1, file).bind_static(2, MEMORY_SOURCE);
    may = row_times_.step() && !row_times_.is_null(0) && row_times_.column_int(2) != 0 &&
          row_times_.column_double(1) - row_times_.column_double(0) <= TIME_TOLERANCE_SECONDS &&
          unchanged_since(file, row_times_.column_double(1));
    row_times_.reset();
  }
  return bounded_may_take_.emplace(std::string(file), may).first->second;
}

std::int64_t SourceFileWriter::unlist(std::string_view file, std::vector<std::string>& removed,
                                      std::set<std::string>& others) {
  // The folder's other names walk as it does: they lose the file with it,
  // and their rows of it are its rows.
  std::vector<std::string> walkers{source_name_};
  if (!file.empty()) walkers.insert(walkers.end(), same_folder().begin(), same_folder().end());
  for (const std::string& name : walkers) {
    remove_.bind_static(1, name).bind_static(2, file).run();
    remove_.reset();
    if (name != source_name_ && db_.changes() > 0) others.insert(name);
  }
  // Another source that lists the file takes its rows, the first by name
  // whose walk takes it; one whose walk does not loses it too.
  std::optional<std::string> heir;
  if (!file.empty()) {
    std::vector<std::string> listers;
    heir_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE);
    while (heir_.step()) listers.push_back(heir_.column_text(0));
    heir_.reset();
    for (const std::string& name : listers) {
      const bool passed_over = cover().passed_over_by(name, file);
      if (!passed_over && may_take(name, file)) {
        if (!heir) heir = name;
        continue;
      }
      // Bounded to folders that would not read the file: rows it read
      // itself stay its own, and it takes no others.
      if (!passed_over && owns_rows(name, file)) continue;
      remove_.bind_static(1, name).bind_static(2, file).run();
      remove_.reset();
      others.insert(name);
      if (passed_over) walkers.push_back(name);
    }
  }
  const bool listed_elsewhere = heir.has_value();
  if (!heir && !file.empty()) {
    heir = cover().first_covering(file, walkers, cover().any_bounded() && bounded_may_take(file));
    if (heir && !may_pass_on(file)) heir.reset();
  }
  if (heir) {
    bool moved = false;
    for (const std::string& name : walkers) moved = hand_over(file, name, *heir) || moved;
    if (moved && !listed_elsewhere) {
      insert_.bind_static(1, *heir).bind_static(2, file).run();
      insert_.reset();
      others.insert(*heir);
    }
    if (moved || listed_elsewhere) return 0;
  }
  // Only the walkers' own rows: rows of the file under a source that does
  // not list it (an older build wrote them) are not theirs to delete.
  std::int64_t deleted = 0;
  for (const std::string& name : walkers) {
    own_rows_.bind_static(1, file).bind_static(2, name);
    for (; own_rows_.step(); ++deleted) removed.push_back(own_rows_.column_text(0));
    own_rows_.reset();
    delete_own_rows_.bind_static(1, file).bind_static(2, name).run();
    delete_own_rows_.reset();
  }
  return deleted;
}

std::int64_t SourceFileWriter::forget(std::string_view file, std::vector<std::string>& removed,
                                      std::set<std::string>& others) {
  const std::int64_t rows = drop_rows(file, removed, others).rows;
  if (file.empty()) {
    unlist(file, removed, others);
    return rows;
  }
  unlist_everywhere_.bind_static(1, file).run();
  unlist_everywhere_.reset();
  return rows;
}

bool gone_from_disk(const std::string& path) {
  if (!path.starts_with('/')) return false;  // a web page's address, say: no file of the disk
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0) return !S_ISREG(info.st_mode);
  return errno == ENOENT || errno == ENOTDIR;
}

std::vector<std::string> files_of_source(Database& db, const std::string& source_name) {
  std::vector<std::string> held;
  Statement files_of = db.prepare(
      "SELECT source_file FROM source_files WHERE source_name = ?1 AND source_file != '' UNION "
      "SELECT source_file FROM chunks WHERE source_name = ?1 AND source_file != ''");
  files_of.bind(1, source_name);
  while (files_of.step()) held.push_back(files_of.column_text(0));
  return held;
}

std::int64_t drop_source_files(Database& db, const std::string& source_name,
                               const std::vector<std::string>& editor_folders, std::vector<std::string>& removed,
                               std::set<std::string>& heirs) {
  Statement listed = db.prepare("SELECT COUNT(*) FROM source_files WHERE source_name = ?");
  listed.bind(1, source_name);
  const std::int64_t files = listed.step() ? listed.column_int(0) : 0;
  // Each file it lists or holds rows of goes as from a walk that lost it:
  // to a source that lists it or takes it, else out of the store.
  const std::vector<std::string> held = files_of_source(db, source_name);
  SourceFileWriter writer(db, source_name, editor_folders);
  for (const std::string& file : held) {
    if (gone_from_disk(file)) {
      writer.forget(file, removed, heirs);
    } else {
      writer.unlist(file, removed, heirs);
    }
  }
  Statement rows = db.prepare("SELECT doc_id FROM chunks WHERE source_name = ?");
  rows.bind(1, source_name);
  while (rows.step()) removed.push_back(rows.column_text(0));
  db.prepare("DELETE FROM chunks WHERE source_name = ?").bind(1, source_name).run();
  db.prepare("DELETE FROM source_files WHERE source_name = ?").bind(1, source_name).run();
  return files;
}

void drop_unheld_files(Database& db, const std::string& source_name, const std::vector<std::string>& editor_folders,
                       std::vector<std::string>& removed, std::set<std::string>& others) {
  const std::vector<std::string> held = files_of_source(db, source_name);
  const OriginCover cover(db, editor_folders);
  SourceFileWriter writer(db, source_name, editor_folders);
  for (const std::string& file : held) {
    // A file gone from disk goes at the source's next refresh.
    if (!file.starts_with('/') || gone_from_disk(file) || cover.editors_hold(file)) continue;
    writer.unlist(file, removed, others);
    others.insert(source_name);
  }
}

void drop_all_source_files(Database& db) { db.exec("DELETE FROM source_files"); }

// The rows of each listed file: of the empty file only the source's own,
// never a memory mirror row (?2 their source, ?3 their file). Other files'
// rows are counted from the file index alone, without reading the rows.
constexpr const char* LISTED_ROWS =
    "FROM source_files m JOIN chunks c ON c.source_file = m.source_file AND CASE m.source_file "
    "WHEN '' THEN c.source_name = m.source_name WHEN ?3 THEN c.source_name != ?2 ELSE 1 END ";

bool source_holds_anything(Database& db, const std::string& source_name) {
  Statement st = db.prepare(
      "SELECT EXISTS (SELECT 1 FROM chunks WHERE source_name = ?1) "
      "OR EXISTS (SELECT 1 FROM source_files WHERE source_name = ?1)");
  st.bind(1, source_name);
  return st.step() && st.column_int(0) != 0;
}

SourceCounts count_source_files(Database& db, const std::string& source_name) {
  Statement count = db.prepare(sql("SELECT COUNT(*), COUNT(DISTINCT c.source_file) ", LISTED_ROWS) +
                               "WHERE m.source_name = ?1");
  count.bind(1, source_name).bind(2, MEMORY_SOURCE).bind(3, MEMORY_SOURCE_FILE);
  SourceCounts counts;
  if (count.step()) {
    counts.chunks = count.column_int(0);
    counts.files = count.column_int(1);
  }
  return counts;
}

std::map<std::string, SourceCounts> count_all_sources(Database& db) {
  Statement count = db.prepare(sql("SELECT m.source_name, COUNT(*), COUNT(DISTINCT c.source_file) ", LISTED_ROWS) +
                               "GROUP BY m.source_name");
  count.bind(2, MEMORY_SOURCE).bind(3, MEMORY_SOURCE_FILE);  // ?1 is not used here
  std::map<std::string, SourceCounts> counts;
  while (count.step()) counts.emplace(count.column_text(0), SourceCounts{count.column_int(1), count.column_int(2)});
  return counts;
}

}  // namespace zirn
