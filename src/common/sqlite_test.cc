/*
 * Tests for the SQLite wrappers Database, Statement and Transaction. They cover binding and
 * reading each column type and rollback when a Transaction is not committed. They also cover busy
 * failure between two connections, a write on a shared connection that must wait for an older read
 * snapshot, copying a database as a read transaction sees it, and error codes and messages. The
 * fixture opens a file database in a temporary directory and creates table t before each test. The
 * shared-connection test coordinates a forked process through pipes and a thread through a promise
 * and the write-retry hook.
 */
#include "common/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <thread>

#include "common/files.h"

namespace zirn {
namespace {

class SqliteTest : public ::testing::Test {
 protected:
  // dir_ is declared before db_, so it is constructed first and destroyed last; db_'s path depends
  // on it.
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
  // bind returns the statement, so calls chain. The quote and semicolon come back verbatim as
  // text. The blob's length of 3 is given explicitly because it holds a NUL.
  insert.bind(1, "it's; DROP TABLE t").bind(2, 2.5).bind_blob(3, std::string("a\0b", 3)).run();
  EXPECT_EQ(db_.last_insert_rowid(), 1);
  EXPECT_EQ(db_.changes(), 1);
  // reset is needed before the statement can run again with new bindings.
  insert.reset();
  // An empty optional and nullptr each bind NULL, as the second row's checks show.
  insert.bind(1, std::optional<std::string>{}).bind(2, nullptr).bind(3, nullptr).run();

