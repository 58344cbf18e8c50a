#pragma once
// The schema of corpus.db: its tables, the columns added since the first
// layout, its indexes. The keeper completes it on its database at start-up
// and after a restore; a restore checks a database against it first (with
// the term graph's tables, which the term widener makes).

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
// Sources of `listed` without an origin (stored before origins were kept)
// take theirs from it. A store older than the file lists gains them: each
// source lists the files its rows hold and those its origin covers (a
// folder every file under it, a file source its file), whichever source's
// name the rows carry.
// REQUIRES: a write transaction open on `db`. Throws SqliteError.
void create_corpus_schema(Database& db, const std::vector<ListedSource>& listed = {});

}  // namespace zirn
