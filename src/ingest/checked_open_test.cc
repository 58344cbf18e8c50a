// Files are read by what they are: a data folder's file under any name, a
// file replaced after the walk saw another, a file an editor's folders do
// not hold (a hard link or a bind mount inside them) are not read.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "common/files.h"
#include "ingest/checked_open.h"
#include "ingest/data_folders.h"
#include "ingest/readers/reader_table.h"
#include "support/bind_mount.h"
#include "support/file_identity.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Read {
  std::string text;
  std::string refusal;
};

Read read_under(const fs::path& path, ReadRules rules = {}) {
  ReadRulesScope scope(std::move(rules));
  const readers::ReadResult read = readers::read_file(path.string());
  return {read.text, scope.refusal()};
}

// Hard links to a data folder's files are refused whatever their name, also
// files that came into the folder after it was last listed, and folders in
// it (a bind mount of one shows the same folder).
TEST(CheckedOpen, DataFolderFilesAreKnownByIdentity) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  write(data / "zirn.log", "Admin API Key: zirn_defa_kestrel\n");
  write(data / "backups" / "old.txt", "an old secret\n");
  protect_data_folder(data.string());
  fs::create_hard_link(data / "zirn.log", tmp.path() / "notes.txt");
  fs::create_hard_link(data / "backups" / "old.txt", tmp.path() / "old.txt");
  write(tmp.path() / "plain.txt", "nothing secret\n");
  EXPECT_TRUE(data_folder_of(identity_at(data)).has_value());
  EXPECT_TRUE(data_folder_of(identity_at(data / "backups")).has_value());

  // Listed just now; made after that listing.
  write(data / "later.log", "a later secret\n");
  fs::create_hard_link(data / "later.log", tmp.path() / "later.txt");

  for (const char* name : {"notes.txt", "old.txt", "later.txt"}) {
    const Read read = read_under(tmp.path() / name);
    EXPECT_EQ(read.text, "") << name;
    EXPECT_EQ(read.refusal, DATA_FOLDER_REFUSAL) << name;
    EXPECT_EQ(data_folder_holding((tmp.path() / name).string()), data.string()) << name;
  }
  EXPECT_EQ(read_under(tmp.path() / "plain.txt").text, "nothing secret\n");
  EXPECT_FALSE(data_folder_holding((tmp.path() / "plain.txt").string()).has_value());
}

// A reader opens the file the walk saw at the path, or nothing: a file
// renamed over it, or a link put in its place, is refused.
TEST(CheckedOpen, AFileReplacedAfterTheWalkIsNotRead) {
  TempDir tmp;
  const fs::path file = tmp.path() / "a.txt";
  write(file, "first\n");
  const FileIdentity seen = identity_at(file);
  fs::create_hard_link(file, tmp.path() / "kept.txt");  // so that no new file gets its inode
  EXPECT_EQ(read_under(file, {seen, nullptr}).text, "first\n");

  write(tmp.path() / "other.txt", "second\n");
  fs::rename(tmp.path() / "other.txt", file);
  Read read = read_under(file, {seen, nullptr});
  EXPECT_EQ(read.text, "");
  EXPECT_EQ(read.refusal, CHANGED_REFUSAL);

  write(tmp.path() / "elsewhere.txt", "third\n");
  fs::remove(file);
  fs::create_symlink(tmp.path() / "elsewhere.txt", file);
  EXPECT_EQ(read_under(file, {seen, nullptr}).refusal, CHANGED_REFUSAL);
  EXPECT_EQ(read_under(file).text, "third\n") << "without rules, links are followed";
}

// An editor's folders hold what lies in them on their own mount, with no
// other name: not a link out, a hard link to a file outside, a sibling
// spelt like the folder, or a bind mount of another folder.
TEST(CheckedOpen, AllowedFoldersHoldFilesByWhereTheyAre) {
  TempDir tmp;
  const fs::path allowed = tmp.path() / "shared";
  const fs::path kept = tmp.path() / "private";
  write(allowed / "a.txt", "the avocet\n");
  write(allowed / "sub" / "b.txt", "the bittern\n");
  write(kept / "secret.txt", "kept secret\n");
  write(tmp.path() / "shared-notes" / "c.txt", "the curlew\n");
  fs::create_hard_link(kept / "secret.txt", allowed / "hard.txt");
  fs::create_symlink(kept / "secret.txt", allowed / "soft.txt");
  fs::create_symlink(allowed / "a.txt", kept / "back.txt");
  const auto folders =
      std::make_shared<const AllowedFolders>(std::vector<std::string>{allowed.string() + "//", "/no/such/folder"});

  struct Case {
    fs::path path;
    bool held;
  };
  const Case cases[] = {
      {allowed / "a.txt", true},
      {allowed / "sub" / "b.txt", true},
      {allowed / "sub" / ".." / "a.txt", true},
      {kept / "back.txt", true},  // a link from outside to a file inside
      {allowed / "hard.txt", false},
      {kept / "secret.txt", false},
      {allowed / "soft.txt", false},
      {tmp.path() / "shared-notes" / "c.txt", false},
      {allowed / "missing.txt", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(folders->hold(c.path.string()), c.held) << c.path;
    const Read read = read_under(c.path, {std::nullopt, folders});
    EXPECT_EQ(read.text.empty(), !c.held) << c.path;
    if (!c.held && fs::exists(c.path)) EXPECT_EQ(read.refusal, NOT_ALLOWED_REFUSAL) << c.path;
  }
  EXPECT_TRUE(folders->hold(allowed.string()));
  EXPECT_FALSE(folders->hold(tmp.path().string()));

  testing::BindMount bind(kept, allowed / "mnt");
  if (!bind.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  EXPECT_FALSE(folders->hold((allowed / "mnt").string()));
  EXPECT_FALSE(folders->hold((allowed / "mnt" / "secret.txt").string()));
  EXPECT_EQ(read_under(allowed / "mnt" / "secret.txt", {std::nullopt, folders}).refusal, NOT_ALLOWED_REFUSAL);
}

}  // namespace
}  // namespace zirn
