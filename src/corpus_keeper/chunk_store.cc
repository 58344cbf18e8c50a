// The chunk store: adding and removing sources' chunks, and chunk reads.
#include <malloc.h>

#include <exception>
#include <set>
#include <stdexcept>

#include "common/clock.h"
#include "common/console.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/source_files.h"
#include "corpus_keeper/source_rules.h"

namespace zirn {
namespace {

// Ids per statement in batch reads; well under SQLite's parameter limit.
constexpr std::size_t IDS_PER_STATEMENT = 5000;
// A batch at most 1/8 of the corpus has its ids looked up to keep the
// chunk count; a larger one recounts the table.
constexpr std::size_t SMALL_BATCH_SHARE = 8;

const std::string& effective_source_file(const ChunkRecord& record, const std::string& default_file) {
  return record.source_file ? *record.source_file : default_file;
}

std::int64_t distinct_file_count(const std::vector<ChunkRecord>& chunks) {
  std::set<std::string> files;
  for (const ChunkRecord& record : chunks) {
    if (record.source_file && !record.source_file->empty()) files.insert(*record.source_file);
  }
  return files.empty() ? 1 : static_cast<std::int64_t>(files.size());
}

std::optional<std::int64_t> optional_int(const Statement& st, int column) {
  if (st.is_null(column)) return std::nullopt;
  return st.column_int(column);
}

// Id lists are padded to a few sizes, so each reader connection keeps a
// handful of prepared statements per query instead of one per list length.
std::size_t padded_id_count(std::size_t count) {
  std::size_t size = 8;
  while (size < count) size *= 2;
  return std::min(size, IDS_PER_STATEMENT);
}

// The padding binds NULL, which no id equals.
template <typename Row>
void read_rows_by_id(ReadPool::Lease& lease, const std::string& select, const std::vector<std::string>& doc_ids,
                     const std::function<Row(const Statement&)>& make_row,
                     std::unordered_map<std::string, Row>& out) {
  for (std::size_t start = 0; start < doc_ids.size(); start += IDS_PER_STATEMENT) {
    const std::size_t count = std::min(IDS_PER_STATEMENT, doc_ids.size() - start);
    const std::size_t padded = padded_id_count(count);
    Statement& st = lease.statement(select + sql_placeholders(padded) + ")");
    for (std::size_t i = 0; i < count; ++i) st.bind_static(static_cast<int>(i + 1), doc_ids[start + i]);
    for (std::size_t i = count; i < padded; ++i) st.bind(static_cast<int>(i + 1), nullptr);
    while (st.step()) out.insert_or_assign(st.column_text(0), make_row(st));
  }
}

// Chunks stored at once past which memory is given back before indexing.
constexpr std::size_t LARGE_BATCH = 1000;

// The records as the core index takes them; the texts are taken over when
// the records are freed after storing anyway.
engine::CorpusSnapshot index_documents(const std::vector<ChunkRecord>& chunks,
                                       std::vector<ChunkRecord>* release_when_stored) {
  engine::CorpusSnapshot docs;
  docs.reserve(chunks.size());
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (release_when_stored) {
      ChunkRecord& record = (*release_when_stored)[i];
      docs.push_back({std::move(record.doc_id), record.title ? std::move(*record.title) : std::string(),
                      std::move(record.text)});
    } else {
      const ChunkRecord& record = chunks[i];
      docs.push_back({record.doc_id, record.title.value_or(""), record.text});
    }
  }
  return docs;
}

ChunkRow chunk_row(const Statement& st) {
  return {st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4), optional_int(st, 5)};
}

}  // namespace

