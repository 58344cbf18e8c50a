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
// Every call REQUIRES the keeper's write mutex held and a transaction open
// on `db` (the counts only a read transaction). Throws SqliteError.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace zirn {

struct SourceCounts {
  std::int64_t chunks = 0;  // rows of the files it lists, under whichever source
  std::int64_t files = 0;   // files it lists that have rows
};

// The file-level writes of one operation of one source, with their
// statements prepared once.
class SourceFileWriter {
 public:
  SourceFileWriter(Database& db, std::string source_name);

  struct Dropped {
    std::int64_t rows = 0;
    std::optional<double> file_mtime;  // the first time a dropped row held
  };
  // Deletes every stored row of `file` (under whichever source; of the
  // empty file, this source's alone), as before the file is stored anew;
  // their ids join `removed`, the other sources that list the file (their
  // counts change) join `others`.
  Dropped drop_rows(std::string_view file, std::vector<std::string>& removed, std::set<std::string>& others);
  // The source lists `file` (again).
  void list(std::string_view file);
  // The source no longer lists `file`: its rows of it pass to another
  // source that lists it (the first by name), else they are deleted and
  // their ids join `removed`. Returns the rows deleted.
  std::int64_t unlist(std::string_view file, std::vector<std::string>& removed);
  // `file` is gone: every row of it is deleted (ids join `removed`) and no
  // source lists it any more; the others that did join `others`. Returns
  // the rows deleted.
  std::int64_t forget(std::string_view file, std::vector<std::string>& removed, std::set<std::string>& others);

 private:
  std::string source_name_;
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
};

// The source goes: the rows of each file another source lists pass to one
// of them, every other row under its name is deleted (ids join `removed`),
// and its list with them.
void drop_source_files(Database& db, const std::string& source_name, std::vector<std::string>& removed);

// Every source's list goes (remove_all).
void drop_all_source_files(Database& db);

// What the source lists, counted (see SourceCounts).
SourceCounts count_source_files(Database& db, const std::string& source_name);

}  // namespace zirn
