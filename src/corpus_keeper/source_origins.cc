// Source origins: the type, path and time of ingest of every source, written
// in the transaction that stores its rows. sources.json is written after
// that commit; when a crash falls between the two, start-up rebuilds the
// missing entries from here (or, for rows older than this table, from the
// rows themselves), so no committed row becomes unreachable.
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/read_bounds.h"
#include "corpus_keeper/source_files.h"
#include "corpus_keeper/source_rules.h"

namespace zirn {
namespace fs = std::filesystem;
namespace {

struct RestoredSource {
  std::string name;
  std::string type;
  std::string path;
  std::string ingested_at;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  bool origin_recorded = false;
};

// The distinct names of one column in name order: one index seek per name,
// not a scan of every row.
void distinct_names(Database& db, const char* table, std::set<std::string>& names) {
  const std::string from = std::string(" FROM ") + table;
  Statement st = db.prepare(
      "WITH RECURSIVE names(name) AS ("
      " SELECT MIN(source_name)" + from +
      " UNION ALL"
      " SELECT (SELECT MIN(source_name)" + from + " WHERE source_name > names.name) FROM names"
      " WHERE names.name IS NOT NULL)"
      " SELECT name FROM names WHERE name IS NOT NULL");
  while (st.step()) names.insert(st.column_text(0));
}

// Every source name the store records: in an origin, a listed file or a
// row (a second name for a folder may hold no row of its own).
std::set<std::string> recorded_source_names(Database& db) {
  std::set<std::string> names;
  for (const char* table : {"chunks", "source_origins", "source_files"}) distinct_names(db, table, names);
  names.erase(std::string(MEMORY_SOURCE));
  return names;
}

std::set<std::string> names_with_origin(Database& db) {
  std::set<std::string> names;
  distinct_names(db, "source_origins", names);
  return names;
}

constexpr const char* ORIGIN_OF =
    "SELECT source_type, source_path, ingested_at FROM source_origins WHERE source_name = ?";

std::optional<StoredOrigin> origin_of(Statement& st, const std::string& name) {
  st.bind(1, name);
  if (!st.step()) return std::nullopt;
  return StoredOrigin{st.column_text(0), st.column_text(1), st.column_text(2)};
}

std::map<std::string, StoredOrigin> all_origins(Database& db) {
  std::map<std::string, StoredOrigin> origins;
  Statement st = db.prepare("SELECT source_name, source_type, source_path, ingested_at FROM source_origins");
  while (st.step())
    origins.emplace(st.column_text(0), StoredOrigin{st.column_text(1), st.column_text(2), st.column_text(3)});
  return origins;
}

// Whether the entry names another type or place than the source's origin.
bool differs_from_origin(const Json& entry, const StoredOrigin& origin) {
  const Json type = entry.value("type", Json());
  const Json path = entry.value("path", Json());
  if (!type.is_string() || !path.is_string() || type.get<std::string>() != origin.type) return true;
  return folded_source_path(origin.type, path.get<std::string>()) != folded_source_path(origin.type, origin.path);
}

bool is_web_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

// The deepest folder holding every one of `files`.
std::string common_folder(const std::vector<std::string>& files) {
  fs::path common = fs::path(files.front()).parent_path();
  for (const std::string& file : files) {
    const fs::path folder = fs::path(file).parent_path();
    fs::path shared;
    auto left = common.begin();
    auto right = folder.begin();
    for (; left != common.end() && right != folder.end() && *left == *right; ++left, ++right) shared /= *left;
    common = shared;
  }
  return common.empty() ? "/" : common.string();
}

// Type and path guessed from the files of its rows and those it lists, for
// sources stored before origins were kept: web addresses make a web
// source, one file a file source, else the folder holding all files.
void guess_origin(Database& db, RestoredSource& source) {
  Statement st = db.prepare(
      "SELECT source_file FROM chunks WHERE source_name = ?1 UNION SELECT source_file FROM source_files "
      "WHERE source_name = ?1");
  st.bind(1, source.name);
  std::vector<std::string> files;
  bool all_web = true;
  while (st.step()) {
    files.push_back(st.column_text(0));
    all_web = all_web && is_web_address(files.back());
  }
  if (files.empty()) {
    source.type = "directory";
    source.path = "";
  } else if (all_web) {
    Statement first = db.prepare("SELECT source_file FROM chunks WHERE source_name = ? ORDER BY rowid LIMIT 1");
    first.bind(1, source.name);
    source.type = "web";
    source.path = first.step() ? first.column_text(0) : files.front();
  } else if (files.size() == 1) {
    source.type = "file";
    source.path = files.front();
  } else {
    source.type = "directory";
    source.path = common_folder(files);
  }
  source.ingested_at = utc_now_iso();
}

RestoredSource describe_stored_source(Database& db, const std::string& name) {
  RestoredSource source;
  source.name = name;
  Statement origin = db.prepare("SELECT source_type, source_path, ingested_at FROM source_origins WHERE source_name = ?");
  origin.bind(1, name);
  if (origin.step()) {
    source.type = origin.column_text(0);
    source.path = origin.column_text(1);
    source.ingested_at = origin.column_text(2);
    source.origin_recorded = true;
  } else {
    guess_origin(db, source);
  }
  const SourceCounts counts = count_source_files(db, name);
  source.chunks = counts.chunks;
  source.files = counts.files;
  return source;
}

// A guessed folder may be one no source may be (the file-system root, for
// files with no folder in common): listed, so its rows stay reachable, but
// never watched.
Json manifest_entry(const RestoredSource& source, const fs::path& data_dir) {
  Json entry = Json::object();
  entry["type"] = source.type;
  entry["path"] = source.path;
  entry["chunks"] = source.chunks;
  entry["files"] = source.files;
  entry["ingested_at"] = source.ingested_at;
  entry["watch"] = source.type == "directory" && !source_origin_problem(source.type, source.path, data_dir);
  return entry;
}

// Manifest entries whose source has no origin: those it can take from its
// entry (the source has rows or listed files: an earlier build stored it),
// and those whose removal committed (nothing of the source is left).
struct EntriesWithoutOrigin {
  std::vector<ListedSource> lost;
  std::set<std::string> removed;
};

EntriesWithoutOrigin entries_without_origin(Database& db, const Json& entries, const fs::path& data_dir) {
  EntriesWithoutOrigin found;
  const std::set<std::string> with_origin = names_with_origin(db);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it.key() == MEMORY_SOURCE || with_origin.contains(it.key())) continue;
    if (!source_holds_anything(db, it.key())) {
      found.removed.insert(it.key());
    } else if (auto origin = listed_origin(it.key(), it.value(), data_dir)) {
      found.lost.push_back(std::move(*origin));
    }
  }
  return found;
}

