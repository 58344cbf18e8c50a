// The chunk store: adds, removals, reads and their effect on the index.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/clock.h"
#include "common/rename_temp.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::retrievable;

TEST_F(KeeperTest, AddChunksStoresRowsWithDefaultsAndRecordsTheSource) {
  ChunkRecord bare;
  bare.doc_id = "bare:0";
  bare.text = "wombat burrow depth";
  ChunkRecord full = chunk("full:0", "echidna spines", "/docs/a.txt");
  full.file_mtime = 1700000000.25;
  full.source_name = "ignored";
  AddChunksResult result = keeper().add_chunks("zoo", "file", "/docs/zoo.txt", {bare, full});
  EXPECT_EQ(result.chunks, 2);
  // distinct_file_count counts only the files that records name themselves: "bare" names none and
  // "full" names /docs/a.txt, so 1.
  EXPECT_EQ(result.files, 1);  // only records that name their file count
  EXPECT_GE(result.index_time_ms, 0.0);
  EXPECT_EQ(keeper().total_chunks(), 2);
  // The bare record takes the defaults: an empty title, the source path as its file, and the
  // add_chunks source name. Its line and mtime are stored as NULL.
  EXPECT_EQ(query_text("SELECT title || '|' || source_file || '|' || source_name || '|' || "
                       "IFNULL(line, 'null') || '|' || IFNULL(file_mtime, 'null') FROM chunks WHERE doc_id='bare:0'"),
            "|/docs/zoo.txt|zoo|null|null");
  // The record's own `source_name` ("ignored") is not stored: the insert binds the name given to
  // add_chunks.
  EXPECT_EQ(query_text("SELECT file_mtime FROM chunks WHERE doc_id='full:0'"), "1700000000.25");
  std::optional<Json> entry = keeper().source_entry("zoo");
  ASSERT_TRUE(entry);
  Json expected = Json{{"type", "file"}, {"path", "/docs/zoo.txt"}, {"chunks", 2}, {"files", 1},
                       {"ingested_at", entry->at("ingested_at")}, {"watch", false}};
  EXPECT_EQ(dumps(*entry), dumps(expected));
  EXPECT_TRUE(parse_iso8601(entry->at("ingested_at").get<std::string>()));
  EXPECT_TRUE(retrievable("wombat", "bare:0"));
  EXPECT_TRUE(retrievable("echidna", "full:0"));
}

// A manifest write that fails once the rows are committed is reported, and
// the rows are indexed all the same (the next opening writes their entry);
// a manifest whose lock can't be taken stores nothing, as the lock is taken
// before the commit.
TEST_F(KeeperTest, ManifestWriteFailureIsReportedAndTheStoredRowsAreStillIndexed) {
  // Deleting the manifest's temp file before its rename makes the manifest write fail only after
  // the chunks were committed.
  set_before_rename_hook([](const std::string& temp) {
    if (temp.find("sources.json") != std::string::npos) std::filesystem::remove(temp);
  });
  // store_and_index holds the manifest failure until the index has taken the rows, then rethrows
  // it as the system_error expected here.
  EXPECT_THROW(keeper().add_chunks("stuck", "file", "/s", {chunk("s:0", "platypus bill")}), std::system_error);
  set_before_rename_hook(nullptr);
  EXPECT_EQ(testing_keeper::read_text(data_dir() / "sources.json").find("stuck"), std::string::npos);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_TRUE(retrievable("platypus", "s:0"));
  open();
  EXPECT_TRUE(keeper().source_entry("stuck"));

  // A folder where the manifest's lock file belongs.
  std::filesystem::remove(data_dir() / "sources.json.lock");
  // A directory in place of the lock file makes `manifest_.hold()` fail. That hold comes before
  // the transaction, so no row is written.
  std::filesystem::create_directory(data_dir() / "sources.json.lock");
  EXPECT_THROW(keeper().add_chunks("locked", "file", "/l", {chunk("l:0", "numbat stripes")}), std::system_error);
  EXPECT_FALSE(keeper().source_entry("locked"));
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_FALSE(retrievable("numbat", "l:0"));
}

TEST_F(KeeperTest, AddChunksEdgeCases) {
  // With no chunks there is no named file, and distinct_file_count falls back to 1. The source is
  // still recorded.
  AddChunksResult empty = keeper().add_chunks("empty", "directory", "/e", {});
  EXPECT_EQ(empty.chunks, 0);
  EXPECT_EQ(empty.files, 1);
  EXPECT_EQ(keeper().total_sources(), 1);
  ChunkRecord a = chunk("x:0", "kiwi", "/f1");
  ChunkRecord b = chunk("x:1", "kea", "/f2");
  keeper().add_chunks("two", "file", "/", {a, b});
  // Storing the same records again replaces them (INSERT OR REPLACE after dropping each file's
  // earlier rows), so the total stays at 2.
  AddChunksResult again = keeper().add_chunks("two", "file", "/", {a, b});
  EXPECT_EQ(again.files, 2);
  EXPECT_EQ(keeper().total_chunks(), 2);
  EXPECT_EQ(keeper().source_entry("two")->at("chunks"), 2);
}

