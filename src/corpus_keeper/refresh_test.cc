// Change detection and refresh of directory sources, on real folders.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "corpus_keeper/keeper_test_util.h"
#include "ingest/chunker.h"
#include "ingest/dir_walk.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::paragraph_chunks;
using testing_keeper::retrievable;
using testing_keeper::set_mtime;
using testing_keeper::write_text;
namespace fs = std::filesystem;

using Paths = std::vector<std::string>;

class RefreshTest : public KeeperTest {
 protected:
  fs::path folder() const { return dir_.path() / "docs"; }
  std::string path(const std::string& relative) const { return (folder() / relative).string(); }

  // Ingests the folder as the server's directory ingest does: every walked
  // file chunked, stamped with its time, added in one call.
  void ingest() { testing_keeper::ingest_folder(keeper(), "docs", folder()); }
};

// All three files get the same stamped time before the ingest, so each stored file_mtime equals
// the time on disk and the first check finds nothing.
TEST_F(RefreshTest, ChangeSetListsNewChangedAndDeletedFiles) {
  write_text(folder() / "keep.txt", "stays the same");
  write_text(folder() / "edit.md", "will change");
  write_text(folder() / "gone.txt", "will vanish");
  for (const char* name : {"keep.txt", "edit.md", "gone.txt"}) set_mtime(folder() / name, 1'000'000);
  ingest();
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());

  write_text(folder() / "sub" / "added.txt", "brand new");
  // 1'000'000.6 differs from the stored 1'000'000 by 0.6 s, more than the 0.5 s tolerance, so
  // edit.md is changed; keep.txt keeps its stored time and is not listed.
  set_mtime(folder() / "edit.md", 1'000'000.6);
  // gone.txt still has rows under the source but is no longer walked, and no unlisted folder
  // covers it, so it lands in deleted.
  fs::remove(folder() / "gone.txt");
  ChangeSet changes = keeper().check_for_changes("docs");
  EXPECT_EQ(changes.new_files, Paths{path("sub/added.txt")});
  EXPECT_EQ(changes.changed, Paths{path("edit.md")});
  EXPECT_EQ(changes.deleted, Paths{path("gone.txt")});
  // Only the first key of the JSON form is checked: the new files come first, under "new".
  EXPECT_EQ(dumps(changes.to_json()).substr(0, 8), R"({"new": )");
}

TEST_F(RefreshTest, TimeToleranceIsHalfASecondEitherWay) {
  struct Case { double moved; bool changed; };
  // The tolerance is compared with fabs(...) > 0.5, so a shift of exactly 0.5 counts as unchanged,
  // as does -0.4; 0.6 and -0.7 count as changed.
  for (Case c : {Case{0.5, false}, Case{0.6, true}, Case{-0.7, true}, Case{-0.4, false}}) {
    // Each case rewrites and ingests again, so the stored time is back at 2'000'000 before the
    // shift.
    write_text(folder() / "f.txt", "text");
    set_mtime(folder() / "f.txt", 2'000'000);
    ingest();
    set_mtime(folder() / "f.txt", 2'000'000 + c.moved);
    EXPECT_EQ(keeper().check_for_changes("docs").changed.size(), c.changed ? 1u : 0u) << c.moved;
  }
}

// Suffixes are matched whatever their case (.PDF, .Md); names without an admitted suffix are
// skipped, and node_modules, build, hidden folders and .git folders are pruned anywhere below the
// root.
TEST_F(RefreshTest, WalkAdmitsSuffixesAndPrunesFolders) {
  for (const char* name : {"report.PDF", "notes.Md", "Makefile", "README", ".gitignore", "refs.bib",
                           "node_modules/x.txt", "build/y.txt", ".hidden/z.txt", "deep/.git/w.txt",
                           "deep/ok.txt"}) {
    write_text(folder() / name, "content");
  }
  WalkResult walk = walk_source_files(folder().string());
  Paths found;
  for (const WalkedFile& file : walk.files) found.push_back(fs::path(file.path).lexically_relative(folder()).string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Paths{"deep/ok.txt", "notes.Md", "refs.bib", "report.PDF"}));  // .bib is chunked too
  // A .bib file is walked as a file and also listed on its own in bib_files.
  EXPECT_EQ(walk.bib_files, Paths{path("refs.bib")});

  // A root whose own name starts with a dot is still walked: pruning applies only to folders below
  // the root.
  fs::path hidden_root = dir_.path() / ".hidden-root";
  write_text(hidden_root / "a.txt", "walked");
  EXPECT_EQ(walk_source_files(hidden_root.string()).files.size(), 1u);
}

