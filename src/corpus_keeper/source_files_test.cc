// Sources that list the same files: a folder and a file in it, a folder and
// a folder in it. A file is stored once, stays while any source lists it,
// and each source counts and refreshes its own files.
#include <gtest/gtest.h>

#include <filesystem>

#include "corpus_keeper/keeper_test_util.h"
#include "ingest/dir_walk.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::paragraph_chunks;
using testing_keeper::retrievable;
using testing_keeper::set_mtime;
using testing_keeper::write_text;

std::string first_id(const fs::path& file) {
  return md5_hex(file.string()).substr(0, 8) + ":" + file.filename().string() + ":0";
}

class SourceFilesTest : public KeeperTest {
 protected:
  fs::path notes() const { return dir_.path() / "notes"; }

  // A folder as the server ingests it: every walked file chunked and stamped.
  void ingest_folder(const std::string& name, const fs::path& folder) {
    testing_keeper::ingest_folder(keeper(), name, folder);
  }
  // `stamped` false: as the tool bridge stores it, without the file's time.
  void ingest_file(const std::string& name, const fs::path& file, bool stamped = true) {
    std::vector<ChunkRecord> records = paragraph_chunks(file.string(), name);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    for (ChunkRecord& record : records) {
      if (stamped) record.file_mtime = static_cast<double>(info.st_mtim.tv_sec) + info.st_mtim.tv_nsec / 1e9;
    }
    keeper().add_chunks(name, "file", file.string(), records);
  }
  // A folder as an editor's ingest stores it: read within the editors' folders, and bounded to them.
  void ingest_folder_within(const std::string& name, const fs::path& folder) {
    testing_keeper::ingest_folder(keeper(), name, folder, ReadBounds::editor_folders);
  }
  std::int64_t listed(const std::string& name, const fs::path& file) {
    return query_int("SELECT COUNT(*) FROM source_files WHERE source_name = '" + name + "' AND source_file = '" +
                     file.string() + "'");
  }
  std::pair<std::int64_t, std::int64_t> counts(const std::string& name) {
    const Json entry = *keeper().source_entry(name);
    return {entry.at("chunks").get<std::int64_t>(), entry.at("files").get<std::int64_t>()};
  }
  void expect_stored_as_counted() {
    EXPECT_EQ(keeper().total_chunks(), query_int("SELECT COUNT(*) FROM chunks"));
  }
};

// A folder and a file inside it, removed in either order: the file stays
// searchable while the other lists it, and nothing else of the removed
// source does.
TEST_F(SourceFilesTest, AFileStaysWhileAnySourceListsIt) {
  for (const std::string removed_first : {"notes", "single"}) {
    SCOPED_TRACE(removed_first);
    keeper().remove_all();
    write_text(notes() / "shared.txt", "numbat termites\n\nnumbat stripes");
    write_text(notes() / "own.txt", "quoll spots");
    ingest_folder("notes", notes());
    ingest_file("single", notes() / "shared.txt");

    EXPECT_EQ(counts("notes"), std::make_pair(std::int64_t{3}, std::int64_t{2}));
    EXPECT_EQ(counts("single"), std::make_pair(std::int64_t{2}, std::int64_t{1}));
    // The folder finds its file as it left it, not new, and takes nothing.
    EXPECT_TRUE(keeper().check_for_changes("notes").empty());
    EXPECT_EQ(keeper().refresh_source("notes").to_json(), RefreshResult{}.to_json());

    const std::string kept = removed_first == "notes" ? "single" : "notes";
    const RemoveResult result = keeper().remove_source(removed_first);
    EXPECT_EQ(result.chunks_removed, removed_first == "notes" ? 1 : 0);
    EXPECT_TRUE(retrievable("numbat", first_id(notes() / "shared.txt")));
    EXPECT_EQ(keeper().get_chunk_meta(first_id(notes() / "shared.txt"))->source_name, kept);
    EXPECT_EQ(retrievable("quoll", first_id(notes() / "own.txt")), kept == "notes");
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = '" + removed_first + "'"), 0);
    expect_stored_as_counted();

    // The rows left are the kept source's own: removing it leaves nothing.
    keeper().remove_source(kept);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks"), 0);
  }
}

