// Every committed row stays reachable: sources keep their origin with their
// rows, start-up restores entries a crash kept out of sources.json, removal
// works without an entry, a path ingested again under a new name is a
// second source, and source names are bounded.
#include <gtest/gtest.h>

#include <filesystem>

#include "corpus_keeper/keeper_test_util.h"
#include "corpus_keeper/source_rules.h"
#include "ingest/dir_walk.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::retrievable;
using testing_keeper::write_text;

std::vector<std::string> source_names(CorpusKeeper& keeper) {
  std::vector<std::string> names;
  for (const SourceEntry& source : keeper.get_sources()) names.push_back(source.name);
  return names;
}

class SourceOriginsTest : public KeeperTest {
 protected:
  // Reopens the keeper after sources.json lost the entries of `names` (what
  // a kill between the rows' commit and the manifest write leaves).
  std::string reopen_without(const std::vector<std::string>& names) {
    keeper_.reset();
    std::optional<Json> entries = parse_json(testing_keeper::read_text(data_dir() / "sources.json"));
    for (const std::string& name : names) entries->erase(name);
    write_text(data_dir() / "sources.json", dumps(*entries));
    ::testing::internal::CaptureStdout();
    open();
    return ::testing::internal::GetCapturedStdout();
  }
};

TEST_F(SourceOriginsTest, StartUpRestoresEntriesMissingFromTheManifest) {
  keeper().add_chunks("file-src", "file", "/docs/a.txt", {chunk("f:0", "aardvark", "/docs/a.txt")});
  keeper().add_chunks("dir-src", "directory", "/docs/tree",
                      {chunk("d:0", "bandicoot", "/docs/tree/x.txt"), chunk("d:1", "cassowary", "/docs/tree/y.txt")});
  keeper().add_chunks("kept", "file", "/docs/k.txt", {chunk("k:0", "kept row", "/docs/k.txt")});
  const Json before = *keeper().source_entry("dir-src");

  const std::string printed = reopen_without({"file-src", "dir-src"});
  EXPECT_NE(printed.find("[CORPUS] Restored 2 source entries missing from sources.json"), std::string::npos)
      << printed;
  EXPECT_NE(printed.find("'dir-src' (2 chunks)"), std::string::npos) << printed;
  EXPECT_EQ(dumps(*keeper().source_entry("dir-src")), dumps(before));
  const Json file_entry = *keeper().source_entry("file-src");
  EXPECT_EQ(file_entry["type"], "file");
  EXPECT_EQ(file_entry["path"], "/docs/a.txt");
  EXPECT_EQ(file_entry["chunks"], 1);
  EXPECT_EQ(file_entry["watch"], false);
  EXPECT_EQ(source_names(keeper()), (std::vector<std::string>{"kept", "dir-src", "file-src"}));
  EXPECT_TRUE(retrievable("bandicoot", "d:0"));

  // Nothing missing: nothing said, nothing written.
  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Restored"), std::string::npos);
}

