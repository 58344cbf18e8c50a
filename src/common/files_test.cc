/*
 * Checks atomic rewrites, failures that leave nothing behind, folder creation, temp-folder cleanup
 * and env_var's empty handling on the real file system.
 */
#include "common/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <system_error>

namespace zirn {
namespace {

TEST(Files, AtomicWriteReplacesWholeFileWithMode) {
  TempDir dir;
  auto path = dir.path() / "sources.json";
  write_file_atomic(path, "first");
  // An embedded NUL checks that data is written by length, not as a C string. The second write
  // also changes the mode to 0640.
  write_file_atomic(path, std::string("sec\0nd", 6), 0640);
  EXPECT_EQ(read_file(path), std::string("sec\0nd", 6));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  int entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1);  // no temp file left behind
}

TEST(Files, AtomicWriteFailureThrowsAndLeavesNoTemp) {
  TempDir dir;
  // The parent folder doesn't exist, so creating the temp file fails and std::system_error is
  // thrown.
  EXPECT_THROW(write_file_atomic(dir.path() / "missing" / "x.json", "data"), std::system_error);
  EXPECT_FALSE(read_file(dir.path() / "nothing"));
  // A directory reads as nullopt, not as empty content.
  EXPECT_FALSE(read_file(dir.path()));
}

TEST(Files, EnsureDirectoryAndTempDirCleanup) {
  std::filesystem::path kept;
  {
    TempDir dir("zirn-files-");
    kept = dir.path();
    EXPECT_EQ(kept.filename().string().rfind("zirn-files-", 0), 0u);
    auto nested = dir.path() / "a" / "b";
    ensure_directory(nested, 0700);
    // A second call on an existing folder must do nothing and not throw.
    ensure_directory(nested, 0700);
    EXPECT_TRUE(std::filesystem::is_directory(nested));
    write_file_atomic(nested / "f", "x");
  }
  // Leaving the scope removed the folder with the nested folders and the file inside it.
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(Files, EnvVar) {
  ::setenv("ZIRN_TEST_EMPTY", "", 1);
  EXPECT_FALSE(env_var("ZIRN_TEST_EMPTY"));
  // With empty_is_absent false, a set but empty variable comes back as "".
  EXPECT_EQ(env_var("ZIRN_TEST_EMPTY", false), "");
  EXPECT_FALSE(env_var("ZIRN_TEST_SURELY_UNSET"));
  ::unsetenv("ZIRN_TEST_EMPTY");
}

}  // namespace
}  // namespace zirn