TEST_F(RefreshTest, BibFilesAreNeverReportedAsNew) {
  write_text(folder() / "paper.txt", "paper body");
  write_text(folder() / "refs.bib", "@article{a, title={T}}");
  ingest();
  // refs.bib is walked like any other file, yet after the folder ingest the check must report no
  // new files.
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
}

// Of the three links, only the one that resolves inside the root is walked, and it is listed under
// the link's own path; the link to an outside file and the link to an outside folder are both
// dropped.
TEST_F(RefreshTest, SymlinksLeavingTheRootAreNotFollowed) {
  fs::path outside = dir_.path() / "outside";
  write_text(outside / "secret.txt", "outside text");
  write_text(folder() / "inside.txt", "inside text");
  fs::create_directories(folder());
  fs::create_symlink(outside / "secret.txt", folder() / "link-out.txt");
  fs::create_symlink(folder() / "inside.txt", folder() / "link-in.txt");
  fs::create_directory_symlink(outside, folder() / "linked-dir");
  Paths found;
  for (const WalkedFile& file : walk_source_files(folder().string()).files) found.push_back(file.path);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (Paths{path("inside.txt"), path("link-in.txt")}));
}

// check_for_changes gives an empty set unless the manifest entry has type "directory" and its path
// is an existing absolute folder; a file source and an unknown name both fail that test.
TEST_F(RefreshTest, OnlyExistingDirectorySourcesAreChecked) {
  keeper().add_chunks("single", "file", path("a.txt"), {});
  EXPECT_TRUE(keeper().check_for_changes("single").empty());
  EXPECT_TRUE(keeper().check_for_changes("nobody").empty());
  write_text(folder() / "a.txt", "a");
  ingest();
  write_text(folder() / "b.txt", "b");
  // Once the folder has moved away the root is no directory, so nothing changes; the manifest
  // entry is still there, so refresh_source returns an empty result rather than throwing
  // RefreshOvertaken.
  fs::rename(folder(), dir_.path() / "moved");
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
  EXPECT_EQ(keeper().refresh_source("docs").to_json(), RefreshResult{}.to_json());
}

// When the stored time is null, the time comparison is skipped, so moving the disk time to 5
// reports nothing; the file is still in stored.order, so removing it reports it deleted.
TEST_F(RefreshTest, NullStoredTimeIsNeverChangedButCanBeDeleted) {
  write_text(folder() / "a.txt", "alpha");
  ChunkRecord record = testing_keeper::chunk("a:0", "alpha", path("a.txt"));
  keeper().add_chunks("docs", "directory", folder().string(), {record});
  set_mtime(folder() / "a.txt", 5);
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
  fs::remove(folder() / "a.txt");
  EXPECT_EQ(keeper().check_for_changes("docs").deleted, Paths{path("a.txt")});
}

