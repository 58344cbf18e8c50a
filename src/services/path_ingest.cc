/*
 * Turns one ingest path into a stored source, or into a failed outcome that says why. ingest_path
 * refuses a relative local path, a path in a data folder and, for an ingest bounded by
 * `chunking.allowed`, a name the keeper will not let it replace, all before anything is read. It
 * then folds the path to one spelling, supplies an ingest context built from the keeper's cancel
 * token, and calls chunk_path, which picks the git, web, folder or single-file chunker by kind.
 * Exceptions from chunking and from keeper.add_chunks are caught and turned into a
 * PathIngestOutcome that records the stage and sets a flag naming the cause.
 */
#include "services/path_ingest.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <stdexcept>

#include "common/console.h"
#include "common/hex.h"
#include "common/http_client.h"
#include "common/pyfmt.h"
#include "common/restore_journal.h"
#include "common/text.h"
#include "common/thread_pool.h"
#include "common/cancel.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/data_folders.h"
#include "ingest/git_source.h"
#include "ingest/web_harvester.h"
#include "ingest/readers/zip_archive.h"

namespace zirn {

namespace {

// Returns nullopt for an empty path or when stat fails. Otherwise it returns seconds plus
// nanoseconds as one double: tv_sec 100 with tv_nsec 500000000 gives 100.5.
std::optional<double> file_mtime(const std::string& path) {
  if (path.empty()) return std::nullopt;
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

// The base name of a file path: the text after its last "/".
std::string base_name(const std::string& path) {
  // "/a/b.txt" gives "b.txt" and "b.txt" comes back unchanged, but "/a/" gives "".
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::string_view FILE_URL = "file://";

// "%XX" escapes decoded; a "%" without two hex digits stays as it is.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); ++at) {
    // `at + 2 < size` requires both hex digits to be present, so "a%2Fb" becomes "a/b" while "x%2"
    // at the end and "100%" are copied unchanged.
    if (text[at] == '%' && at + 2 < text.size() && hex_value(text[at + 1]) >= 0 && hex_value(text[at + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[at + 1]) * 16 + hex_value(text[at + 2])));
      // Skips the two digits; the loop's ++at then steps past the escape.
      at += 2;
      continue;
    }
    out.push_back(text[at]);
  }
  return out;
}

// Sets only the fields common to every failure; each caller then sets the flag that names its
// cause.
PathIngestOutcome failed(PathIngestOutcome::Stage stage, std::string error, bool clone_failed = false,
                         bool cancelled = false) {
  PathIngestOutcome outcome;
  outcome.status = PathIngestOutcome::Status::failed;
  outcome.stage = stage;
  outcome.error = std::move(error);
  outcome.clone_failed = clone_failed;
  outcome.cancelled = cancelled;
  return outcome;
}

}  // namespace

ChunkOptions PathIngestOptions::default_chunk_options() {
  ChunkOptions options;
  // The cores it may run on: more readers than that only hold more files
  // in memory at once.
  options.threads = usable_cpu_count();
  return options;
}