// Start-up after a kill between a removal's commit and the manifest write:
// the entry (no origin, no row, no listed file) goes, so nothing reads its
// folder back. An entry whose source still has its origin (a folder left
// empty) stays; so does one of a store that has not yet taken in its
// manifest (an earlier build's), which takes its origin from the entry.
TEST_F(SourceOriginsTest, AnEntryWhoseRemovalWasStoredIsNotBroughtBack) {
  enum class Stored { removed, emptied };
  struct Case {
    const char* label;
    Stored stored;
    bool older_store;  // not yet upgraded: it takes in sources.json once
    bool kept;
  };
  for (const Case c : {Case{"removal stored", Stored::removed, false, false},
                       Case{"folder left empty", Stored::emptied, false, true},
                       Case{"older store, removal stored", Stored::removed, true, false},
                       Case{"older store, folder left empty", Stored::emptied, true, true}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label / "docs";
    write_text(docs / "a.txt", "wombat burrow");
    write_text(docs / "b.txt", "wombat tunnel");
    testing_keeper::ingest_folder(keeper(), "docs", docs);
    if (c.stored == Stored::emptied) {
      fs::remove_all(docs);
      fs::create_directories(docs);
      keeper().refresh_source("docs");
    } else {
      const std::string kept = testing_keeper::read_text(data_dir() / "sources.json");
      keeper().remove_source("docs");
      write_text(data_dir() / "sources.json", kept);
    }
    if (c.older_store) keeper().run_write([](Database& db) { db.exec("PRAGMA user_version = 0"); });
    keeper_.reset();
    ::testing::internal::CaptureStdout();
    open();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(keeper().source_entry("docs").has_value(), c.kept);
    EXPECT_EQ(printed.find("whose removal had been stored: 'docs'") != std::string::npos, !c.kept) << printed;
    keeper()._poll_watched_sources();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks"), 0);
    open();
    EXPECT_EQ(keeper().source_entry("docs").has_value(), c.kept);
  }
}

// A kill between a refresh's commit and its manifest write leaves the old
// counts in sources.json: start-up sets them to what each source lists.
TEST_F(SourceOriginsTest, StartUpSetsCountsToWhatEachSourceLists) {
  const fs::path docs = dir_.path() / "docs";
  for (const char* name : {"w1.txt", "w2.txt", "w3.txt"}) write_text(docs / name, "wombat burrow");
  testing_keeper::ingest_folder(keeper(), "docs", docs);
  const std::string lone = (docs / "w1.txt").string();
  keeper().add_chunks("single", "file", lone, testing_keeper::paragraph_chunks(lone, "single"));
  const std::string kept = testing_keeper::read_text(data_dir() / "sources.json");
  fs::remove(docs / "w1.txt");
  write_text(docs / "n.txt", "numbat\n\nnumbat again");
  keeper().refresh_source("docs");
  write_text(data_dir() / "sources.json", kept);

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Source counts set to what the corpus holds: 'docs', 'single'"), std::string::npos) << printed;
  EXPECT_EQ(keeper().source_entry("docs")->at("chunks"), 4);
  EXPECT_EQ(keeper().source_entry("docs")->at("files"), 3);
  EXPECT_EQ(keeper().source_entry("single")->at("chunks"), 0);
  EXPECT_EQ(keeper().source_entry("single")->at("files"), 0);

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("Source counts"), std::string::npos);
}

// A store of the current layout that lost its list of files (the table
// gone, as from a copy made without it) lists them again at its opening,
// from its rows and from what its origins cover, as the first opening of
// an older store does: every source counts what it holds.
TEST_F(SourceOriginsTest, AStoreThatLostItsListOfFilesListsThemAgain) {
  const fs::path docs = dir_.path() / "docs";
  for (const char* name : {"w1.txt", "w2.txt"}) write_text(docs / name, "wombat burrow");
  testing_keeper::ingest_folder(keeper(), "docs", docs);
  const std::string lone = (docs / "w1.txt").string();
  keeper().add_chunks("single", "file", lone, testing_keeper::paragraph_chunks(lone, "single"));
  const std::string listed = query_text("SELECT group_concat(source_name || ':' || source_file, ' ') FROM "
                                        "(SELECT * FROM source_files ORDER BY 1, 2)");
  keeper().run_write([](Database& db) { db.exec("DROP TABLE source_files"); });

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(query_text("SELECT group_concat(source_name || ':' || source_file, ' ') FROM "
                       "(SELECT * FROM source_files ORDER BY 1, 2)"),
            listed);
  EXPECT_EQ(printed.find("counts set"), std::string::npos) << printed;
  EXPECT_EQ(keeper().source_entry("docs")->at("files"), 2);
  EXPECT_EQ(keeper().source_entry("single")->at("files"), 1);
}