TEST_F(RefreshTest, RefreshReplacesRowsRecountsAndReindexes) {
  write_text(folder() / "edit.txt", "old galah\n\nold cockatoo\n\nold rosella");
  write_text(folder() / "gone.txt", "vanishing lorikeet");
  set_mtime(folder() / "edit.txt", 3'000'000);
  ingest();
  // An artifact is stored before the refresh so that marking artifacts stale on changed rows can
  // be seen afterwards.
  keeper().store_artifact("galah", "Answer.", Json::array(), 1, 1);
  std::string before = keeper().source_entry("docs")->at("ingested_at");

  write_text(folder() / "edit.txt", "new galah");
  write_text(folder() / "new.txt", "fresh magpie\n\nfresh currawong");
  fs::remove(folder() / "gone.txt");
  RefreshResult result = keeper().refresh_source("docs");
  EXPECT_EQ(dumps(result.to_json()),
            R"({"new_files": 1, "changed_files": 1, "deleted_files": 1, "chunks_added": 3, "chunks_removed": 4})");
  EXPECT_EQ(keeper().total_chunks(), 3);
  Json entry = *keeper().source_entry("docs");
  EXPECT_EQ(entry.at("chunks"), 3);
  EXPECT_EQ(entry.at("files"), 2);
  EXPECT_NE(entry.at("ingested_at"), before);
  EXPECT_EQ(entry.at("type"), "directory");
  EXPECT_EQ(query_text("SELECT corpus_version FROM knowledge_artifacts"), "stale");
  // chunk_files stamps every record it keeps with its file's time, so no refreshed row has a null
  // time.
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE file_mtime IS NULL"), 0);
  EXPECT_TRUE(retrievable("magpie", md5_hex(path("new.txt")).substr(0, 8) + ":new.txt:0"));
  EXPECT_FALSE(retrievable("lorikeet", md5_hex(path("gone.txt")).substr(0, 8) + ":gone.txt:0"));
  // edit.txt now gives a single chunk, so its old third chunk (index 2) is gone from the index.
  EXPECT_FALSE(retrievable("rosella", md5_hex(path("edit.txt")).substr(0, 8) + ":edit.txt:2"));
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
}

// The chunker throws system_error; chunk_files catches it and leaves the file unreadable. It is
// not new, so its rows are not dropped, and no time is stored, so the next check still sees it as
// changed.
TEST_F(RefreshTest, UnreadableChangedFileKeepsItsChunks) {
  write_text(folder() / "a.txt", "steady kookaburra");
  set_mtime(folder() / "a.txt", 4'000'000);
  ingest();
  set_mtime(folder() / "a.txt", 4'000'100);
  keeper().set_chunk_file([](const std::string& file, const std::string&) -> std::vector<ChunkRecord> {
    throw std::system_error(std::make_error_code(std::errc::io_error), file);
  });
  RefreshResult result = keeper().refresh_source("docs");
  EXPECT_EQ(result.changed_files, 1);
  EXPECT_EQ(result.chunks_removed, 0);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(keeper().check_for_changes("docs").changed.size(), 1u);  // retried next time
}

// empty.txt opens but gives no chunks, so it is remembered as unchunked with its time. No rows or
// counts change, so refresh_source returns before the manifest update and the index rebuild:
// ingested_at stays, the artifact stays fresh, and the widener is not called.
TEST_F(RefreshTest, FilesWithoutChunksAreRememberedAndDoNotReindex) {
  write_text(folder() / "a.txt", "emu feathers");
  ingest();
  keeper().store_artifact("emu", "Answer.", Json::array(), 1, 1);
  write_text(folder() / "empty.txt", "");
  std::string before = keeper().source_entry("docs")->at("ingested_at");
  auto counting = std::make_shared<std::atomic<int>>(0);
  struct CountingWidener : TermGraphBuilder {
    std::shared_ptr<std::atomic<int>> calls;
    void build_from_corpus(Database&, bool) override { ++*calls; }
  };
  auto widener = std::make_shared<CountingWidener>();
  widener->calls = counting;
  // Both settles drain any background index work before the counter is reset, so only builds
  // caused by the refreshes are counted.
  keeper().settle_index();  // the ingest's re-index is done before it counts
  keeper().attach_term_widener(widener);
  keeper().settle_index();  // a graph attached after the ingest first takes it in
  *counting = 0;

  RefreshResult first = keeper().refresh_source("docs");
  EXPECT_EQ(first.new_files, 1);
  EXPECT_EQ(first.chunks_added, 0);
  keeper().settle_index();
  EXPECT_EQ(*counting, 0);  // nothing changed: no re-index
  EXPECT_EQ(keeper().source_entry("docs")->at("ingested_at"), before);
  EXPECT_NE(query_text("SELECT corpus_version FROM knowledge_artifacts"), "stale");
  // The file is missing from the stored rows, but its remembered time is within tolerance, so it
  // is not reported again.
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());

  write_text(folder() / "empty.txt", "now it has words");
  // A time far from the remembered one makes the file new once more, and this time it gives one
  // chunk, which triggers one graph build.
  set_mtime(folder() / "empty.txt", 9'000'000);
  EXPECT_EQ(keeper().check_for_changes("docs").new_files, Paths{path("empty.txt")});
  EXPECT_EQ(keeper().refresh_source("docs").chunks_added, 1);
  keeper().settle_index();  // the graph follows in the background
  EXPECT_EQ(*counting, 1);
}