SourceCounts counts_of(const std::map<std::string, SourceCounts>& counted, const std::string& name) {
  auto found = counted.find(name);
  return found == counted.end() ? SourceCounts{} : found->second;
}

bool counts_differ(const Json& entry, const SourceCounts& counts) {
  return entry.value("chunks", Json()) != Json(counts.chunks) || entry.value("files", Json()) != Json(counts.files);
}

bool any_entry_differs(Database& db, const Json& entries) {
  const std::map<std::string, SourceCounts> counted = count_all_sources(db);
  const std::map<std::string, StoredOrigin> origins = all_origins(db);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it.key() == MEMORY_SOURCE || !it->is_object()) continue;
    if (counts_differ(it.value(), counts_of(counted, it.key()))) return true;
    auto origin = origins.find(it.key());
    if (origin != origins.end() && differs_from_origin(it.value(), origin->second)) return true;
  }
  return false;
}

struct Settled {
  std::vector<std::string> dropped;
  std::vector<std::string> moved;
  std::vector<std::string> recounted;
};

// The entry takes the type, path and time of ingest of its origin; a
// folder keeps the entry's watch flag.
void take_origin(Json& entry, const StoredOrigin& origin, const fs::path& data_dir) {
  const bool was_folder = entry.value("type", Json()) == Json("directory");
  const Json watch = entry.value("watch", Json());
  RestoredSource source;
  source.type = origin.type;
  source.path = origin.path;
  source.ingested_at = origin.ingested_at;
  Json taken = manifest_entry(source, data_dir);
  if (was_folder && watch.is_boolean() && taken["watch"].get<bool>()) taken["watch"] = watch;
  for (const char* key : {"type", "path", "ingested_at", "watch"}) entry[key] = taken[key];
}

