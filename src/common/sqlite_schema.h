#pragma once
// Comparing a database's schema with the one a program makes, so a database
// from elsewhere (a restore) is refused before it is taken up: a trigger,
// view, index, table or column the program never made would act on every
// write that follows.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite.h"

namespace zirn {

// One object of sqlite_master: type ("table", "index", "trigger", "view"),
// name, the table it belongs to, and its CREATE statement in a canonical
// form (see canonical_sql; empty for the indexes SQLite makes itself).
struct SchemaObject {
  std::string type;
  std::string name;
  std::string table;
  std::string sql;
  bool operator==(const SchemaObject&) const = default;
};

// `sql` as tokens joined by single spaces: comments dropped, words and
// quoted identifiers in lower case without their quotes (identifiers that
// need quotes keep double quotes), string and blob literals as written.
// Two statements with the same canonical form make the same object.
std::string canonical_sql(std::string_view sql);

// Names that stand for another in a comparison (old name -> the
// reference's), e.g. an index a program makes under either of two names.
using SchemaAliases = std::map<std::string, std::string>;

// Every object of `db`'s main schema, by type and name, names and SQL in
// canonical form with `aliases` applied. Throws SqliteError.
std::vector<SchemaObject> schema_objects(Database& db, const SchemaAliases& aliases = {});

// The first way `candidate`'s schema differs from `reference`'s, or nullopt
// when both hold the same objects with the same definitions (SQLite's own
// tables and automatic indexes included). Names in the message are cut and
// stripped of control characters. Throws SqliteError.
std::optional<std::string> schema_difference(Database& candidate, Database& reference,
                                             const SchemaAliases& aliases = {});

// The first trigger or view of `candidate` that `reference` doesn't hold as
// it is: checked before anything runs on a database from elsewhere, since
// triggers and views run code on every statement that touches them.
std::optional<std::string> foreign_code(Database& candidate, Database& reference);

}  // namespace zirn