// REQUIRES: write_mutex_ held and a transaction open. A file is stored
// once, whichever sources list it, and one re-ingested after it shrank must
// not keep its old trailing chunks: each file's earlier rows go before the
// new ones are written; their ids join `removed`, and the other sources
// listing those files (their counts change) join `others`.
std::optional<std::int64_t> CorpusKeeper::insert_chunks_locked(const std::string& source_name,
                                                               const std::vector<ChunkRecord>& chunks,
                                                               const std::string& default_source_file,
                                                               const std::string& folder,
                                                               std::vector<std::string>& removed,
                                                               std::set<std::string>& others) {
  std::set<std::string_view> files;
  for (const ChunkRecord& record : chunks) files.insert(effective_source_file(record, default_source_file));
  SourceFileWriter writer(db_, source_name, editor_folders(), folder);
  // A reader that stamps no time (the tool bridge's) keeps the time the
  // file's rows had: a folder listing the file still sees when it changes.
  std::map<std::string_view, double> earlier_mtimes;
  for (std::string_view file : files) {
    const SourceFileWriter::Dropped dropped = writer.drop_rows(file, removed, others);
    if (dropped.file_mtime) earlier_mtimes.emplace(file, *dropped.file_mtime);
    writer.list(file, others);
  }
  auto mtime_of = [&](const ChunkRecord& record, std::string_view file) -> std::optional<double> {
    if (record.file_mtime) return record.file_mtime;
    auto earlier = earlier_mtimes.find(file);
    if (earlier == earlier_mtimes.end()) return std::nullopt;
    return earlier->second;
  };
  // Counting the table after a small batch would cost more than the batch:
  // its ids are looked up instead (a replaced id adds no row).
  const auto stored = static_cast<std::size_t>(std::max<std::int64_t>(chunk_count_.load(), 0));
  const bool count_new = chunks.size() * SMALL_BATCH_SHARE <= stored;
  std::optional<Statement> lookup;
  if (count_new) lookup.emplace(db_.prepare("SELECT 1 FROM chunks WHERE doc_id = ?"));
  std::int64_t new_rows = 0;
  // One statement for the batch; the records outlive each step, so their
  // text is bound without a copy.
  Statement insert = db_.prepare(
      "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const ChunkRecord& record : chunks) {
    if (lookup) {
      lookup->bind_static(1, record.doc_id);
      if (!lookup->step()) ++new_rows;
      lookup->reset();
    }
    const std::string& file = effective_source_file(record, default_source_file);
    insert.bind_static(1, record.doc_id)
        .bind_static(2, record.title ? std::string_view(*record.title) : std::string_view(""))
        .bind_static(3, record.text)
        .bind_static(4, source_name)
        .bind_static(5, file)
        .bind(6, record.line)
        .bind(7, mtime_of(record, file))
        .run();
    insert.reset();
  }
  others.erase(source_name);
  if (!count_new) return std::nullopt;
  return new_rows;
}

std::map<std::string, SourceCounts> CorpusKeeper::count_sources_locked(const std::set<std::string>& names) {
  std::map<std::string, SourceCounts> counts;
  for (const std::string& name : names) counts.emplace(name, count_source_files(db_, name));
  return counts;
}

void CorpusKeeper::record_counts(Json& entries, const std::map<std::string, SourceCounts>& counts) {
  for (const auto& [name, count] : counts) {
    auto entry = entries.find(name);
    if (entry == entries.end() || !entry->is_object()) continue;
    (*entry)["chunks"] = count.chunks;
    (*entry)["files"] = count.files;
  }
}

// REQUIRES: write_mutex_ held (so counts are stored in commit order).
void CorpusKeeper::recount_chunks_locked() { chunk_count_ = _count_chunks_db(); }

// REQUIRES: write_mutex_ held.
void CorpusKeeper::count_chunks_after_locked(std::optional<std::int64_t> new_rows, std::size_t deleted) {
  if (new_rows) {
    chunk_count_ += *new_rows - static_cast<std::int64_t>(deleted);
  } else {
    recount_chunks_locked();
  }
}

// REQUIRES: write_mutex_ held and a transaction open.
void CorpusKeeper::mark_artifacts_stale_locked() {
  db_.exec("UPDATE knowledge_artifacts SET corpus_version = 'stale'");
}

void CorpusKeeper::record_source(const SourcesManifest::Hold& held, const std::string& source_name,
                                 const std::string& source_type, const std::string& source_path, std::int64_t chunks,
                                 std::int64_t files, const std::string& ingested_at,
                                 const std::map<std::string, SourceCounts>& recounted) {
  manifest_.update(held, [&](Json& entries) {
    record_counts(entries, recounted);
    // Under the manifest's lock, so in the order of the entries' writes: an
    // ingest or removal that committed since (here or in another process)
    // writes its own entry; this one is stale.
    const std::optional<StoredOrigin> origin = stored_origin(source_name);
    if (!origin || origin->type != source_type || origin->path != source_path || origin->ingested_at != ingested_at)
      return;
    bool watch = source_type == "directory";
    // A source stored again keeps its watch flag.
    auto previous = entries.find(source_name);
    if (previous != entries.end() && previous->is_object()) {
      auto old_watch = previous->find("watch");
      if (old_watch != previous->end() && old_watch->is_boolean()) watch = old_watch->get<bool>();
    }
    Json entry = Json::object();
    entry["type"] = source_type;
    entry["path"] = source_path;
    entry["chunks"] = chunks;
    entry["files"] = files;
    entry["ingested_at"] = ingested_at;
    entry["watch"] = watch;
    entries[source_name] = std::move(entry);
  });
}

