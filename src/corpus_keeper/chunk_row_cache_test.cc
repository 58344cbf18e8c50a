// The row cache: kept rows never outlive a commit, whoever makes it.
#include "corpus_keeper/chunk_row_cache.h"

#include <gtest/gtest.h>

#include <functional>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;

// Builds a shared row whose only set field is its text, so each test can tell rows apart by text
// alone.
ChunkRowCache::Row row_with_text(std::string text) {
  auto row = std::make_shared<WeightedChunkRow>();
  row->text = std::move(text);
  return row;
}

TEST(ChunkRowCacheTest, KeepsRowsAndAbsencesPerVersionOnly) {
  // A budget of 1 << 20 (1048576) bytes, far above the few short rows kept here, so nothing is
  // dropped for size in this test.
  ChunkRowCache cache("/nonexistent/never-opened.db", 1 << 20);
  ChunkRowCache::Rows rows;
  EXPECT_EQ(cache.take(5, {"a", "b"}, rows), (std::vector<std::string>{"a", "b"}));
  // Keeping lists every id that was asked for, so "b", asked for but given no row, is remembered
  // as having no chunk.
  cache.keep(5, {"a", "b"}, {{"a", row_with_text("alpha")}});

  // "a" comes from the kept rows and "b" is a known absence, so neither is reported missing; only
  // "c", never kept, goes back to be read.
  EXPECT_EQ(cache.take(5, {"a", "b", "c"}, rows), (std::vector<std::string>{"c"}));
  ASSERT_EQ(rows.size(), 1u);  // "b" is known to have no chunk
  EXPECT_EQ(rows.at("a")->text, "alpha");

  rows.clear();
  // Asking at a newer version finds nothing kept and bytes() falls to 0, so moving to version 6
  // dropped every row and absence kept for version 5.
  EXPECT_EQ(cache.take(6, {"a", "b"}, rows), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(cache.bytes(), 0u);
  // Rows read for a version the cache has already left must not be kept, or they would later be
  // served as current.
  cache.keep(5, {"a"}, {{"a", row_with_text("stale")}});  // read for a version already left
  EXPECT_EQ(cache.take(6, {"a"}, rows), (std::vector<std::string>{"a"}));
  EXPECT_TRUE(rows.empty());
}

// The positional take writes only the slots whose ids were kept with a row. It returns the indexes
// of ids it knows nothing about. Slots of ids known to have no chunk keep whatever they held.
TEST(ChunkRowCacheTest, TakesByPositionKeepingWhatWasThere) {
  ChunkRowCache cache("/nonexistent/never-opened.db", 1 << 20);
  cache.keep(5, {"a", "b", "c"}, {{"a", row_with_text("alpha")}, {"c", row_with_text("gamma")}});
  const ChunkRowCache::Row earlier = row_with_text("earlier");
  // Every slot starts as the same `earlier` row, so any slot take leaves alone still compares
  // equal to it.
  std::vector<ChunkRowCache::Row> rows(5, earlier);
  const std::vector<std::string_view> ids = {"c", "x", "b", "a", "y"};
  // "x" at index 1 and "y" at index 4 were never kept, so {1, 4} comes back; "b" at index 2 is a
  // known absence and is not listed.
  EXPECT_EQ(cache.take(5, ids, rows), (std::vector<std::size_t>{1, 4}));
  EXPECT_EQ(rows[0]->text, "gamma");
  EXPECT_EQ(rows[2], earlier);  // "b" has no chunk: left alone
  EXPECT_EQ(rows[3]->text, "alpha");
  EXPECT_EQ(rows[1], earlier);

  std::vector<ChunkRowCache::Row> newer(2);
  // At version 6 nothing from version 5 is kept, so both slots are reported missing and stay null.
  EXPECT_EQ(cache.take(6, {"a", "c"}, newer), (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(newer[0], nullptr);
  EXPECT_EQ(cache.take(5, {"a"}, newer), (std::vector<std::size_t>{0}));  // a version already left
}

// Positional reads through the keeper: the same rows as the map, kept or
// read, and nothing for a chunk that is gone.
TEST_F(KeeperTest, RowsInOrderMatchTheMapAcrossKeptAndReadRows) {
  keeper().add_chunks("src", "file", "/s", {chunk("s:0", "first text", "/f.txt"), chunk("s:1", "second", "/g.txt")});
  // A weight of 0.5 on /g.txt reaches "s:1"; "s:0"'s file has none, so the query's COALESCE gives
  // it 1.0.
  keeper().set_authority("/g.txt", 0.5, "reference");
  const std::vector<std::string_view> ids = {"s:1", "gone", "s:0"};
  // The first round reads the rows and keeps them; the second, at the same version, is served from
  // what was kept. Both rounds must give the same rows.
  for (const char* round : {"read from the database", "kept"}) {
    SCOPED_TRACE(round);
    const std::uint64_t version = keeper().data_version();
    const std::vector<ChunkRowCache::Row> rows = keeper().cached_rows_in_order(ids, version);
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_TRUE(rows[0] && rows[2]);
    EXPECT_EQ(rows[0]->text, "second");
    EXPECT_DOUBLE_EQ(rows[0]->authority_weight, 0.5);
    // "gone" has no row, so its slot stays null and the other two keep their order.
    EXPECT_EQ(rows[1], nullptr);
    EXPECT_EQ(rows[2]->text, "first text");
    EXPECT_DOUBLE_EQ(rows[2]->authority_weight, 1.0);
  }
}

TEST(ChunkRowCacheTest, DropsTheLeastRecentlyUsedBeyondItsBudget) {
  // Three 1000-character rows fit within 4000 bytes; the test expects a fourth to push past that
  // budget.
  ChunkRowCache cache("/nonexistent/never-opened.db", 4000);
  ChunkRowCache::Rows rows;
  for (const char* id : {"1", "2", "3"}) cache.keep(1, {id}, {{id, row_with_text(std::string(1000, 'x'))}});
  // The take of "1" makes "2" the least recently used of the three.
  cache.take(1, {"1"}, rows);  // "1" is now the most recently used
  cache.keep(1, {"4"}, {{"4", row_with_text(std::string(1000, 'y'))}});
  EXPECT_LE(cache.bytes(), 4000u);
  // Only "2" was dropped to get back under the budget; "1", "3" and "4" are still kept.
  EXPECT_EQ(cache.take(1, {"1", "2", "3", "4"}, rows), (std::vector<std::string>{"2"}));
}

// Each change is committed after the rows were read (and kept) once.
TEST_F(KeeperTest, ChunkReadsSeeEveryCommitAfterRowsWereKept) {
  keeper().add_chunks("src", "file", "/s", {chunk("s:0", "first text", "/f.txt"), chunk("s:1", "second", "/f.txt")});
  // A second connection to the same database file commits changes that do not go through the
  // keeper. The kept rows must still be dropped after such a commit.
  Database other(data_dir() / "corpus.db");
  struct Case {
    const char* what;
    std::function<void()> change;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"text rewritten by another connection",
       [&] { other.exec("UPDATE chunks SET text = 'rewritten' WHERE doc_id = 's:0'"); },
       [&] { EXPECT_EQ(keeper().get_chunks_batch({"s:0"}).at("s:0").text, "rewritten"); }},
      {"row deleted by another connection", [&] { other.exec("DELETE FROM chunks WHERE doc_id = 's:1'"); },
       [&] {
         // The deleted row must be gone from both kinds of read, the plain rows and the weights.
         EXPECT_EQ(keeper().get_chunks_batch({"s:0", "s:1"}).count("s:1"), 0u);
         EXPECT_EQ(keeper().get_authority_weights({"s:1"}).count("s:1"), 0u);
       }},
      {"a chunk known missing is stored",
       [&] { keeper().add_chunks("src2", "file", "/t", {chunk("s:1", "back again", "/g.txt")}); },
       [&] { EXPECT_EQ(keeper().get_chunks_batch({"s:1"}).at("s:1").text, "back again"); }},
      {"authority set through the keeper", [&] { keeper().set_authority("/f.txt", 0.5, "reference"); },
       [&] {
         EXPECT_DOUBLE_EQ(keeper().get_authority_weights({"s:0"}).at("s:0"), 0.5);
         EXPECT_DOUBLE_EQ(keeper().get_chunks_with_authority({"s:0"}).at("s:0").authority_weight, 0.5);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Reading both ids first keeps them, along with any known absence, so each check proves the
    // commit made the kept copy be dropped.
    keeper().get_chunks_with_authority({"s:0", "s:1"});  // kept
    c.change();
    c.check();
  }
}

}  // namespace
}  // namespace zirn
