/*
 * Applies the rules every stored source must meet: a name check, an origin check by type and path,
 * and a check of a whole sources.json entry that layers both on top of the manifest's shape check.
 * Local paths are judged after the file system resolves them, so a folder reached through a link
 * or a ".." is judged where it really lies. folded_source_path gives each absolute local path one
 * spelling, and listed_origin recovers an origin from an entry only when the origin check passes.
 */
#include "corpus_keeper/source_rules.h"

#include <system_error>
#include <vector>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/sources_manifest.h"
#include "ingest/data_folders.h"

namespace zirn {

namespace fs = std::filesystem;

namespace {

// Where a local path leads, as far as it can be told without its existing.
fs::path resolved(const fs::path& path) {
  // weakly_canonical resolves links in the part of the path that exists and normalises the rest as
  // text; if either step fails, the lexically normal absolute path is used instead.
  std::error_code error;
  fs::path full = fs::weakly_canonical(fs::absolute(path, error), error);
  return error ? fs::absolute(path).lexically_normal() : full;
}

// Only these two types name paths on the local file system; "git" and "web" paths are left as
// given.
bool is_local(std::string_view type) { return type == "directory" || type == "file"; }

}  // namespace

std::string folded_source_path(std::string_view type, std::string_view path) {
  if (!is_local(type) || !path.starts_with('/')) return std::string(path);
  std::vector<std::string_view> parts;
  bool climbs = false;
  // Splits on "/" after the leading one. Running while at <= size takes a last component that has
  // no trailing "/". Empty parts (from "//" or a trailing "/") and "." parts are dropped. For
  // example, "/x//a/." gives the parts x and a, folded to "/x/a".
  for (std::size_t at = 1; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(at, end - at);
    if (part == "..") climbs = true;
    if (!part.empty() && part != ".") parts.push_back(part);
    at = end + 1;
  }
  std::string folded;
  for (std::string_view part : parts) folded.append("/").append(part);
  // "/" or "///" leaves no parts, so the root keeps the spelling "/".
  if (folded.empty()) folded = "/";
  // Without "..", the textual fold is exact. With one, the file system resolves the path, so a
  // link before the ".." is followed rather than cut away as text.
  if (!climbs) return folded;
  std::error_code error;
  std::string resolved_text = fs::weakly_canonical(folded, error).string();
  // When resolution fails, the textual fold is kept with its ".." parts still in it.
  if (error || resolved_text.empty()) return folded;
  while (resolved_text.size() > 1 && resolved_text.back() == '/') resolved_text.pop_back();
  return resolved_text;
}

bool relative_folder_source(std::string_view type, std::string_view path) {
  return type == "directory" && !path.starts_with('/');
}

std::optional<std::string> source_name_problem(std::string_view name) {
  if (name == MEMORY_SOURCE) return "The source name 'agent_memory' is reserved for agent memories";
  // Length is counted in code points, not bytes, so each multi-byte character counts once.
  if (code_point_count(name) > MAX_SOURCE_NAME_CHARS) {
    return "Source name is longer than " + std::to_string(MAX_SOURCE_NAME_CHARS) + " characters";
  }
  if (name.find('\0') != std::string_view::npos) return "Source name contains a NUL byte";
  return std::nullopt;
}

std::optional<std::string> source_origin_problem(std::string_view type, std::string_view path,
                                                 const fs::path& data_dir) {
  bool known = false;
  for (std::string_view kind : SOURCE_TYPES) known = known || type == kind;
  // The echoed type is cut to 40 code points and stripped of control characters before it goes
  // into the message.
  if (!known) return "Unknown source type '" + strip_control(cut_code_points(type, 40)) + "'";
  if (path.empty()) return "A source needs a path";
  if (path.find('\0') != std::string_view::npos) return "Source path contains a NUL byte";
  // Paths of "git" and "web" sources get no check beyond being non-empty and free of NUL.
  if (!is_local(type)) return std::nullopt;
  const fs::path where = resolved(fs::path(path));
  // Compares the resolved path with its root, so a spelling such as "/x/.." is refused as well as
  // "/". A file source at the root is not refused here.
  if (type == "directory" && where == where.root_path()) return "The whole file system can't be a source";
  std::string data_folder = resolved(data_dir).string();
  // Without this, a data folder spelled with a trailing "/" would not match its own contents in
  // path_within.
  if (data_folder.size() > 1 && data_folder.back() == '/') data_folder.pop_back();  // a trailing "/"
  // The containment check runs only when a data folder is given.
  if (!data_dir.empty() && path_within(where.string(), data_folder)) {
    return "The data folder can't be a source: it holds the stores and their keys";
  }
  return std::nullopt;
}

std::optional<std::string> source_entry_problem(std::string_view name, const Json& entry, const fs::path& data_dir) {
  Json one = Json::object();
  one[std::string(name)] = entry;
  // The entry is wrapped in a one-entry object so the manifest's own shape check applies to it.
  // That check also guarantees that "type" and "path" are strings before the get calls below.
  if (auto problem = SourcesManifest::problem_of(one)) return problem;
  if (auto problem = source_name_problem(name)) return problem;
  const std::string type = entry["type"].get<std::string>();
  if (auto problem = source_origin_problem(type, entry["path"].get<std::string>(), data_dir)) return problem;
  // "watch" is optional. When it is absent, the entry passes.
  auto watch = entry.find("watch");
  if (watch == entry.end()) return std::nullopt;
  if (!watch->is_boolean()) return "Its \"watch\" flag is not true or false";
  if (watch->get<bool>() && type != "directory") return "Only folders are watched";
  return std::nullopt;
}

std::optional<ListedSource> listed_origin(std::string_view name, const Json& entry, const fs::path& data_dir) {
  // Checks only the origin, not the rules for new names. The is_object test comes first, so
  // value() is only ever read from an object, and missing keys default to null, which fails the
  // string tests.
  if (name == MEMORY_SOURCE || !entry.is_object()) return std::nullopt;
  const Json type = entry.value("type", Json());
  const Json path = entry.value("path", Json());
  const Json ingested_at = entry.value("ingested_at", Json());
  if (!type.is_string() || !path.is_string() || !ingested_at.is_string()) return std::nullopt;
  if (source_origin_problem(type.get<std::string>(), path.get<std::string>(), data_dir)) return std::nullopt;
  return ListedSource{std::string(name), type.get<std::string>(), path.get<std::string>(),
                      ingested_at.get<std::string>()};
}

}  // namespace zirn
