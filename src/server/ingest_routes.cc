#include "server/ingest_routes.h"

#include <sys/stat.h>

#include <filesystem>
#include <algorithm>
#include <map>
#include <optional>
#include <thread>

#include "common/console.h"
#include "common/pyfmt.h"
#include "common/regex.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ingest/chunker.h"
#include "ingest/citations.h"
#include "ingest/git_source.h"
#include "ingest/ingest_context.h"
#include "models/requests.h"
#include "models/responses.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

constexpr int DEFAULT_MAX_PAGES = 500;

const Regex& git_url_re() {
  static const Regex pattern(R"((?:^(https?://|git@|file://).+\.git$)|(?:^https?://github\.com/.+/.+))");
  return pattern;
}

// Files are read on every core; the walk and the result order stay the same.
ChunkOptions chunk_options(std::shared_ptr<const IngestContext> context) {
  ChunkOptions options;
  options.threads = std::max(1u, std::thread::hardware_concurrency());
  options.context = std::move(context);
  return options;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

std::optional<double> file_mtime(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// The base name of a file path: the text after its last "/".
std::string base_name(const std::string& path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct PathChunks {
  std::string source_path;
  std::vector<ChunkRecord> chunks;
  CitationMap citations;
};

PathChunks chunk_path(const std::string& kind, const std::string& path, const std::string& source_name,
                      const IngestRequest& body, const std::shared_ptr<const IngestContext>& context) {
  PathChunks out;
  out.source_path = path;
  if (kind == "git") {
    GitOptions options;
    options.chunking = chunk_options(context);
    GitChunks git = clone_and_chunk(path, source_name, std::nullopt, options);
    out.source_path = git.clone_path;
    out.chunks = std::move(git.records);
    out.citations = std::move(git.citations);
  } else if (kind == "web") {
    const int depth = static_cast<int>(body.crawl_depth.value_or(0));
    const std::int64_t pages = body.max_pages.value_or(0);
    out.chunks =
        chunk_web(path, source_name, depth, pages == 0 ? DEFAULT_MAX_PAGES : static_cast<int>(pages), context);
  } else if (kind == "directory") {
    DirectoryChunks dir = chunk_directory(path, source_name, chunk_options(context));
    out.chunks = std::move(dir.records);
    out.citations = std::move(dir.citations);
    _stamp_file_mtimes(out.chunks);
  } else {
    readers::ZipBudgetScope budget(context->zip_budget);
    out.chunks = chunk_file(path, source_name);
    _stamp_file_mtimes(out.chunks);
    if (auto meta = extract_from_filename(base_name(path)); meta && !meta->empty()) out.citations[path] = *meta;
  }
  return out;
}

struct Totals {
  std::int64_t sources_added = 0;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  double index_time_ms = 0.0;
};

// Chunks and stores one path; the failure guard maps what goes wrong to the
// reply's status.
void ingest_one(CorpusKeeper* keeper, const std::string& kind, const std::string& path,
                const std::string& source_name, const IngestRequest& body, Totals& totals) {
  try {
    if (!keeper) throw std::runtime_error("the corpus keeper is not running");
    const std::shared_ptr<const IngestContext> context = make_ingest_context(keeper->cancel_token());
    PathChunks result = chunk_path(kind, path, source_name, body, context);
    if (result.chunks.empty()) {
      console_line("  [INGEST] " + strip_control(source_name) + ": no text found, skipped");
      return;
    }
    AddChunksResult added = keeper->add_chunks(source_name, kind, result.source_path, std::move(result.chunks));
    if (!result.citations.empty()) keeper->store_citations(result.citations);
    keeper->auto_classify_all();
    totals.chunks += added.chunks;
    totals.files += added.files;
    totals.index_time_ms += added.index_time_ms;
    totals.sources_added += 1;
    console_line("  [INGEST] " + strip_control(source_name) + ": " + py_int(added.chunks) + " chunks from " +
                 py_int(added.files) + " files (" + py_fixed(added.index_time_ms, 1) + " ms indexing)");
  } catch (const HttpError&) {
    throw;
  } catch (const Cancelled&) {
    throw HttpError(503, "Ingest of " + path + " cancelled: the server is stopping");
  } catch (const GitCloneError&) {
    throw HttpError(502, "Git clone failed for: " + path);
  } catch (const std::exception& error) {
    throw HttpError(500, "Ingest failed for " + path + ": " + error.what());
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

  Totals totals;
  CorpusKeeper* keeper = services.source_mgr.get();
  for (std::size_t index = 0; index < body.paths.size(); ++index) {
    const std::string& path = body.paths[index];
    const std::string kind = _detect_path_type(path);
    const std::string source_name = ingest_source_name(path, name, index, body.paths.size());
    console_line("  [INGEST] (" + py_int(static_cast<long long>(index + 1)) + "/" +
                 py_int(static_cast<long long>(body.paths.size())) + ") " + kind + ": " + strip_control(path));
    ingest_one(keeper, kind, path, source_name, body, totals);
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
  if (starts_with(path, "git@")) return "git";
  if (starts_with(path, "http://") || starts_with(path, "https://")) return "web";
  throw HttpError(404, "Path not found: " + path);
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

void _stamp_file_mtimes(std::vector<ChunkRecord>& chunks) {
  std::map<std::string, std::optional<double>> cache;
  for (ChunkRecord& chunk : chunks) {
    const std::string key = chunk.source_file.value_or("");
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, file_mtime(key)).first;
    chunk.file_mtime = it->second;
  }
}

void register_ingest_routes(http::App& app, Services& services) {
  app.route("POST", "/ingest", {}, [&services](http::Request& request) { return ingest(services, request); },
            {http::Guard::same_site, true});
}

}  // namespace zirn