// A second name for a folder whose files the first name read last holds no
// row of its own: start-up restores it from its origin and listed files all
// the same, and either name then goes without leaving rows no source owns.
TEST_F(SourceOriginsTest, ANameHoldingNoRowsOfItsOwnIsRestored) {
  const fs::path docs = dir_.path() / "docs";
  write_text(docs / "a.txt", "osprey nests");
  testing_keeper::ingest_folder(keeper(), "alpha", docs);
  testing_keeper::ingest_folder(keeper(), "beta", docs);
  ASSERT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_name = 'alpha'"), 0);

  reopen_without({"alpha", "beta"});
  EXPECT_EQ(source_names(keeper()), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(keeper().source_entry("alpha")->at("chunks"), 1);
  EXPECT_EQ(keeper().source_entry("alpha")->at("path"), docs.string());
  const std::string id = md5_hex((docs / "a.txt").string()).substr(0, 8) + ":a.txt:0";
  EXPECT_EQ(keeper().remove_source("beta").chunks_removed, 0);
  EXPECT_TRUE(retrievable("osprey", id));
  const RemoveResult last = keeper().remove_source("alpha");
  EXPECT_EQ(last.removed, 1);
  EXPECT_EQ(last.chunks_removed, 1);
  EXPECT_FALSE(retrievable("osprey", id));
  EXPECT_EQ(keeper().total_chunks(), 0);
}

// Rows stored before origins were kept: type and path come from the rows.
TEST_F(SourceOriginsTest, RestoresOlderRowsFromWhatTheRowsSay) {
  keeper().add_chunks("site", "web", "https://example.org/",
                      {chunk("w:0", "page one", "https://example.org/"), chunk("w:1", "page two", "https://example.org/b")});
  keeper().add_chunks("one", "file", "/data/only.txt", {chunk("o:0", "single", "/data/only.txt")});
  keeper().add_chunks("tree", "directory", "/data/tree",
                      {chunk("t:0", "deep", "/data/tree/a/b/x.txt"), chunk("t:1", "deeper", "/data/tree/a/c/y.txt")});
  keeper().add_chunks("scattered", "directory", "/data/scattered",
                      {chunk("s:0", "east", "/east/x.txt"), chunk("s:1", "west", "/west/y.txt")});
  keeper().run_write([](Database& db) { db.exec("DELETE FROM source_origins"); });
  reopen_without({"site", "one", "tree", "scattered"});
  // Files with no folder in common make the root: listed, never watched.
  EXPECT_EQ(keeper().source_entry("tree")->at("watch"), true);
  EXPECT_EQ(keeper().source_entry("scattered")->at("path"), "/");
  EXPECT_EQ(keeper().source_entry("scattered")->at("watch"), false);
  struct Case {
    const char* name;
    const char* type;
    const char* path;
    std::int64_t chunks;
  };
  for (const Case& c : {Case{"site", "web", "https://example.org/", 2}, Case{"one", "file", "/data/only.txt", 1},
                        Case{"tree", "directory", "/data/tree/a", 2}}) {
    std::optional<Json> entry = keeper().source_entry(c.name);
    ASSERT_TRUE(entry) << c.name;
    EXPECT_EQ((*entry)["type"], c.type) << c.name;
    EXPECT_EQ((*entry)["path"], c.path) << c.name;
    EXPECT_EQ((*entry)["chunks"], c.chunks) << c.name;
  }
}

TEST_F(SourceOriginsTest, RemovingByNameReachesRowsWithoutAnEntry) {
  keeper().add_chunks("orphan", "file", "/o.txt", {chunk("o:0", "ocelot"), chunk("o:1", "ocelot kitten")});
  std::string memory = keeper().store_memory("the ocelot hunts at night");
  write_text(data_dir() / "sources.json", "{}");  // the entry is gone, the rows are not
  ASSERT_FALSE(keeper().source_entry("orphan"));

  RemoveResult removed = keeper().remove_source("orphan");
  EXPECT_EQ(removed.removed, 1);
  EXPECT_EQ(removed.chunks_removed, 2);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_name = 'orphan'"), 0);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_origins"), 0);
  EXPECT_FALSE(retrievable("ocelot", "o:0"));

  EXPECT_EQ(keeper().remove_source("orphan").removed, 0);
  EXPECT_EQ(keeper().remove_source(std::string(MEMORY_SOURCE)).removed, 0);  // memories stay
  EXPECT_TRUE(retrievable("ocelot", memory));
}

