/*
 * Tests WalCheckpointer on a WAL database in a temporary folder, where the fixture makes one
 * commit per 6000-byte row. The checks cover three cases: the background thread copies the log
 * into the database file once the threshold is passed, nothing is copied below the threshold, and
 * the writer's own automatic checkpoint setting is back once the checkpointer is destroyed.
 */
#include "corpus_keeper/wal_checkpointer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

struct WalFixture {
  TempDir dir{"zirn-wal-"};
  Database db{dir.path() / "corpus.db"};
  WalFixture() {
    db.exec("PRAGMA journal_mode=WAL");
    db.exec("CREATE TABLE rows (id INTEGER PRIMARY KEY, body TEXT NOT NULL)");
  }
  // One commit per row, each adding a couple of pages to the log.
  void write_rows(int count, int first = 0) {
    Statement insert = db.prepare("INSERT INTO rows (id, body) VALUES (?, ?)");
    std::string body(6000, 'x');
    for (int row = first; row < first + count; ++row) {
      Transaction tx(db);
      insert.bind(1, row).bind(2, body).run();
      // Resetting lets the one prepared statement insert the next row.
      insert.reset();
      tx.commit();
    }
  }
  std::uintmax_t file_size() const { return fs::file_size(dir.path() / "corpus.db"); }
  int autocheckpoint() {
    Statement st = db.prepare("PRAGMA wal_autocheckpoint");
    return st.step() ? static_cast<int>(st.column_int(0)) : -1;
  }
};

TEST(WalCheckpointer, CopiesTheLogIntoTheDatabaseInTheBackground) {
  WalFixture fixture;
  std::uintmax_t before = fixture.file_size();
  WalCheckpointer checkpointer(fixture.db, 64 * 1024);
  EXPECT_EQ(fixture.autocheckpoint(), 0) << "the commit hook replaces automatic checkpoints";
  // Far below SQLite's own limit of 1000 pages: only the checkpointer copies.
  fixture.write_rows(60);
  // The file grows while a checkpoint copies, before the checkpoint is
  // counted: wait for both.
  ASSERT_TRUE(testing::wait_until(
      [&] { return fixture.file_size() > before + 200'000 && checkpointer.checkpoints_run() > 0; }))
      << "database file still " << fixture.file_size() << " bytes after " << checkpointer.checkpoints_run()
      << " checkpoints";

  // A separate connection must see all 60 rows after the checkpoints.
  Database reader(fixture.dir.path() / "corpus.db");
  Statement count = reader.prepare("SELECT COUNT(*) FROM rows");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 60);
}

TEST(WalCheckpointer, BelowTheThresholdNothingIsCopied) {
  WalFixture fixture;
  // A 1 GiB threshold, which 20 rows of 6000 bytes cannot reach.
  WalCheckpointer checkpointer(fixture.db, 1 << 30);
  fixture.write_rows(20);
  EXPECT_EQ(checkpointer.checkpoints_run(), 0);
}

TEST(WalCheckpointer, RestoresAutomaticCheckpointsWhenDestroyed) {
  WalFixture fixture;
  // A value other than the default, so the test can tell that the checkpointer restored it.
  fixture.db.exec("PRAGMA wal_autocheckpoint=250");
  {
    WalCheckpointer checkpointer(fixture.db, 64 * 1024);
    fixture.write_rows(40);
  }
  EXPECT_EQ(fixture.autocheckpoint(), 250);
  // Ten more rows, with ids 40 to 49, on the same connection after the hook is gone.
  fixture.write_rows(10, 40);  // the writer keeps working without the hook
  Statement count = fixture.db.prepare("SELECT COUNT(*) FROM rows");
  ASSERT_TRUE(count.step());
  EXPECT_EQ(count.column_int(0), 50);
}

}  // namespace
}  // namespace zirn
