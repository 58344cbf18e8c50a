// The chunk store: adding and removing sources' chunks, and chunk reads.
#include <set>
#include <stdexcept>

#include "common/clock.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {
namespace {

// Ids per statement in batch reads; well under SQLite's parameter limit.
constexpr std::size_t IDS_PER_STATEMENT = 5000;

std::string effective_source_file(const ChunkRecord& record, const std::string& default_file) {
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

template <typename Row>
void read_rows_by_id(Database& db, const std::string& select, const std::vector<std::string>& doc_ids,
                     const std::function<Row(const Statement&)>& make_row,
                     std::unordered_map<std::string, Row>& out) {
  for (std::size_t start = 0; start < doc_ids.size(); start += IDS_PER_STATEMENT) {
    std::size_t count = std::min(IDS_PER_STATEMENT, doc_ids.size() - start);
    Statement st = db.prepare(select + sql_placeholders(count) + ")");
    for (std::size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i + 1), doc_ids[start + i]);
    while (st.step()) out.insert_or_assign(st.column_text(0), make_row(st));
  }
}

ChunkRow chunk_row(const Statement& st) {
  return {st.column_text(1), st.column_text(2), st.column_text(3), st.column_text(4), optional_int(st, 5)};
}

}  // namespace

// REQUIRES: write_mutex_ held and a transaction open. A file re-ingested
// after it shrank must not keep its old trailing chunks, so each file's
// earlier rows under this source go before the new ones are written.
void CorpusKeeper::insert_chunks_locked(const std::string& source_name,
                                        const std::vector<ChunkRecord>& chunks,
                                        const std::string& default_source_file) {
  std::set<std::string> files;
  for (const ChunkRecord& record : chunks) files.insert(effective_source_file(record, default_source_file));
  Statement remove = db_.prepare("DELETE FROM chunks WHERE source_name = ? AND source_file = ?");
  for (const std::string& file : files) {
    remove.bind(1, source_name).bind(2, file).run();
    remove.reset();
  }
  Statement insert = db_.prepare(
      "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)");
  for (const ChunkRecord& record : chunks) {
    insert.bind(1, record.doc_id)
        .bind(2, record.title ? *record.title : std::string())
        .bind(3, record.text)
        .bind(4, source_name)
        .bind(5, effective_source_file(record, default_source_file))
        .bind(6, record.line)
        .bind(7, record.file_mtime)
        .run();
    insert.reset();
  }
}

// REQUIRES: write_mutex_ held (so counts are stored in commit order).
void CorpusKeeper::recount_chunks_locked() { chunk_count_ = _count_chunks_db(); }

// REQUIRES: write_mutex_ held and a transaction open.
void CorpusKeeper::mark_artifacts_stale_locked() {
  db_.exec("UPDATE knowledge_artifacts SET corpus_version = 'stale'");
}

AddChunksResult CorpusKeeper::add_chunks(const std::string& source_name, const std::string& source_type,
                                         const std::string& source_path,
                                         const std::vector<ChunkRecord>& chunks) {
  if (source_name == MEMORY_SOURCE) {
    throw std::invalid_argument("The source name 'agent_memory' is reserved for agent memories");
  }
  std::int64_t files = distinct_file_count(chunks);
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    insert_chunks_locked(source_name, chunks, source_path);
    mark_artifacts_stale_locked();
    tx.commit();
    recount_chunks_locked();
  }
  std::int64_t chunk_total = static_cast<std::int64_t>(chunks.size());
  std::string ingested_at = utc_now_iso();
  manifest_.update([&](Json& entries) {
    bool watch = source_type == "directory";
    auto previous = entries.find(source_name);
    if (previous != entries.end() && previous->is_object()) {
      auto old_watch = previous->find("watch");
      if (old_watch != previous->end() && old_watch->is_boolean()) watch = old_watch->get<bool>();
    }
    Json entry = Json::object();
    entry["type"] = source_type;
    entry["path"] = source_path;
    entry["chunks"] = chunk_total;
    entry["files"] = files;
    entry["ingested_at"] = ingested_at;
    entry["watch"] = watch;
    entries[source_name] = std::move(entry);
  });
  Stopwatch stopwatch;
  rebuild_index();
  return {chunk_total, files, stopwatch.elapsed_ms()};
}

