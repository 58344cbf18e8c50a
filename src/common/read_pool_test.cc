/*
 * Tests ReadPool against a WAL database that a separate writer connection fills in SetUp. Leased
 * connections keep one prepared Statement per SQL text and hand it back reset. A statement left
 * mid-result pins no snapshot, so a TRUNCATE checkpoint succeeds and new rows are seen. One
 * connection still prepares many distinct texts, and a bad text throws SqliteError. The fixture's
 * members are declared in the order they must be built: the temp folder, the path inside it, then
 * the writer that opens that path.
 */
#include "common/read_pool.h"

#include <gtest/gtest.h>

#include "common/files.h"

namespace zirn {
namespace {

class ReadPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // WAL mode lets pooled readers and this writer work at once, and gives the checkpoint test
    // something to check.
    writer_.exec("PRAGMA journal_mode=WAL");
    writer_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT)");
    insert(1, "one");
    insert(2, "two");
  }
  void insert(int id, const std::string& name) {
    writer_.prepare("INSERT INTO t VALUES (?, ?)").bind(1, id).bind(2, name).run();
  }
  // Steps to the end of the result, collecting column 0 of each row, so the statement is left
  // exhausted.
  static std::vector<std::string> names(Statement& statement) {
    std::vector<std::string> out;
    while (statement.step()) out.push_back(statement.column_text(0));
    return out;
  }

  TempDir dir_;
  std::filesystem::path path_ = dir_.path() / "db.sqlite";
  Database writer_{path_};
};

TEST_F(ReadPoolTest, StatementsAreKeptPerConnectionAndComeBackReset) {
  ReadPool pool(path_, 4, 1 << 20);
  const std::string sql = "SELECT name FROM t WHERE id >= ? ORDER BY id";
  Statement* first = nullptr;
  {
    ReadPool::Lease lease = pool.acquire();
    Statement& statement = lease.statement(sql);
    first = &statement;
    statement.bind(1, 1);
    ASSERT_TRUE(statement.step());  // left mid-result
  }
  // The first lease ended with its block, so this one gets the same idle connection back, and with
  // it the cached statement.
  ReadPool::Lease lease = pool.acquire();
  Statement& again = lease.statement(sql);
  EXPECT_EQ(&again, first) << "the idle connection's statement is reused";
  // Binding again with no explicit reset works, and only id 2 comes back, so the half-read result
  // of the first lease is gone.
  again.bind(1, 2);
  EXPECT_EQ(names(again), std::vector<std::string>{"two"});
}

TEST_F(ReadPoolTest, AStatementLeftMidResultHoldsNoSnapshot) {
  ReadPool pool(path_, 4);
  const std::string sql = "SELECT name FROM t ORDER BY id";
  {
    ReadPool::Lease lease = pool.acquire();
    ASSERT_TRUE(lease.statement(sql).step());
  }
  insert(3, "three");
  // Column 0 of wal_checkpoint is its busy flag. A returned lease whose statement still held a
  // read transaction would make it 1.
  Statement checkpoint = writer_.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
  ASSERT_TRUE(checkpoint.step());
  EXPECT_EQ(checkpoint.column_int(0), 0) << "no reader blocks a full checkpoint";
  ReadPool::Lease lease = pool.acquire();
  EXPECT_EQ(names(lease.statement(sql)), (std::vector<std::string>{"one", "two", "three"}));
}

TEST_F(ReadPoolTest, ManyTextsStillPrepareAndRun) {
  ReadPool pool(path_, 1);
  ReadPool::Lease lease = pool.acquire();
  // Each pass builds a different SQL text, so the single connection prepares 100 distinct
  // statements and must keep answering correctly.
  for (int extra = 0; extra < 100; ++extra) {
    Statement& statement = lease.statement("SELECT name FROM t WHERE id = 1 AND " + std::to_string(extra) + " >= 0");
    EXPECT_EQ(names(statement), std::vector<std::string>{"one"}) << extra;
  }
  EXPECT_THROW(lease.statement("SELECT nope FROM t"), SqliteError);
}

}  // namespace
}  // namespace zirn
