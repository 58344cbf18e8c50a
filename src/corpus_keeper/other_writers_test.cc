// Two keepers on one data folder, as the server and the tool bridge are:
// each notices the chunk rows the other commits, and only those, and takes
// them into its index by the incremental road while the change log names
// them all.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include "common/process.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

std::vector<ChunkRecord> notes(const std::string& prefix, int count) {
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < count; ++idx) {
    ChunkRecord record;
    record.doc_id = prefix + ":" + std::to_string(idx);
    record.text = "note " + prefix + " number " + std::to_string(idx);
    record.source_file = "/notes/" + prefix + ".txt";
    records.push_back(record);
  }
  return records;
}

class OtherWritersTest : public ::testing::Test {
 protected:
  TempDir dir_{"zirn-other-writers-"};
  std::string data_ = (dir_.path() / "data").string();
};

TEST_F(OtherWritersTest, EachKeeperNoticesOnlyTheOthersChunkCommits) {
  CorpusKeeper server(data_);
  CorpusKeeper bridge(data_);
  EXPECT_FALSE(bridge.notice_other_writers());

  struct Step {
    std::string label;
    std::function<void()> change;
    bool server_notices, bridge_notices;
  };
  const Step steps[] = {
      {"server ingests", [&] { server.add_chunks("a", "file", "/notes/a.txt", notes("a", 3)); }, false, true},
      {"bridge ingests", [&] { bridge.add_chunks("b", "file", "/notes/b.txt", notes("b", 2)); }, true, false},
      {"server saves a setting", [&] { server.set_project_config("wm:default:k", "v"); }, false, false},
      {"bridge stores a memory", [&] { bridge.store_memory("The otter is called Pip"); }, true, false},
      {"bridge removes a source", [&] { bridge.remove_source("a"); }, true, false},
      {"nothing", [] {}, false, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(server.notice_other_writers(), step.server_notices) << step.label;
    EXPECT_EQ(bridge.notice_other_writers(), step.bridge_notices) << step.label;
    EXPECT_FALSE(server.notice_other_writers()) << step.label << " (again)";
    EXPECT_EQ(server.total_chunks(), bridge.total_chunks()) << step.label;
  }
  EXPECT_EQ(server.total_chunks(), 3);  // b's two notes and the memory
}

TEST_F(OtherWritersTest, TheSyncThreadReindexesWithoutBeingAsked) {
  CorpusKeeper server(data_);
  CorpusKeeper bridge(data_);
  bridge.start_sync_watch(0.05);
  server.add_chunks("a", "file", "/notes/a.txt", notes("a", 4));
  // The bridge counts chunks again only when it noticed the server's commit.
  EXPECT_TRUE(testing::wait_until([&] { return bridge.total_chunks() == 4; }));
}

// ---- the change log ------------------------------------------------------------

// Two connections on one file with the counter's schema; `mine` is watched.
class ChangeLogTest : public ::testing::Test {
 protected:
  ChangeLogTest() {
    Transaction tx(theirs_);
    theirs_.exec("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, text TEXT NOT NULL)");
    ChunkChangeCounter::create_schema(theirs_);
    tx.commit();
    counter_ = std::make_unique<ChunkChangeCounter>(mine_);
  }

  void write(Database& db, const std::vector<std::string>& statements) {
    Transaction tx(db);
    for (const std::string& statement : statements) db.exec(statement);
    tx.commit();
  }

  std::int64_t log_rows() {
    Statement st = mine_.prepare("SELECT COUNT(*) FROM chunk_change_log");
    return st.step() ? st.column_int(0) : -1;
  }

  TempDir dir_{"zirn-change-log-"};
  Database theirs_{dir_.path() / "corpus.db"};
  Database mine_{dir_.path() / "corpus.db"};
  std::unique_ptr<ChunkChangeCounter> counter_;
};

TEST_F(ChangeLogTest, NamesTheRowsOthersChangedEachOnce) {
  using Ids = std::vector<std::string>;
  struct Step {
    std::string label;
    Database* writer;
    std::vector<std::string> statements;
    bool any;
    Ids doc_ids;  // when `any`
  };
  const Step steps[] = {
      {"they insert", &theirs_, {"INSERT INTO chunks VALUES ('a', 'x')", "INSERT INTO chunks VALUES ('b', 'y')"},
       true, {"a", "b"}},
      {"I insert", &mine_, {"INSERT INTO chunks VALUES ('c', 'z')"}, false, {}},
      {"they replace, update and delete",
       &theirs_,
       {"INSERT OR REPLACE INTO chunks VALUES ('a', 'x2')", "UPDATE chunks SET text = 'y2' WHERE doc_id = 'b'",
        "DELETE FROM chunks WHERE doc_id = 'a'"},
       true,
       {"a", "b"}},
      {"they rename a row", &theirs_, {"UPDATE chunks SET doc_id = 'd' WHERE doc_id = 'b'"}, true, {"b", "d"}},
      {"I delete", &mine_, {"DELETE FROM chunks WHERE doc_id = 'c'"}, false, {}},
  };
  for (const Step& step : steps) {
    write(*step.writer, step.statements);
    ChunkChangeCounter::OtherChanges changes = counter_->check_locked();
    EXPECT_EQ(changes.any, step.any) << step.label;
    if (!step.any) continue;
    ASSERT_TRUE(changes.doc_ids.has_value()) << step.label;
    EXPECT_EQ(*changes.doc_ids, step.doc_ids) << step.label;
  }
  // Our own rows logged before their change come with it.
  write(mine_, {"INSERT INTO chunks VALUES ('e', 'w')"});
  write(theirs_, {"INSERT INTO chunks VALUES ('f', 'v')"});
  ChunkChangeCounter::OtherChanges changes = counter_->check_locked();
  ASSERT_TRUE(changes.doc_ids.has_value());
  EXPECT_EQ(*changes.doc_ids, (Ids{"e", "f"}));
}

TEST_F(ChangeLogTest, AReaderTooFarBehindLearnsItMissedRows) {
  std::vector<std::string> inserts;
  const int rows = static_cast<int>(ChunkChangeCounter::LOG_KEPT_ROWS) + 10000;
  for (int idx = 0; idx < rows; ++idx) inserts.push_back("INSERT INTO chunks VALUES ('r" + std::to_string(idx) + "', 't')");
  write(theirs_, inserts);
  EXPECT_LE(log_rows(), ChunkChangeCounter::LOG_KEPT_ROWS + 4096);  // pruned as it grew
  ChunkChangeCounter::OtherChanges changes = counter_->check_locked();
  EXPECT_TRUE(changes.any);
  EXPECT_FALSE(changes.doc_ids.has_value());
  // Caught up again: the next change is named.
  write(theirs_, {"DELETE FROM chunks WHERE doc_id = 'r5'"});
  changes = counter_->check_locked();
  ASSERT_TRUE(changes.doc_ids.has_value());
  EXPECT_EQ(*changes.doc_ids, std::vector<std::string>{"r5"});
}

// A restore puts a copy in place whose numbering the backup's check started
// again (log empty, counter at its row count). Numbered on past what was
// there, it reads to a watcher as changes it missed, so it reads everything
// again, also when the counter came back to where the watcher last saw it.
TEST_F(ChangeLogTest, AfterARestoreTheWatcherReadsEverythingAgain) {
  write(theirs_, {"INSERT INTO chunks VALUES ('a', 'x')", "INSERT INTO chunks VALUES ('b', 'y')"});
  ASSERT_TRUE(counter_->check_locked().any);
  const ChunkChangeCounter::Numbering before = ChunkChangeCounter::numbering(theirs_);
  write(theirs_, {"DELETE FROM chunks", "INSERT INTO chunks VALUES ('c', 'z')", "INSERT INTO chunks VALUES ('d', 'w')",
                  "DELETE FROM chunk_change_log", "DELETE FROM sqlite_sequence",
                  "UPDATE chunk_changes SET total = (SELECT COUNT(*) FROM chunks)"});
  ChunkChangeCounter::number_past(theirs_, before);
  ChunkChangeCounter::OtherChanges changes = counter_->check_locked();
  EXPECT_TRUE(changes.any);
  EXPECT_FALSE(changes.doc_ids.has_value()) << "read as changes it can name";
  EXPECT_GT(ChunkChangeCounter::numbering(theirs_).log_end, before.log_end);
  // Caught up again: the next change is named.
  write(theirs_, {"DELETE FROM chunks WHERE doc_id = 'c'"});
  changes = counter_->check_locked();
  ASSERT_TRUE(changes.doc_ids.has_value());
  EXPECT_EQ(*changes.doc_ids, std::vector<std::string>{"c"});
}

// ---- another process's changes reach the index by the incremental road ----------

constexpr const char* CHILD_DIR_ENV = "ZIRN_OTHER_WRITER_DIR";
constexpr const char* CHILD_STEP_ENV = "ZIRN_OTHER_WRITER_STEP";

std::vector<ChunkRecord> words(const std::string& prefix, const std::string& text, int count) {
  std::vector<ChunkRecord> records = notes(prefix, count);
  for (int idx = 0; idx < count; ++idx) records[idx].text = text + " " + std::to_string(idx);
  return records;
}

// The other process: one change to the folder, then it exits.
TEST(OtherWriterChild, Change) {
  const char* dir = std::getenv(CHILD_DIR_ENV);
  if (!dir) GTEST_SKIP() << "runs only as the child of OtherWritersTest.AnotherProcessesChangesTakeTheIncrementalRoad";
  CorpusKeeper keeper(dir);
  const std::string step = std::getenv(CHILD_STEP_ENV);
  if (step == "add") keeper.add_chunks("heron", "file", "/notes/heron.txt", words("heron", "heron wades in the reeds", 3));
  if (step == "shrink") keeper.add_chunks("otter", "file", "/notes/otter.txt", words("otter", "otter swims again", 2));
  if (step == "memory") keeper.store_memory("The kestrel nests in the quarry");
  if (step == "remove") keeper.remove_source("heron");
}

void change_in_other_process(const std::string& data, const std::string& step) {
  ProcessOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=OtherWriterChild.Change"};
  options.env_set = {{CHILD_DIR_ENV, data}, {CHILD_STEP_ENV, step}};
  ProcessResult result = run_process(options);
  ASSERT_EQ(result.exit_code, 0) << step << ": " << result.error << result.out << result.err;
}

// Ids each query finds, ranked and by keyword, as sorted sets.
std::map<std::string, std::vector<std::string>> findings() {
  std::map<std::string, std::vector<std::string>> found;
  for (const std::string query : {"heron", "reeds", "otter", "swims", "kestrel quarry", "number", "note"}) {
    std::vector<std::string>& ranked = found["ranked " + query];
    for (const engine::RetrievalHit& hit : engine::retrieve(query, 50)) ranked.push_back(hit.doc_id);
    std::vector<std::string>& keyword = found["keyword " + query];
    for (const engine::KeywordHit& hit : engine::keyword_search(query)) keyword.push_back(hit.doc_id);
  }
  for (auto& [query, ids] : found) std::sort(ids.begin(), ids.end());
  return found;
}

TEST_F(OtherWritersTest, AnotherProcessesChangesTakeTheIncrementalRoad) {
  engine::reset_index();
  CorpusKeeper keeper(data_);
  keeper.add_chunks("otter", "file", "/notes/otter.txt", words("otter", "otter dives at dawn", 4));
  keeper.add_chunks("bulk", "file", "/notes/bulk.txt", notes("bulk", 20));
  keeper.settle_index();
  for (const std::string step : {"add", "shrink", "memory", "remove"}) {
    change_in_other_process(data_, step);
    ASSERT_TRUE(keeper.notice_other_writers()) << step;
    EXPECT_GT(engine::changes_since_build(), 0u) << step << ": the index was rebuilt whole";
    const auto incremental = findings();
    keeper.rebuild_index();
    EXPECT_EQ(incremental, findings()) << step;
    EXPECT_EQ(keeper.total_chunks(), static_cast<std::int64_t>(engine::N())) << step;
  }
  EXPECT_TRUE(testing_keeper::retrievable("swims", "otter:1"));
  EXPECT_FALSE(testing_keeper::retrievable("dives", "otter:3"));  // the shrunk file's last chunks are gone
  EXPECT_FALSE(testing_keeper::retrievable("heron", "heron:0"));
}

TEST_F(OtherWritersTest, WhenTheLogMissedRowsTheIndexIsRebuiltWhole) {
  engine::reset_index();
  CorpusKeeper keeper(data_);
  keeper.add_chunks("bulk", "file", "/notes/bulk.txt", notes("bulk", 20));
  keeper.settle_index();
  change_in_other_process(data_, "add");
  {
    Database other(std::filesystem::path(data_) / "corpus.db");
    other.exec("DELETE FROM chunk_change_log");  // as if pruned past our last look
  }
  ASSERT_TRUE(keeper.notice_other_writers());
  EXPECT_EQ(engine::changes_since_build(), 0u);
  EXPECT_TRUE(testing_keeper::retrievable("heron", "heron:2"));
}

}  // namespace
}  // namespace zirn
