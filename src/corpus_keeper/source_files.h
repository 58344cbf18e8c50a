#pragma once
// Which files each source lists, kept in corpus.db's `source_files`.
//
// A file's chunk rows are stored once: their ids come from its path, so a
// folder and a file inside it (or ~/notes and ~/notes/work) share them. The
// rows sit under the source that read the file last; every source that
// lists the file counts it and finds it unchanged, and the rows stay while
// any source lists it. Rows with an empty source_file name no file: they
// belong to their source alone.
//
// A local source bounded to the editors' folders (ReadBounds) lists a file
// another source read only while those folders hold it (AllowedFolders: in
// them, on their mount, with no other hard link), and takes over another
// source's rows of it only while they hold it and it is the file those rows
// were read from as far as its times tell (unchanged since, in content and
// status). A file no remaining source may hold goes with the source that
// read it; one a bounded source read itself stays its own.
//
// Every call REQUIRES the keeper's write mutex held and a transaction open
// on `db` (the counts only a read transaction). Throws SqliteError.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"
#include "ingest/checked_open.h"
#include "ingest/dir_walk.h"

namespace zirn {

struct SourceCounts {
  std::int64_t chunks = 0;  // rows of the files it lists, under whichever source
  std::int64_t files = 0;   // files it lists that have rows
};

// What the sources' origins cover, as read once for an operation: a folder
// source every file under its folder, a file source its file.
class OriginCover {
 public:
  // `editor_folders`: ZIRN_INGEST_FOLDERS, for the sources bounded to them.
  OriginCover(Database& db, const std::vector<std::string>& editor_folders);
  // The sources but `except` whose origin is the file `file`.
  std::vector<std::string> sources_of_file(std::string_view file, std::string_view except) const;
  // The sources but `except` whose origin is the folder `folder` (in its
  // one spelling, folded_source_path).
  std::vector<std::string> sources_of_folder(std::string_view folder, std::string_view except) const;
  // The first by name of the sources not in `except` whose origin covers
  // `file`, a folder only when its walk does not pass the file over, a
  // source bounded to the editors' folders only when `bounded_may_take`.
  std::optional<std::string> first_covering(std::string_view file, const std::vector<std::string>& except,
                                            bool bounded_may_take) const;
  // True when `name` is a folder source whose walk passes over `file`, on
  // disk under its folder (it would find the file gone at its next refresh).
  bool passed_over_by(std::string_view name, std::string_view file) const;
  // True when `name` is a local source bounded to the editors' folders.
  bool bounded(std::string_view name) const { return bounded_.contains(name); }
  bool any_bounded() const { return !bounded_.empty(); }
  // True when the editors' folders hold the local file `file` now (what it
  // leads to, as AllowedFolders::hold says).
  bool editors_hold(std::string_view file) const;

 private:
  struct Origin {
    std::string name;
    std::string path;  // one spelling (folded_source_path)
  };
  // Whether the walk of `folder` passes over `file`.
  bool passes_over(const Origin& folder, std::string_view file) const;

  std::vector<Origin> folders_;  // by name
  std::vector<Origin> files_;    // by name
  std::set<std::string, std::less<>> bounded_;
  std::vector<std::string> editor_folders_;
  mutable std::map<std::string, WalkPassOver> walks_;  // by folder, as asked of
  mutable std::shared_ptr<const AllowedFolders> editors_;  // made on first use
  mutable std::map<std::string, bool, std::less<>> held_;  // by file, as asked of
};

// The file-level writes of one operation of one source, with their
// statements prepared once.
class SourceFileWriter {
 public:
  // `editor_folders`: ZIRN_INGEST_FOLDERS (CorpusKeeper::editor_folders).
  // `folder`: the source's folder when it is a folder source (see list()).
  SourceFileWriter(Database& db, std::string source_name, std::vector<std::string> editor_folders,
                   std::string folder = "");

