#pragma once
// Comparing a database's tables with the schema a program expects, so a
// database from elsewhere (a restore) is refused before it is taken up
// rather than failing on the first statement that touches it.

#include <optional>
#include <string>

#include "common/sqlite.h"

namespace zirn {

// How `candidate` falls short of `reference`'s tables, or nullopt when it
// doesn't: each table of `reference` must be in `candidate` with each of
// its columns and the same primary key, and every column only `candidate`
// has must accept being left out (nullable, or with a default). Throws
// SqliteError when either database can't be read.
std::optional<std::string> schema_shortfall(Database& candidate, Database& reference);

}  // namespace zirn
