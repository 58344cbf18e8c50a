// A writer killed with SIGKILL in the middle of add_chunks leaves each batch
// whole or absent, sources.json parseable, and every stored batch listed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::wait_until;

// Setting this variable to the temp folder is what makes CrashSafetyChild.Writer run instead of
// skipping.
constexpr const char* CHILD_ENV = "ZIRN_KEEPER_CRASH_CHILD_DIR";
// Set: the child stops after the commit of its second batch, before the
// manifest write, and says so in a file ("committed-1").
constexpr const char* HOLD_ENV = "ZIRN_KEEPER_CRASH_HOLD_AT_COMMIT";
// Each batch holds 40000 rows spread over 50 files; the recovery test below checks both numbers on
// the relisted entry.
constexpr int BATCH_ROWS = 40000;

// Doc ids are "b<number>:<i>" and files are "/batch<number>/f<i % 50>", so every batch covers
// exactly 50 distinct files.
std::vector<ChunkRecord> batch(int number) {
  std::vector<ChunkRecord> records;
  records.reserve(BATCH_ROWS);
  for (int i = 0; i < BATCH_ROWS; ++i) {
    records.push_back(testing_keeper::chunk("b" + std::to_string(number) + ":" + std::to_string(i),
                                            "crash batch row with some words " + std::to_string(i),
                                            "/batch" + std::to_string(number) + "/f" + std::to_string(i % 50)));
  }
  return records;
}

// The writer, run in a child process: adds batches until it is killed.
TEST(CrashSafetyChild, Writer) {
  const char* dir = std::getenv(CHILD_ENV);
  // Without the variable the test skips, so a normal run never enters the endless writer loop.
  if (!dir) GTEST_SKIP() << "runs only as the child of CrashSafety.KilledWriterLeavesWholeBatches";
  CorpusKeeper keeper((fs::path(dir) / "data").string());
  int number = 0;
  if (std::getenv(HOLD_ENV) != nullptr) {
    // The hook runs after each batch's commit and captures number by reference. Batch 0 passes
    // through untouched, so its manifest write completes; batch 1 writes committed-1 and then
    // blocks until SIGKILL.
    keeper._set_committed_hook([&] {
      if (number == 0) return;
      testing_keeper::write_text(fs::path(dir) / ("committed-" + std::to_string(number)), "");
      for (;;) ::pause();  // until killed
    });
  }
  // A started-N marker is written before each add_chunks call, so started-2 existing means batches
  // 0 and 1 have returned.
  for (;; ++number) {
    std::vector<ChunkRecord> records = batch(number);
    testing_keeper::write_text(fs::path(dir) / ("started-" + std::to_string(number)), "");
    keeper.add_chunks("batch-" + std::to_string(number), "file", "/batch" + std::to_string(number), records);
  }
}

// The parent gets the child's pid, or -1 if fork fails, which ASSERT_GT catches. The child sets
// its environment, sends stdout to /dev/null and re-runs this binary filtered to the writer;
// _exit(127) runs only if execv fails.
pid_t spawn_writer(const fs::path& dir, bool hold_at_commit = false) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv(CHILD_ENV, dir.c_str(), 1);
  if (hold_at_commit) ::setenv(HOLD_ENV, "1", 1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=CrashSafetyChild.Writer", nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv));
  ::_exit(127);
}