TEST_F(KeeperTest, WatchDefaultsByType) {
  struct Case { const char* type; bool watch; };
  // Each source is new, so no earlier watch flag carries over and only "directory" defaults to
  // true.
  for (Case c : {Case{"directory", true}, Case{"file", false}, Case{"git", false}, Case{"web", false}}) {
    keeper().add_chunks(std::string("src-") + c.type, c.type, "/p", {});
    EXPECT_EQ(keeper().source_entry(std::string("src-") + c.type)->at("watch"), c.watch) << c.type;
  }
}

TEST_F(KeeperTest, ReservedMemorySourceNameIsRefused) {
  // The name check throws before any lock or transaction, so neither a chunk nor a source is
  // stored.
  EXPECT_THROW(keeper().add_chunks("agent_memory", "file", "/x", {chunk("m:0", "spoof")}), std::invalid_argument);
  EXPECT_EQ(keeper().total_chunks(), 0);
  EXPECT_EQ(keeper().total_sources(), 0);
}

// The rules a restore checks sources by are the store's own: what they
// refuse is never stored.
TEST_F(KeeperTest, SourcesTheRulesRefuseAreNeverStored) {
  struct Case {
    std::string name;
    std::string type;
    std::string path;
    std::string says;
  };
  const Case cases[] = {
      {"root", "directory", "/", "whole file system"},
      {"root again", "directory", "//usr/..", "whole file system"},
      {"keys", "directory", data_dir().string(), "data folder"},
      {"key file", "file", (data_dir() / "secret.key").string(), "data folder"},
      {"odd", "ftp", "/x", "Unknown source type"},
      {"empty", "file", "", "needs a path"},
      {std::string("nul\0name", 8), "file", "/x", "NUL"},
      {std::string(257, 'n'), "file", "/x", "longer than 256"},
  };
  // Each case must throw invalid_argument with a message that contains its fragment; a call that
  // returns counts as a failure.
  for (const Case& c : cases) {
    try {
      keeper().add_chunks(c.name, c.type, c.path, {chunk("r:0", "refused", "/x")});
      ADD_FAILURE() << c.name << ": stored";
    } catch (const std::invalid_argument& error) {
      EXPECT_NE(std::string(error.what()).find(c.says), std::string::npos) << c.name << ": " << error.what();
    }
  }
  EXPECT_EQ(keeper().total_chunks(), 0);
  EXPECT_EQ(keeper().total_sources(), 0);
}

TEST_F(KeeperTest, ReingestingAShrunkFileDropsItsTrailingChunks) {
  keeper().add_chunks("s", "file", "/doc.txt",
                      {chunk("d:0", "first kestrel", "/doc.txt"), chunk("d:1", "second kestrel", "/doc.txt"),
                       chunk("d:2", "third osprey", "/doc.txt"), chunk("o:0", "other file", "/other.txt")});
  // This batch names only /doc.txt, so only that file's earlier rows are dropped: "d:1" and "d:2"
  // go and /other.txt's row stays.
  keeper().add_chunks("s", "file", "/doc.txt", {chunk("d:0", "first kestrel", "/doc.txt")});
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '/doc.txt'"), 1);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '/other.txt'"), 1);
  EXPECT_EQ(keeper().total_chunks(), 2);
  EXPECT_FALSE(retrievable("osprey", "d:2"));
}

TEST_F(KeeperTest, RemoveSource) {
  keeper().store_artifact("what is a quoll", "An answer.", Json::array(), 3, 1);
  // An unknown name has no listing, rows, files or origin, so the transaction rolls back and the
  // artifact is not marked stale.
  EXPECT_EQ(keeper().remove_source("missing").removed, 0);
  EXPECT_NE(query_text("SELECT corpus_version FROM knowledge_artifacts"), "stale");

  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "quoll den"), chunk("a:1", "quoll diet")});
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "numbat termites")});
  keeper().store_artifact("what is a quoll", "An answer.", Json::array(), 3, 1);
  // `removed` counts the one source and `chunks_removed` its two rows; the commit also marks every
  // artifact stale.
  RemoveResult removed = keeper().remove_source("a");
  EXPECT_EQ(removed.removed, 1);
  EXPECT_EQ(removed.chunks_removed, 2);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(query_text("SELECT corpus_version FROM knowledge_artifacts"), "stale");
  EXPECT_FALSE(retrievable("quoll", "a:0"));
  EXPECT_TRUE(retrievable("numbat", "b:0"));
}

