#pragma once
// The schema of corpus.db: its tables, the columns added since the first
// layout, its indexes. The keeper completes it on its database at start-up
// and after a restore; a restore checks a database against it first (with
// the term graph's tables, which the term widener makes).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/sqlite.h"

namespace zirn {

// A source as sources.json lists it.
struct ListedSource {
  std::string name;
  std::string type;
  std::string path;
  std::string ingested_at;
};

// Creates what is missing of the schema on `db`: the tables, the columns
// newer than the database's layout, the indexes and the change counter.
// With `listed` (sources.json's sources), a store that has not yet taken
// in what the file lists (see SOURCES_TAKEN_IN) does so, once: sources
// without an origin take theirs from it, whatever the rules for new names
// say (stored before origins were kept), and each source lists the files
// its rows hold and those its origin covers (a folder every file under
// it, a file source its file), whichever source's name the rows carry.
// Without `listed` (a database checked before a restore takes it up) that
// step is left to the open that has them. A store past that step that
// lacks the list of files (the table lost) gets it again from its rows and
// origins, with or without `listed`.
// REQUIRES: a write transaction open on `db`. Throws SqliteError.
void create_corpus_schema(Database& db, const std::optional<std::vector<ListedSource>>& listed = std::nullopt);

// The store's layout step (SQLite's user_version): a store at
// SOURCES_TAKEN_IN or past it has taken in its sources.json once. Later
// opens leave the origins alone: an entry without one then names a source
// whose removal committed (see CorpusKeeper).
inline constexpr std::int64_t SOURCES_TAKEN_IN = 1;
std::int64_t store_layout_step(Database& db);

}  // namespace zirn
