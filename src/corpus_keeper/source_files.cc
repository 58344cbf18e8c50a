#include "corpus_keeper/source_files.h"

#include "corpus_keeper/corpus_keeper.h"

namespace zirn {

namespace {

// The rows of a file: every row of it, or of the empty file only the
// source's own (?1 the file, ?2 the source); memory mirror rows are no
// file's (?3).
constexpr const char* FILE_ROWS = "source_file = ?1 AND (?1 != '' OR source_name = ?2) AND source_name != ?3";

std::string sql(std::string_view head, std::string_view tail) { return std::string(head) + std::string(tail); }

}  // namespace

SourceFileWriter::SourceFileWriter(Database& db, std::string source_name)
    : source_name_(std::move(source_name)),
      file_rows_(db.prepare(sql("SELECT doc_id, file_mtime FROM chunks WHERE ", FILE_ROWS))),
      delete_file_rows_(db.prepare(sql("DELETE FROM chunks WHERE ", FILE_ROWS))),
      own_rows_(db.prepare("SELECT doc_id FROM chunks WHERE source_file = ? AND source_name = ?")),
      delete_own_rows_(db.prepare("DELETE FROM chunks WHERE source_file = ? AND source_name = ?")),
      listers_(db.prepare("SELECT source_name FROM source_files WHERE source_file = ? AND source_name != ?")),
      insert_(db.prepare("INSERT OR IGNORE INTO source_files (source_name, source_file) VALUES (?, ?)")),
      remove_(db.prepare("DELETE FROM source_files WHERE source_name = ? AND source_file = ?")),
      heir_(db.prepare("SELECT MIN(source_name) FROM source_files WHERE source_file = ?1 AND ?1 != '' "
                       "AND source_name != ?2 AND source_name != ?3")),
      hand_over_(db.prepare("UPDATE chunks SET source_name = ? WHERE source_file = ? AND source_name = ?")),
      unlist_everywhere_(db.prepare("DELETE FROM source_files WHERE source_file = ?")) {}

SourceFileWriter::Dropped SourceFileWriter::drop_rows(std::string_view file, std::vector<std::string>& removed,
                                                      std::set<std::string>& others) {
  Dropped dropped;
  file_rows_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE);
  for (; file_rows_.step(); ++dropped.rows) {
    removed.push_back(file_rows_.column_text(0));
    if (!dropped.file_mtime && !file_rows_.is_null(1)) dropped.file_mtime = file_rows_.column_double(1);
  }
  file_rows_.reset();
  delete_file_rows_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE).run();
  delete_file_rows_.reset();
  if (file.empty()) return dropped;
  listers_.bind_static(1, file).bind_static(2, source_name_);
  while (listers_.step()) others.insert(listers_.column_text(0));
  listers_.reset();
  return dropped;
}

void SourceFileWriter::list(std::string_view file) {
  insert_.bind_static(1, source_name_).bind_static(2, file).run();
  insert_.reset();
}

std::int64_t SourceFileWriter::unlist(std::string_view file, std::vector<std::string>& removed) {
  remove_.bind_static(1, source_name_).bind_static(2, file).run();
  remove_.reset();
  heir_.bind_static(1, file).bind_static(2, source_name_).bind_static(3, MEMORY_SOURCE);
  std::optional<std::string> heir;
  if (heir_.step() && !heir_.is_null(0)) heir = heir_.column_text(0);
  heir_.reset();
  if (heir) {
    hand_over_.bind_static(1, *heir).bind_static(2, file).bind_static(3, source_name_).run();
    hand_over_.reset();
    return 0;
  }
  // Only the source's own rows: rows of the file under a source that does
  // not list it (an older build wrote them) are not its to delete.
  std::int64_t deleted = 0;
  own_rows_.bind_static(1, file).bind_static(2, source_name_);
  for (; own_rows_.step(); ++deleted) removed.push_back(own_rows_.column_text(0));
  own_rows_.reset();
  delete_own_rows_.bind_static(1, file).bind_static(2, source_name_).run();
  delete_own_rows_.reset();
  return deleted;
}

std::int64_t SourceFileWriter::forget(std::string_view file, std::vector<std::string>& removed,
                                      std::set<std::string>& others) {
  const std::int64_t rows = drop_rows(file, removed, others).rows;
  if (file.empty()) {
    unlist(file, removed);
    return rows;
  }
  unlist_everywhere_.bind_static(1, file).run();
  unlist_everywhere_.reset();
  return rows;
}

void drop_source_files(Database& db, const std::string& source_name, std::vector<std::string>& removed) {
  // One heir per shared file, the first by name.
  Statement heirs = db.prepare(
      "SELECT m.source_file, MIN(o.source_name) FROM source_files m "
      "JOIN source_files o ON o.source_file = m.source_file AND o.source_name != m.source_name "
      "WHERE m.source_name = ?1 AND m.source_file != '' AND o.source_name != ?2 GROUP BY m.source_file");
  heirs.bind(1, source_name).bind(2, MEMORY_SOURCE);
  Statement hand_over = db.prepare("UPDATE chunks SET source_name = ? WHERE source_file = ? AND source_name = ?");
  while (heirs.step()) {
    hand_over.bind(1, heirs.column_text(1)).bind(2, heirs.column_text(0)).bind(3, source_name).run();
    hand_over.reset();
  }
  Statement rows = db.prepare("SELECT doc_id FROM chunks WHERE source_name = ?");
  rows.bind(1, source_name);
  while (rows.step()) removed.push_back(rows.column_text(0));
  db.prepare("DELETE FROM chunks WHERE source_name = ?").bind(1, source_name).run();
  db.prepare("DELETE FROM source_files WHERE source_name = ?").bind(1, source_name).run();
}

void drop_all_source_files(Database& db) { db.exec("DELETE FROM source_files"); }

SourceCounts count_source_files(Database& db, const std::string& source_name) {
  Statement count = db.prepare(
      "SELECT COUNT(*), COUNT(DISTINCT c.source_file) FROM source_files m JOIN chunks c "
      "ON c.source_file = m.source_file AND (m.source_file != '' OR c.source_name = m.source_name) "
      "AND c.source_name != ?2 WHERE m.source_name = ?1");
  count.bind(1, source_name).bind(2, MEMORY_SOURCE);
  SourceCounts counts;
  if (count.step()) {
    counts.chunks = count.column_int(0);
    counts.files = count.column_int(1);
  }
  return counts;
}

}  // namespace zirn
