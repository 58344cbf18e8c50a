// GET /browse over real HTTP.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "server/management_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::detail_of;
using testing_server::ManagementTest;

// Percent-encodes every byte other than letters, digits and "/-_.", for example a space as "%20".
// This keeps a folder name such as "a b" intact in the query. buf holds the three characters plus
// the terminating NUL.
std::string encoded(const std::string& path) {
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

class BrowseRoutesTest : public ManagementTest {
 protected:
  testing_server::Reply browse(const std::string& path) { return get("/browse?path=" + encoded(path)); }
};

TEST_F(BrowseRoutesTest, RootListingHidesDotFolders) {
  start();
  // The three spellings, with no parameter, an empty one and "/", must give the same root listing.
  // The check depends on the host having a /usr folder.
  for (const char* path : {"/browse", "/browse?path=", "/browse?path=/"}) {
    auto reply = get(path);
    ASSERT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.body["path"], "/");
    EXPECT_EQ(reply.body["parent"], "/");
    bool saw_usr = false;
    for (const Json& entry : reply.body["dirs"]) {
      const std::string name = entry["name"];
      EXPECT_NE(name.front(), '.') << name;
      EXPECT_EQ(entry["path"], "/" + name);
      saw_usr = saw_usr || name == "usr";
    }
    EXPECT_TRUE(saw_usr) << path;
  }
}

TEST_F(BrowseRoutesTest, ListsSubFoldersSortedWithFullPaths) {
  const fs::path root = dir_.path() / "tree";
  // The names test byte ordering ("B" before "a b" before "b") and hiding (".git"). Alongside
  // them, a plain file that must be left out and a symlink to a folder that must be listed.
  for (const char* name : {"b", "B", ".git", "a b"}) fs::create_directories(root / name);
  std::ofstream(root / "file.txt") << "x";
  fs::create_directory_symlink(root / "b", root / "link");
  fs::create_directories(dir_.path() / "empty");
  start();

  // Sends a trailing slash; the reply's path comes back without it.
  auto reply = browse(root.string() + "/");
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  Json want = Json::array();
  for (const char* name : {"B", "a b", "b", "link"}) want.push_back({{"name", name}, {"path", (root / name).string()}});
  EXPECT_EQ(reply.body["path"], root.string());
  EXPECT_EQ(reply.body["parent"], dir_.path().string());
  EXPECT_EQ(reply.body["dirs"], want);

  EXPECT_EQ(browse((dir_.path() / "empty").string()).body["dirs"], Json::array());
}

TEST_F(BrowseRoutesTest, PathsAreMadeAbsoluteAndNormal) {
  fs::create_directories(dir_.path() / "rel" / "inner");
  start();
  // /tmp/.. is resolved lexically, so the reply is /etc with / as its parent.
  auto dotted = browse("/tmp/../etc");
  EXPECT_EQ(dotted.body["path"], "/etc");
  EXPECT_EQ(dotted.body["parent"], "/");

  const fs::path target = dir_.path() / "rel";
  // Builds a path relative to the test's working directory, to show that the route resolves it the
  // same way.
  const std::string relative = fs::relative(target, fs::current_path()).string();
  ASSERT_FALSE(fs::path(relative).is_absolute());
  auto reply = browse(relative);
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  // Compared with weakly_canonical, since the expected absolute form may differ in spelling from
  // the temporary folder's own path.
  EXPECT_EQ(reply.body["path"], fs::weakly_canonical(target).string());
  EXPECT_EQ(reply.body["dirs"][0]["name"], "inner");
}

TEST_F(BrowseRoutesTest, RefusesFilesMissingFoldersAndNulBytes) {
  std::ofstream(dir_.path() / "plain.txt") << "x";
  start();
  auto file = browse((dir_.path() / "plain.txt").string());
  EXPECT_EQ(file.status, 404);
  EXPECT_EQ(detail_of(file), "Not a directory: " + (dir_.path() / "plain.txt").string());
  // "gone/.." is removed lexically, even though "gone" does not exist. The 404 therefore names
  // dir/gone.
  auto missing = browse((dir_.path() / "gone" / "..").string() + "/gone");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(detail_of(missing), "Not a directory: " + (dir_.path() / "gone").string());
  // %00 decodes to a NUL byte, which refuse_nul rejects with 400.
  auto nul = get("/browse?path=/tmp%00/x");
  EXPECT_EQ(nul.status, 400);
  // A GET carrying a foreign Origin is refused with 403 as well.
  EXPECT_EQ(get("/browse?path=/", {{"Origin", "http://evil.example"}}).status, 403);
}

TEST_F(BrowseRoutesTest, UnreadableFolderIsForbidden) {
  // Root can read folders with no permissions, so the 403 could not occur and the test is skipped.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
  const fs::path locked = dir_.path() / "locked";
  fs::create_directories(locked / "inside");
  fs::permissions(locked, fs::perms::none);
  start();
  auto reply = browse(locked.string());
  // Permissions are restored before the expectations run, so the temporary folder can still be
  // removed whatever the outcome.
  fs::permissions(locked, fs::perms::owner_all);
  EXPECT_EQ(reply.status, 403);
  EXPECT_EQ(detail_of(reply), "Permission denied: " + locked.string());
}

}  // namespace
}  // namespace zirn