// Files that gave no chunks (images read by a build without OCR) are
// remembered only while the process runs: after a restart, a build that can
// read them finds them new and adds their text.
TEST_F(RefreshTest, FilesWithoutChunksAreReadAgainAfterARestart) {
  write_text(folder() / "a.txt", "emu feathers");
  ingest();
  write_text(folder() / "scan.png", "INVOICE 2024");
  keeper().set_chunk_file([](const std::string& file, const std::string& source) {
    if (file.ends_with(".png")) return std::vector<ChunkRecord>{};  // no reader for images
    return paragraph_chunks(file, source);
  });
  // The image gives no chunks but opens, so it is only remembered in memory, in the keeper's
  // unchunked map, and the next check is empty.
  EXPECT_EQ(keeper().refresh_source("docs").chunks_added, 0);
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());

  // open() starts a fresh keeper whose unchunked map is empty and whose chunker is no longer the
  // stub, so the image is new again and its text is read.
  open();  // a restart, with a chunker that reads images
  EXPECT_EQ(keeper().check_for_changes("docs").new_files, Paths{path("scan.png")});
  EXPECT_EQ(keeper().refresh_source("docs").chunks_added, 1);
  EXPECT_TRUE(retrievable("invoice", query_text("SELECT doc_id FROM chunks WHERE source_file LIKE '%scan.png'")));
}

// Two paragraphs give two rows. The emptied file opens but gives no chunks, so its rows are
// dropped, it is unlisted and remembered, and the next check finds nothing.
TEST_F(RefreshTest, ChangedFileThatBecameEmptyLosesItsRows) {
  write_text(folder() / "a.txt", "wallaby\n\nwallaroo");
  set_mtime(folder() / "a.txt", 6'000'000);
  ingest();
  write_text(folder() / "a.txt", "");
  RefreshResult result = keeper().refresh_source("docs");
  EXPECT_EQ(result.chunks_removed, 2);
  EXPECT_EQ(keeper().total_chunks(), 0);
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
  EXPECT_TRUE(engine::retrieve("wallaby", 5).empty());
}

