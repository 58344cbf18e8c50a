// File citations: bibliographic metadata per source file.
#include "ingest/citations.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {
namespace {

// An absent key yields an empty string, so missing metadata is stored as '' rather than NULL.
std::string meta_value(const CitationMeta& meta, const char* key) {
  auto it = meta.find(key);
  return it == meta.end() ? std::string() : it->second;
}

// Reads nine consecutive columns starting at first_column, author through bibtex_key, turning NULL
// into "". get_citation passes 0; the batch lookup passes 1 because its column 0 is source_file.
StoredCitation stored_citation(const Statement& st, int first_column) {
  auto text = [&](int offset) { return st.column_optional_text(first_column + offset).value_or(""); };
  return {text(0), text(1), text(2), text(3), text(4), text(5), text(6), text(7), text(8)};
}

// Caps the placeholders in one IN list; for example, 12000 files run as three statements of 5000,
// 5000 and 2000.
constexpr std::size_t FILES_PER_STATEMENT = 5000;

}  // namespace

// An empty map returns before any lock is taken. Rows are built before locking, so the locks cover
// only the SQL. author_short is derived from author when absent, and journal falls back to
// booktitle. INSERT OR REPLACE rewrites a file's whole row, so fields missing from new metadata
// become ''.
void CorpusKeeper::store_citations(const CitationMap& citations) {
  if (citations.empty()) return;
  struct Row {
    std::string values[11];
  };
  std::vector<Row> rows;
  rows.reserve(citations.size());
  for (const auto& [file, meta] : citations) {
    std::string author = meta_value(meta, "author");
    std::string short_form = meta_value(meta, "author_short");
    if (short_form.empty() && !author.empty()) short_form = author_short(author);
    std::string journal = meta_value(meta, "journal");
    if (journal.empty()) journal = meta_value(meta, "booktitle");
    rows.push_back({{file, author, short_form, meta_value(meta, "year"), meta_value(meta, "title"),
                     meta_value(meta, "doi"), meta_value(meta, "arxiv_id"), journal, meta_value(meta, "pages"),
                     meta_value(meta, "key"), meta_value(meta, "raw_bibtex")}});
  }
  // The writers lock and write_mutex_ are both held for the single transaction that commits every
  // row at once.
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  Statement st = db_.prepare(
      "INSERT OR REPLACE INTO file_citations (source_file, author, author_short, year, title, doi, arxiv_id, "
      "journal, pages, bibtex_key, raw_bibtex) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  for (const Row& row : rows) {
    // The eleven values bind in the column order of the INSERT above.
    for (int column = 0; column < 11; ++column) st.bind(column + 1, row.values[column]);
    st.run();
    st.reset();
  }
  tx.commit();
}

// Returns nullopt when the file has no row; raw_bibtex is stored but never read back here.
std::optional<StoredCitation> CorpusKeeper::get_citation(const std::string& source_file) {
  Statement st = db_.prepare(
      "SELECT author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key FROM file_citations "
      "WHERE source_file = ?");
  st.bind(1, source_file);
  if (!st.step()) return std::nullopt;
  return stored_citation(st, 0);
}

// Duplicate inputs collapse to one map entry, files without a row are simply absent, and empty
// input runs no statement at all.
std::unordered_map<std::string, StoredCitation> CorpusKeeper::get_citations_batch(
    const std::vector<std::string>& source_files) {
  std::unordered_map<std::string, StoredCitation> out;
  for (std::size_t start = 0; start < source_files.size(); start += FILES_PER_STATEMENT) {
    std::size_t count = std::min(FILES_PER_STATEMENT, source_files.size() - start);
    Statement st = db_.prepare(
        "SELECT source_file, author, author_short, year, title, doi, arxiv_id, journal, pages, bibtex_key "
        "FROM file_citations WHERE source_file IN (" + sql_placeholders(count) + ")");
    for (std::size_t i = 0; i < count; ++i) st.bind(static_cast<int>(i + 1), source_files[start + i]);
    while (st.step()) out.insert_or_assign(st.column_text(0), stored_citation(st, 1));
  }
  return out;
}

}  // namespace zirn