AddChunksResult CorpusKeeper::add_chunks(const std::string& source_name, const std::string& source_type,
                                         const std::string& source_path, const std::vector<ChunkRecord>& chunks,
                                         ReadBounds bounds) {
  return store_and_index(source_name, source_type, source_path, chunks, nullptr, bounds);
}

AddChunksResult CorpusKeeper::add_chunks(const std::string& source_name, const std::string& source_type,
                                         const std::string& source_path, std::vector<ChunkRecord>&& chunks,
                                         ReadBounds bounds) {
  std::vector<ChunkRecord> owned = std::move(chunks);
  return store_and_index(source_name, source_type, source_path, owned, &owned, bounds);
}

AddChunksResult CorpusKeeper::store_and_index(const std::string& source_name, const std::string& source_type,
                                              const std::string& source_path,
                                              const std::vector<ChunkRecord>& chunks,
                                              std::vector<ChunkRecord>* release_when_stored, ReadBounds bounds) {
  if (auto problem = source_name_problem(source_name)) throw std::invalid_argument(*problem);
  if (auto problem = source_origin_problem(source_type, source_path, data_dir_)) throw std::invalid_argument(*problem);
  cancel_.throw_if_cancelled();
  std::int64_t files = distinct_file_count(chunks);
  std::int64_t chunk_total = static_cast<std::int64_t>(chunks.size());
  const std::string ingested_at = utc_now_iso();
  bool incremental = true;
  double index_ms = 0;
  std::map<std::string, SourceCounts> recounted;  // other sources listing files of the batch
  // From before the commit until the manifest says what it stored: no
  // restore takes up files meanwhile, and no other writer or backup sees the
  // rows without the entry.
  std::optional<WritersLock> writing(lock_for_write());
  std::optional<SourcesManifest::Hold> held(manifest_.hold());
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    if (bounds == ReadBounds::editor_folders) {
      // Under the lock: an admin's source of the name may have come since the caller asked.
      if (auto refusal = editor_replace_refusal(source_name)) throw SourceReplaceRefused(*refusal);
    }
    engine::IndexChanges changes;
    std::set<std::string> others;
    const std::optional<std::int64_t> new_rows = insert_chunks_locked(
        source_name, chunks, source_path, source_type == "directory" ? source_path : "", changes.removed, others);
    record_origin_locked(source_name, source_type, source_path, ingested_at, bounds);
    mark_artifacts_stale_locked();
    tx.commit();
    count_chunks_after_locked(new_rows, changes.removed.size());
    recounted = count_sources_locked(others);
    incremental = !whole_index_due();
    if (chunks.size() >= LARGE_BATCH) {
      // A large batch (a folder's ingest) is indexed next, whole when it
      // outweighs the corpus: what reading and storing it left in the
      // page cache and the allocator's free lists goes back first.
      db_.exec("PRAGMA shrink_memory");
      malloc_trim(0);
    }
    if (incremental) {
      changes.added = index_documents(chunks, release_when_stored);
      Stopwatch stopwatch;
      apply_index_changes(std::move(changes));
      index_ms = stopwatch.elapsed_ms();
    }
  }
  if (release_when_stored) std::vector<ChunkRecord>().swap(*release_when_stored);
  if (committed_hook_) committed_hook_();
  std::exception_ptr manifest_failure;
  try {
    record_source(*held, source_name, source_type, source_path, chunk_total, files, ingested_at, recounted);
  } catch (...) {
    manifest_failure = std::current_exception();  // reported once the index has the rows
  }
  // The index is this process's own: a restore, another writer or a backup
  // need not wait for it.
  held.reset();
  writing.reset();
  Stopwatch stopwatch;
  try {
    finish_index_change(incremental);
  } catch (...) {
    if (manifest_failure) std::rethrow_exception(manifest_failure);  // a failed manifest write is reported first
    throw;
  }
  index_ms += stopwatch.elapsed_ms();
  if (manifest_failure) std::rethrow_exception(manifest_failure);
  return {chunk_total, files, index_ms};
}

