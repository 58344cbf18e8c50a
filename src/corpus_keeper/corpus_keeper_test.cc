// Construction, data folder, schema and migrations.
#include "corpus_keeper/corpus_keeper.h"

#include <gtest/gtest.h>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::file_mode;
namespace fs = std::filesystem;

std::vector<std::string> column_names(Database& db, const std::string& table) {
  std::vector<std::string> names;
  Statement st = db.prepare("PRAGMA table_info(" + table + ")");
  while (st.step()) names.push_back(st.column_text(1));
  return names;
}

// A fresh keeper makes its data folder owner-only (0700) and corpus.db owner read-write (0600),
// puts the database in WAL journal mode, and has no sources.json before anything is added.
TEST_F(KeeperTest, FreshFolderIsCreatedPrivateAndEmpty) {
  EXPECT_EQ(file_mode(data_dir()), 0700u);
  EXPECT_EQ(file_mode(data_dir() / "corpus.db"), 0600u);
  EXPECT_FALSE(fs::exists(data_dir() / "sources.json"));
  EXPECT_EQ(keeper().total_sources(), 0);
  EXPECT_EQ(keeper().total_chunks(), 0);
  EXPECT_FALSE(keeper().indexing());
  EXPECT_EQ(query_text("PRAGMA journal_mode"), "wal");
}

// The constructor creates every missing parent folder, here three levels deep, before it opens
// corpus.db.
TEST_F(KeeperTest, MissingParentsAreCreated) {
  fs::path deep = dir_.path() / "a" / "b" / "c";
  CorpusKeeper nested(deep.string());
  EXPECT_TRUE(fs::exists(deep / "corpus.db"));
}

// Nine idx_ indexes are expected: the four memory indexes plus the five chunk, artifact and
// source-file indexes. chunks has 7 columns, its six created ones plus file_mtime from the
// migrations, added last; knowledge_artifacts has 11, with query_tokens last.
TEST_F(KeeperTest, SchemaHasTablesColumnsAndIndexes) {
  for (const char* table : {"chunks", "remembered", "knowledge_artifacts", "file_citations", "source_authority",
                            "project_config", "memories", "source_files"}) {
    EXPECT_TRUE(keeper()._table_exists(table)) << table;
  }
  EXPECT_FALSE(keeper()._table_exists("cooccurrence"));
  std::vector<std::string> chunks = column_names(keeper().database(), "chunks");
  ASSERT_EQ(chunks.size(), 7u);
  EXPECT_EQ(chunks.back(), "file_mtime");
  std::vector<std::string> artifacts = column_names(keeper().database(), "knowledge_artifacts");
  ASSERT_EQ(artifacts.size(), 11u);
  EXPECT_EQ(artifacts.back(), "query_tokens");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%'"), 9);
}

// After engine::reset_index, reopening must index the stored row again in the background, printing
// the chunk count. The schema SQL must come out byte-identical, so the IF NOT EXISTS statements
// and the column checks change nothing on a current store.
TEST_F(KeeperTest, ReopeningKeepsSchemaAndDataAndIndexesInBackground) {
  keeper().add_chunks("notes", "file", "notes.txt", {testing_keeper::chunk("n:0", "quokka habitat survey")});
  std::string schema_before = query_text("SELECT group_concat(sql, ';') FROM sqlite_master");
  engine::reset_index();
  ::testing::internal::CaptureStdout();
  open();
  std::string output = ::testing::internal::GetCapturedStdout();
  // The printed lines are matched exactly, including the two leading spaces and the trailing
  // newline.
  EXPECT_NE(output.find("  Background indexing 1 chunks...\n"), std::string::npos) << output;
  EXPECT_NE(output.find("  Background indexing complete: 1 chunks in "), std::string::npos) << output;
  EXPECT_EQ(query_text("SELECT group_concat(sql, ';') FROM sqlite_master"), schema_before);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_TRUE(testing_keeper::retrievable("quokka", "n:0"));
}

// Builds a store with the oldest column sets of chunks (no file_mtime) and knowledge_artifacts (no
// query_tokens). Opening it must add both columns to the existing rows: file_mtime has no default,
// so it reads NULL, and query_tokens takes its DEFAULT ''.
TEST_F(KeeperTest, OldDatabaseGainsMigratedColumns) {
  // The fixture's keeper is dropped first, so the upgraded store below is the only keeper open in
  // this test.
  keeper_.reset();
  fs::path old_dir = dir_.path() / "old";
  fs::create_directories(old_dir);
  {
    Database db(old_dir / "corpus.db");
    db.exec(
        "CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
        "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER);"
        "INSERT INTO chunks VALUES ('old:0', 't', 'legacy platypus text', 's', 'f', 3);"
        "CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
        "answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, "
        "chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, "
        "created_at TEXT NOT NULL, last_used TEXT NOT NULL);"
        "INSERT INTO knowledge_artifacts VALUES ('h', 'q', 'a', '[]', 'v', 1, 1, 0, 'c', 'l');");
  }
  CorpusKeeper upgraded(old_dir.string());
  // The legacy row is only retrievable once background indexing has finished.
  ASSERT_TRUE(testing_keeper::wait_until([&] { return !upgraded.indexing(); }));
  Statement chunk = upgraded.database().prepare("SELECT file_mtime FROM chunks WHERE doc_id = 'old:0'");
  ASSERT_TRUE(chunk.step());
  EXPECT_TRUE(chunk.is_null(0));
  Statement artifact = upgraded.database().prepare("SELECT query_tokens FROM knowledge_artifacts");
  ASSERT_TRUE(artifact.step());
  EXPECT_EQ(artifact.column_text(0), "");
  EXPECT_EQ(upgraded.total_chunks(), 1);
  EXPECT_TRUE(testing_keeper::retrievable("platypus", "old:0"));
}

// A regular file where the data folder should be makes construction throw rather than open a
// database.
TEST_F(KeeperTest, RegularFileAsDataFolderFails) {
  fs::path file = dir_.path() / "plain-file";
  testing_keeper::write_text(file, "x");
  EXPECT_ANY_THROW(CorpusKeeper(file.string()));
}

// The default folder is "_data" beside the folder that holds the running binary; for example,
// /opt/x/bin/test gives /opt/x/_data. The folder is removed afterwards only if this test created
// it.
TEST(CorpusKeeperDefaultFolder, LivesBesideTheProgramFolder) {
  fs::path expected = fs::canonical("/proc/self/exe").parent_path().parent_path() / "_data";
  bool existed = fs::exists(expected);
  {
    CorpusKeeper keeper;
    EXPECT_EQ(keeper.data_dir(), expected.string());
    EXPECT_TRUE(fs::exists(expected / "corpus.db"));
  }
  if (!existed) fs::remove_all(expected);
}

// run_write wraps its callback in one transaction: a throw rolls the insert back (count 0) and
// passes the exception on, and a normal return commits.
TEST_F(KeeperTest, RunWriteIsOneTransaction) {
  EXPECT_THROW(keeper().run_write([](Database& db) {
    db.exec("INSERT INTO project_config (key, value) VALUES ('k', 'v')");
    throw std::runtime_error("boom");
  }), std::runtime_error);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM project_config"), 0);
  keeper().run_write([](Database& db) { db.exec("INSERT INTO project_config (key, value) VALUES ('k', 'v')"); });
  EXPECT_EQ(keeper().get_project_config("k"), "v");
}

}  // namespace
}  // namespace zirn