// Drops the entries of `removed` that still name nothing of the store,
// points each entry where its origin says (the store committed first) and
// sets the counts that differ from what each source lists.
Settled settle_entries(Database& db, Json& entries, const std::set<std::string>& removed, const fs::path& data_dir) {
  Settled settled;
  const std::map<std::string, StoredOrigin> origins = all_origins(db);
  for (const std::string& name : removed) {
    if (!entries.contains(name) || origins.contains(name) || source_holds_anything(db, name)) continue;
    entries.erase(name);
    settled.dropped.push_back(name);
  }
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    auto origin = origins.find(it.key());
    if (origin == origins.end() || !it->is_object() || !differs_from_origin(it.value(), origin->second)) continue;
    take_origin(it.value(), origin->second, data_dir);
    settled.moved.push_back(it.key());
  }
  const std::map<std::string, SourceCounts> counted = count_all_sources(db);
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it.key() == MEMORY_SOURCE || !it->is_object()) continue;
    const SourceCounts counts = counts_of(counted, it.key());
    if (!counts_differ(it.value(), counts)) continue;
    (*it)["chunks"] = counts.chunks;
    (*it)["files"] = counts.files;
    settled.recounted.push_back(it.key());
  }
  return settled;
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string listed;
  for (const std::string& name : names) listed += (listed.empty() ? "'" : ", '") + strip_control(name) + "'";
  return listed;
}

// (name, path) of the entries that are folders stored with a relative path.
std::vector<std::pair<std::string, std::string>> relative_folders(const Json& entries) {
  std::vector<std::pair<std::string, std::string>> found;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->is_object()) continue;
    const Json type = it->value("type", Json());
    const Json path = it->value("path", Json());
    if (!type.is_string() || !path.is_string()) continue;
    if (relative_folder_source(type.get<std::string>(), path.get<std::string>()))
      found.emplace_back(it.key(), path.get<std::string>());
  }
  return found;
}

}  // namespace

void CorpusKeeper::record_origin_locked(const std::string& source_name, const std::string& source_type,
                                        const std::string& source_path, const std::string& ingested_at,
                                        std::optional<ReadBounds> bounds) {
  std::string stored(UNSETTLED_READ_BOUNDS);
  if (bounds) {
    stored = read_bounds_text(*bounds);
  } else if (std::vector<std::string> folders = editor_folders(); !folders.empty()) {
    stored = read_bounds_text(read_bounds_from_place(source_type, source_path, folders));
  }
  db_.prepare("INSERT OR REPLACE INTO source_origins (source_name, source_type, source_path, ingested_at, "
              "read_bounds) VALUES (?, ?, ?, ?, ?)")
      .bind(1, source_name)
      .bind(2, source_type)
      .bind(3, source_path)
      .bind(4, ingested_at)
      .bind(5, stored)
      .run();
}

bool CorpusKeeper::forget_origin_locked(const std::string& source_name) {
  db_.prepare("DELETE FROM source_origins WHERE source_name = ?").bind(1, source_name).run();
  return db_.changes() > 0;
}

std::optional<StoredOrigin> CorpusKeeper::stored_origin_locked(const std::string& source_name) {
  Statement st = db_.prepare(ORIGIN_OF);
  return origin_of(st, source_name);
}

std::optional<StoredOrigin> CorpusKeeper::stored_origin(const std::string& source_name) {
  ReadPool::Lease lease = readers_.acquire();
  return origin_of(lease.statement(ORIGIN_OF), source_name);
}

std::vector<std::string> CorpusKeeper::mend_manifest() {
  std::vector<std::string> changed;
  const std::pair<void (CorpusKeeper::*)(std::vector<std::string>&), const char*> steps[] = {
      {&CorpusKeeper::fold_source_paths, "fold source paths"},
      {&CorpusKeeper::restore_missing_sources, "restore missing source entries"},
      {&CorpusKeeper::settle_manifest_entries, "bring source entries in line with the corpus"},
  };
  for (const auto& [step, what] : steps) {
    try {
      (this->*step)(changed);
    } catch (const std::exception& error) {
      console_error(std::string("  [CORPUS] Could not ") + what + ": " + error.what());
    }
  }
  for (const std::string& line : changed) console_line("  [CORPUS] " + line);
  return changed;
}