RemoveResult CorpusKeeper::remove_source(const std::string& name) {
  if (!manifest_.entry(name)) return {0, 0};
  std::int64_t chunks_removed = 0;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement count = db_.prepare("SELECT COUNT(*) FROM chunks WHERE source_name = ?");
    count.bind(1, name);
    if (count.step()) chunks_removed = count.column_int(0);
    mark_artifacts_stale_locked();
    db_.prepare("DELETE FROM chunks WHERE source_name = ?").bind(1, name).run();
    tx.commit();
    recount_chunks_locked();
  }
  manifest_.update([&](Json& entries) { entries.erase(name); });
  rebuild_index();  // empties the index when no chunk is left
  return {1, chunks_removed};
}

RemoveResult CorpusKeeper::remove_all() {
  std::int64_t removed = static_cast<std::int64_t>(manifest_.size());
  std::int64_t chunks_removed = 0;
  {
    std::lock_guard lock(write_mutex_);
    Transaction tx(db_);
    Statement count = db_.prepare("SELECT COUNT(*) FROM chunks WHERE source_name != ?");
    count.bind(1, MEMORY_SOURCE);
    if (count.step()) chunks_removed = count.column_int(0);
    db_.prepare("DELETE FROM chunks WHERE source_name != ?").bind(1, MEMORY_SOURCE).run();
    db_.exec("DELETE FROM knowledge_artifacts");
    tx.commit();
    recount_chunks_locked();
  }
  manifest_.update([](Json& entries) { entries = Json::object(); });
  rebuild_index();  // memory mirror chunks stay indexed; nothing left empties it
  return {removed, chunks_removed};
}

std::string CorpusKeeper::get_chunk_text(const std::string& doc_id) {
  ReadPool::Lease db = readers_.acquire();
  Statement st = db->prepare("SELECT text FROM chunks WHERE doc_id = ?");
  st.bind(1, doc_id);
  return st.step() ? st.column_text(0) : std::string();
}

std::optional<ChunkMeta> CorpusKeeper::get_chunk_meta(const std::string& doc_id) {
  ReadPool::Lease db = readers_.acquire();
  Statement st = db->prepare("SELECT source_name, source_file, line FROM chunks WHERE doc_id = ?");
  st.bind(1, doc_id);
  if (!st.step()) return std::nullopt;
  return ChunkMeta{st.column_text(0), st.column_text(1), optional_int(st, 2)};
}

std::unordered_map<std::string, ChunkRow> CorpusKeeper::get_chunks_batch(const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, ChunkRow> rows;
  read_rows_by_id<ChunkRow>(
      *readers_.acquire(), "SELECT doc_id, title, text, source_name, source_file, line FROM chunks WHERE doc_id IN (",
      doc_ids, chunk_row, rows);
  return rows;
}

std::unordered_map<std::string, WeightedChunkRow> CorpusKeeper::get_chunks_with_authority(
    const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, WeightedChunkRow> rows;
  read_rows_by_id<WeightedChunkRow>(
      *readers_.acquire(),
      "SELECT c.doc_id, c.title, c.text, c.source_name, c.source_file, c.line, COALESCE(a.weight, 1.0) "
      "FROM chunks c LEFT JOIN source_authority a ON c.source_file = a.source_file WHERE c.doc_id IN (",
      doc_ids,
      [](const Statement& st) {
        WeightedChunkRow row;
        static_cast<ChunkRow&>(row) = chunk_row(st);
        row.authority_weight = st.column_double(6);
        return row;
      },
      rows);
  return rows;
}

std::unordered_map<std::string, double> CorpusKeeper::get_authority_weights(
    const std::vector<std::string>& doc_ids) {
  std::unordered_map<std::string, double> weights;
  weights.reserve(doc_ids.size());
  read_rows_by_id<double>(
      *readers_.acquire(),
      "SELECT c.doc_id, COALESCE(a.weight, 1.0) "
      "FROM chunks c LEFT JOIN source_authority a ON c.source_file = a.source_file WHERE c.doc_id IN (",
      doc_ids, [](const Statement& st) { return st.column_double(1); }, weights);
  return weights;
}

void CorpusKeeper::_mark_artifacts_stale() {
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  mark_artifacts_stale_locked();
  tx.commit();
}

void CorpusKeeper::_clear_artifacts() {
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  db_.exec("DELETE FROM knowledge_artifacts");
  tx.commit();
}

}  // namespace zirn