TEST_F(KeeperTest, RemovingTheLastSourceEmptiesTheIndexButKeepsMemories) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "dingo tracks")});
  std::string memory = keeper().store_memory("the dingo prefers dusk");
  // The memory's mirror chunk is not under source "a", so it is the one chunk left and is still
  // found.
  keeper().remove_source("a");
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_TRUE(retrievable("dingo", memory));
  EXPECT_FALSE(retrievable("dingo", "a:0"));
  keeper().delete_memory(memory);
  keeper().add_chunks("b", "file", "/b", {chunk("b:0", "bilby ears")});
  // With no chunk left, finish_index_change empties the index, so even the word just removed finds
  // nothing.
  keeper().remove_source("b");
  EXPECT_TRUE(engine::retrieve("bilby", 10).empty());
}

TEST_F(KeeperTest, RemoveAllKeepsMemoryMirrorChunks) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "platypus bill"), chunk("a:1", "platypus eggs")});
  std::string memory = keeper().store_memory("the platypus is venomous", std::vector<std::string>{"fact"});
  keeper().store_artifact("platypus facts", "Answer.", Json::array(), 2, 1);
  // `removed` is the manifest's entry count (only "a" here) and `chunks_removed` counts rows
  // outside the memory source (2). Artifacts are deleted, not marked stale.
  RemoveResult result = keeper().remove_all();
  EXPECT_EQ(result.removed, 1);
  EXPECT_EQ(result.chunks_removed, 2);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(keeper().total_sources(), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM knowledge_artifacts"), 0);
  std::vector<MemoryHit> hits = keeper().recall_memories("platypus venomous");
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].record.memory_id, memory);
  EXPECT_FALSE(retrievable("platypus", "a:0"));
}

TEST_F(KeeperTest, ChunkReads) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "text zero", "/dir/x.txt"), chunk("a:1", "text one", "/y.txt")});
  keeper().set_authority("/dir/x.txt", 0.85, "reference");
  EXPECT_TRUE(keeper().get_chunks_batch({}).empty());
  // A repeated id and an unknown one add nothing, because the result is a map keyed by id holding
  // only stored rows.
  auto rows = keeper().get_chunks_batch({"a:0", "a:0", "nope"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows.at("a:0").text, "text zero");
  EXPECT_EQ(rows.at("a:0").line, 1);
  auto weighted = keeper().get_chunks_with_authority({"a:0", "a:1"});
  EXPECT_DOUBLE_EQ(weighted.at("a:0").authority_weight, 0.85);
  // /y.txt has no authority row, so the query's COALESCE gives it 1.0.
  EXPECT_DOUBLE_EQ(weighted.at("a:1").authority_weight, 1.0);
  auto weights = keeper().get_authority_weights({"a:0", "a:1", "nope"});
  EXPECT_EQ(weights, (std::unordered_map<std::string, double>{{"a:0", 0.85}, {"a:1", 1.0}}));
  EXPECT_EQ(keeper().get_chunk_text("a:1"), "text one");
  // An unknown id gives an empty string, which cannot be told apart from an empty stored text.
  EXPECT_EQ(keeper().get_chunk_text("nope"), "");
  ASSERT_TRUE(keeper().get_chunk_meta("a:0"));
  EXPECT_EQ(keeper().get_chunk_meta("a:0")->source_file, "/dir/x.txt");
  EXPECT_FALSE(keeper().get_chunk_meta("nope"));
}

// Reads use their own connections: an open write transaction neither blocks
// them nor shows them its uncommitted rows, and they see each commit.
TEST_F(KeeperTest, ReadsDontWaitForAnOpenWriteTransaction) {
  keeper().add_chunks("a", "file", "/a", {chunk("a:0", "committed", "/a.txt")});
  std::string during;
  // The update runs inside the write transaction that run_write holds. The read inside it goes
  // through a reader connection and still sees the committed text.
  keeper().run_write([&](Database& db) {
    db.prepare("UPDATE chunks SET text = 'uncommitted' WHERE doc_id = 'a:0'").run();
    during = keeper().get_chunk_text("a:0");
  });
  EXPECT_EQ(during, "committed");
  // Once run_write returns, the update is committed and reads see it.
  EXPECT_EQ(keeper().get_chunk_text("a:0"), "uncommitted");
}

// 12000 ids exceed IDS_PER_STATEMENT (5000), so reads run in batches of 5000, 5000 and 2000. The
// last batch pads to 2048 placeholders, with 48 bound to NULL.
TEST_F(KeeperTest, BatchReadsBeyondTheParameterLimit) {
  std::vector<ChunkRecord> records;
  std::vector<std::string> ids;
  for (int i = 0; i < 12000; ++i) {
    records.push_back(chunk("big:" + std::to_string(i), "row " + std::to_string(i), "/big.txt"));
    ids.push_back(records.back().doc_id);
  }
  // 12000 records is at least LARGE_BATCH (1000), so memory is given back before indexing. Since
  // 12000 × 8 exceeds the 0 rows already stored, the table is recounted rather than each id looked
  // up.
  keeper().add_chunks("big", "file", "/big.txt", records);
  EXPECT_EQ(keeper().get_chunks_batch(ids).size(), 12000u);
  EXPECT_EQ(keeper().get_chunks_with_authority(ids).size(), 12000u);
}

}  // namespace
}  // namespace zirn
