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

// Paths of local sources compare by where they lead ("/docs/", "/docs" and
// a link to it are one folder); other paths (addresses) compare as text.
std::string comparable_path(const std::string& type, const std::string& path) {
  if (type != "directory" && type != "file") return path;
  std::error_code error;
  fs::path full = fs::weakly_canonical(fs::absolute(path, error), error);
  if (error) full = fs::path(path).lexically_normal();
  std::string text = full.string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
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

void CorpusKeeper::restore_missing_sources() {
  const Json entries = manifest_.entries();
  std::vector<RestoredSource> restored;
  for (const std::string& name : stored_source_names(db_)) {
    if (name == MEMORY_SOURCE || entries.contains(name)) continue;
    restored.push_back(describe_stored_source(db_, name));
  }
  if (restored.empty()) return;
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

std::vector<std::string> CorpusKeeper::sources_at_path(const std::string& source_name,
                                                       const std::string& source_type,
                                                       const std::string& source_path) {
  const Json entries = manifest_.entries();
  std::vector<std::string> names;
  std::optional<std::string> wanted;
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it.key() == source_name || !it->is_object()) continue;
    const Json type = it->value("type", Json());
    const Json path = it->value("path", Json());
    if (type != source_type || !path.is_string()) continue;
    if (!wanted) wanted = comparable_path(source_type, source_path);
    if (comparable_path(source_type, path.get<std::string>()) == *wanted) names.push_back(it.key());
  }
  return names;
}

}  // namespace zirn