// A second name for a stored path is a second source, as a folder inside
// another is: both list the files, either can go without taking the other's.
// A page two web sources read stays with the one left when the other goes:
// its address names no file on disk that could be gone.
TEST_F(SourceOriginsTest, APageTwoWebSourcesListStaysWithTheOneLeft) {
  const std::string page = "http://127.0.0.1:9/index.html";
  keeper().add_chunks("w1", "web", page, {chunk("p:0", "pangolin eats ants", page)});
  keeper().add_chunks("w2", "web", page, {chunk("p:0", "pangolin eats ants", page)});
  EXPECT_EQ(keeper().remove_source("w1").chunks_removed, 0);
  EXPECT_TRUE(retrievable("pangolin", "p:0"));
  EXPECT_EQ(keeper().source_entry("w2")->at("chunks"), 1);
}

TEST_F(SourceOriginsTest, APathIngestedUnderANewNameIsASecondSource) {
  const fs::path folder = dir_.path() / "docs";
  write_text(folder / "a.txt", "quokka smile");  // on disk: the other name takes it over
  const std::string file_a = (folder / "a.txt").string();
  const std::string file_gone = (folder / "gone.txt").string();
  keeper().add_chunks("docs", "directory", folder.string(),
                      {chunk("a:0", "quokka smile", file_a), chunk("g:0", "dugong grass", file_gone)});
  keeper().add_chunks("other", "directory", (dir_.path() / "elsewhere").string(), {chunk("e:0", "emu", "/e.txt")});

  keeper().add_chunks("Docs 2", "directory", folder.string() + "/", {chunk("a:0", "quokka smile", file_a)});
  EXPECT_EQ(source_names(keeper()), (std::vector<std::string>{"docs", "other", "Docs 2"}));
  EXPECT_EQ(keeper().source_entry("docs")->at("chunks"), 2);
  EXPECT_EQ(keeper().source_entry("docs")->at("files"), 2);
  EXPECT_EQ(keeper().source_entry("Docs 2")->at("chunks"), 1);
  EXPECT_EQ(keeper().source_entry("docs")->at("watch"), true);
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_origins WHERE source_name IN ('docs', 'Docs 2')"), 2);
  EXPECT_EQ(keeper().total_chunks(), 3);  // each file's rows once
  EXPECT_TRUE(retrievable("dugong", "g:0"));

  EXPECT_EQ(keeper().remove_source("docs").chunks_removed, 1);  // the file only docs lists
  EXPECT_TRUE(retrievable("quokka", "a:0"));
  EXPECT_FALSE(retrievable("dugong", "g:0"));
  EXPECT_EQ(keeper().source_entry("Docs 2")->at("chunks"), 1);

  // Both survive a restart as they are.
  keeper().add_chunks("docs", "directory", folder.string(), {chunk("a:0", "quokka smile", file_a)});
  open();
  EXPECT_EQ(source_names(keeper()), (std::vector<std::string>{"other", "Docs 2", "docs"}));
  EXPECT_EQ(keeper().remove_source("Docs 2").chunks_removed, 0);
  EXPECT_TRUE(retrievable("quokka", "a:0"));
}