  Statement select = db_.prepare("SELECT id, name, score, data FROM t ORDER BY id");
  ASSERT_TRUE(select.step());
  EXPECT_EQ(select.column_count(), 4);
  EXPECT_EQ(select.column_name(1), "name");
  EXPECT_EQ(select.column_text(1), "it's; DROP TABLE t");
  EXPECT_EQ(select.column_double(2), 2.5);
  // column_text on a blob returns all three bytes, the NUL included.
  EXPECT_EQ(select.column_text(3), std::string("a\0b", 3));
  ASSERT_TRUE(select.step());
  EXPECT_TRUE(select.is_null(1));
  EXPECT_EQ(select.column_optional_text(1), std::nullopt);
  EXPECT_FALSE(select.step());
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  {
    // The Transaction leaves scope without commit, so its destructor rolls the insert back.
    Transaction tx(db_);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    EXPECT_TRUE(db_.in_transaction());
  }
  EXPECT_FALSE(db_.in_transaction());
  EXPECT_EQ(count(), 0);
  try {
    // Unwinding from the exception rolls back the same way.
    Transaction tx(db_);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(count(), 0);
  {
    // A deferred transaction also persists once commit is called.
    Transaction tx(db_, Transaction::Mode::deferred);
    db_.exec("INSERT INTO t (name) VALUES ('a')");
    tx.commit();
  }
  EXPECT_EQ(count(), 1);
}

TEST_F(SqliteTest, SecondWriterWaitsThenFailsWithBusy) {
  // other opens the same file with 50 as its second argument, the wait the test name says it makes
  // before failing.
  Database other(dir_.path() / "test.db", 50);
  Transaction tx(db_);
  // This relies on the default mode taking the write lock when the transaction begins, so other's
  // begin fails while tx is open.
  EXPECT_THROW(Transaction{other}, SqliteError);
}

// A connection shared between threads: one thread's read holds a snapshot
// that another process's commit then passes, and another thread begins a
// write on the connection meanwhile. The write waits for the read to end,
// as it waits for another writer, instead of failing "database is locked".
TEST(SqliteShared, AWriteWaitsForAnOlderSnapshotOfItsConnection) {
  TempDir dir;
  const std::filesystem::path file = dir.path() / "shared.db";
  {
    Database setup(file);
    // WAL mode lets the parent's open read keep its snapshot while the child commits.
    setup.exec("PRAGMA journal_mode=WAL; CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1)");
  }
  // go tells the child to commit; done carries back 'y' or 'n' for whether the commit worked.
  int go[2];
  int done[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(done), 0);
  // The fork happens before the parent opens shared, so the child inherits no open SQLite
  // connection.
  const pid_t other = ::fork();
  ASSERT_GE(other, 0);
  if (other == 0) {  // another process on the file: one commit when told
    char byte = 0;
    if (::read(go[0], &byte, 1) != 1) ::_exit(1);
    sqlite3* db = nullptr;
    const bool wrote = sqlite3_open(file.c_str(), &db) == SQLITE_OK &&
                       sqlite3_exec(db, "INSERT INTO t VALUES (2)", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    byte = wrote ? 'y' : 'n';
    ::_exit(::write(done[1], &byte, 1) == 1 ? 0 : 1);
  }
  Database shared(file);
  Statement reading = shared.prepare("SELECT n FROM t");
  // The unfinished step keeps a read open, holding the snapshot with row 1 only.
  ASSERT_TRUE(reading.step());
  char byte = 'g';
  ASSERT_EQ(::write(go[1], &byte, 1), 1);
  ASSERT_EQ(::read(done[0], &byte, 1), 1);
  // The child's commit of row 2 has now passed that snapshot.
  ASSERT_EQ(byte, 'y');
  ::waitpid(other, nullptr, 0);

  std::promise<void> tried;  // the write met the older snapshot, or ended
  std::once_flag told;
  // call_once matters because both the retry hook and the writer thread's end call tell, and a
  // second set_value on a promise throws.
  auto tell = [&] { std::call_once(told, [&] { tried.set_value(); }); };
  set_write_retry_hook(tell);
  std::string failure;
  std::thread writer([&] {
    try {
      Transaction tx(shared);
      shared.exec("INSERT INTO t VALUES (3)");
      tx.commit();
    } catch (const SqliteError& error) {
      failure = error.what();
    }
    tell();
  });
  // Once the writer has met the snapshot or finished, resetting the reading statement ends the
  // read and lets the write go on.
  tried.get_future().wait();
  reading.reset();  // the read ends
  writer.join();
  // The hook is cleared before tell and the locals it captures go out of scope.
  set_write_retry_hook(nullptr);
  for (int pipe_end : {go[0], go[1], done[0], done[1]}) ::close(pipe_end);
  EXPECT_EQ(failure, "");
  Statement rows = shared.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(rows.step());
  // Rows 1, 2 (child) and 3 (writer).
  EXPECT_EQ(rows.column_int(0), 3);
}

// A copy made in a read transaction is the database as that transaction
// sees it: what another connection committed since it began (in WAL mode,
// as the stores run) is not in it.
TEST_F(SqliteTest, ACopyIsTheDatabaseAsItsReadTransactionSeesIt) {
  db_.exec("PRAGMA journal_mode=WAL");
  db_.exec("INSERT INTO t (name) VALUES ('before')");
  Database reader(dir_.path() / "test.db");
  reader.exec("BEGIN");
  // BEGIN alone starts no snapshot in SQLite; the first read does, so this SELECT fixes what the
  // reader sees.
  reader.exec("SELECT COUNT(*) FROM t");
  db_.exec("INSERT INTO t (name) VALUES ('after')");
  copy_database_to(reader, dir_.path() / "copy.db");
  reader.exec("ROLLBACK");
  Database copy(dir_.path() / "copy.db");
  Statement names = copy.prepare("SELECT group_concat(name) FROM t");
  ASSERT_TRUE(names.step());
  EXPECT_EQ(names.column_text(0), "before");
  // Both rows are in the file itself, so the copy's single 'before' row comes from the read
  // transaction.
  EXPECT_EQ(count(), 2);
}

TEST_F(SqliteTest, ErrorsCarryCodesAndMessages) {
  try {
    db_.prepare("SELECT nope FROM t");
    FAIL() << "no throw";
  } catch (const SqliteError& error) {
    // The message names the unknown column.
    EXPECT_NE(std::string(error.what()).find("nope"), std::string::npos);
  }
  db_.exec("CREATE UNIQUE INDEX t_name ON t(name)");
  db_.exec("INSERT INTO t (name) VALUES ('x')");
  Statement insert = db_.prepare("INSERT INTO t (name) VALUES ('x')");
  try {
    insert.run();
    FAIL() << "no throw";
  } catch (const SqliteError& error) {
    // The unique violation comes back as an extended code; masking with 0xff keeps the primary
    // code. For example, SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff is 19.
    EXPECT_EQ(error.code() & 0xff, 19);  // SQLITE_CONSTRAINT
  }
  EXPECT_TRUE(db_.has_column("t", "score"));
  EXPECT_FALSE(db_.has_column("t", "missing"));
  // A missing table yields false rather than an error.
  EXPECT_FALSE(db_.has_column("no_table", "id"));
  EXPECT_EQ(sql_placeholders(3), "?,?,?");
  EXPECT_EQ(sql_placeholders(0), "");
}

}  // namespace
}  // namespace zirn
