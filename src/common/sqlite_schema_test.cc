#include "common/sqlite_schema.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

TEST(SchemaShortfall, EachWayACandidateFallsShort) {
  Database reference(":memory:");
  reference.exec("CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, line INTEGER); CREATE TABLE tags (t TEXT)");
  struct Case {
    const char* name;
    const char* candidate;
    std::string want;  // "" = no shortfall
  };
  const Case cases[] = {
      {"same", "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, line INTEGER); CREATE TABLE tags (t TEXT)",
       ""},
      {"columns it may leave out",
       "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT, line INTEGER, note TEXT, kind TEXT NOT NULL DEFAULT 'a');"
       "CREATE TABLE tags (t TEXT)",
       ""},
      {"no table", "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, line INTEGER)",
       "it has no table 'tags'"},
      {"no column", "CREATE TABLE docs (id TEXT PRIMARY KEY, line INTEGER); CREATE TABLE tags (t TEXT)",
       "its table 'docs' has no column 'body'"},
      {"unkeyed", "CREATE TABLE docs (id TEXT, body TEXT NOT NULL, line INTEGER); CREATE TABLE tags (t TEXT)",
       "the primary key of its table 'docs' differs"},
      {"keyed by another column",
       "CREATE TABLE docs (id TEXT, body TEXT NOT NULL, line INTEGER, k INTEGER PRIMARY KEY); CREATE TABLE tags (t TEXT)",
       "the primary key of its table 'docs' differs"},
      {"a column that must be filled",
       "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, line INTEGER, owner TEXT NOT NULL);"
       "CREATE TABLE tags (t TEXT)",
       "its table 'docs' has a column 'owner' that can't be left empty"},
  };
  for (const Case& c : cases) {
    Database candidate(":memory:");
    candidate.exec(c.candidate);
    EXPECT_EQ(schema_shortfall(candidate, reference).value_or(""), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zirn