TEST_F(SourceOriginsTest, SourceNamesAreBoundedInCharacters) {
  const auto name_of = [](std::size_t count) {
    std::string name;
    for (std::size_t idx = 0; idx < count; ++idx) name += "\xc3\xa9";  // two bytes, one character
    return name;
  };
  keeper().add_chunks(name_of(MAX_SOURCE_NAME_CHARS), "file", "/n", {chunk("n:0", "narwhal")});
  EXPECT_TRUE(keeper().source_entry(name_of(MAX_SOURCE_NAME_CHARS)));
  EXPECT_THROW(keeper().add_chunks(name_of(MAX_SOURCE_NAME_CHARS + 1), "file", "/m", {chunk("m:0", "manatee")}),
               std::invalid_argument);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(keeper().total_sources(), 1);
}

TEST_F(SourceOriginsTest, CancelledWritesStoreNothing) {
  const fs::path folder = dir_.path() / "watched";
  write_text(folder / "a.txt", "axolotl gills\n");
  keeper().add_chunks("w", "directory", folder.string(), testing_keeper::paragraph_chunks((folder / "a.txt").string(), "w"));
  write_text(folder / "b.txt", "beluga song\n");
  keeper().cancel_writes();

  EXPECT_THROW(keeper().add_chunks("late", "file", "/late", {chunk("l:0", "lemur")}), Cancelled);
  EXPECT_THROW(keeper().refresh_source("w"), Cancelled);
  EXPECT_EQ(keeper().total_chunks(), 1);
  EXPECT_EQ(source_names(keeper()), std::vector<std::string>{"w"});
  EXPECT_FALSE(retrievable("beluga", "b"));
}


TEST(FoldedSourcePath, OneSpellingPerLocalPath) {
  TempDir dir("zirn-fold-");
  const std::string root = dir.path().string();
  fs::create_directories(dir.path() / "real" / "sub");
  fs::create_directory_symlink(dir.path() / "real" / "sub", dir.path() / "link");
  struct Case {
    std::string type, path, want;
  };
  const Case cases[] = {
      {"directory", "/x/a", "/x/a"},
      {"directory", "/x/a/", "/x/a"},
      {"directory", "/x/a//", "/x/a"},
      {"directory", "//x///a/./", "/x/a"},
      {"file", "/x/./a.txt", "/x/a.txt"},
      {"directory", "/", "/"},
      {"directory", "///", "/"},
      // ".." after a link climbs from where the link leads.
      {"directory", root + "/link/../sub", root + "/real/sub"},
      {"directory", root + "/real/sub/..//", root + "/real"},
      {"directory", "docs/notes/", "docs/notes/"},  // relative: not this function's to guess
      {"web", "https://example.org//a/", "https://example.org//a/"},
      {"git", "file:///srv//repo.git", "file:///srv//repo.git"},
  };
  for (const Case& c : cases) EXPECT_EQ(folded_source_path(c.type, c.path), c.want) << c.type << " " << c.path;
}

// Entries an earlier build stored under another spelling take the one
// spelling at start-up; a folder's rows, which its walk spelled the same
// way, are then found unchanged.
TEST_F(SourceOriginsTest, StoredSpellingsFoldOnLoad) {
  const fs::path folder = dir_.path() / "docs";
  write_text(folder / "a.txt", "tuatara\n");
  std::vector<ChunkRecord> records;
  for (const WalkedFile& file : walk_source_files(folder.string() + "/").files) {
    for (ChunkRecord record : testing_keeper::paragraph_chunks(file.path, "docs")) {
      record.file_mtime = file.mtime;
      records.push_back(std::move(record));
    }
  }
  keeper().add_chunks("docs", "directory", folder.string() + "/", records);
  keeper().add_chunks("one", "file", "//srv//x/./a.txt", {chunk("x:0", "kea", "/srv/x/a.txt")});
  keeper().add_chunks("page", "web", "https://example.org//a/", {chunk("p:0", "kaka", "https://example.org//a/")});

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("Source paths written in their one spelling: 'docs', 'one'"), std::string::npos) << printed;
  EXPECT_EQ(keeper().source_entry("docs")->at("path"), folder.string());
  EXPECT_EQ(keeper().source_entry("one")->at("path"), "/srv/x/a.txt");
  EXPECT_EQ(keeper().source_entry("page")->at("path"), "https://example.org//a/");
  EXPECT_EQ(query_text("SELECT source_path FROM source_origins WHERE source_name = 'docs'"), folder.string());
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  EXPECT_EQ(::testing::internal::GetCapturedStdout().find("one spelling"), std::string::npos);
}

