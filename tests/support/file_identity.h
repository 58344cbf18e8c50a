#pragma once
// The device and inode of a path, for tests of checks that go by identity.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "ingest/data_folders.h"

namespace zirn {

// What `path` names, links followed; a failed stat fails the test.
inline FileIdentity identity_at(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return identity_of(info);
}

}  // namespace zirn
