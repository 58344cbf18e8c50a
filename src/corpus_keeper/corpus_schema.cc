#include "corpus_keeper/corpus_schema.h"

#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/other_writers.h"
#include "corpus_keeper/read_bounds.h"
#include "corpus_keeper/source_files.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/dir_walk.h"

namespace zirn {

namespace {

constexpr const char* TABLES[] = {
    "CREATE TABLE IF NOT EXISTS chunks ("
    "doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
    "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER)",
    "CREATE TABLE IF NOT EXISTS remembered ("
    "query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, top_doc_ids TEXT NOT NULL, "
    "confidence TEXT NOT NULL, hit_count INTEGER DEFAULT 1, last_used TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS knowledge_artifacts ("
    "query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, answer_text TEXT NOT NULL, "
    "sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, chunks_processed INTEGER NOT NULL, "
    "batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, created_at TEXT NOT NULL, "
    "last_used TEXT NOT NULL, query_tokens TEXT NOT NULL DEFAULT '')",
    "CREATE TABLE IF NOT EXISTS file_citations ("
    "source_file TEXT PRIMARY KEY, author TEXT, author_short TEXT, year TEXT, title TEXT, "
    "doi TEXT, arxiv_id TEXT, journal TEXT, pages TEXT, bibtex_key TEXT, raw_bibtex TEXT)",
    "CREATE TABLE IF NOT EXISTS source_authority ("
    "source_file TEXT PRIMARY KEY, weight REAL NOT NULL DEFAULT 1.0, "
    "category TEXT NOT NULL DEFAULT 'general')",
    "CREATE TABLE IF NOT EXISTS project_config (key TEXT PRIMARY KEY, value TEXT NOT NULL)",
    "CREATE TABLE IF NOT EXISTS source_origins ("
    "source_name TEXT PRIMARY KEY, source_type TEXT NOT NULL, source_path TEXT NOT NULL, "
    "ingested_at TEXT NOT NULL, read_bounds TEXT NOT NULL DEFAULT 'anywhere')",
    "CREATE TABLE IF NOT EXISTS memories ("
    "memory_id TEXT PRIMARY KEY, text TEXT NOT NULL, tags TEXT NOT NULL DEFAULT '[]', "
    "session_id TEXT, source TEXT DEFAULT 'agent', created_at TEXT NOT NULL, "
    "updated_at TEXT NOT NULL, expires_at TEXT, supersedes TEXT, superseded_by TEXT, "
    "query_tokens TEXT NOT NULL DEFAULT '', recall_count INTEGER DEFAULT 0, last_recalled TEXT)",
    // Which files each source lists (see CorpusKeeper): a file's rows are
    // stored once, under the source that read it last.
    "CREATE TABLE IF NOT EXISTS source_files ("
    "source_name TEXT NOT NULL, source_file TEXT NOT NULL, PRIMARY KEY (source_name, source_file)) "
    "WITHOUT ROWID",
    // What derived state last took in: the chunk_changes total it was made at.
    "CREATE TABLE IF NOT EXISTS upkeep_marks (name TEXT PRIMARY KEY, total INTEGER NOT NULL)",
};

constexpr const char* MEMORY_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_memories_tags ON memories(tags)",
    "CREATE INDEX IF NOT EXISTS idx_memories_session ON memories(session_id)",
    "CREATE INDEX IF NOT EXISTS idx_memories_created ON memories(created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_memories_expires ON memories(expires_at)",
};

constexpr const char* CHUNK_AND_ARTIFACT_INDEXES[] = {
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name ON chunks(source_name)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_name_file ON chunks(source_name, source_file)",
    "CREATE INDEX IF NOT EXISTS idx_artifacts_lru ON knowledge_artifacts(last_used ASC, hit_count ASC)",
    "CREATE INDEX IF NOT EXISTS idx_chunks_source_file ON chunks(source_file)",
    "CREATE INDEX IF NOT EXISTS idx_source_files_file ON source_files(source_file)",
};

struct Migration {
  const char* table;
  const char* column;
  const char* statement;
  const char* then = nullptr;  // run after it, for the rows it found
};
constexpr Migration MIGRATIONS[] = {
    {"knowledge_artifacts", "query_tokens",
     "ALTER TABLE knowledge_artifacts ADD COLUMN query_tokens TEXT NOT NULL DEFAULT ''"},
    {"chunks", "file_mtime", "ALTER TABLE chunks ADD COLUMN file_mtime REAL"},
    // Who stored the sources that were there before it is not known: the
    // keeper settles their bounds from where they lie (read_bounds.h).
    {"source_origins", "read_bounds", "ALTER TABLE source_origins ADD COLUMN read_bounds TEXT NOT NULL DEFAULT 'anywhere'",
     "UPDATE source_origins SET read_bounds = 'unsettled'"},
};
static_assert(UNSETTLED_READ_BOUNDS == "unsettled");

// Adds the columns newer than a store's schema; checks first instead of
// swallowing errors, so a busy or read-only database fails construction.
void run_migrations(Database& db) {
  for (const Migration& migration : MIGRATIONS) {
    if (db.has_column(migration.table, migration.column)) continue;
    db.exec(migration.statement);
    if (migration.then != nullptr) db.exec(migration.then);
  }
}

// Sources stored before origins were kept: their manifest entry tells.
// (Memory mirror rows are no source's: that name never takes an origin.)
// Where the store has origins and every entry that holds rows or listed
// files has one, builds that store an origin with the rows kept it, and an
// entry without one that holds nothing is a removal that committed before
// a crash kept it from the file: none gets an origin, and the keeper drops
// them. (Those builds stored no source without rows, and one a refresh
// emptied kept its origin.)
void record_missing_origins(Database& db, const std::vector<ListedSource>& listed, bool origins_kept) {
  Statement has_origin = db.prepare("SELECT 1 FROM source_origins WHERE source_name = ?");
  std::vector<const ListedSource*> missing;
  bool older_sources = false;
  for (const ListedSource& source : listed) {
    if (source.name == MEMORY_SOURCE) continue;
    has_origin.bind(1, source.name);
    const bool found = has_origin.step();
    has_origin.reset();
    if (found) continue;
    missing.push_back(&source);
    older_sources = older_sources || source_holds_anything(db, source.name);
  }
  if (origins_kept && !older_sources) return;
  Statement insert = db.prepare(
      "INSERT OR IGNORE INTO source_origins (source_name, source_type, source_path, ingested_at, read_bounds) "
      "VALUES (?, ?, ?, ?, ?)");
  for (const ListedSource* source : missing) {
    insert.bind(1, source->name).bind(2, source->type).bind(3, source->path).bind(4, source->ingested_at);
    insert.bind(5, UNSETTLED_READ_BOUNDS).run();
    insert.reset();
  }
}

// A store older than the file lists: each source lists the files its rows
// hold (memory mirror rows are no source's files)...
void list_files_of_stored_rows(Database& db) {
  db.prepare("INSERT OR IGNORE INTO source_files (source_name, source_file) "
             "SELECT DISTINCT source_name, source_file FROM chunks WHERE source_name != ?")
      .bind(1, MEMORY_SOURCE)
      .run();
}

// ...and the files its origin covers, though their rows carry the name of
// the source that read them last: a folder the files under it that its walk
// takes, a file source its file.
void list_files_of_origins(Database& db) {
  Statement origins = db.prepare("SELECT source_name, source_type, source_path FROM source_origins");
  Statement under = db.prepare(
      "SELECT DISTINCT source_file FROM chunks WHERE source_file >= ?1 AND source_file < ?2 AND source_name != ?3");
  Statement list = db.prepare("INSERT OR IGNORE INTO source_files (source_name, source_file) VALUES (?, ?)");
  Statement exact = db.prepare(
      "INSERT OR IGNORE INTO source_files (source_name, source_file) SELECT DISTINCT ?1, source_file "
      "FROM chunks WHERE source_file = ?2 AND source_name != ?3");
  while (origins.step()) {
    const std::string name = origins.column_text(0);
    const std::string type = origins.column_text(1);
    std::string path = folded_source_path(type, origins.column_text(2));
    if (path.empty()) continue;
    if (type == "directory") {
      WalkPassOver passes_over(path);
      if (path.back() != '/') path += '/';
      // Every text that starts with "<folder>/" sorts in ["<folder>/", "<folder>0").
      std::string past = path;
      past.back() = '/' + 1;
      under.bind(1, path).bind(2, past).bind(3, MEMORY_SOURCE);
      while (under.step()) {
        const std::string file = under.column_text(0);
        if (passes_over(file)) continue;  // under node_modules, say: its walk never lists it
        list.bind(1, name).bind(2, file).run();
        list.reset();
      }
      under.reset();
    } else if (type == "file") {
      exact.bind(1, name).bind(2, path).bind(3, MEMORY_SOURCE).run();
      exact.reset();
    }
  }
}

}  // namespace