// A folder stored under a relative path by an earlier build is not walked:
// it would be read from wherever the process now runs. Start-up says so.
TEST_F(SourceOriginsTest, ARelativeStoredFolderIsNotWalked) {
  const fs::path cwd = fs::current_path();
  const fs::path folder = dir_.path() / "rel";
  write_text(folder / "a.txt", "kakapo");
  keeper().add_chunks("rel", "directory", "rel", {chunk("r:0", "kakapo", "rel/gone.txt")});
  keeper().add_chunks("abs", "directory", folder.string(), {chunk("a:0", "kea", (folder / "a.txt").string())});
  keeper().add_chunks("one", "file", "rel/a.txt", {chunk("o:0", "weka", "rel/a.txt")});
  fs::current_path(dir_.path());
  const ChangeSet changes = keeper().check_for_changes("rel");
  fs::current_path(cwd);
  EXPECT_TRUE(changes.empty());
  EXPECT_EQ(keeper().relative_folder_sources(), std::vector<std::string>{"rel"});

  keeper_.reset();
  ::testing::internal::CaptureStdout();
  open();
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(printed.find("[CORPUS] WARNING: folders stored with a relative path are never refreshed; ingest each "
                         "again by its absolute path: 'rel' (rel)\n"),
            std::string::npos)
      << printed;
}

// The bounds a source was added with are kept with its origin: through a
// restart, replaced by the next ingest of the name (one within the editors'
// folders replaces none that reads anywhere), gone with the source; a
// stored word this build does not know binds rather than frees.
TEST_F(SourceOriginsTest, ReadBoundsAreThoseOfTheLastIngest) {
  keeper().add_chunks("shared", "directory", "/srv/shared", {chunk("s:0", "kea")}, ReadBounds::editor_folders);
  keeper().add_chunks("admin", "directory", "/srv/admin", {chunk("a:0", "kaka")});
  keeper_.reset();
  open();
  EXPECT_EQ(keeper().read_bounds_of("shared"), ReadBounds::editor_folders);
  EXPECT_EQ(keeper().read_bounds_of("admin"), ReadBounds::anywhere);

  keeper().add_chunks("shared", "directory", "/srv/shared", {chunk("s:0", "kea")});
  EXPECT_EQ(keeper().read_bounds_of("shared"), ReadBounds::anywhere);
  // Read within the editors' folders, no source that reads anywhere is replaced.
  EXPECT_THROW(keeper().add_chunks("admin", "directory", "/srv/admin", {chunk("a:0", "kaka")},
                                   ReadBounds::editor_folders),
               SourceReplaceRefused);
  EXPECT_EQ(keeper().read_bounds_of("admin"), ReadBounds::anywhere);
  keeper().remove_source("admin");
  EXPECT_EQ(keeper().read_bounds_of("admin"), ReadBounds::anywhere);

  keeper().database().exec("UPDATE source_origins SET read_bounds = 'somewhere' WHERE source_name = 'shared'");
  EXPECT_EQ(keeper().read_bounds_of("shared"), ReadBounds::editor_folders);
}