void CorpusKeeper::restore_missing_sources(std::vector<std::string>& changed) {
  const Json entries = manifest_.entries();
  std::vector<RestoredSource> restored;
  for (const std::string& name : recorded_source_names(db_)) {
    if (entries.contains(name)) continue;
    restored.push_back(describe_stored_source(db_, name));
  }
  if (restored.empty()) return;
  {
    // A guessed origin is recorded as any other (unless no source may be
    // there), so the restored source is refreshed like one ingested now.
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    for (const RestoredSource& source : restored) {
      if (source.origin_recorded || source_origin_problem(source.type, source.path, data_dir_)) continue;
      record_origin_locked(source.name, source.type, source.path, source.ingested_at);
    }
    tx.commit();
  }
  manifest_.update([&](Json& current) {
    for (const RestoredSource& source : restored) {
      if (!current.contains(source.name)) current[source.name] = manifest_entry(source, data_dir_);
    }
  });
  std::string names;
  for (const RestoredSource& source : restored) {
    if (!names.empty()) names += ", ";
    names += "'" + strip_control(source.name) + "' (" + py_int(source.chunks) + " chunks)";
  }
  changed.push_back("Restored " + py_int(static_cast<long long>(restored.size())) +
                    " source entries missing from sources.json: " + names);
}

void CorpusKeeper::settle_manifest_entries(std::vector<std::string>& changed) {
  const EntriesWithoutOrigin without = entries_without_origin(db_, manifest_.entries(), data_dir_);
  if (!without.lost.empty()) {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    for (const ListedSource& origin : without.lost)
      record_origin_locked(origin.name, origin.type, origin.path, origin.ingested_at);
    tx.commit();
  }
  if (without.removed.empty() && !any_entry_differs(db_, manifest_.entries())) return;
  Settled settled;
  // Decided again under the manifest's lock, from the store as it is then:
  // another process's removal or refresh writes its entry after its commit.
  manifest_.update([&](Json& current) { settled = settle_entries(db_, current, without.removed, data_dir_); });
  if (!settled.dropped.empty()) {
    changed.push_back("Removed " + py_int(static_cast<long long>(settled.dropped.size())) +
                      " source entries whose removal had been stored: " + quoted_names(settled.dropped));
  }
  if (!settled.moved.empty())
    changed.push_back("Source entries set to the type and path stored with their rows: " +
                      quoted_names(settled.moved));
  if (!settled.recounted.empty())
    changed.push_back("Source counts set to what the corpus holds: " + quoted_names(settled.recounted));
}

void CorpusKeeper::fold_source_paths(std::vector<std::string>& changed) {
  std::map<std::string, std::string> folded;  // name -> path in its one spelling
  const Json entries = manifest_.entries();
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (!it->is_object()) continue;
    const Json type = it->value("type", Json());
    const Json path = it->value("path", Json());
    if (!type.is_string() || !path.is_string()) continue;
    std::string one = folded_source_path(type.get<std::string>(), path.get<std::string>());
    if (one != path.get<std::string>()) folded.emplace(it.key(), std::move(one));
  }
  // Each origin from its own path: it may name another place than its
  // entry, which the settling then sets right.
  std::map<std::string, std::string> folded_origins;
  for (const auto& [name, origin] : all_origins(db_)) {
    std::string one = folded_source_path(origin.type, origin.path);
    if (one != origin.path) folded_origins.emplace(name, std::move(one));
  }
  if (folded.empty() && folded_origins.empty()) return;
  if (!folded_origins.empty()) {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement origin = db_.prepare("UPDATE source_origins SET source_path = ? WHERE source_name = ?");
    for (const auto& [name, path] : folded_origins) {
      origin.bind(1, path).bind(2, name).run();
      origin.reset();
    }
    tx.commit();
  }
  if (!folded.empty()) {
    manifest_.update([&](Json& current) {
      for (const auto& [name, path] : folded) {
        auto entry = current.find(name);
        if (entry != current.end() && entry->is_object()) (*entry)["path"] = path;
      }
    });
  }
  std::set<std::string> names;
  for (const auto& [name, path] : folded) names.insert(name);
  for (const auto& [name, path] : folded_origins) names.insert(name);
  changed.push_back("Source paths written in their one spelling: " +
                    quoted_names(std::vector<std::string>(names.begin(), names.end())));
}

std::vector<std::string> CorpusKeeper::relative_folder_sources() {
  std::vector<std::string> names;
  for (auto& [name, path] : relative_folders(manifest_.entries())) names.push_back(std::move(name));
  return names;
}

void CorpusKeeper::report_relative_folders() {
  std::string listed;
  for (const auto& [name, path] : relative_folders(manifest_.entries()))
    listed += (listed.empty() ? "'" : ", '") + strip_control(name) + "' (" + strip_control(path) + ")";
  if (listed.empty()) return;
  console_line("  [CORPUS] WARNING: folders stored with a relative path are never refreshed; ingest each again "
               "by its absolute path: " + listed);
}

}  // namespace zirn
