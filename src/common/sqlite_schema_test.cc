/*
 * Tests for canonical_sql, schema_difference and foreign_code, which judge whether a database's
 * schema is the one this program makes. canonical_sql must treat spellings that differ only in
 * identifier quoting, keyword case, spacing or comments as equal. It must keep literals, quoted
 * names and table options apart. schema_difference compares a candidate connection with a
 * reference connection and returns a message naming the first difference it finds, or nullopt when
 * they match; an alias map lets other object names stand for reference names. foreign_code judges
 * only triggers and views.
 */
#include "common/sqlite_schema.h"

#include <gtest/gtest.h>

namespace zirn {
namespace {

// Both the reference and each candidate are built from statements like these, so the two databases
// carry the same implicit objects that AUTOINCREMENT creates, and only the objects a case adds or
// changes can differ.
constexpr const char* REFERENCE =
    "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
    "CREATE INDEX idx_docs_kind ON docs(kind);"
    "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
    "CREATE TRIGGER docs_log AFTER INSERT ON docs BEGIN INSERT INTO log (id) VALUES (NEW.id); END";

TEST(CanonicalSql, SpellingsOfOneStatementMeetAndOthersDont) {
  struct Case {
    const char* left;
    const char* right;
    bool same;
  };
  // The false cases fix what canonicalisation keeps: the case inside a string literal, single
  // against double quotes around a literal, a quoted name holding a space, an ON CONFLICT clause
  // and WITHOUT ROWID.
  const Case cases[] = {
      {"CREATE TABLE \"t\" (a TEXT)", "create   table t(\n  a text -- note\n)", true},
      {"CREATE TABLE [t] (`a` TEXT)", "CREATE TABLE t /* x */ (a TEXT)", true},
      {"CREATE TABLE t (a TEXT DEFAULT 'X')", "CREATE TABLE t (a TEXT DEFAULT 'x')", false},
      {"CREATE TABLE t (a TEXT DEFAULT 'x')", "CREATE TABLE t (a TEXT DEFAULT \"x\")", false},
      {"CREATE TABLE \"a b\" (x)", "CREATE TABLE a b (x)", false},
      {"CREATE TABLE t (a TEXT PRIMARY KEY)", "CREATE TABLE t (a TEXT PRIMARY KEY ON CONFLICT REPLACE)", false},
      {"CREATE TABLE t (a TEXT)", "CREATE TABLE t (a TEXT) WITHOUT ROWID", false},
  };
  // Each pair's two canonical forms are compared with each other rather than with a fixed text, so
  // the test never pins the canonical spelling itself.
  for (const Case& c : cases) {
    EXPECT_EQ(canonical_sql(c.left) == canonical_sql(c.right), c.same) << c.left << " | " << c.right;
  }
}

TEST(SchemaDifference, AnythingBesidesTheReferenceIsNamed) {
  Database reference(":memory:");
  reference.exec(REFERENCE);
  struct Case {
    const char* name;
    std::string candidate;
    std::string want;  // "" = the same schema
  };
  // Held as a std::string so that cases can append further statements with +.
  const std::string same = REFERENCE;
  const Case cases[] = {
      {"same", same, ""},
      {"same, spelled otherwise",
       "CREATE TABLE \"docs\" (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
       "CREATE INDEX idx_docs_kind ON \"docs\" (kind);"
       "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
       "create trigger docs_log after insert on docs begin insert into log (id) values (new.id); end",
       ""},
      {"a trigger more", same + ";CREATE TRIGGER wipe AFTER INSERT ON docs BEGIN DELETE FROM docs; END",
       "it holds a trigger 'wipe' that this program doesn't make"},
      {"a view more", same + ";CREATE VIEW v AS SELECT id FROM docs", "it holds a view 'v' that this program doesn't make"},
      {"an index more", same + ";CREATE INDEX idx_body ON docs(body)",
       "it holds an index 'idx_body' that this program doesn't make"},
      {"a table more", same + ";CREATE TABLE extra (x)", "it holds a table 'extra' that this program doesn't make"},
      {"a column more", same + ";ALTER TABLE docs ADD COLUMN owner TEXT",
       "its table 'docs' is not the one this program makes"},
      {"another trigger body",
       "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
       "CREATE INDEX idx_docs_kind ON docs(kind);"
       "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
       "CREATE TRIGGER docs_log AFTER INSERT ON docs BEGIN DELETE FROM docs WHERE id != NEW.id; END",
       "its trigger 'docs_log' is not the one this program makes"},
      {"an index on another column",
       "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
       "CREATE INDEX idx_docs_kind ON docs(body);"
       "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
       "CREATE TRIGGER docs_log AFTER INSERT ON docs BEGIN INSERT INTO log (id) VALUES (NEW.id); END",
       "its index 'idx_docs_kind' is not the one this program makes"},
      {"a trigger less",
       "CREATE TABLE docs (id TEXT PRIMARY KEY, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
       "CREATE INDEX idx_docs_kind ON docs(kind);"
       "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT)",
       "it has no trigger 'docs_log'"},
      {"unkeyed",
       "CREATE TABLE docs (id TEXT, body TEXT NOT NULL, kind TEXT DEFAULT 'a');"
       "CREATE INDEX idx_docs_kind ON docs(kind);"
       "CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
       "CREATE TRIGGER docs_log AFTER INSERT ON docs BEGIN INSERT INTO log (id) VALUES (NEW.id); END",
       "its table 'docs' is not the one this program makes"},
  };
  for (const Case& c : cases) {
    // A fresh in-memory database per case keeps one case's extra objects out of the next.
    Database candidate(":memory:");
    candidate.exec(c.candidate);
    // value_or("") turns nullopt into the empty want of the matching cases.
    EXPECT_EQ(schema_difference(candidate, reference).value_or(""), c.want) << c.name;
  }
}

TEST(SchemaDifference, AliasesStandForTheReferenceNames) {
  Database reference(":memory:");
  reference.exec("CREATE TABLE g (t TEXT); CREATE INDEX idx_g ON g (t)");
  Database renamed(":memory:");
  // After the rename, the table and the index's ON clause say g, but the index keeps the name
  // idx_g_alt. Without an alias, only that index name is reported.
  renamed.exec("CREATE TABLE g_next (t TEXT); CREATE INDEX idx_g_alt ON g_next (t); ALTER TABLE g_next RENAME TO g");
  EXPECT_EQ(schema_difference(renamed, reference).value_or(""), "it holds an index 'idx_g_alt' that this program doesn't make");
  // With idx_g_alt mapped to idx_g, the renamed database counts as the reference.
  EXPECT_EQ(schema_difference(renamed, reference, {{"idx_g_alt", "idx_g"}}), std::nullopt);
  // Both names at once are two indexes where the program makes one.
  renamed.exec("CREATE INDEX idx_g ON g (t)");
  EXPECT_EQ(schema_difference(renamed, reference, {{"idx_g_alt", "idx_g"}}).value_or(""), "it holds the index 'idx_g' twice");
}

TEST(ForeignCode, OnlyTheReferencesTriggersAndViewsPass) {
  Database reference(":memory:");
  reference.exec(REFERENCE);
  Database candidate(":memory:");
  candidate.exec("CREATE TABLE docs (id TEXT); CREATE TABLE log (n INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT);"
                 "CREATE TABLE extra (x)");
  // docs lacks the reference's columns and an extra table exists, yet nothing is reported, because
  // only triggers and views count as code here.
  EXPECT_EQ(foreign_code(candidate, reference), std::nullopt) << "tables are no code";
  candidate.exec("CREATE TRIGGER docs_log AFTER INSERT ON docs BEGIN INSERT INTO log (id) VALUES (NEW.id); END");
  // A trigger whose name and body match the reference's passes.
  EXPECT_EQ(foreign_code(candidate, reference), std::nullopt);
  candidate.exec("CREATE VIEW docs_log_view AS SELECT * FROM docs");
  EXPECT_EQ(foreign_code(candidate, reference).value_or(""),
            "it holds a view 'docs_log_view' that this program doesn't make");
}

}  // namespace
}  // namespace zirn