// A store of a build that kept no bounds read every source anywhere after
// the upgrade: an editor's folder turned into a link to outside was read
// there. Such a source takes the bounds of where it lies, once the editors'
// folders are known (by its spelling, or by where it leads), and keeps them:
// opened by this build, or taken up by a restore.
TEST_F(SourceOriginsTest, ASourceStoredBeforeBoundsWereKeptTakesThoseOfWhereItLies) {
  const fs::path allowed = dir_.path() / "allowed";
  const fs::path outside = dir_.path() / "outside";
  write_text(allowed / "in" / "a.txt", "avocet");
  write_text(allowed / "deep" / "d.txt", "dunlin");
  write_text(allowed / "f.txt", "fulmar");
  write_text(allowed / "m" / "m.txt", "merlin");
  write_text(outside / "o" / "o.txt", "osprey");
  write_text(outside / "x" / "x.txt", "bittern");
  fs::create_directories(allowed / "sw");
  fs::create_directory_symlink(allowed / "deep", dir_.path() / "way-in");
  struct Case {
    std::string name;
    std::string type;
    std::string path;
    ReadBounds bounds;
  };
  const Case cases[] = {
      {"in", "directory", (allowed / "in").string(), ReadBounds::editor_folders},
      {"spelt-in", "directory", (allowed / "." / "in" / "").string(), ReadBounds::editor_folders},
      {"swapped", "directory", (allowed / "sw").string(), ReadBounds::editor_folders},
      {"file-in", "file", (allowed / "f.txt").string(), ReadBounds::editor_folders},
      {"gone-in", "directory", (allowed / "gone").string(), ReadBounds::editor_folders},
      {"via-link", "directory", (dir_.path() / "way-in").string(), ReadBounds::editor_folders},
      {"from-manifest", "directory", (allowed / "m").string(), ReadBounds::editor_folders},
      {"out", "directory", (outside / "o").string(), ReadBounds::anywhere},
      {"web", "web", "https://example.org/allowed", ReadBounds::anywhere},
  };
  int id = 0;
  for (const Case& c : cases) {
    keeper().add_chunks(c.name, c.type, c.path, {chunk("c" + std::to_string(++id) + ":0", "kea " + c.name)});
  }
  // The store as the earlier build left it; the folder swapped before the upgrade.
  const fs::path older = dir_.path() / "older.db";
  keeper().database().exec("VACUUM INTO '" + older.string() + "'");
  {
    Database db(older);
    db.exec("ALTER TABLE source_origins DROP COLUMN read_bounds");
    // Older still: this one's origin is in sources.json alone.
    db.exec("DELETE FROM source_origins WHERE source_name = 'from-manifest'");
    db.exec("PRAGMA user_version = 0");
  }
  fs::remove(allowed / "sw");
  fs::create_directory_symlink(outside / "x", allowed / "sw");

  auto expect_settled = [&](const std::string& when) {
    for (const Case& c : cases) {
      EXPECT_EQ(keeper().read_bounds_of(c.name), c.bounds) << when << ": " << c.name;
      EXPECT_EQ(query_text("SELECT read_bounds FROM source_origins WHERE source_name = '" + c.name + "'"),
                read_bounds_text(c.bounds))
          << when << ": " << c.name;
    }
  };
  for (const std::string order : {"restored", "opened"}) {
    SCOPED_TRACE(order);
    if (order == "restored") {
      keeper().set_editor_folders({allowed.string()});
      keeper().take_up_restore(older, std::nullopt);
    } else {
      keeper_.reset();
      for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(data_dir() / ("corpus.db" + std::string(suffix)));
      fs::copy_file(older, data_dir() / "corpus.db");
      open();
      // Nothing lies in folders not named: read anywhere, and not settled.
      for (const Case& c : cases) EXPECT_EQ(keeper().read_bounds_of(c.name), ReadBounds::anywhere) << c.name;
      EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_origins WHERE read_bounds = 'unsettled'"),
                static_cast<std::int64_t>(std::size(cases)));
      keeper().set_editor_folders({allowed.string()});
    }
    expect_settled("settled");
    keeper().set_chunk_file(testing_keeper::checked_paragraph_chunks);
    keeper().refresh_source("swapped");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE text LIKE '%bittern%'"), 0) << "read through the swapped folder";
    keeper_.reset();
    open();  // no folders named: the settled bounds stay
    expect_settled("reopened");
  }
}

}  // namespace
}  // namespace zirn
