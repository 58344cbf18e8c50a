// Source origins: the type, path and time of ingest of every source, written
// in the transaction that stores its rows. sources.json is written after
// that commit; when a crash falls between the two, start-up rebuilds the
// missing entries from here (or, for rows older than this table, from the
// rows themselves), so no committed row becomes unreachable.
#include <filesystem>
#include <map>
#include <stdexcept>
#include <system_error>

#include "common/clock.h"
#include "common/console.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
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

// Every distinct source name of the chunk rows, in name order: one index
// seek per name, not a scan of every row.
std::vector<std::string> stored_source_names(Database& db) {
  Statement st = db.prepare(
      "WITH RECURSIVE names(name) AS ("
      " SELECT MIN(source_name) FROM chunks"
      " UNION ALL"
      " SELECT (SELECT MIN(source_name) FROM chunks WHERE source_name > names.name) FROM names"
      " WHERE names.name IS NOT NULL)"
      " SELECT name FROM names WHERE name IS NOT NULL");
  std::vector<std::string> names;
  while (st.step()) names.push_back(st.column_text(0));
  return names;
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

// Type and path guessed from the rows, for sources stored before origins
// were kept: web addresses make a web source, one file a file source, else
// the folder holding all files.
void guess_origin(Database& db, RestoredSource& source) {
  Statement st = db.prepare("SELECT DISTINCT source_file FROM chunks WHERE source_name = ?");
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
  Statement count = db.prepare(
      "SELECT COUNT(*), COUNT(DISTINCT CASE WHEN source_file != '' THEN source_file END) FROM chunks "
      "WHERE source_name = ?");
  count.bind(1, name);
  if (count.step()) {
    source.chunks = count.column_int(0);
    source.files = std::max<std::int64_t>(1, count.column_int(1));
  }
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
                                        ReadBounds bounds) {
  db_.prepare("INSERT OR REPLACE INTO source_origins (source_name, source_type, source_path, ingested_at, "
              "read_bounds) VALUES (?, ?, ?, ?, ?)")
      .bind(1, source_name)
      .bind(2, source_type)
      .bind(3, source_path)
      .bind(4, ingested_at)
      .bind(5, read_bounds_text(bounds))
      .run();
}

void CorpusKeeper::forget_origin_locked(const std::string& source_name) {
  db_.prepare("DELETE FROM source_origins WHERE source_name = ?").bind(1, source_name).run();
}

bool CorpusKeeper::folder_origin_locked(const std::string& source_name, const std::string& folder) {
  Statement origin = db_.prepare("SELECT source_type, source_path FROM source_origins WHERE source_name = ?");
  origin.bind(1, source_name);
  if (!origin.step() || origin.column_text(0) != "directory") return false;
  return folded_source_path("directory", origin.column_text(1)) == folded_source_path("directory", folder);
}

void CorpusKeeper::restore_missing_sources() {
  const Json entries = manifest_.entries();
  std::vector<RestoredSource> restored;
  for (const std::string& name : stored_source_names(db_)) {
    if (name == MEMORY_SOURCE || entries.contains(name)) continue;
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
  console_line("  [CORPUS] Restored " + py_int(static_cast<long long>(restored.size())) +
               " source entries missing from sources.json: " + names);
}

void CorpusKeeper::fold_source_paths() {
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
  if (folded.empty()) return;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement origin = db_.prepare("UPDATE source_origins SET source_path = ? WHERE source_name = ?");
    for (const auto& [name, path] : folded) {
      origin.bind(1, path).bind(2, name).run();
      origin.reset();
    }
    tx.commit();
  }
  manifest_.update([&](Json& current) {
    for (const auto& [name, path] : folded) {
      auto entry = current.find(name);
      if (entry != current.end() && entry->is_object()) (*entry)["path"] = path;
    }
  });
  std::string names;
  for (const auto& [name, path] : folded) names += (names.empty() ? "'" : ", '") + strip_control(name) + "'";
  console_line("  [CORPUS] Source paths written in their one spelling: " + names);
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