RemoveResult CorpusKeeper::remove_source(const std::string& name) {
  if (name == MEMORY_SOURCE) return {0, 0};  // memories are removed one by one, never as a source
  // Held from before the listing is read until the manifest says what the
  // removal committed: an ingest of the name commits and writes its entry
  // wholly before or wholly after.
  std::optional<WritersLock> writing(lock_for_write());
  std::optional<SourcesManifest::Hold> held(manifest_.hold());
  const bool listed = manifest_.entry(name).has_value();
  std::int64_t chunks_removed = 0;
  bool incremental = true;
  std::map<std::string, SourceCounts> recounted;  // sources that took its files
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    engine::IndexChanges changes;
    // Files another source lists or covers stay, under that source.
    std::set<std::string> heirs;
    const std::int64_t files_listed = drop_source_files(db_, name, editor_folders(), changes.removed, heirs);
    chunks_removed = static_cast<std::int64_t>(changes.removed.size());
    const bool had_origin = forget_origin_locked(name);
    // Rolls back: nothing was written.
    if (!listed && chunks_removed == 0 && files_listed == 0 && !had_origin) return {0, 0};
    mark_artifacts_stale_locked();
    tx.commit();
    count_chunks_after_locked(0, changes.removed.size());
    recounted = count_sources_locked(heirs);
    incremental = !whole_index_due();
    if (incremental) apply_index_changes(std::move(changes));
  }
  if (committed_hook_) committed_hook_();
  if (listed || !recounted.empty()) {
    manifest_.update(*held, [&](Json& entries) {
      // Stored again since the removal committed: that ingest's entry stays.
      if (!stored_origin(name)) entries.erase(name);
      record_counts(entries, recounted);
    });
  }
  held.reset();
  writing.reset();
  finish_index_change(incremental);  // empties the index when no chunk is left
  return {1, chunks_removed};
}

RemoveResult CorpusKeeper::remove_all() {
  std::optional<WritersLock> writing(lock_for_write());
  std::optional<SourcesManifest::Hold> held(manifest_.hold());
  std::int64_t removed = static_cast<std::int64_t>(manifest_.size());
  std::int64_t chunks_removed = 0;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement count = db_.prepare("SELECT COUNT(*) FROM chunks WHERE source_name != ?");
    count.bind(1, MEMORY_SOURCE);
    if (count.step()) chunks_removed = count.column_int(0);
    db_.prepare("DELETE FROM chunks WHERE source_name != ?").bind(1, MEMORY_SOURCE).run();
    db_.exec("DELETE FROM source_origins");
    drop_all_source_files(db_);
    db_.exec("DELETE FROM knowledge_artifacts");
    tx.commit();
    recount_chunks_locked();
  }
  manifest_.update(*held, [](Json& entries) { entries = Json::object(); });
  held.reset();
  writing.reset();
  // What is left is the memories' mirror chunks: indexing them whole costs
  // only them (nothing left empties the index).
  rebuild_index();
  return {removed, chunks_removed};
}

std::string CorpusKeeper::get_chunk_text(const std::string& doc_id) {
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement("SELECT text FROM chunks WHERE doc_id = ?");
  st.bind(1, doc_id);
  return st.step() ? st.column_text(0) : std::string();
}

std::vector<std::string> CorpusKeeper::sources_listing(const std::string& source_file) {
  if (source_file.empty()) return {};
  const std::uint64_t version = row_cache_.version();
  if (std::optional<std::vector<std::string>> kept = row_cache_.listing(version, source_file)) return std::move(*kept);
  std::vector<std::string> names;
  {
    // Begun after the version was read: at least as new as it.
    ReadPool::Lease lease = readers_.acquire();
    Statement& st = lease.statement("SELECT source_name FROM source_files WHERE source_file = ? ORDER BY source_name");
    st.bind(1, source_file);
    while (st.step()) names.push_back(st.column_text(0));
  }
  row_cache_.keep_listing(version, source_file, names);
  return names;
}

std::int64_t CorpusKeeper::source_chunk_total() {
  // The cached row count less the memories' rows: one index range, not a
  // count over the table.
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement("SELECT COUNT(*) FROM chunks WHERE source_name = ?");
  st.bind(1, MEMORY_SOURCE);
  const std::int64_t memories = st.step() ? st.column_int(0) : 0;
  return std::max<std::int64_t>(total_chunks() - memories, 0);
}

