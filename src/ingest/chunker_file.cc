// Files and folder trees into chunk records; the citation map of a walk.
//
// Mend: a file that gives no records (a reader's status such as
// "pdf_error: ...", blank text, or an error that skips it in a walk) gets one
// console line saying why, so a user can see why a file is missing.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/console.h"
#include "common/files.h"
#include "common/hash.h"
#include "common/text.h"
#include "ingest/chunker.h"
#include "ingest/chunker_parallel.h"
#include "ingest/checked_open.h"
#include "ingest/citations_text.h"
#include "ingest/data_folders.h"
#include "ingest/readers/file_input.h"
#include "ingest/reader_pool.h"

namespace zirn {

namespace {

// I/O errors (std::system_error, std::ios_base::failure and
// std::filesystem::filesystem_error among them) and invalid-value errors skip
// one file of a walk; others end the walk.
bool skips_file(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error&) {
    return true;
  } catch (const std::invalid_argument&) {
    return true;
  } catch (...) {
    return false;
  }
}

std::string error_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return "unknown error";
  }
}

// A reader's status tag ("needs: ...", "<format>_error: ...", "read_error",
// "<format>_empty", "ocr_no_text", "unsupported") explains an empty text; a
// format tag doesn't.
bool is_status_tag(std::string_view tag) {
  return tag.starts_with("needs: ") || tag.find("_error") != std::string_view::npos || tag.ends_with("_empty") ||
         tag == "ocr_no_text" || tag == "unsupported";
}

void print_skipped(std::string_view path, std::string_view reason) {
  console_line("  [SKIP] " + strip_control(path) + ": " + strip_control(reason));
}

// One file's records and, when it gave none, why.
struct ReadChunks {
  std::vector<ChunkRecord> records;
  std::string skip_reason;
};

// Reads under `rules`, in a reader worker; a file the rules refused gives the
// refusal as its reason. Throws Cancelled once `cancel` is.
ReadChunks read_and_chunk(const std::string& file_path, const std::string& source_name, ReadRules rules,
                          const CancelToken* cancel = nullptr) {
  if (!is_valid_utf8(file_path)) throw std::invalid_argument("file path is not valid UTF-8");
  ReadRulesScope scope(std::move(rules));
  const readers::ReadResult read = read_document(file_path, cancel);
  const std::string hash = _file_hash(file_path);
  const std::string name(citations_text::file_name(file_path));
  ReadChunks out;
  const std::vector<ChunkSpan> spans = chunk_text(read.text);  // blank text gives none
  out.records.reserve(spans.size());
  for (std::size_t span_idx = 0; span_idx < spans.size(); ++span_idx) {
    out.records.push_back({hash + ":" + name + ":" + std::to_string(span_idx), name,
                           spans[span_idx].text, file_path, source_name,
                           static_cast<std::int64_t>(spans[span_idx].line_start), std::nullopt});
  }
  if (!out.records.empty()) return out;
  if (!scope.refusal().empty()) {
    out.skip_reason = scope.refusal();
  } else {
    out.skip_reason = is_status_tag(read.tag) ? read.tag : "no text";
  }
  return out;
}

struct FileOutcome {
  std::vector<ChunkRecord> records;
  std::string skip_reason;                // why a file without records gave none
  std::optional<CitationMeta> name_meta;  // file-name metadata of a file with records
  std::exception_ptr error;
};

FileOutcome chunk_one(const WalkedFile& file, const std::string& source_name, const ChunkOptions& options) {
  const std::string& path = file.path;
  const CancelToken* cancel = options.context ? &options.context->cancel : nullptr;
  FileOutcome outcome;
  try {
    ReadChunks read = read_and_chunk(path, source_name, ReadRules{file.identity, options.allowed}, cancel);
    outcome.records = std::move(read.records);
    outcome.skip_reason = std::move(read.skip_reason);
    if (!outcome.records.empty()) outcome.name_meta = extract_from_filename(citations_text::file_name(path));
  } catch (...) {
    outcome.error = std::current_exception();
  }
  return outcome;
}

