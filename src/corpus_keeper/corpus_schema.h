#pragma once
// The schema of corpus.db: its tables, the columns added since the first
// layout, its indexes. The keeper completes it on its database at start-up
// and after a restore; a restore checks a database against it first (with
// the term graph's tables, which the term widener makes).

#include "common/sqlite.h"

namespace zirn {

// Creates what is missing of the schema on `db`: the tables, the columns
// newer than the database's layout, the indexes and the change counter.
// REQUIRES: a write transaction open on `db`. Throws SqliteError.
void create_corpus_schema(Database& db);

}  // namespace zirn