// Files the walk can't reach for a while are not deleted: those of a
// subfolder it can't list, and those under a folder that lost its search
// right (the names of its entries are listed, but what they are is not
// known).
TEST_F(RefreshTest, UnlistableSubfolderIsNotReportedDeleted) {
  // When the root user runs the test, permissions don't stop the walk, so the case can't be set
  // up.
  if (::geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  struct Case {
    const char* label;
    fs::path locked;
    fs::perms perms;
  };
  // In the first case the subfolder can't be listed, so it goes to unlisted_dirs and its files are
  // not deleted. In the second the root's entries are named but can't be stat'ed, so they go to
  // unstatable_files and still count as present.
  for (const Case& c : {Case{"subfolder can't be listed", folder() / "locked", fs::perms::none},
                        Case{"root lost its search right", folder(), fs::perms::owner_read | fs::perms::owner_write}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    fs::remove_all(folder());
    write_text(folder() / "locked" / "a.txt", "text");
    write_text(folder() / "top.txt", "text on top");
    ingest();
    fs::permissions(c.locked, c.perms);
    ChangeSet changes = keeper().check_for_changes("docs");
    // Permissions are restored before any expectation, so a failing case doesn't leave a folder
    // that teardown can't remove.
    fs::permissions(c.locked, fs::perms::owner_all);
    EXPECT_EQ(changes.deleted, Paths{});
  }
}

// A changed file that can't be read at a refresh (the readers give no text
// for it, as for an empty file) keeps its stored chunks, and is read at the
// next refresh once it can be.
TEST_F(RefreshTest, AFileThatCantBeReadNowKeepsItsChunks) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads any file";
  write_text(folder() / "a.txt", "osprey dives");
  write_text(folder() / "b.txt", "kestrel hovers");
  ingest();
  // The real chunker, which reports a read error by giving no text.
  keeper().set_chunk_file([](const std::string& path, const std::string& source) { return chunk_file(path, source); });
  write_text(folder() / "a.txt", "osprey dives again");
  // The new time is far from the stored one, so after read access is restored the next refresh
  // still sees a change.
  set_mtime(folder() / "a.txt", 2'000'000'000);
  fs::permissions(folder() / "a.txt", fs::perms::none);
  const RefreshResult unreadable = keeper().refresh_source("docs");
  fs::permissions(folder() / "a.txt", fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(unreadable.changed_files, 1);
  EXPECT_EQ(unreadable.chunks_removed, 0);
  // The chunk id keeps the same form, hash prefix of the path, file name and index, so the re-read
  // text replaces the row under the same id.
  const std::string id = md5_hex(path("a.txt")).substr(0, 8) + ":a.txt:0";
  EXPECT_TRUE(retrievable("osprey", id));

  const RefreshResult readable = keeper().refresh_source("docs");
  EXPECT_EQ(readable.changed_files, 1);
  EXPECT_EQ(readable.chunks_added, 1);
  EXPECT_TRUE(retrievable("again", id));
}

// The chunk count follows each change without counting the table: small
// batches look their ids up (new rows, rows replaced by id, rows of a
// shrunken file), large ones recount.
TEST_F(RefreshTest, ChunkCountFollowsEveryKindOfChange) {
  // Eighty base chunks spread over eight files give the corpus a size against which small and
  // large batches differ.
  std::vector<ChunkRecord> base;
  for (int idx = 0; idx < 80; ++idx)
    base.push_back(testing_keeper::chunk("base:" + std::to_string(idx), "filler text " + std::to_string(idx),
                                         "/base/" + std::to_string(idx % 8)));
  keeper().add_chunks("base", "directory", "/base", base);
  write_text(folder() / "one.txt", "first paragraph\n\nsecond paragraph\n\nthird paragraph");
  write_text(folder() / "two.txt", "lonely paragraph");
  for (const char* name : {"one.txt", "two.txt"}) set_mtime(folder() / name, 1'000'000);

  using testing_keeper::chunk;
  struct Step {
    const char* label;
    std::function<void()> change;
  };
  const std::vector<Step> steps = {
      {"folder ingested", [&] { ingest(); }},
      {"new file source", [&] { keeper().add_chunks("a", "file", "/a", {chunk("a:0", "x", "/a"), chunk("a:1", "y", "/a")}); }},
      {"same file, fewer chunks", [&] { keeper().add_chunks("a", "file", "/a", {chunk("a:9", "z", "/a")}); }},
      {"ids held by another source, one id twice",
       [&] {
         keeper().add_chunks("b", "file", "/b",
                             {chunk("base:3", "taken over", "/b"), chunk("b:0", "p", "/b"), chunk("b:0", "q", "/b")});
       }},
      {"refresh: edited, deleted and new files",
       [&] {
         write_text(folder() / "one.txt", "only paragraph");
         set_mtime(folder() / "one.txt", 1'000'010);
         fs::remove(folder() / "two.txt");
         write_text(folder() / "three.txt", "new one\n\nnew two");
         keeper().refresh_source("docs");
       }},
      {"source removed", [&] { keeper().remove_source("a"); }},
      {"batch as large as the corpus",
       [&] {
         std::vector<ChunkRecord> many;
         for (int idx = 0; idx < 60; ++idx) many.push_back(chunk("m:" + std::to_string(idx), "many", "/m"));
         many.push_back(chunk("base:5", "taken over too", "/m"));
         keeper().add_chunks("m", "file", "/m", many);
       }},
  };
  for (const Step& step : steps) {
    step.change();
    // After each step the keeper's running count must equal a real count of the table.
    EXPECT_EQ(keeper().total_chunks(), query_int("SELECT COUNT(*) FROM chunks")) << step.label;
  }
  // b's duplicate id ends as one row; base:3 and base:5 move to other sources without adding rows;
  // docs ends with one.txt's 1 row plus three.txt's 2; source a is gone.
  EXPECT_EQ(keeper().total_chunks(), 80 + 3 + 1 + 60);  // base (two taken over), docs, b, m
}

}  // namespace
}  // namespace zirn
