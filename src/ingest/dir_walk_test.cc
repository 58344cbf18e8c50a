/*
 * Tests the shared folder walk and its one-file counterpart on trees built in a temporary folder:
 * name order and pruning, root spellings, links and special files, protected data folders reached
 * by path, link, hard link or bind mount, entries swapped during a walk, unlistable folders,
 * independence from the thread count, and suffix rules. Protections add to the process-wide list,
 * and each test protects only folders under its own temporary folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "common/files.h"
#include "ingest/checked_open.h"
#include "ingest/chunker.h"
#include "ingest/data_folders.h"
#include "ingest/dir_walk.h"
#include "support/bind_mount.h"
#include "support/file_identity.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, so one call builds a whole path; the default text makes
// every file non-empty.
void write(const fs::path& path, const std::string& text = "some text\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::vector<std::string> relative_files(const WalkResult& walk, const std::string& root) {
  std::vector<std::string> out;
  // Paths begin with the root text as given, so dropping it and one slash leaves the path below
  // the root; root must not end in a slash.
  for (const WalkedFile& file : walk.files) out.push_back(file.path.substr(root.size() + 1));
  return out;
}

TEST(DirWalk, OrderSkipRulesAndSuffixes) {
  TempDir tmp;
  const fs::path root = tmp.path() / "src";
  for (const char* name :
       {"b.txt", "a.txt", "B.txt", "notes.", "Makefile", ".env", ".gitignore", "x.env", ".notes.md",
        "paper.PDF", "archive.tar.gz", "slides.ppt", "z/inner.md", "m/deep/x.py", "m/a.md",
        "Build/kept.md", "Dist/kept.md", "docs/node_modules/skip.js", "build/skip.md", "dist/skip.md",
        "venv/skip.py", "__pycache__/skip.py", ".cache/skip.md", ".git/config.txt", "a/.hidden/skip.md",
        "a/b/build/skip.md", "refs.BIB", ".bib", "m/more.bib"}) {
    write(root / name);
  }
  const WalkResult walk = walk_source_files(root.string());
  EXPECT_TRUE(walk.root_listed);
  // ".bib" files are chunked as text too; a file named ".bib" has no suffix.
  const std::vector<std::string> want = {
      ".notes.md", "B.txt", "a.txt", "b.txt", "paper.PDF", "refs.BIB", "slides.ppt", "x.env",
      "Build/kept.md", "Dist/kept.md", "m/a.md", "m/more.bib", "m/deep/x.py", "z/inner.md"};
  // Code-point order puts "." and capitals before lower case: ".notes.md" leads, and "Build" and
  // "Dist" come before "m" and "z" and are kept because SKIP_DIRS is case-sensitive. ".env",
  // ".gitignore" and "notes." have no suffix, "archive.tar.gz" has ".gz", and "node_modules",
  // "build", ".hidden" and the rest are pruned at any depth, so folder "a" adds nothing.
  EXPECT_EQ(relative_files(walk, root.string()), want);
  // ".bib" sorts before "refs.BIB" and is listed here though it has no suffix, which is why it is
  // missing from files.
  EXPECT_EQ(walk.bib_files, (std::vector<std::string>{(root / ".bib").string(), (root / "refs.BIB").string(),
                                                      (root / "m/more.bib").string()}));
  for (const WalkedFile& file : walk.files) EXPECT_GT(file.mtime, 0) << file.path;
}

TEST(DirWalk, RootSpellingAndMissingRoots) {
  TempDir tmp;
  write(tmp.path() / "docs" / "a.txt");
  const std::string plain = (tmp.path() / "docs").string();
  // join_walk_path does not double the root's trailing slash, so both spellings give the same file
  // path.
  const WalkResult with_slash = walk_source_files(plain + "/");
  ASSERT_EQ(with_slash.files.size(), 1u);
  EXPECT_EQ(with_slash.files[0].path, plain + "/a.txt");
  EXPECT_EQ(walk_source_files(plain).files[0].path, plain + "/a.txt");

  // A missing path, a file and the empty string all leave the root unlisted.
  for (const std::string& missing : {(tmp.path() / "nope").string(), plain + "/a.txt", std::string()}) {
    const WalkResult walk = walk_source_files(missing);
    EXPECT_FALSE(walk.root_listed) << missing;
    EXPECT_TRUE(walk.files.empty() && walk.bib_files.empty()) << missing;
  }
  // A hidden root is walked; only hidden subfolders are pruned.
  write(tmp.path() / ".hidden_root" / "kept.md");
  EXPECT_EQ(walk_source_files((tmp.path() / ".hidden_root").string()).files.size(), 1u);
}

TEST(DirWalk, SymlinksAndSpecialFiles) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write(root / "real.md");
  write(root / "sub" / "inner.md");
  write(tmp.path() / "outside" / "secret.md");
  fs::create_directory_symlink(root / "sub", root / "linked_dir");
  fs::create_directory_symlink(tmp.path() / "outside", root / "out_dir");
  fs::create_symlink(root / "sub" / "inner.md", root / "link_inside.md");
  fs::create_symlink(tmp.path() / "outside" / "secret.md", root / "link_outside.md");
  fs::create_symlink("../outside/secret.md", root / "relative_outside.md");
  fs::create_symlink(root / "missing.md", root / "broken.md");
  ASSERT_EQ(mkfifo((root / "pipe.md").c_str(), 0600), 0);
  // A name holding byte 0xff is not valid UTF-8.
  write(root / std::string("bad\xff.md"));

  const WalkResult walk = walk_source_files(root.string());
  // linked_dir and out_dir are folder links, not followed; link_inside.md is taken under its own
  // name; the two outside links, broken.md, the FIFO and the bad name are passed over.
  EXPECT_EQ(relative_files(walk, root.string()),
            (std::vector<std::string>{"link_inside.md", "real.md", "sub/inner.md"}));
}

// A data folder is walked past: from a root that holds it (links and hard
// links to its files too), and from roots in it, which are walked as empty
// folders.
TEST(DirWalk, DataFoldersAreNeverEntered) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  const fs::path data = root / "deep" / "data";
  write(root / "a.md");
  write(data / "zirn.log");
  write(data / "sub" / "notes.md");
  fs::create_symlink(data / "zirn.log", root / "log.md");
  fs::create_directory_symlink(data, tmp.path() / "data-link");
  // Protected through a ".." spelling: the folder is stored by its real path, so later path checks
  // match data itself.
  protect_data_folder((root / "deep" / ".." / "deep" / "data").string());
  // Hard links made after protecting share inodes the folder's listing holds, so they are refused
  // by identity though their paths lie outside data.
  fs::create_hard_link(data / "zirn.log", root / "hard.md");
  fs::create_hard_link(data / "sub" / "notes.md", root / "deep" / "notes.md");

  struct Case {
    fs::path root;
    std::vector<std::string> files;
    std::vector<std::string> data_folders;
  };
  // From root and root/deep the data folder is met as a subfolder; data, data/sub and the link to
  // data are roots in it, walked as empty and reported as themselves.
  const Case cases[] = {
      {root, {"a.md"}, {(data).string()}},
      {root / "deep", {}, {data.string()}},
      {data, {}, {data.string()}},
      {data / "sub", {}, {(data / "sub").string()}},
      {tmp.path() / "data-link", {}, {(tmp.path() / "data-link").string()}},
  };
  for (const Case& c : cases) {
    const WalkResult walk = walk_source_files(c.root.string(), 2);
    EXPECT_EQ(relative_files(walk, c.root.string()), c.files) << c.root;
    EXPECT_EQ(walk.data_folders, c.data_folders) << c.root;
    // A root walked as empty still counts as listed.
    EXPECT_TRUE(walk.root_listed) << c.root;
    EXPECT_EQ(walk.unlisted_dirs, std::vector<std::string>{}) << c.root;
  }
  const std::string refused(DATA_FOLDER_REFUSAL);
  // In walk order: root's own entries by name (hard.md refused by identity, log.md by its real
  // path), then deep's notes.md, a hard link.
  EXPECT_EQ(walk_source_files(root.string()).passed_over,
            (std::vector<PassedOverFile>{{(root / "hard.md").string(), refused},
                                         {(root / "log.md").string(), refused},
                                         {(root / "deep" / "notes.md").string(), refused}}));
}

// A bind mount of a data folder, or of a folder in it, is the same folder:
// it is not entered, as a root or below one.
TEST(DirWalk, BindMountsOfADataFolderAreNeverEntered) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  write(data / "zirn.log");
  write(data / "backups" / "old.md");
  write(tmp.path() / "docs" / "a.md");
  protect_data_folder(data.string());
  testing::BindMount whole(data, tmp.path() / "docs" / "mirror");
  // Mounting needs rights the test may lack; part is mounted only once whole is.
  if (!whole.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  testing::BindMount part(data / "backups", tmp.path() / "docs" / "old");

  const WalkResult walk = walk_source_files((tmp.path() / "docs").string());
  EXPECT_EQ(relative_files(walk, (tmp.path() / "docs").string()), std::vector<std::string>{"a.md"});
  // Their real paths lie under docs, so only the identity of the mounted folders ties them to
  // data; mirror precedes old by name.
  EXPECT_EQ(walk.data_folders, (std::vector<std::string>{(tmp.path() / "docs" / "mirror").string(),
                                                         (tmp.path() / "docs" / "old").string()}));
  for (const char* inner : {"mirror", "old"}) {
    const fs::path mounted = tmp.path() / "docs" / inner;
    // As roots, the mounts are found in data by identity and walked as empty.
    const WalkResult from_inside = walk_source_files(mounted.string());
    EXPECT_TRUE(from_inside.files.empty()) << inner;
    EXPECT_EQ(from_inside.data_folders, std::vector<std::string>{mounted.string()}) << inner;
  }
}

// Every file of a listed folder that the walk does not take is named with
// why, so the ingest can say so on the console.
TEST(DirWalk, FilesNotTakenAreNamedWithWhy) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  write(root / "kept.md");
  write(root / "blob.bin");
  write(root / "Makefile");
  write(root / "refs.bib");
  write(root / "sub" / "x.exe");
  write(tmp.path() / "outside.md");
  fs::create_symlink(root / "gone.md", root / "dangling.md");
  fs::create_symlink(tmp.path() / "outside.md", root / "out.md");
  fs::create_directory_symlink(root / "sub", root / "sub-link");
  ASSERT_EQ(mkfifo((root / "pipe.md").c_str(), 0600), 0);
  write(root / "node_modules" / "skipped.bin");  // pruned folders are not listed at all

  const WalkResult walk = walk_source_files(root.string());
  EXPECT_EQ(relative_files(walk, root.string()), (std::vector<std::string>{"kept.md", "refs.bib"}));
  // Sorted by code point, "Makefile" comes first and "sub-link" last among root's entries;
  // sub/x.exe follows them all, and node_modules is pruned before listing, so nothing of it
  // appears.
  const std::vector<PassedOverFile> want = {
      {(root / "Makefile").string(), "unsupported"},
      {(root / "blob.bin").string(), "unsupported"},
      {(root / "dangling.md").string(), "a symbolic link to nothing"},
      {(root / "out.md").string(), "a symbolic link out of the folder"},
      {(root / "pipe.md").string(), "not a regular file"},
      {(root / "sub-link").string(), "a symbolic link to a folder (not followed)"},
      {(root / "sub" / "x.exe").string(), "unsupported"},
  };
  EXPECT_EQ(walk.passed_over, want);
}

// Files and folders swapped for links into the data folder while folders
// are walked and read: nothing of the data folder is ever read, and no
// folder reached through a link is listed.
TEST(DirWalk, SwapsDuringAWalkReadNothingOfTheDataFolder) {
  TempDir tmp;
  const fs::path data = tmp.path() / "data";
  const fs::path root = tmp.path() / "root";
  const fs::path side = tmp.path() / "side";
  // Only the data folder's files hold the word checked at the chunk records below.
  write(data / "zirn.log", "Admin API Key: zirn_defa_kestrel\n");
  write(data / "notes.md", "the kestrel key again\n");
  write(root / "a.log", "the heron waits\n");
  write(root / "sub" / "notes.md", "the heron again\n");
  fs::create_directories(side);
  // side holds links into data under the same names as root's entries, ready to be swapped in.
  fs::create_symlink(data / "zirn.log", side / "a.log");
  fs::create_directory_symlink(data, side / "sub");
  protect_data_folder(data.string());
  const FileIdentity secret_log = identity_at(data / "zirn.log");
  const FileIdentity secret_notes = identity_at(data / "notes.md");

  std::atomic<bool> stop = false;
  std::thread swapper([&] {
    while (!stop) {
      for (const char* name : {"a.log", "sub"}) {
        // RENAME_EXCHANGE swaps the two names at once, so root's a.log and sub keep flipping
        // between the real entries and the links; a failed swap stops the thread.
        if (::renameat2(AT_FDCWD, (root / name).c_str(), AT_FDCWD, (side / name).c_str(), RENAME_EXCHANGE) != 0) {
          stop = true;
        }
      }
    }
  });
  for (int walk_idx = 0; walk_idx < 200; ++walk_idx) {
    for (const WalkedFile& file : walk_source_files(root.string()).files) {
      // Whatever a swap did, no file taken may be one of the data folder's files.
      EXPECT_NE(file.identity, secret_log) << file.path;
      EXPECT_NE(file.identity, secret_notes) << file.path;
    }
    // Reading through the chunker too must never yield the data folder's text.
    for (const ChunkRecord& record : chunk_directory(root.string(), "race").records) {
      EXPECT_EQ(record.text.find("kestrel"), std::string::npos) << *record.source_file;
    }
  }
  // stop still false here means every swap succeeded, so the race really ran.
  const bool swapped = !stop;
  stop = true;
  swapper.join();
  if (!swapped) GTEST_SKIP() << "this file system can't swap two entries";
}

TEST(DirWalk, UnlistableFolderIsPassedOver) {
  // The superuser lists folders whatever their rights, so the lock would not hold.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  TempDir tmp;
  write(tmp.path() / "open" / "a.md");
  write(tmp.path() / "locked" / "b.md");
  // With no rights the folder can't be opened; it is reported in unlisted_dirs and its file is
  // never seen.
  fs::permissions(tmp.path() / "locked", fs::perms::none);
  const WalkResult walk = walk_source_files(tmp.path().string());
  fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
  EXPECT_EQ(relative_files(walk, tmp.path().string()), (std::vector<std::string>{"open/a.md"}));
  EXPECT_EQ(walk.unlisted_dirs, (std::vector<std::string>{(tmp.path() / "locked").string()}));
}

// Folders listed on several threads: the same files, ".bib" files, times
// and sizes in the same order as the walk on one thread.
TEST(DirWalk, ThreadCountDoesNotChangeTheWalk) {
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  for (int top = 0; top < 6; ++top) {
    for (int mid = 0; mid < top; ++mid) {
      const fs::path folder = root / ("t" + std::to_string(top)) / ("m" + std::to_string(mid));
      // File f<n> holds n bytes, so sizes differ between files and f0.md is empty.
      for (int file = 0; file < mid + 2; ++file) write(folder / ("f" + std::to_string(file) + ".md"), std::string(file, 'x'));
      write(folder / "deep" / "er" / "leaf.txt");
      write(folder / "node_modules" / "skip.md");
    }
    write(root / ("t" + std::to_string(top)) / "refs.bib");
  }
  write(root / "top.txt");
  write(root / ".hidden" / "skip.md");
  write(root / "z.bib");
  fs::create_symlink(root / "top.txt", root / "link.md");
  fs::create_directory_symlink(root / "t3", root / "t3_link");

  const auto as_text = [](const WalkResult& walk) {
    std::string out = walk.root_listed ? "listed\n" : "unlisted\n";
    for (const WalkedFile& file : walk.files) {
      out += file.path + " " + std::to_string(file.mtime) + " " + std::to_string(file.size) + "\n";
    }
    for (const auto* list : {&walk.bib_files, &walk.unlisted_dirs, &walk.unstatable_files}) {
      for (const std::string& path : *list) out += path + "\n";
      out += "--\n";
    }
    return out;
  };
  const WalkResult single = walk_source_files(root.string());
  // Tops t0 to t5 hold 0 to 5 mids, 15 in all; each mid has mid + 2 files plus leaf.txt, 50 + 15 =
  // 65, then six refs.bib, top.txt, z.bib and link.md make 74; t3_link, .hidden and node_modules
  // add nothing.
  ASSERT_EQ(single.files.size(), 74u);  // the 7 ".bib" files among them
  ASSERT_EQ(single.bib_files.size(), 7u);
  for (const std::size_t threads : {2u, 4u, 16u}) {
    EXPECT_EQ(as_text(walk_source_files(root.string(), threads)), as_text(single)) << threads;
  }
  // A missing root is unlisted and appears as the only unlisted folder, between the bib and
  // unstatable separators.
  EXPECT_EQ(as_text(walk_source_files((tmp.path() / "missing").string(), 4)), "unlisted\n--\n" +
            (tmp.path() / "missing").string() + "\n--\n--\n");
}

// Asked of one file, the walk's answer is the one a whole walk gives: every
// file under the root, also through folder links the walk does not follow.
TEST(DirWalk, OneFileIsPassedOverAsTheWholeWalkPassesItOver) {
  TempDir tmp;
  const fs::path root = tmp.path() / "root";
  for (const char* name : {"a.txt", ".notes.md", "Makefile", "x.env", "refs.bib", "sub/b.md", "sub/.cache/c.md",
                           "sub/node_modules/pkg/d.txt", ".git/e.txt", "Build/f.md", "build/g.md", "deep/data/h.md"}) {
    write(root / name);
  }
  write(tmp.path() / "outside" / "secret.md");
  fs::create_directory_symlink(root / "sub", root / "linked_dir");
  fs::create_directory_symlink(tmp.path() / "outside", root / "out_dir");
  fs::create_symlink(root / "sub" / "b.md", root / "link_inside.md");
  fs::create_symlink(tmp.path() / "outside" / "secret.md", root / "link_outside.md");
  ASSERT_EQ(mkfifo((root / "pipe.md").c_str(), 0600), 0);
  // A folder whose name is not valid UTF-8 is passed over with all it holds.
  write(root / std::string("bad\xff/i.md"));
  // deep/data is protected by path; its file h.md must be passed over by both the walk and the
  // one-file check.
  protect_data_folder((root / "deep" / "data").string());

  std::set<std::string> taken;
  for (const WalkedFile& file : walk_source_files(root.string()).files) taken.insert(file.path);
  EXPECT_TRUE(taken.contains((root / "link_inside.md").string()));
  std::set<std::string> asked;
  // One instance kept across the loop, so each folder's answer is cached and reused.
  WalkPassOver asked_together(root.string());  // each folder looked at once
  // Following folder links reaches files through linked_dir and out_dir, which the walk never
  // takes, so both answers must be true for them.
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink);
       it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_directory()) continue;
    const std::string path = it->path().string();
    EXPECT_EQ(walk_passes_over(root.string(), path), !taken.contains(path)) << path;
    EXPECT_EQ(asked_together(path), !taken.contains(path)) << path;
    asked.insert(path);
  }
  for (const char* through_link : {"linked_dir/b.md", "out_dir/secret.md", "deep/data/h.md", "pipe.md"})
    EXPECT_TRUE(asked.contains((root / through_link).string())) << through_link;
  // Nothing is known of a file that is gone, or not under the root.
  EXPECT_FALSE(walk_passes_over(root.string(), (root / "sub" / "node_modules" / "gone.txt").string()));
  // Not under the root sub, so false although .git is pruned from root.
  EXPECT_FALSE(walk_passes_over((root / "sub").string(), (root / ".git" / "e.txt").string()));
  // A root is walked whatever its own name.
  EXPECT_FALSE(walk_passes_over((root / ".git").string(), (root / ".git" / "e.txt").string()));
}

TEST(DirWalk, SuffixRules) {
  struct Case {
    const char* name;
    const char* suffix;
    bool bib;
  };
  // The last dot of "archive.tar.gz" gives ".gz"; ".env" has its dot first and "notes." last, so
  // neither has a suffix; ".bib" has no suffix yet ends in ".bib", while "bib" lacks the dot.
  const Case cases[] = {{"report.PDF", ".PDF", false}, {"archive.tar.gz", ".gz", false},
                        {".env", "", false},           {"notes.", "", false},
                        {"x.env", ".env", false},      {"refs.BIB", ".BIB", true},
                        {".bib", "", true},            {"bib", "", false}};
  for (const Case& c : cases) {
    EXPECT_EQ(file_suffix(c.name), c.suffix) << c.name;
    EXPECT_EQ(is_bib_file_name(c.name), c.bib) << c.name;
  }
  // Pinned counts: a name added to either list must change these too.
  EXPECT_EQ(SKIP_DIRS().size(), 11u);
  EXPECT_EQ(TEXT_EXTENSIONS().size(), 73u);
  EXPECT_TRUE(TEXT_EXTENSIONS().contains(".bib"));
  EXPECT_TRUE(TEXT_EXTENSIONS().contains(".ppt"));
}

}  // namespace
}  // namespace zirn