// Chunks `files` on up to `threads` threads; outcomes keep the order of
// `files`. Larger files are started first so that no thread is left with a
// big one at the end. Once the context is cancelled the files not yet begun
// are passed over and Cancelled is thrown when the ones under way are done.
std::vector<FileOutcome> chunk_all(const std::vector<WalkedFile>& files, const std::string& source_name,
                                   const ChunkOptions& options) {
  const std::size_t threads = options.threads;
  const IngestContext* context = options.context.get();
  std::vector<std::size_t> schedule(files.size());
  std::iota(schedule.begin(), schedule.end(), 0);
  if (threads > 1) {
    std::stable_sort(schedule.begin(), schedule.end(),
                     [&](std::size_t a, std::size_t b) { return files[a].size > files[b].size; });
  }
  std::vector<FileOutcome> outcomes(files.size());
  parallel_for_each_index(schedule.size(), threads, [&](std::size_t slot) {
    const std::size_t file_idx = schedule[slot];
    if (context == nullptr) {
      outcomes[file_idx] = chunk_one(files[file_idx], source_name, options);
      return;
    }
    if (context->cancel.cancelled()) return;
    outcomes[file_idx] = chunk_one(files[file_idx], source_name, options);
  });
  if (context != nullptr) context->cancel.throw_if_cancelled();
  return outcomes;
}

// Names the walk passed over are otherwise invisible: one line each, so a
// user can see why a file of the folder has no chunks.
void report_invalid_names(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    print_skipped(repair_utf8(path), "name is not valid UTF-8");
  }
}

// Whole file, undecodable bytes as U+FFFD, CR LF and lone CR as LF.
std::optional<std::string> read_bib_text(const std::string& path) {
  std::variant<std::string, readers::LoadError> bytes = readers::load_file(path, readers::reader_limits());
  if (!std::holds_alternative<std::string>(bytes)) return std::nullopt;
  std::string text = repair_utf8(std::get<std::string>(bytes));
  text = replace_all(text, "\r\n", "\n");
  std::replace(text.begin(), text.end(), '\r', '\n');
  return text;
}

// Every entry of the readable `bib_files`, in file order; each read under
// `rules` and, when `identities` are given, only when it is still what the
// walk saw there (identities[i] of bib_files[i]).
std::vector<CitationMeta> bib_entries_of(const std::vector<std::string>& bib_files,
                                         const std::vector<FileIdentity>& identities, const ReadRules& rules) {
  std::vector<CitationMeta> entries;
  for (std::size_t bib_idx = 0; bib_idx < bib_files.size(); ++bib_idx) {
    ReadRules file_rules = rules;
    if (bib_idx < identities.size()) file_rules.expected = identities[bib_idx];
    ReadRulesScope scope(std::move(file_rules));
    const std::optional<std::string> text = read_bib_text(bib_files[bib_idx]);
    if (!text) continue;
    std::vector<CitationMeta> parsed = parse_bibtex(*text);
    std::move(parsed.begin(), parsed.end(), std::back_inserter(entries));
  }
  return entries;
}

// BibTeX matches for `source_files`, then `name_meta(path_idx)` (file-name
// metadata) for each file left without one.
template <typename NameMeta>
CitationMap citation_map(const std::vector<std::string>& bib_files,
                         const std::vector<std::string>& source_files, NameMeta&& name_meta,
                         const ReadRules& rules = current_read_rules(),
                         const std::vector<FileIdentity>& bib_identities = {}) {
  const std::vector<CitationMeta> entries = bib_entries_of(bib_files, bib_identities, rules);
  CitationMap citations;
  if (!entries.empty() && !source_files.empty()) citations = match_bib_to_files(entries, source_files);
  for (std::size_t path_idx = 0; path_idx < source_files.size(); ++path_idx) {
    if (citations.contains(source_files[path_idx])) continue;
    if (std::optional<CitationMeta> meta = name_meta(path_idx)) {
      citations.emplace(source_files[path_idx], std::move(*meta));
    }
  }
  return citations;
}

}  // namespace

