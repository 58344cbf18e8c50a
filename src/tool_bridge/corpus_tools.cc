// The ingest, source and authority tools.

#include <filesystem>

#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"
#include "services/path_ingest.h"
#include "tool_bridge/bridge_services.h"
#include "tool_bridge/tool_registry.h"
#include "tool_bridge/tools.h"

namespace zirn {

namespace {

// The one code-hosting service whose page URLs are cloned as repositories.
constexpr std::string_view REPOSITORY_HOST = "github.com";

// rfind starting at position 0 can only match there, so this tests only the start of the text.
bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The tool stores what the chunker returns: no modification times, no
// citations, no authority pass, and repositories under their URL.
PathIngestOptions tool_ingest_options() {
  PathIngestOptions options;
  options.stamp_mtimes = false;
  options.store_citations = false;
  options.classify_authority = false;
  options.record_clone_path = false;
  return options;
}

}  // namespace

std::optional<std::string> ingest_path_kind(const std::string& path) {
  const bool url = starts_with(path, "http://") || starts_with(path, "https://");
  if (url && (ends_with(path, ".git") || path.find(REPOSITORY_HOST) != std::string::npos)) return KIND_GIT;
  // The error_code overloads don't throw, so a path that can't be inspected fails both tests and
  // falls through.
  std::error_code error;
  if (!path.empty() && std::filesystem::is_directory(path, error)) return KIND_DIRECTORY;
  if (!path.empty() && std::filesystem::is_regular_file(path, error)) return KIND_FILE;
  // A URL that is no existing folder or file is fetched as a web page; anything else, including an
  // empty path, yields nullopt.
  if (url) return KIND_WEB;
  return std::nullopt;
}

std::string ingest_source_name(const std::string& path, const std::optional<std::string>& name) {
  // A given non-empty name wins over the path.
  if (name && !name->empty()) return *name;
  std::string trimmed = path;
  while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
  const std::size_t slash = trimmed.rfind('/');
  // Only '/' splits, and backslashes are only trimmed from the end: "/x/a/" gives "a", and "/"
  // trims to nothing, which gives "unnamed".
  std::string base = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
  return base.empty() ? "unnamed" : base;
}

Json tool_ingest(BridgeServices& bridge, const std::vector<std::string>& paths,
                 const std::optional<std::string>& name) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  double index_time_ms = 0.0;
  for (const std::string& path : paths) {
    // Each path is classified only when it is reached, so an unknown path stops the loop after
    // earlier paths were already ingested; nothing here undoes them.
    const std::optional<std::string> kind = ingest_path_kind(path);
    if (!kind) throw ToolError("Path not found or unsupported: " + path + path_not_found_hint(path));
    // Named after the folder read: "/x/a/." is "a".
    const std::string source_name = ingest_source_name(folded_source_path(*kind, path), name);
    const PathIngestOutcome outcome = ingest_path(keeper, *kind, path, source_name, tool_ingest_options());
    if (outcome.status == PathIngestOutcome::Status::failed) {
      // Refusals for the data folder itself or for a non-absolute path carry their own full
      // message, so they are thrown as they are.
      if (outcome.data_folder || outcome.not_absolute) throw ToolError(outcome.error);
      // Only chunking failures get the shown path as a prefix.
      if (outcome.stage == PathIngestOutcome::Stage::chunking) {
        throw ToolError("Failed to ingest " + shown_path(path) + ": " + outcome.error);
      }
      throw ToolError(outcome.error);  // the store's own failure, unwrapped
    }
    chunks += outcome.chunks;
    files += outcome.files;
    index_time_ms += outcome.index_time_ms;
  }
  // Counts every path given, since reaching this line means none failed; the index times are
  // summed and rounded to one decimal place.
  return Json{{"sources_added", static_cast<std::int64_t>(paths.size())},
              {"chunks", chunks},
              {"files", files},
              {"index_time_ms", py_round(index_time_ms, 1)}};
}

Json tool_list_sources(BridgeServices& bridge) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  Json sources = Json::array();
  for (const SourceEntry& entry : keeper.get_sources()) {
    sources.push_back(Json{{"name", entry.name},
                           {"type", entry.type},
                           {"path", entry.path},
                           {"chunks", entry.chunks},
                           {"files", entry.files},
                           {"ingested_at", entry.ingested_at}});
  }
  return sources;
}

Json tool_delete_source(BridgeServices& bridge, const std::string& name) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  const RemoveResult removed = keeper.remove_source(name);
  // Zero removed means no source had that name, so the caller gets an error instead of an empty
  // result.
  if (removed.removed == 0) throw ToolError("Source not found: " + name);
  return removed.to_json();
}

Json tool_set_source_authority(BridgeServices& bridge, const std::string& source_file, double weight,
                               const std::string& category) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  // Checked after ready_keeper, so an empty name still runs initialisation first.
  if (source_file.empty()) throw ToolError("source_file is required");
  keeper.set_authority(source_file, weight, category);
  // Echoes the inputs rather than values read back from the keeper.
  return Json{{"source_file", source_file}, {"weight", weight}, {"category", category}};
}

Json tool_get_authority_summary(BridgeServices& bridge) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  Json summary = Json::object();
  // One key per category, each holding its group's own JSON.
  for (const auto& [category, group] : keeper.get_authority_summary()) summary[category] = group.to_json();
  return summary;
}

}  // namespace zirn
