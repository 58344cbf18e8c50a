// A writer killed with SIGKILL in the middle of add_chunks leaves each batch
// whole or absent, and sources.json parseable.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::wait_until;

constexpr const char* CHILD_ENV = "ZIRN_KEEPER_CRASH_CHILD_DIR";
constexpr int BATCH_ROWS = 40000;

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
  if (!dir) GTEST_SKIP() << "runs only as the child of CrashSafety.KilledWriterLeavesWholeBatches";
  CorpusKeeper keeper((fs::path(dir) / "data").string());
  for (int number = 0;; ++number) {
    std::vector<ChunkRecord> records = batch(number);
    testing_keeper::write_text(fs::path(dir) / ("started-" + std::to_string(number)), "");
    keeper.add_chunks("batch-" + std::to_string(number), "file", "/batch", records);
  }
}

pid_t spawn_writer(const fs::path& dir) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  ::setenv(CHILD_ENV, dir.c_str(), 1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, STDOUT_FILENO);
  const char* argv[] = {"/proc/self/exe", "--gtest_filter=CrashSafetyChild.Writer", nullptr};
  ::execv(argv[0], const_cast<char* const*>(argv));
  ::_exit(127);
}

TEST(CrashSafety, KilledWriterLeavesWholeBatches) {
  for (int delay_ms : {5, 60, 150}) {
    TempDir dir("zirn-crash-");
    pid_t child = spawn_writer(dir.path());
    ASSERT_GT(child, 0);
    bool in_flight = wait_until([&] { return fs::exists(dir.path() / "started-2"); }, 120);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(in_flight) << "writer never reached its third batch";
    ASSERT_TRUE(WIFSIGNALED(status));

    CorpusKeeper keeper((dir.path() / "data").string());
    Statement st = keeper.database().prepare("SELECT source_name, COUNT(*) FROM chunks GROUP BY source_name");
    int whole = 0;
    while (st.step()) {
      EXPECT_EQ(st.column_int(1), BATCH_ROWS) << st.column_text(0) << " after " << delay_ms << " ms";
      ++whole;
    }
    EXPECT_GE(whole, 2);
    std::optional<std::string> manifest = read_file(dir.path() / "data" / "sources.json");
    ASSERT_TRUE(manifest);
    std::optional<Json> parsed = parse_json(*manifest);
    ASSERT_TRUE(parsed && parsed->is_object()) << *manifest;
    EXPECT_GE(parsed->size(), 2u);
    ASSERT_TRUE(wait_until([&] { return !keeper.indexing(); }, 60));
  }
}

}  // namespace
}  // namespace zirn
