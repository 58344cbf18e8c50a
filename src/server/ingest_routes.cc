#include "server/ingest_routes.h"

#include <filesystem>

#include "common/console.h"
#include "common/pyfmt.h"
#include "common/regex.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/checked_open.h"
#include "ingest/data_folders.h"
#include "ingest/git_source.h"
#include "models/requests.h"
#include "models/responses.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"
#include "services/path_ingest.h"

namespace zirn {

namespace {

const Regex& git_url_re() {
  static const Regex pattern(R"((?:^(https?://|git@|file://).+\.git$)|(?:^https?://github\.com/.+/.+))");
  return pattern;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// A remote only git reaches: over its own protocol or ssh, as git spells them.
bool is_git_remote_url(std::string_view path) {
  for (std::string_view scheme : {"git://", "ssh://", "git+ssh://", "ssh+git://"}) {
    if (starts_with(path, scheme) && path.size() > scheme.size()) return true;
  }
  return false;
}

// The base name of a file path: the text after its last "/".
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// ZIRN_INGEST_FOLDERS, as the corpus keeper holds them (none without one).
std::vector<std::string> editor_folders(const Services& services) {
  return services.source_mgr ? services.source_mgr->editor_folders() : std::vector<std::string>{};
}

// For a caller bound to ZIRN_INGEST_FOLDERS, every file is checked against
// them again as it is opened (and the source keeps them for its refreshes).
PathIngestOptions ingest_options(const Services& services, const http::Request& request, const IngestRequest& body) {
  PathIngestOptions options;
  if (bound_to_ingest_folders(request)) {
    options.chunking.allowed = std::make_shared<const AllowedFolders>(editor_folders(services));
  }
  options.crawl_depth = static_cast<int>(body.crawl_depth.value_or(0));
  const std::int64_t pages = body.max_pages.value_or(0);
  options.max_pages = pages == 0 ? DEFAULT_MAX_PAGES : static_cast<int>(pages);
  return options;
}

struct Totals {
  std::int64_t sources_added = 0;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  double index_time_ms = 0.0;
};

std::string joined(const std::vector<std::string>& items) {
  std::string text;
  for (const std::string& item : items) text += (text.empty() ? "" : ", ") + item;
  return text;
}

// By what the path leads to: a bind mount or a hard link inside a folder
// does not count as in it.
bool in_ingest_folders(const std::string& local, const std::vector<std::string>& folders) {
  return AllowedFolders(folders).hold(local);
}

// Refuses (403) a path that reads a data folder, and, for a signed-in caller
// below admin (enterprise mode), a local path outside ZIRN_INGEST_FOLDERS
// and any repository git would clone from this machine's files: git reads
// it where its ".git" file and alternates lead, which no check of the named
// folder holds it to. Web pages and remote repositories are not local paths.
void check_path_allowed(const Services& services, const http::Request& request, const std::string& kind,
                        const std::string& path) {
  const bool bound = bound_to_ingest_folders(request);
  const bool local_git = kind == KIND_GIT && git_reads_local_files(path);
  const std::optional<std::string> local = local_path_read(kind, path);
  if (!local && !(bound && local_git)) return;
  if (std::optional<std::string> refusal = data_folder_refusal(kind, path)) throw HttpError(403, *refusal);
  if (!bound) return;
  const std::vector<std::string> folders = editor_folders(services);
  if (!local_git && in_ingest_folders(*local, folders)) return;
  if (folders.empty()) {
    throw HttpError(403, "Editors may ingest local files and folders only from the folders an admin lists in "
                         "ZIRN_INGEST_FOLDERS, and none is listed: " + path);
  }
  const std::string what = local_git ? "no local git repository (git reads one where its .git file and alternates "
                                       "lead), and local files and folders only from "
                                     : "local files and folders only from ";
  throw HttpError(403, "Editors may ingest " + what + joined(folders) + " (ZIRN_INGEST_FOLDERS, set by an admin): " +
                           path);
}

// Chunks and stores one path; a failure becomes the reply's status.
void ingest_one(CorpusKeeper* keeper, const std::string& kind, const std::string& path,
                const std::string& source_name, const PathIngestOptions& options, Totals& totals) {
  if (!keeper) throw HttpError(500, "Ingest failed for " + shown_path(path) + ": the corpus keeper is not running");
  const PathIngestOutcome outcome = ingest_path(*keeper, kind, path, source_name, options);
  switch (outcome.status) {
    case PathIngestOutcome::Status::no_text:
      return;
    case PathIngestOutcome::Status::failed:
      if (outcome.not_absolute) throw HttpError(422, outcome.error);
      if (outcome.data_folder || outcome.replace_refused) throw HttpError(403, outcome.error);
      if (outcome.address_refused) {
        throw HttpError(403, "Ingest refused for " + shown_path(path) + ": " + outcome.error +
                                 " (ZIRN_FETCH_BLOCK_PRIVATE is on)");
      }
      if (outcome.cancelled) throw HttpError(503, "Ingest of " + path + " cancelled: the server is stopping");
      if (outcome.writes_refused) throw HttpError(503, outcome.error);
      if (outcome.clone_failed) {
        throw HttpError(502, "Git clone failed for: " + shown_path(path) + ": " + outcome.clone_reason);
      }
      // The remote site's failure, in its words ("Failed to fetch <url>: <reason>").
      if (outcome.fetch_failed) throw HttpError(502, outcome.error);
      throw HttpError(500, "Ingest failed for " + shown_path(path) + ": " + outcome.error);
    case PathIngestOutcome::Status::added:
      totals.chunks += outcome.chunks;
      totals.files += outcome.files;
      totals.index_time_ms += outcome.index_time_ms;
      totals.sources_added += 1;
      return;
  }
}

http::Response ingest(Services& services, http::Request& request) {
  IngestRequest body;
  try {
    body = IngestRequest::parse(request.body);
  } catch (const ValidationError& error) {
    return http::Response::json(error.error_body(), 422);
  }
  for (const std::string& path : body.paths) refuse_nul(path, "Path");
  const std::string name = body.name.value_or("");
  refuse_nul(name, "Source name");
  if (code_point_count(name) > MAX_SOURCE_NAME_CHARS) {
    throw HttpError(422, "Source name is longer than " + std::to_string(MAX_SOURCE_NAME_CHARS) + " characters");
  }

  CorpusKeeper* keeper = services.source_mgr.get();
  const PathIngestOptions options = ingest_options(services, request, body);
  // Named after the folder read: "/x/a/." is "a".
  const auto source_name_of = [&](const std::string& kind, std::size_t index) {
    return ingest_source_name(folded_source_path(kind, body.paths[index]), name, index, body.paths.size());
  };
  // Every path, and every name an editor's request would store, is checked
  // before any is read; a path that does not exist is answered 404 in its
  // turn. The store asks about the name again under its lock.
  for (std::size_t index = 0; index < body.paths.size(); ++index) {
    const std::string& path = body.paths[index];
    std::string kind;
    try {
      kind = _detect_path_type(path);
    } catch (const HttpError&) {
      continue;
    }
    if (std::optional<std::string> refusal = relative_path_refusal(kind, path)) throw HttpError(422, *refusal);
    check_path_allowed(services, request, kind, path);
    if (keeper && options.chunking.allowed) {
      if (std::optional<std::string> refusal = keeper->editor_replace_refusal(source_name_of(kind, index))) {
        throw HttpError(403, *refusal);
      }
    }
  }

  Totals totals;
  for (std::size_t index = 0; index < body.paths.size(); ++index) {
    const std::string& path = body.paths[index];
    const std::string kind = _detect_path_type(path);
    // Again now: a path that did not exist at the first check was not checked.
    check_path_allowed(services, request, kind, path);
    const std::string source_name = source_name_of(kind, index);
    console_line("  [INGEST] (" + py_int(static_cast<long long>(index + 1)) + "/" +
                 py_int(static_cast<long long>(body.paths.size())) + ") " + kind + ": " + strip_control(shown_path(path)));
    ingest_one(keeper, kind, path, source_name, options, totals);
  }

  IngestResponse response;
  response.sources_added = totals.sources_added;
  response.chunks = totals.chunks;
  response.files = totals.files;
  response.index_time_ms = py_round(totals.index_time_ms, 1);
  return http::Response::json(response.to_json());
}

}  // namespace

std::string _detect_path_type(const std::string& path) {
  if (git_url_re().match(path)) return "git";
  std::error_code error;
  if (!path.empty() && std::filesystem::is_directory(path, error)) return "directory";
  if (!path.empty() && std::filesystem::is_regular_file(path, error)) return "file";
  if (starts_with(path, "git@") || is_git_remote_url(path)) return "git";
  if (starts_with(path, "http://") || starts_with(path, "https://")) return "web";
  throw HttpError(404, "Path not found: " + path + path_not_found_hint(path));
}

std::string ingest_source_name(const std::string& path, const std::string& name, std::size_t index,
                               std::size_t path_count) {
  if (!name.empty() && path_count == 1) return name;
  std::string base = name;
  if (base.empty()) {
    std::string trimmed = path;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\')) trimmed.pop_back();
    base = base_name(trimmed);
  }
  if (base.empty()) base = "root";
  // Names made from long paths or addresses are cut to the longest name the
  // store takes; the "_<index>" suffix stays whole.
  const std::string suffix = path_count > 1 ? "_" + std::to_string(index) : "";
  return cut_code_points(base, MAX_SOURCE_NAME_CHARS - suffix.size()) + suffix;
}

void register_ingest_routes(http::App& app, Services& services) {
  app.route("POST", "/ingest", {}, [&services](http::Request& request) { return ingest(services, request); },
            {http::Guard::same_site, true});
}

}  // namespace zirn