std::string _file_hash(std::string_view path) { return md5_hex(path).substr(0, 8); }

std::vector<ChunkRecord> chunk_file(const std::string& file_path, const std::string& source_name,
                                    const CancelToken* cancel) {
  if (data_folder_holding(file_path)) {
    print_skipped(file_path, DATA_FOLDER_REFUSAL);
    return {};
  }
  ReadChunks read = read_and_chunk(file_path, source_name, current_read_rules(), cancel);
  if (read.records.empty()) print_skipped(file_path, read.skip_reason);
  return std::move(read.records);
}

DirectoryChunks chunk_directory(const std::string& dir_path, const std::string& source_name,
                                const ChunkOptions& options) {
  const WalkResult walk = walk_source_files(dir_path, options.threads);
  report_invalid_names(walk.invalid_names);
  for (const std::string& folder : walk.data_folders) print_skipped(folder, DATA_FOLDER_REFUSAL);
  for (const PassedOverFile& file : walk.passed_over) print_skipped(file.path, file.reason);
  for (const std::string& path : walk.unstatable_files) print_skipped(path, "its status can't be read");
  std::vector<FileOutcome> outcomes = chunk_all(walk.files, source_name, options);
  std::size_t record_count = 0;
  for (const FileOutcome& outcome : outcomes) {
    if (outcome.error && !skips_file(outcome.error)) std::rethrow_exception(outcome.error);
    record_count += outcome.records.size();
  }
  for (std::size_t file_idx = 0; file_idx < outcomes.size(); ++file_idx) {
    const FileOutcome& outcome = outcomes[file_idx];
    if (outcome.error) {
      print_skipped(walk.files[file_idx].path, error_text(outcome.error));
    } else if (outcome.records.empty()) {
      print_skipped(walk.files[file_idx].path, outcome.skip_reason);
    }
  }
  DirectoryChunks result;
  result.records.reserve(record_count);
  // Files with records, in walk order (the order their records come in).
  std::vector<std::string> source_files;
  std::vector<std::optional<CitationMeta>*> name_metas;
  for (std::size_t file_idx = 0; file_idx < outcomes.size(); ++file_idx) {
    FileOutcome& outcome = outcomes[file_idx];
    if (outcome.records.empty()) continue;
    std::move(outcome.records.begin(), outcome.records.end(), std::back_inserter(result.records));
    source_files.push_back(walk.files[file_idx].path);
    name_metas.push_back(&outcome.name_meta);
  }
  result.citations = citation_map(
      walk.bib_files, source_files, [&](std::size_t path_idx) { return std::move(*name_metas[path_idx]); },
      ReadRules{std::nullopt, options.allowed}, walk.bib_identities);
  return result;
}

CitationMap _build_citations(const std::vector<std::string>& bib_files,
                             const std::vector<ChunkRecord>& docs) {
  // Source files in the order they first occur among the records.
  std::vector<std::string> source_files;
  std::unordered_set<std::string> seen;
  for (const ChunkRecord& doc : docs) {
    if (!doc.source_file || doc.source_file->empty()) continue;
    if (seen.insert(*doc.source_file).second) source_files.push_back(*doc.source_file);
  }
  return citation_map(bib_files, source_files, [&](std::size_t path_idx) {
    return extract_from_filename(citations_text::file_name(source_files[path_idx]));
  });
}

std::vector<ChunkRecord> chunk_web_page(const std::string& url, const std::string& title,
                                        std::string_view text, const std::string& source_name) {
  const std::string hash = _file_hash(url);
  const std::string& shown_title = title.empty() ? url : title;
  std::vector<ChunkRecord> records;
  const std::vector<ChunkSpan> spans = chunk_text(text);
  records.reserve(spans.size());
  for (std::size_t span_idx = 0; span_idx < spans.size(); ++span_idx) {
    records.push_back({hash + ":" + std::to_string(span_idx), shown_title, spans[span_idx].text, url,
                       source_name, static_cast<std::int64_t>(spans[span_idx].line_start),
                       std::nullopt});
  }
  return records;
}

}  // namespace zirn
