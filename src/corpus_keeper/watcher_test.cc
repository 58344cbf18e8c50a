// The folder watcher thread and one poll.
#include <gtest/gtest.h>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::wait_until;
using testing_keeper::write_text;
namespace fs = std::filesystem;

// Reads the comm file of each thread of this process under /proc/self/task, stripped, and returns
// true at the first one equal to `name`.
bool thread_named(const std::string& name) {
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    if (strip(testing_keeper::read_text(task.path() / "comm")) == name) return true;
  }
  return false;
}

TEST_F(KeeperTest, WatcherStartsOnceAndRefreshesChangedFolders) {
  fs::path folder = dir_.path() / "watched";
  write_text(folder / "a.txt", "first paragraph");
  std::vector<ChunkRecord> records = testing_keeper::paragraph_chunks((folder / "a.txt").string(), "w");
  records[0].file_mtime = 1;  // stored time differs from the file's: reads as changed
  keeper().add_chunks("w", "directory", folder.string(), records);

  ::testing::internal::CaptureStdout();
  keeper().start_watcher(0.05);
  // A second start while the watcher runs is expected to change nothing: the checks below want a
  // single banner, showing the first interval.
  keeper().start_watcher(60);
  // Polls until the keeper finds no change left in source w, which holds once a watcher poll has
  // refreshed a.txt.
  ASSERT_TRUE(wait_until([&] { return keeper().check_for_changes("w").empty(); }));
  keeper().stop_watcher();  // returns after the poll in progress: all it prints is out
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output.find("  Auto-refresh watcher started (interval=0.05s)\n"), 0u) << output;
  // Searching from offset 10 skips the first banner, which starts at 0, so any second banner
  // anywhere later fails the check.
  EXPECT_EQ(output.find("Auto-refresh watcher started", 10), std::string::npos) << output;
  // Because the stored mtime differs, a.txt counts as changed: its one old chunk is dropped and
  // one new chunk is added.
  EXPECT_NE(output.find("  Auto-refresh [w]: 0 new, 1 changed, 0 deleted\n    Refreshed: +1 -1 chunks\n"),
            std::string::npos)
      << output;
  EXPECT_FALSE(keeper().watcher_running());
}

TEST_F(KeeperTest, WatcherThreadIsNamedAndStops) {
  ::testing::internal::CaptureStdout();
  keeper().start_watcher(60);
  // Waits for a thread named zirn-watcher to appear, and after the stop, for it to be gone.
  EXPECT_TRUE(wait_until([] { return thread_named("zirn-watcher"); }));
  keeper().stop_watcher();
  EXPECT_TRUE(wait_until([] { return !thread_named("zirn-watcher"); }));
  keeper().start_watcher(60);  // a restart after a stop runs one loop again
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(output, "  Auto-refresh watcher started (interval=60s)\n  Auto-refresh watcher started (interval=60s)\n");
}

TEST_F(KeeperTest, PollSkipsUnwatchedSourcesAndStripsControlCharacters) {
  fs::path folder = dir_.path() / "f";
  write_text(folder / "a.txt", "text");
  keeper().add_chunks("plain", "file", (folder / "a.txt").string(), {});
  // The escape byte in this source's name is expected to be dropped from the printed name, which
  // leaves [31m.
  keeper().add_chunks("dir\x1b[31m", "directory", folder.string(), {});
  fs::path other = dir_.path() / "g";
  write_text(other / "b.txt", "other text");
  keeper().add_chunks("git", "git", other.string(), {});
  ::testing::internal::CaptureStdout();
  keeper()._poll_watched_sources();
  std::string output = ::testing::internal::GetCapturedStdout();
  // Only the directory source is reported: the file and git sources print nothing. a.txt had no
  // stored chunks, so it counts as one new file.
  EXPECT_EQ(output, "  Auto-refresh [dir[31m]: 1 new, 0 changed, 0 deleted\n    Refreshed: +1 -0 chunks\n");
}

TEST_F(KeeperTest, FailingRefreshIsReportedAndThePollGoesOn) {
  fs::path one = dir_.path() / "one";
  fs::path two = dir_.path() / "two";
  write_text(one / "a.txt", "alpha");
  write_text(two / "b.txt", "bravo");
  keeper().add_chunks("one", "directory", one.string(), {});
  keeper().add_chunks("two", "directory", two.string(), {});
  keeper().set_chunk_file([](const std::string& path, const std::string& name) {
    // Every chunking for source one fails, so its refresh throws while the refresh of source two
    // goes on.
    if (name == "one") throw std::runtime_error("chunker broke");
    return testing_keeper::paragraph_chunks(path, name);
  });
  ::testing::internal::CaptureStdout();
  keeper()._poll_watched_sources();
  std::string output = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(output.find("  Auto-refresh [one]: 1 new, 0 changed, 0 deleted\n    Refresh failed: chunker broke\n"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("    Refreshed: +1 -0 chunks"), std::string::npos) << output;
}

}  // namespace
}  // namespace zirn