PathChunks chunk_path(const std::string& kind, const std::string& path, const std::string& source_name,
                      const PathIngestOptions& options) {
  PathChunks out;
  out.source_path = path;
  // Works on a copy so that `options.context` can replace the chunking context without touching
  // the caller's options.
  ChunkOptions chunking = options.chunking;
  if (options.context) chunking.context = options.context;
  if (kind == KIND_GIT) {
    GitOptions git_options;
    git_options.chunking = chunking;
    git_options.chunking.allowed = nullptr;  // git made the clone; its origin was checked as a path
    GitChunks git = clone_and_chunk(path, source_name, std::nullopt, git_options);
    // When record_clone_path is false, the source keeps the URL exactly as given.
    if (options.record_clone_path) out.source_path = git.clone_path;
    out.chunks = std::move(git.records);
    out.citations = std::move(git.citations);
  } else if (kind == KIND_WEB) {
    // The crawl gets the context straight from `options`, not from `chunking`, so the thread count
    // and the allowed bounds play no part in it.
    out.chunks = chunk_web(path, source_name, options.crawl_depth, options.max_pages, options.context);
  } else if (kind == KIND_DIRECTORY) {
    DirectoryChunks dir = chunk_directory(path, source_name, chunking);
    out.chunks = std::move(dir.records);
    out.citations = std::move(dir.citations);
    // Only the folder and file kinds get mtimes; git and web chunks keep whatever the chunker set.
    if (options.stamp_mtimes) _stamp_file_mtimes(out.chunks);
  } else if (kind == KIND_FILE) {
    // The read rules built from `chunking.allowed` are held by a scope object for the rest of this
    // branch, and that span covers the chunk_file call.
    ReadRulesScope rules(ReadRules{std::nullopt, chunking.allowed});
    out.chunks = chunk_file(path, source_name, chunking.context ? &chunking.context->cancel : nullptr);
    if (options.stamp_mtimes) _stamp_file_mtimes(out.chunks);
    // A citation is recorded, keyed by the full path, only when the file's base name yields
    // non-empty metadata.
    if (auto meta = extract_from_filename(base_name(path)); meta && !meta->empty()) out.citations[path] = *meta;
  } else {
    // ingest_path catches this through std::exception, so an unknown kind comes back as a
    // chunking-stage failure.
    throw std::invalid_argument("unknown source kind: " + kind);
  }
  return out;
}

ChunkFileFn keeper_chunk_file(const CorpusKeeper& keeper) {
  // The init-capture stores the value returned by cancel_token() inside the lambda, and each call
  // passes its address as the reader's cancel token.
  return [cancel = keeper.cancel_token()](const std::string& path, const std::string& source_name) {
    return chunk_file(path, source_name, &cancel);
  };
}

std::optional<std::string> local_path_read(const std::string& kind, const std::string& path) {
  if (kind == KIND_FILE || kind == KIND_DIRECTORY) return path;
  // Web sources and git URLs of any other scheme return nullopt, so neither refusal applies to
  // them.
  if (kind != KIND_GIT || !path.starts_with(FILE_URL)) return std::nullopt;
  // As git reads it: any host name is ignored, and %XX escapes decoded.
  const std::string_view rest = std::string_view(path).substr(FILE_URL.size());
  const std::size_t slash = rest.find('/');
  return percent_decoded(slash == std::string_view::npos ? rest : rest.substr(slash));
}

std::optional<std::string> data_folder_refusal(const std::string& kind, const std::string& path) {
  const std::optional<std::string> local = local_path_read(kind, path);
  // Nothing to refuse when the path is not local or no data folder holds it.
  if (!local || !data_folder_holding(*local)) return std::nullopt;
  return "Path is in a data folder of ZIRN, which is never ingested: " + path;
}

std::optional<std::string> relative_path_refusal(const std::string& kind, const std::string& path) {
  const std::optional<std::string> local = local_path_read(kind, path);
  // The hint added to the refusal text distinguishes a "~" path from any other relative one.
  if (!local || local->starts_with("/")) return std::nullopt;
  return "Path is not absolute: " + path + path_not_found_hint(path);
}