TEST(CrashSafety, KilledWriterLeavesWholeBatches) {
  // Three delays after batch 2 starts, so the kill lands at different points of that batch's
  // write.
  for (int delay_ms : {5, 60, 150}) {
    TempDir dir("zirn-crash-");
    pid_t child = spawn_writer(dir.path());
    ASSERT_GT(child, 0);
    bool in_flight = wait_until([&] { return fs::exists(dir.path() / "started-2"); }, 120);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    // These checks come after the kill and the reap, so a failure never leaves the child running.
    ASSERT_TRUE(in_flight) << "writer never reached its third batch";
    ASSERT_TRUE(WIFSIGNALED(status));

    // Reopening must show every source with exactly BATCH_ROWS rows, meaning no partial batch, and
    // at least the two batches that had finished.
    CorpusKeeper keeper((dir.path() / "data").string());
    Statement st = keeper.database().prepare("SELECT source_name, COUNT(*) FROM chunks GROUP BY source_name");
    int whole = 0;
    while (st.step()) {
      EXPECT_EQ(st.column_int(1), BATCH_ROWS) << st.column_text(0) << " after " << delay_ms << " ms";
      ++whole;
    }
    EXPECT_GE(whole, 2);
    // sources.json must still parse as an object naming at least the two finished batches.
    std::optional<std::string> manifest = read_file(dir.path() / "data" / "sources.json");
    ASSERT_TRUE(manifest);
    std::optional<Json> parsed = parse_json(*manifest);
    ASSERT_TRUE(parsed && parsed->is_object()) << *manifest;
    EXPECT_GE(parsed->size(), 2u);
    // Background indexing of the recovered rows must end before this iteration's keeper and folder
    // are destroyed.
    ASSERT_TRUE(wait_until([&] { return !keeper.indexing(); }, 60));
  }
}

// Counts rows through a separate connection while the child sits paused; any exception, such as a
// busy database, counts as 0 rows.
std::int64_t committed_rows(const fs::path& db_path, const std::string& source_name) {
  try {
    Database db(db_path);
    Statement st = db.prepare("SELECT COUNT(*) FROM chunks WHERE source_name = ?");
    st.bind(1, source_name);
    return st.step() ? st.column_int(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// The kill lands after a batch's rows committed and before sources.json
// names it: start-up lists the batch again, and it can be removed by name.
TEST(CrashSafety, KillBetweenTheRowsCommitAndTheManifestWriteLosesNoSource) {
  TempDir dir("zirn-crash-");
  const fs::path data = dir.path() / "data";
  pid_t child = spawn_writer(dir.path(), true);
  ASSERT_GT(child, 0);
  const std::string target = "batch-1";
  // committed-1 appears only after batch-1's rows committed and before its manifest write.
  const bool started = wait_until([&] { return fs::exists(dir.path() / "committed-1"); }, 120);
  const bool committed = started && committed_rows(data / "corpus.db", target) == BATCH_ROWS;
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(started) << "writer never reached its second batch";
  ASSERT_TRUE(committed) << target << " never committed";
  std::optional<Json> before = parse_json(read_file(data / "sources.json").value_or(""));
  ASSERT_TRUE(before && before->is_object());
  // With only batch-0 listed, earlier_rows is 1 × 40000 = 40000.
  ASSERT_FALSE(before->contains(target)) << "the manifest was written before the kill";
  const std::int64_t earlier_rows = static_cast<std::int64_t>(before->size()) * BATCH_ROWS;

  ::testing::internal::CaptureStdout();
  {
    // Opening relists the committed but unlisted batch-1 from its rows. Its entry takes type
    // "file" and path "/batch1" (the source name without its hyphen), with 40000 chunks and 50
    // files.
    CorpusKeeper keeper(data.string());
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(printed.find("'" + target + "' (" + std::to_string(BATCH_ROWS) + " chunks)"), std::string::npos)
        << printed;
    std::optional<Json> entry = keeper.source_entry(target);
    ASSERT_TRUE(entry);
    EXPECT_EQ((*entry)["type"], "file");
    EXPECT_EQ((*entry)["path"], "/" + replace_all(target, "-", ""));
    EXPECT_EQ((*entry)["chunks"], BATCH_ROWS);
    EXPECT_EQ((*entry)["files"], 50);
    ASSERT_TRUE(wait_until([&] { return !keeper.indexing(); }, 60));
    // The relisted source can be removed by name, which takes all 40000 rows and the entry with
    // it.
    RemoveResult removed = keeper.remove_source(target);
    EXPECT_EQ(removed.chunks_removed, BATCH_ROWS);
    EXPECT_FALSE(keeper.source_entry(target));
  }
  // After reopening, only the earlier rows remain: the removal persisted, and batch-1 is not
  // relisted a second time.
  CorpusKeeper reopened(data.string());
  EXPECT_EQ(reopened.total_chunks(), earlier_rows);
  ASSERT_TRUE(wait_until([&] { return !reopened.indexing(); }, 60));
}

}  // namespace
}  // namespace zirn