  struct Dropped {
    std::int64_t rows = 0;
    std::optional<double> file_mtime;  // the first time a dropped row held
  };
  // Deletes every stored row of `file` (under whichever source; of the
  // empty file, this source's alone), as before the file is stored anew;
  // their ids join `removed`, the other sources that list the file (their
  // counts change) join `others`.
  Dropped drop_rows(std::string_view file, std::vector<std::string>& removed, std::set<std::string>& others);
  // The source lists `file` (again), as its rows are stored, and so does
  // every other source whose origin is that file or the source's own
  // folder: a file briefly gone at a walk, or new in a folder stored under
  // two names, is listed by each again (a file of a data folder by none of
  // them). A source bounded to the editors' folders that they don't hold
  // the file for is not, and no longer lists it if it did. Those others
  // join `others`. REQUIRES: the file's earlier rows dropped (drop_rows).
  void list(std::string_view file, std::set<std::string>& others);
  // The source no longer lists `file`, nor do the other sources of its
  // folder (their walk is its walk; they join `others`): their rows of it
  // pass to another source that lists it (the first by name), else, while
  // the file is on disk and in no data folder, to one whose origin covers
  // it, which then lists it and joins `others`; else they are deleted and
  // their ids join `removed`. A folder source whose walk passes the file
  // over (OriginCover::passed_over_by) takes nothing, and loses the file
  // too when it lists it: no file goes round sources that each find it
  // gone. Nor does a source bounded to the editors' folders take rows it
  // may not hold (see the top of this file): it loses the file, unless the
  // rows are its own. Returns the rows deleted.
  std::int64_t unlist(std::string_view file, std::vector<std::string>& removed, std::set<std::string>& others);
  // `file` is gone: every row of it is deleted (ids join `removed`) and no
  // source lists it any more; the others that did join `others`. Returns
  // the rows deleted.
  std::int64_t forget(std::string_view file, std::vector<std::string>& removed, std::set<std::string>& others);

 private:
  const OriginCover& cover();
  // The other sources that list what this one stores (see list()).
  const std::vector<std::string>& same_folder();
  // Hands the rows of `file` under `from` to `heir`; false when it had none.
  bool hand_over(std::string_view file, const std::string& from, const std::string& heir);
  // Whether `name` holds rows of `file` of its own.
  bool owns_rows(const std::string& name, std::string_view file);
  // Whether the source `name` may take over rows of `file` another read.
  bool may_take(const std::string& name, std::string_view file);
  // Whether a source bounded to the editors' folders may (see the top).
  bool bounded_may_take(std::string_view file);
  // A bounded source that the editors' folders don't hold `file` for, and
  // that has no rows of it, lists it no longer; it joins `others`.
  void unlist_unheld(std::string_view file, std::set<std::string>& others);

  Database& db_;
  std::string source_name_;
  std::vector<std::string> editor_folders_;
  std::string folder_;
  std::optional<OriginCover> cover_;  // read on first use
  std::optional<std::vector<std::string>> same_folder_;
  std::map<std::string, bool, std::less<>> bounded_may_take_;  // by file, as asked of
  Statement file_rows_;
  Statement delete_file_rows_;
  Statement own_rows_;
  Statement delete_own_rows_;
  Statement listers_;
  Statement insert_;
  Statement remove_;
  Statement heir_;
  Statement hand_over_;
  Statement unlist_everywhere_;
  Statement row_times_;
};

// Whether the local file `path` is gone from disk (or is no file now), not
// merely out of a walk's reach or unreadable for a moment. False for what
// names no local file (a web page's address).
bool gone_from_disk(const std::string& path);

// The files the source lists or holds rows of (none of a web page's empty name).
std::vector<std::string> files_of_source(Database& db, const std::string& source_name);

// The source goes: each file it lists or holds rows of goes as from a walk
// that lost it (SourceFileWriter::unlist; sources whose list changes join
// `heirs`), or, when it is gone from disk, from every source
// (SourceFileWriter::forget); every other row under its name is deleted
// (ids join `removed`), and its list with them. Returns the files it listed.
// `editor_folders`: as for SourceFileWriter.
std::int64_t drop_source_files(Database& db, const std::string& source_name,
                               const std::vector<std::string>& editor_folders, std::vector<std::string>& removed,
                               std::set<std::string>& heirs);

// A source just bounded to the editors' folders (stored before bounds were
// kept) lets go of each file on disk it lists or holds rows of that those
// folders would not read now: as from a walk that lost it
// (SourceFileWriter::unlist), so rows another source read stay with it and
// rows it read itself go to a source that may hold them, else out of the
// store (ids join `removed`; sources whose list changes join `others`).
void drop_unheld_files(Database& db, const std::string& source_name, const std::vector<std::string>& editor_folders,
                       std::vector<std::string>& removed, std::set<std::string>& others);

// Every source's list goes (remove_all).
void drop_all_source_files(Database& db);

// What the source lists, counted (see SourceCounts).
SourceCounts count_source_files(Database& db, const std::string& source_name);

// Whether any row carries the name or any file is listed under it.
bool source_holds_anything(Database& db, const std::string& source_name);

// What every source lists, counted, in one pass; sources that list no
// stored file are absent.
std::map<std::string, SourceCounts> count_all_sources(Database& db);

}  // namespace zirn