// ~/notes and later ~/notes/work: an edit, a growth and a deletion in the
// inner folder, each seen by whichever folder is refreshed, and both
// folders' counts follow.
TEST_F(SourceFilesTest, NestedFoldersEachRefreshTheirOwnFiles) {
  const fs::path work = notes() / "work";
  write_text(notes() / "home.txt", "bilby burrow");
  write_text(work / "plan.txt", "wombat plan");
  for (const fs::path& file : {notes() / "home.txt", work / "plan.txt"}) set_mtime(file, 1'000'000);
  ingest_folder("notes", notes());
  ingest_folder("work", work);
  EXPECT_TRUE(keeper().check_for_changes("notes").empty());
  EXPECT_TRUE(keeper().check_for_changes("work").empty());

  write_text(work / "plan.txt", "wombat plan\n\nwombat budget\n\nwombat dates");
  set_mtime(work / "plan.txt", 1'000'100);
  const RefreshResult outer = keeper().refresh_source("notes");
  EXPECT_EQ(outer.changed_files, 1);
  EXPECT_EQ(outer.new_files, 0);
  EXPECT_EQ(counts("notes"), std::make_pair(std::int64_t{4}, std::int64_t{2}));
  EXPECT_EQ(counts("work"), std::make_pair(std::int64_t{3}, std::int64_t{1}));
  EXPECT_TRUE(keeper().check_for_changes("work").empty());  // read already, by the outer folder

  // Gone from disk: the inner folder's refresh takes it out of both lists.
  fs::remove(work / "plan.txt");
  const RefreshResult inner = keeper().refresh_source("work");
  EXPECT_EQ(inner.deleted_files, 1);
  EXPECT_EQ(inner.chunks_removed, 3);
  EXPECT_EQ(counts("work"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  EXPECT_EQ(counts("notes"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  EXPECT_FALSE(retrievable("wombat", first_id(work / "plan.txt")));
  EXPECT_TRUE(keeper().check_for_changes("notes").empty());
  expect_stored_as_counted();
}

// A folder's refresh, or its removal, finds a file a file source lists too.
// Gone from disk (or a folder now), it leaves every list and the search
// (the file source is never refreshed, so nothing else would take it out);
// still on disk but no longer walked (its folder became a link leaving the
// root), it stays with the file source.
TEST_F(SourceFilesTest, AFileGoneFromDiskLeavesEverySource) {
  enum class Fate { removed, folder_now, out_of_reach };
  struct Case {
    const char* label;
    Fate fate;
    bool gone;
    bool folder_removed;
  };
  for (const Case c : {Case{"removed", Fate::removed, true, false}, Case{"a folder now", Fate::folder_now, true, false},
                       Case{"no longer walked", Fate::out_of_reach, false, false},
                       Case{"removed, then its folder source", Fate::removed, true, true},
                       Case{"no longer walked, then its folder source", Fate::out_of_reach, false, true}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path folder = dir_.path() / c.label;
    const fs::path shared = folder / "sub" / "shared.txt";
    write_text(shared, "osprey dives\n\nosprey nests");
    write_text(folder / "own.txt", "kestrel hovers");
    ingest_folder("notes", folder);
    ingest_file("single", shared);
    if (c.fate == Fate::out_of_reach) {
      const fs::path outside = dir_.path() / (std::string(c.label) + " outside");
      fs::rename(folder / "sub", outside);
      fs::create_directory_symlink(outside, folder / "sub");
    } else {
      fs::remove(shared);
      if (c.fate == Fate::folder_now) fs::create_directory(shared);
    }
    if (c.folder_removed) {
      EXPECT_EQ(keeper().remove_source("notes").chunks_removed, c.gone ? 3 : 1);
    } else {
      const RefreshResult result = keeper().refresh_source("notes");
      EXPECT_EQ(result.deleted_files, 1);
      EXPECT_EQ(result.chunks_removed, c.gone ? 2 : 0);
      EXPECT_EQ(counts("notes"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
      EXPECT_TRUE(keeper().check_for_changes("notes").empty());
    }
    EXPECT_EQ(retrievable("osprey", first_id(shared)), !c.gone);
    const std::int64_t left = c.gone ? 0 : 1;
    EXPECT_EQ(counts("single"), std::make_pair(2 * left, left));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'single'"), left);
    expect_stored_as_counted();
  }
}

// A file a folder and a file source list is briefly absent at the folder's
// refresh (a save that deletes and writes again, a branch switch): it
// leaves both lists, and when the folder reads it back the file source
// lists it again, so removing the folder later keeps it.
TEST_F(SourceFilesTest, AFileBackOnDiskIsListedAgainByItsFileSource) {
  const fs::path important = notes() / "important.txt";
  write_text(important, "osprey dives");
  write_text(notes() / "other.txt", "kestrel hovers");
  ingest_folder("notes", notes());
  ingest_file("single", important);
  fs::rename(important, dir_.path() / "important.bak");
  EXPECT_EQ(keeper().refresh_source("notes").deleted_files, 1);
  fs::rename(dir_.path() / "important.bak", important);
  EXPECT_EQ(keeper().refresh_source("notes").new_files, 1);
  EXPECT_EQ(counts("single"), std::make_pair(std::int64_t{1}, std::int64_t{1}));

  keeper().remove_source("notes");
  EXPECT_TRUE(retrievable("osprey", first_id(important)));
  EXPECT_EQ(counts("single"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  expect_stored_as_counted();
}

// One folder under two names: a file new at one name's refresh is listed by
// both, so the other's walk reads it no second time, and either name goes
// without taking the file out of the search. A file out of one name's walk
// is out of the other's too: neither keeps it.
TEST_F(SourceFilesTest, AFileNewInAFolderOfTwoNamesIsListedByBoth) {
  write_text(notes() / "a.txt", "osprey nests");
  write_text(notes() / "sub" / "s.txt", "skua chases");
  ingest_folder("alpha", notes());
  ingest_folder("beta", notes());
  write_text(notes() / "c.txt", "capybara colony");
  EXPECT_EQ(keeper().refresh_source("alpha").new_files, 1);
  EXPECT_TRUE(keeper().check_for_changes("beta").empty());
  EXPECT_EQ(counts("beta"), std::make_pair(std::int64_t{3}, std::int64_t{3}));

  const fs::path outside = dir_.path() / "outside-sub";
  fs::rename(notes() / "sub", outside);
  fs::create_directory_symlink(outside, notes() / "sub");
  EXPECT_EQ(keeper().refresh_source("alpha").chunks_removed, 1);
  EXPECT_FALSE(retrievable("skua", first_id(notes() / "sub" / "s.txt")));
  EXPECT_EQ(counts("beta"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  EXPECT_TRUE(keeper().check_for_changes("beta").empty());

  EXPECT_EQ(keeper().remove_source("alpha").chunks_removed, 0);
  EXPECT_TRUE(retrievable("capybara", first_id(notes() / "c.txt")));
  EXPECT_EQ(counts("beta"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  expect_stored_as_counted();
}

// A folder inside another: a file new at the inner folder's refresh is its
// alone. When the inner folder goes, the outer one, whose origin covers the
// file, takes it while it is on disk (its own walk decides from then on);
// a file gone from disk is taken by no one.
TEST_F(SourceFilesTest, ARemovedFolderHandsFilesOnDiskToAFolderCoveringThem) {
  const fs::path docs = dir_.path() / "docs";
  const fs::path inner = docs / "notes";
  write_text(inner / "old.txt", "heron wades");
  ingest_folder("docs", docs);
  ingest_folder("notes", inner);
  write_text(inner / "new.txt", "bittern booms");
  write_text(inner / "gone.txt", "egret stands");
  EXPECT_EQ(keeper().refresh_source("notes").new_files, 2);
  fs::remove(inner / "gone.txt");
  EXPECT_EQ(counts("docs"), std::make_pair(std::int64_t{1}, std::int64_t{1}));

  EXPECT_EQ(keeper().remove_source("notes").chunks_removed, 1);
  EXPECT_TRUE(retrievable("bittern", first_id(inner / "new.txt")));
  EXPECT_FALSE(retrievable("egret", first_id(inner / "gone.txt")));
  EXPECT_EQ(counts("docs"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
  EXPECT_TRUE(keeper().check_for_changes("docs").empty());
  expect_stored_as_counted();
}

// A removed source's file in folders that other sources cover goes to one
// whose walk takes it, else out of the search: a folder whose walk passes
// it over would find it gone at its refresh and pass it on, for ever.
TEST_F(SourceFilesTest, ARemovedSourcesFileGoesOnlyToASourceWhoseWalkTakesIt) {
  struct Case {
    const char* label;
    const char* folder;  // the removed source's folder, under docs/sub
    const char* file;
    bool file_source;    // a file source lists the file too
    bool kept;
  };
  const Case cases[] = {
      {"under node_modules", "node_modules/pkg", "x.txt", false, false},
      {"under .git", ".git/info", "x.txt", false, false},
      {"in a hidden folder", ".notes", "x.txt", false, false},
      {"behind a folder link", "linked", "x.txt", false, false},
      {"a hidden file the walks take", "plain", ".x.txt", false, true},
      {"a file source lists it too", "node_modules/pkg", "x.txt", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label / "docs";
    write_text(docs / "top.txt", "aardvark digs");
    write_text(docs / "sub" / "mid.txt", "bandicoot hops");
    ingest_folder("docs", docs);
    ingest_folder("inner", docs / "sub");
    const fs::path folder = docs / "sub" / c.folder;
    if (std::string_view(c.folder) == "linked") {
      fs::create_directories(dir_.path() / c.label / "target");
      fs::create_directory_symlink(dir_.path() / c.label / "target", folder);
    }
    const fs::path file = folder / c.file;
    write_text(file, "capybara wallows");
    ingest_folder("pkg", folder);
    if (c.file_source) ingest_file("single", file);
    ASSERT_TRUE(retrievable("capybara", first_id(file)));

    EXPECT_EQ(keeper().remove_source("pkg").chunks_removed, c.kept ? 0 : 1);
    for (int round = 0; round < 2; ++round) {
      for (const char* name : {"inner", "docs"}) EXPECT_EQ(keeper().refresh_source(name).deleted_files, 0) << name;
    }
    EXPECT_EQ(retrievable("capybara", first_id(file)), c.kept);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '" + file.string() + "'"), c.kept ? 1 : 0);
    expect_stored_as_counted();
  }
}

// A file that neither of two nested folders' walks reaches any more (its
// folder became a link) leaves the search at the first refresh that finds
// it so, whichever of them listed it; only a file source keeps it.
TEST_F(SourceFilesTest, AFileNoWalkReachesIsHandedToNoFolder) {
  struct Case {
    const char* label;
    bool outer_read_it;  // else only the inner folder's refresh read it
    bool file_source;
  };
  for (const Case c : {Case{"both folders list it", true, false}, Case{"only the inner one lists it", false, false},
                       Case{"a file source lists it too", true, true}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label / "docs";
    const fs::path file = docs / "sub" / "a" / "x.txt";
    write_text(docs / "top.txt", "aardvark digs");
    write_text(docs / "sub" / "mid.txt", "bandicoot hops");
    if (c.outer_read_it) write_text(file, "capybara wallows");
    ingest_folder("docs", docs);
    ingest_folder("inner", docs / "sub");
    if (!c.outer_read_it) {
      write_text(file, "capybara wallows");
      ASSERT_EQ(keeper().refresh_source("inner").new_files, 1);
    }
    if (c.file_source) ingest_file("single", file);
    const fs::path moved = dir_.path() / c.label / "moved";
    fs::rename(docs / "sub" / "a", moved);
    fs::create_directory_symlink(moved, docs / "sub" / "a");

    const RefreshResult first = keeper().refresh_source("inner");
    EXPECT_EQ(first.deleted_files, 1);
    EXPECT_EQ(first.chunks_removed, c.file_source ? 0 : 1);
    EXPECT_EQ(retrievable("capybara", first_id(file)), c.file_source);
    for (int round = 0; round < 2; ++round) {
      for (const char* name : {"docs", "inner"}) EXPECT_TRUE(keeper().check_for_changes(name).empty()) << name;
      keeper().refresh_source("docs");
    }
    EXPECT_EQ(retrievable("capybara", first_id(file)), c.file_source);
    EXPECT_EQ(counts("docs"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
    EXPECT_EQ(counts("inner"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    expect_stored_as_counted();
  }
}

// A file read again by another source after it shrank keeps no trailing
// chunks of its longer past, whichever source stored them.
TEST_F(SourceFilesTest, AFileReadAgainReplacesAllItsRows) {
  write_text(notes() / "log.txt", "dingo one\n\ndingo two\n\ndingo three");
  ingest_folder("notes", notes());
  write_text(notes() / "log.txt", "dingo one");
  ingest_file("single", notes() / "log.txt");
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks"), 1);
  EXPECT_FALSE(retrievable("three", md5_hex((notes() / "log.txt").string()).substr(0, 8) + ":log.txt:2"));
  EXPECT_EQ(counts("notes"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
  expect_stored_as_counted();
}

// A reader that stamps no time (the tool bridge's) leaves the time the
// file's rows had, so the folder still sees the file change.
TEST_F(SourceFilesTest, AnUnstampedReadKeepsTheFolderWatchingTheFile) {
  write_text(notes() / "a.txt", "potoroo");
  set_mtime(notes() / "a.txt", 2'000'000);
  ingest_folder("notes", notes());
  ingest_file("single", notes() / "a.txt", /*stamped=*/false);
  EXPECT_TRUE(keeper().check_for_changes("notes").empty());
  set_mtime(notes() / "a.txt", 2'000'100);
  EXPECT_EQ(keeper().check_for_changes("notes").changed, std::vector<std::string>{(notes() / "a.txt").string()});
}

// A store written before sources listed their files: each lists the files
// its rows hold, so a refresh finds them unchanged and removal hands over.
TEST_F(SourceFilesTest, AnOlderStoreListsTheFilesOfItsRows) {
  write_text(notes() / "a.txt", "bettong");
  write_text(notes() / "b.txt", "pademelon");
  ingest_folder("notes", notes());
  keeper().run_write([](Database& db) {
    db.exec("DROP TABLE source_files");
    db.exec("PRAGMA user_version = 0");
  });
  open();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'notes'"), 2);
  EXPECT_TRUE(keeper().check_for_changes("notes").empty());
  ingest_file("single", notes() / "a.txt");
  keeper().remove_source("notes");
  EXPECT_TRUE(retrievable("bettong", first_id(notes() / "a.txt")));
  EXPECT_FALSE(retrievable("pademelon", first_id(notes() / "b.txt")));
}

// An older store whose rows all sit under the folder that read them last:
// the first open lists each file under every source whose origin covers it
// (a folder the files under it, a file source its file), from the origins
// table or, for sources older than it, from the manifest; so does the
// first open of a store an earlier build listed by its rows alone. Removing
// the outer folder then leaves the others' files searchable and counted.
TEST_F(SourceFilesTest, AnOlderStoreListsWhatEachSourceCovers) {
  enum class Older { no_file_lists, no_origins, listed_by_rows };
  struct Case {
    const char* label;
    Older older;
  };
  for (const Case c : {Case{"origins kept", Older::no_file_lists}, Case{"manifest only", Older::no_origins},
                       Case{"files listed by their rows alone", Older::listed_by_rows}}) {
    SCOPED_TRACE(c.label);
    keeper().remove_all();
    const fs::path docs = dir_.path() / c.label / "docs";
    write_text(docs / "sub" / "one.txt", "albatross glides");
    write_text(docs / "sub" / "two.txt", "albatross nests");
    write_text(docs / "lone.txt", "petrel skims");
    write_text(docs / "only.txt", "shearwater flocks");
    write_text(docs / "subway.txt", "gannet plunges");  // shares the name's first letters only
    ingest_folder("sub", docs / "sub");
    ingest_file("single", docs / "lone.txt");
    ingest_folder("docs", docs);
    keeper().run_write([&](Database& db) {
      if (c.older == Older::listed_by_rows) {
        db.exec("DELETE FROM source_files");
        db.exec("INSERT INTO source_files SELECT DISTINCT source_name, source_file FROM chunks");
      } else {
        db.exec("DROP TABLE source_files");
      }
      if (c.older == Older::no_origins) db.exec("DELETE FROM source_origins");
      db.exec("PRAGMA user_version = 0");
    });
    open();
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'sub'"), 2);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'single'"), 1);
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'docs'"), 5);
    for (const char* name : {"sub", "single", "docs"})
      EXPECT_TRUE(keeper().check_for_changes(name).empty()) << name;

    EXPECT_EQ(keeper().remove_source("docs").chunks_removed, 2);
    EXPECT_TRUE(retrievable("albatross", first_id(docs / "sub" / "one.txt")));
    EXPECT_TRUE(retrievable("petrel", first_id(docs / "lone.txt")));
    EXPECT_FALSE(retrievable("shearwater", first_id(docs / "only.txt")));
    EXPECT_FALSE(retrievable("gannet", first_id(docs / "subway.txt")));
    EXPECT_EQ(counts("sub"), std::make_pair(std::int64_t{2}, std::int64_t{2}));
    EXPECT_EQ(counts("single"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    expect_stored_as_counted();
  }
}

// The first open lists a file under a covering folder only where that
// folder's walk takes it: a source read from under node_modules stays its
// own, so its removal takes the file's rows with it.
TEST_F(SourceFilesTest, AnOlderStoreListsNoFileACoveringWalkPassesOver) {
  const fs::path pkg = notes() / "node_modules" / "pkg";
  write_text(notes() / "a.txt", "quokka");
  write_text(pkg / "x.txt", "numbat");
  ingest_folder("notes", notes());
  ingest_folder("pkg", pkg);
  keeper().run_write([](Database& db) {
    db.exec("DROP TABLE source_files");
    db.exec("PRAGMA user_version = 0");
  });
  open();
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM source_files WHERE source_name = 'notes'"), 1);
  keeper().remove_source("pkg");
  EXPECT_FALSE(retrievable("numbat", first_id(pkg / "x.txt")));
  EXPECT_TRUE(keeper().check_for_changes("notes").empty());
  expect_stored_as_counted();
}

// A source bounded to the editors' folders listed every file another source
// stored from its folder, and took over the rows of one it could not have
// read (a second hard link of a private file, a link out) when that source
// went: the private text stayed found, and the editor's refresh found
// nothing changed. It lists such a file no more and takes none over, nor
// the rows of a file put in the link's place with the read's time: the rows
// go with the source that read them, and its own refresh reads within its
// folders. However the admin's source covered the file (the folder under a
// second name, a folder around it, the file alone); a plain file of the
// folder passes to it as before.
TEST_F(SourceFilesTest, AnEditorsSourceNeitherListsNorTakesOverWhatItsFoldersWouldNotRead) {
  enum class Cover { second_name, folder_around, file_alone };
  enum class Plant { hard_link, link_out, link_swapped_for_a_file, hard_link_whose_twin_went };
  constexpr const char* COVERS[] = {"the folder under a second name", "a folder around it", "the file alone"};
  constexpr const char* PLANTS[] = {"a second hard link of a private file", "a link to a private file",
                                    "a link swapped for a file of the read's time",
                                    "a hard link whose private twin went"};
  struct Case {
    Cover cover;
    Plant plant;
    const char* found_after_refresh;  // read by the editor's own refresh, or ""
  };
  // A folder's walk takes a linked file only inside its own folder: links
  // out are read by a folder around both, or as a file.
  const Case cases[] = {
      {Cover::second_name, Plant::hard_link, ""},
      // Its only name is in the folder now: the editor's refresh reads it,
      // but no row the admin's read made passes on.
      {Cover::second_name, Plant::hard_link_whose_twin_went, "bittern"},
      {Cover::folder_around, Plant::hard_link, ""},
      {Cover::folder_around, Plant::link_out, ""},
      {Cover::folder_around, Plant::link_swapped_for_a_file, "snipe"},
      {Cover::file_alone, Plant::hard_link, ""},
      {Cover::file_alone, Plant::link_out, ""},
      {Cover::file_alone, Plant::link_swapped_for_a_file, "snipe"},
  };
  keeper().set_chunk_file(testing_keeper::checked_paragraph_chunks);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(COVERS[static_cast<int>(c.cover)]) + ", " + PLANTS[static_cast<int>(c.plant)]);
    keeper().remove_all();
    const fs::path root = dir_.path() / ("round-" + std::to_string(++round));
    const fs::path allowed = root / "allowed";
    const fs::path team = allowed / "team";
    const fs::path secret = root / "private" / "b.txt";
    const fs::path planted = team / "planted.txt";
    write_text(team / "a.txt", "avocet sweeps");
    write_text(secret, "bittern booms");
    set_mtime(secret, 1'000'000);  // an old file, as private ones are
    keeper().set_editor_folders({allowed.string()});
    ingest_folder_within("ed", team);

    if (c.plant == Plant::hard_link || c.plant == Plant::hard_link_whose_twin_went) {
      fs::create_hard_link(secret, planted);
    } else {
      fs::create_symlink(secret, planted);
    }
    switch (c.cover) {
      case Cover::second_name: ingest_folder("adm", team); break;
      case Cover::folder_around: ingest_folder("adm", root); break;
      case Cover::file_alone: ingest_file("adm", planted); break;
    }
    ASSERT_TRUE(retrievable("bittern", first_id(planted))) << "the admin's source reads anywhere";
    EXPECT_EQ(listed("ed", planted), 0);
    EXPECT_EQ(keeper().refresh_source("ed").chunks_added, 0);
    EXPECT_EQ(listed("ed", planted), 0);

    if (c.plant == Plant::link_swapped_for_a_file) {
      fs::remove(planted);
      write_text(planted, "snipe probes");
      set_mtime(planted, 1'000'000);
    } else if (c.plant == Plant::hard_link_whose_twin_went) {
      fs::remove(secret);
    }
    keeper().remove_source("adm");
    EXPECT_FALSE(retrievable("bittern", first_id(planted)));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '" + planted.string() + "'"), 0);
    EXPECT_EQ(listed("ed", planted), 0);
    EXPECT_TRUE(retrievable("avocet", first_id(team / "a.txt")));
    EXPECT_EQ(counts("ed"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    expect_stored_as_counted();

    keeper().refresh_source("ed");
    const std::string read_later = c.found_after_refresh;
    EXPECT_EQ(retrievable("bittern", first_id(planted)), read_later == "bittern");
    if (!read_later.empty()) EXPECT_TRUE(retrievable(read_later, first_id(planted))) << read_later;
    expect_stored_as_counted();
  }
}

}  // namespace
}  // namespace zirn

namespace zirn {
namespace {

// An older build let an editor's source list a file another source read
// beyond the editors' folders (a second hard link of a private file), and
// its unbounded watcher read such a file into the source itself. After the
// upgrade the source read within the folders, yet still listed the file and
// kept its own rows of it: found, and its refresh found nothing changed.
// Bounded now, it lets go of both: rows go to a source that may hold them
// (the admin's folder around it), else out of the store (a second name
// over the folder lies in the editors' folders: it is bounded as well).
TEST_F(SourceFilesTest, AnOlderStoresEditorSourceLetsGoOfWhatItsFoldersWouldNotRead) {
  enum class Admins { none, second_name, folder_around };
  struct Case {
    const char* what;
    Admins admins;
    bool read_by_editor;  // the older watcher read it into the editor's source
  };
  const Case cases[] = {
      {"listed, read by a second name", Admins::second_name, false},
      {"read by the editor's source, listed by a second name", Admins::second_name, true},
      {"read by the editor's source, covered by a folder around", Admins::folder_around, true},
      {"read by the editor's source alone", Admins::none, true},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    keeper_.reset();
    fs::remove_all(data_dir());
    open();
    const fs::path root = dir_.path() / ("older-" + std::to_string(++round));
    const fs::path allowed = root / "allowed";
    const fs::path team = allowed / "team";
    const fs::path secret = root / "private" / "b.txt";
    const fs::path planted = team / "planted.txt";
    write_text(team / "a.txt", "avocet sweeps");
    write_text(secret, "bittern booms");
    set_mtime(secret, 1'000'000);
    // As the older build stored them: read anywhere, their bounds not kept.
    ingest_folder("ed", team);
    fs::create_hard_link(secret, planted);
    if (c.admins == Admins::second_name) ingest_folder("adm", team);
    if (c.admins == Admins::folder_around) ingest_folder("adm", root);
    if (c.read_by_editor) {
      write_text(secret, "bittern booms again");
      set_mtime(secret, 2'000'000);
      keeper().refresh_source("ed");
      ASSERT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_name = 'ed' AND source_file = '" +
                          planted.string() + "'"),
                1);
    }
    ASSERT_EQ(listed("ed", planted), 1);
    keeper_.reset();
    Database(data_dir() / "corpus.db").exec("ALTER TABLE source_origins DROP COLUMN read_bounds");
    open();
    keeper().set_chunk_file(testing_keeper::checked_paragraph_chunks);
    keeper().set_editor_folders({allowed.string()});

    EXPECT_EQ(listed("ed", planted), 0);
    EXPECT_EQ(counts("ed"), std::make_pair(std::int64_t{1}, std::int64_t{1}));
    const bool kept = c.admins == Admins::folder_around;
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '" + planted.string() + "'"),
              kept ? 1 : 0);
    EXPECT_EQ(retrievable("bittern", first_id(planted)), kept) << "the admin's folder around keeps it";
    EXPECT_TRUE(retrievable("avocet", first_id(team / "a.txt")));
    expect_stored_as_counted();
    keeper().refresh_source("ed");
    if (c.admins != Admins::none) keeper().remove_source("adm");
    EXPECT_FALSE(retrievable("bittern", first_id(planted)));
    EXPECT_EQ(query_int("SELECT COUNT(*) FROM chunks WHERE source_file = '" + planted.string() + "'"), 0);
    EXPECT_TRUE(retrievable("avocet", first_id(team / "a.txt")));
    expect_stored_as_counted();
  }
}

}  // namespace
}  // namespace zirn