// Chunks and stores one path; the failure guard reports what went wrong and
// where.
PathIngestOutcome ingest_path(CorpusKeeper& keeper, const std::string& kind, const std::string& given_path,
                              const std::string& source_name, const PathIngestOptions& options) {
  // The relative-path check comes first, so a relative path is reported with not_absolute and is
  // never looked up against the data folders.
  if (std::optional<std::string> refusal = relative_path_refusal(kind, given_path)) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, std::move(*refusal));
    outcome.not_absolute = true;
    return outcome;
  }
  if (std::optional<std::string> refusal = data_folder_refusal(kind, given_path)) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, std::move(*refusal));
    outcome.data_folder = true;
    return outcome;
  }
  // Only an ingest bounded to editors' folders asks about replacing a source.
  if (options.chunking.allowed) {
    // Asked before anything is read; the store asks again under its lock.
    if (std::optional<std::string> refusal = keeper.editor_replace_refusal(source_name)) {
      PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, std::move(*refusal));
      outcome.replace_refused = true;
      return outcome;
    }
  }
  // "/x/a", "/x/a/" and "/x//a" read the same files: under one spelling
  // they are stored once.
  const std::string path = folded_source_path(kind, given_path);
  PathIngestOptions own = options;
  // With no context supplied, the keeper's token is used, so stopping the keeper also cancels a
  // chunking run that is already going.
  if (!own.context) own.context = make_ingest_context(keeper.cancel_token());
  PathChunks result;
  try {
    result = chunk_path(kind, path, source_name, own);
  } catch (const Cancelled& error) {
    return failed(PathIngestOutcome::Stage::chunking, error.what(), false, true);
  } catch (const GitCloneError& error) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, error.what(), true);
    outcome.clone_reason = error.reason();
    return outcome;
  } catch (const StartPageError& error) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, error.what());
    outcome.address_refused = error.address_refused();
    outcome.fetch_failed = !error.address_refused();
    return outcome;
  } catch (const GitAddressRefused& error) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::chunking, error.what());
    outcome.address_refused = true;
    return outcome;
  } catch (const std::exception& error) {
    return failed(PathIngestOutcome::Stage::chunking, error.what());
  }
  // No chunks means nothing is stored: the default outcome has status no_text, and one console
  // line reports the skip.
  if (result.chunks.empty()) {
    console_line("  [INGEST] " + strip_control(source_name) + ": no text found, skipped");
    return PathIngestOutcome{};
  }
  try {
    // A source ingested within the editors' folders is stored with those bounds, so its later
    // refreshes read within them too.
    const ReadBounds bounds = options.chunking.allowed ? ReadBounds::editor_folders : ReadBounds::anywhere;
    AddChunksResult added =
        keeper.add_chunks(source_name, kind, result.source_path, std::move(result.chunks), bounds);
    // Citations are stored only after the chunks are added, and authority is re-classified after
    // that; a throw in either step is still reported as a storing failure.
    if (options.store_citations && !result.citations.empty()) keeper.store_citations(result.citations);
    if (options.classify_authority) keeper.auto_classify_all();
    // For example: "  [INGEST] notes: 12 chunks from 3 files (4.2 ms indexing)".
    console_line("  [INGEST] " + strip_control(source_name) + ": " + py_int(added.chunks) + " chunks from " +
                 py_int(added.files) + " files (" + py_fixed(added.index_time_ms, 1) + " ms indexing)");
    PathIngestOutcome outcome;
    outcome.status = PathIngestOutcome::Status::added;
    outcome.chunks = added.chunks;
    outcome.files = added.files;
    outcome.index_time_ms = added.index_time_ms;
    return outcome;
  } catch (const Cancelled& error) {
    return failed(PathIngestOutcome::Stage::storing, error.what(), false, true);
  } catch (const SourceReplaceRefused& error) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::storing, error.what());
    outcome.replace_refused = true;
    return outcome;
  } catch (const RestoreNotUndone& error) {
    PathIngestOutcome outcome = failed(PathIngestOutcome::Stage::storing, error.what());
    outcome.writes_refused = true;
    return outcome;
  } catch (const std::exception& error) {
    return failed(PathIngestOutcome::Stage::storing, error.what());
  }
}

std::string shown_path(const std::string& path) { return redact_url_credentials(path); }

std::string path_not_found_hint(const std::string& path) {
  if (path.empty() || path.starts_with("/") || path.find("://") != std::string::npos) return "";
  if (path.starts_with("~")) return " (\"~\" is not expanded: give the absolute path)";
  return " (a relative path: give the absolute path)";
}

void _stamp_file_mtimes(std::vector<ChunkRecord>& chunks) {
  // A chunk with no source_file is keyed as "", which file_mtime maps to nullopt without calling
  // stat. Each distinct file is stat'ed only once, however many chunks it has.
  std::map<std::string, std::optional<double>> cache;
  for (ChunkRecord& chunk : chunks) {
    const std::string key = chunk.source_file.value_or("");
    auto it = cache.find(key);
    if (it == cache.end()) it = cache.emplace(key, file_mtime(key)).first;
    chunk.file_mtime = it->second;
  }
}

}  // namespace zirn