std::int64_t store_layout_step(Database& db) {
  Statement st = db.prepare("PRAGMA user_version");
  return st.step() ? st.column_int(0) : 0;
}

void create_corpus_schema(Database& db, const std::optional<std::vector<ListedSource>>& listed) {
  const bool origins_kept = db.has_column("source_origins", "source_name");
  const bool files_kept = db.has_column("source_files", "source_name");
  for (const char* statement : TABLES) db.exec(statement);
  for (const char* statement : MEMORY_INDEXES) db.exec(statement);
  run_migrations(db);
  for (const char* statement : CHUNK_AND_ARTIFACT_INDEXES) db.exec(statement);
  ChunkChangeCounter::create_schema(db);
  if (store_layout_step(db) >= SOURCES_TAKEN_IN) {
    // A store of this layout without its list of files (a copy that lost
    // the table): listed again from its rows and origins, which it keeps.
    if (!files_kept) {
      list_files_of_stored_rows(db);
      list_files_of_origins(db);
    }
    return;
  }
  if (!listed) return;
  // Once: a store opened before by a build that listed files by their rows
  // alone gains what each origin covers too (a listing an origin covers is
  // always safe to add: a walk that no longer reaches the file drops it).
  record_missing_origins(db, *listed, origins_kept);
  list_files_of_stored_rows(db);
  list_files_of_origins(db);
  db.exec("PRAGMA user_version = " + std::to_string(SOURCES_TAKEN_IN));
}

}  // namespace zirn
