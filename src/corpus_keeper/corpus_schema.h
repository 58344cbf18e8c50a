#pragma once
// The schema of corpus.db: its tables, the columns added since the first
// layout, its indexes. The keeper completes it on its database at start-up
// and after a restore; a restore checks a database against it first.

#include <optional>
#include <string>

#include "common/sqlite.h"

namespace zirn {

// Creates what is missing of the schema on `db`: the tables, the columns
// newer than the database's layout, the indexes and the change counter.
// REQUIRES: a write transaction open on `db`. Throws SqliteError.
void create_corpus_schema(Database& db);

// Why `db` can't be taken up as corpus.db, or nullopt when it can. Completes
// the schema on it as the keeper would (in a transaction of its own, so the
// database changes), then compares it with the schema (schema_shortfall):
// the keeper finds every column it reads and can leave out the ones it
// doesn't know. REQUIRES: no transaction open on `db`. Never throws.
std::optional<std::string> corpus_schema_problem(Database& db);

}  // namespace zirn
