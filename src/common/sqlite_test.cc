#include "common/sqlite.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "common/files.h"

namespace zirn {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  TempDir dir_;
  Database db_{dir_.path() / "test.db"};
  void SetUp() override { db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT, score REAL, data BLOB)"); }
  int count() {
    Statement statement = db_.prepare("SELECT COUNT(*) FROM t");
    statement.step();
    return static_cast<int>(statement.column_int(0));
  }
};

TEST_F(SqliteTest, BindsAndReadsEveryType) {
  Statement insert = db_.prepare("INSERT INTO t (name, score, data) VALUES (?, ?, ?)");
  insert.bind(1, "it's; DROP TABLE t").bind(2, 2.5).bind_blob(3, std::string("a\0b", 3)).run();
  EXPECT_EQ(db_.last_insert_rowid(), 1);
  EXPECT_EQ(db_.changes(), 1);
  insert.reset();
  insert.bind(1, std::optional<std::string>{}).bind(2, nullptr).bind(3, nullptr).run();

  Statement select = db_.prepare("SELECT id, name, score, data FROM t ORDER BY id");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_count(), 4);
  EXPECT_EQ(select.column_name(1), "name");
  EXPECT_EQ(select.column_text(1), "it's; DROP TABLE t");
  EXPECT_EQ(select.column_double(2), 2.5);
  EXPECT_EQ(select.column_text(3), std::string("a\0b", 3));
  ASSERT_TRUE(select.step());
  EXPECT_TRUE(select.is_null(1));
  EXPECT_EQ(select.column_optional_text(1), std::nullopt);
  EXPECT_FALSE(select.step());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    Transaction tx(db_);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count(), 0);
  try {
    Transaction tx(db_);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 0);
  {
    Transaction tx(db_, Transaction::Mode::deferred);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    tx.commit();
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, SecondWriterWaitsThenFailsWithBusy) {
  Database other(dir_.path() / "test.db", 50);
  Transaction tx(db_);
  EXPECT_THROW(Transaction{other}, SqliteError);
}

TEST_F(SqliteTest, ErrorsCarryCodesAndMessages) {
  try {
    db_.prepare("SELECT nope FROM t");
    FAIL() << "no throw";
  } catch (const SqliteError& error) {
    EXPECT_NE(std::string(error.what()).find("nope"), std::string::npos);
  }
  db_.exec("CREATE UNIQUE INDEX t_name ON t(name)");
  db_.exec("INSERT INTO t (name) VALUES ('x')");
  Statement insert = db_.prepare("INSERT INTO t (name) VALUES ('x')");
  try {
    insert.run();
    FAIL() << "no throw";
  } catch (const SqliteError& error) {
    EXPECT_EQ(error.code() & 0xff, 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_TRUE(db_.has_column("t", "score"));
  EXPECT_FALSE(db_.has_column("t", "missing"));
  EXPECT_FALSE(db_.has_column("no_table", "id"));
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
  EXPECT_EQ(sql_placeholders(0), "");
}

}  // namespace
}  // namespace zirn