std::optional<ChunkMeta> CorpusKeeper::get_chunk_meta(const std::string& doc_id) {
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement("SELECT source_name, source_file, line FROM chunks WHERE doc_id = ?");
  st.bind(1, doc_id);
  if (!st.step()) return std::nullopt;
  return ChunkMeta{st.column_text(0), st.column_text(1), optional_int(st, 2)};
}

std::unordered_map<std::string, ChunkRow> CorpusKeeper::get_chunks_batch(const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, ChunkRow> rows;
  for (auto& [doc_id, row] : cached_rows(doc_ids)) rows.emplace(doc_id, static_cast<const ChunkRow&>(*row));
  return rows;
}

std::unordered_map<std::string, WeightedChunkRow> CorpusKeeper::get_chunks_with_authority(
    const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, WeightedChunkRow> rows;
  for (auto& [doc_id, row] : cached_rows(doc_ids)) rows.emplace(doc_id, *row);
  return rows;
}

std::unordered_map<std::string, double> CorpusKeeper::get_authority_weights(
    const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, double> weights;
  for (auto& [doc_id, row] : cached_rows(doc_ids)) weights.emplace(doc_id, row->authority_weight);
  return weights;
}

std::uint64_t CorpusKeeper::data_version() { return row_cache_.version(); }

ChunkRowCache::Rows CorpusKeeper::cached_rows(const std::vector<std::string>& doc_ids) {
  return cached_rows(doc_ids, row_cache_.version());
}

ChunkRowCache::Rows CorpusKeeper::cached_rows(const std::vector<std::string>& doc_ids, std::uint64_t version) {
  ChunkRowCache::Rows rows;
  rows.reserve(doc_ids.size());
  const std::vector<std::string> missing = row_cache_.take(version, doc_ids, rows);
  const std::shared_ptr<const std::set<std::string>> unswept = unswept_memories();
  if (unswept) std::erase_if(rows, [&](const auto& row) { return unswept->contains(row.first); });
  if (missing.empty()) return rows;
  ChunkRowCache::Rows read;
  {
    // Begun after the version was read: at least as new as it.
    ReadPool::Lease lease = readers_.acquire();
    read_rows_by_id<ChunkRowCache::Row>(
        lease,
        "SELECT c.doc_id, c.title, c.text, c.source_name, c.source_file, c.line, COALESCE(a.weight, 1.0) "
        "FROM chunks c LEFT JOIN source_authority a ON c.source_file = a.source_file WHERE c.doc_id IN (",
        missing,
        [](const Statement& st) {
          auto row = std::make_shared<WeightedChunkRow>();
          static_cast<ChunkRow&>(*row) = chunk_row(st);
          row->authority_weight = st.column_double(6);
          return ChunkRowCache::Row(std::move(row));
        },
        read);
  }
  row_cache_.keep(version, missing, read);
  if (unswept) std::erase_if(read, [&](const auto& row) { return unswept->contains(row.first); });
  rows.merge(read);
  return rows;
}

std::vector<ChunkRowCache::Row> CorpusKeeper::cached_rows_in_order(const std::vector<std::string_view>& doc_ids,
                                                                   std::uint64_t version) {
  std::vector<ChunkRowCache::Row> rows(doc_ids.size());
  const std::vector<std::size_t> missing_at = row_cache_.take(version, doc_ids, rows);
  if (const std::shared_ptr<const std::set<std::string>> unswept = unswept_memories()) {
    for (std::size_t idx = 0; idx < rows.size(); ++idx) {
      if (rows[idx] && unswept->contains(std::string(doc_ids[idx]))) rows[idx] = nullptr;
    }
  }
  if (missing_at.empty()) return rows;
  std::vector<std::string> missing;
  missing.reserve(missing_at.size());
  for (std::size_t idx : missing_at) missing.emplace_back(doc_ids[idx]);
  ChunkRowCache::Rows read = cached_rows(missing, version);
  for (std::size_t at = 0; at < missing_at.size(); ++at) {
    auto found = read.find(missing[at]);
    if (found != read.end()) rows[missing_at[at]] = std::move(found->second);
  }
  return rows;
}

void CorpusKeeper::_mark_artifacts_stale() {
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  mark_artifacts_stale_locked();
  tx.commit();
}

void CorpusKeeper::_clear_artifacts() {
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  db_.exec("DELETE FROM knowledge_artifacts");
  tx.commit();
}

}  // namespace zirn
