#include "enterprise/restore_route.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>

#include "common/restore_journal.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/corpus_schema.h"
#include "engine/engine.h"
#include "enterprise/backup.h"
#include "enterprise/restore_test_util.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using testing_server::Reply;
using testing_server::make_chunk;
using testing::BridgeProcess;
using testing::RestoreTest;

TEST_F(RestoreTest, BackupThenRestoreBringsTheCorpusAndAccountsBack) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  keeper().set_llm_config(Json{{"provider", "openai"}, {"model", "gpt"}, {"api_key", "sk-saved"}});
  ASSERT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  const std::string archive = backup();
  EXPECT_TRUE(leftovers().empty());

  // Life goes on: the corpus and the accounts change.
  keeper().remove_source("notes");
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "late"}, {"password", "pw"}}).status, 200);
  const std::string cookie = cookie_of(post("/admin/login", Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}}));
  ASSERT_TRUE(search_sources("albatross").empty());

  Reply restored = restore(archive);
  ASSERT_EQ(restored.status, 200) << restored.raw.body;
  EXPECT_EQ(restored.body["restored"], (Json{"corpus.db", "enterprise.db", "sources.json", "secret.key"}));
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_TRUE(search_sources("barracuda").empty());
  Reply sources = send("GET", "/sources", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(sources.body["sources"].size(), 1u);
  EXPECT_EQ(sources.body["sources"][0]["name"], "notes");
  EXPECT_EQ(keeper().total_chunks(), 1);
  // The accounts are those of the backup, and login sessions ended.
  Json users = as_admin("GET", "/admin/users").body["users"];
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["username"], "admin");
  EXPECT_EQ(get("/admin/users", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(keeper().get_llm_config().value()["api_key"], "sk-saved");
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(RestoreTest, AnotherFolderKeepsTheSavedLlmKey) {
  add({make_chunk("a1", "the albatross migrates", "birds.txt")});
  keeper().set_llm_config(Json{{"provider", "openai"}, {"model", "gpt"}, {"api_key", "sk-saved"}});
  const std::string archive = backup();

  // A second server on a fresh folder, with its own first admin.
  TearDown();
  enterprise_.reset();
  fs::remove_all(dir_.path() / "data");
  SetUp();
  EXPECT_FALSE(keeper().get_llm_config());
  Reply restored = restore(archive);
  ASSERT_EQ(restored.status, 200) << restored.raw.body;
  EXPECT_EQ(keeper().get_llm_config().value()["api_key"], "sk-saved");
  // The restored accounts: the old admin's key, not this server's first one.
  EXPECT_EQ(as_admin("GET", "/admin/users").status, 401);
}

TEST_F(RestoreTest, ABadArchiveChangesNothing) {
  add({make_chunk("a1", "the albatross migrates", "birds.txt")});
  const fs::path dir = keeper().data_dir();
  const std::string before = read_file(fs::path(dir) / "sources.json").value();
  auto zip_of = [&](const std::string& name, const std::vector<readers::testing::ZipMember>& members) {
    const std::string zip_path = (fs::path(dir_.path()) / (name + ".zip")).string();
    readers::testing::write_zip(zip_path, members);
    return read_file(zip_path).value();
  };
  auto database = [&](const std::string& name, const std::string& sql) {
    const fs::path file = fs::path(dir_.path()) / (name + ".db");
    Database(file).exec(sql);
    return read_file(file).value();
  };
  const std::string corpus = [&] {
    const fs::path file = fs::path(dir_.path()) / "fresh.db";
    Database db(file);
    Transaction tx(db);
    create_corpus_schema(db);
    tx.commit();
    return read_file(file).value();
  }();
  const std::string good_sources =
      R"({"other": {"type": "file", "path": "/o", "chunks": 1, "files": 1, "ingested_at": "t"}})";
  struct Case {
    std::string name;
    std::string body;
    std::string type;
    int status;
  };
  const Case cases[] = {
      {"empty", "", "application/zip", 400},
      {"not a zip", "hello", "application/zip", 400},
      {"one bad member",
       zip_of("bad", {{"sources.json", good_sources}, {"corpus.db", "not a database"}}),
       "application/octet-stream", 400},
      // Takes up nothing: the good members before it stay unwritten too.
      {"a manifest of other shapes", zip_of("shapes", {{"corpus.db", corpus}, {"sources.json", R"({"x": 5})"}}),
       "application/zip", 422},
      {"chunks of other columns",
       zip_of("columns", {{"sources.json", good_sources},
                          {"corpus.db", database("columns", "CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, body TEXT)")}}),
       "application/zip", 422},
      {"json type", "{}", "application/json", 415},
      {"form type", zip_of("form", {{"sources.json", good_sources}}), "application/x-www-form-urlencoded", 415},
  };
  for (const Case& c : cases) {
    Reply reply = restore(c.body, c.type);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw.body;
    EXPECT_EQ(reply.raw.body.find(dir), std::string::npos) << c.name << ": names the data folder: " << reply.raw.body;
  }
  EXPECT_EQ(read_file(fs::path(dir) / "sources.json").value(), before);
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  Reply sources = send("GET", "/sources", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(sources.status, 200) << sources.raw.body;
  EXPECT_EQ(sources.body["sources"].size(), 1u);
  EXPECT_EQ(as_admin("GET", "/admin/users").status, 200);
  EXPECT_TRUE(leftovers().empty());
  // An archive that would restore nothing is refused: none of the names,
  // or the names inside a folder (a backup zipped again with its folder).
  Reply none = restore(zip_of("none", {{"readme.txt", "hi"}}));
  EXPECT_EQ(none.status, 422) << none.raw.body;
  EXPECT_NE(none.raw.body.find("nothing would be restored"), std::string::npos) << none.raw.body;
  Reply nested = restore(zip_of("nested", {{"zirn_backup/corpus.db", corpus}, {"zirn_backup/sources.json", good_sources}}));
  EXPECT_EQ(nested.status, 422) << nested.raw.body;
  EXPECT_NE(nested.raw.body.find("inside the folder 'zirn_backup/'"), std::string::npos) << nested.raw.body;
  EXPECT_EQ(read_file(fs::path(dir) / "sources.json").value(), before);
  EXPECT_TRUE(leftovers().empty());
}

// Archives crafted from a real backup, each with one member changed as an
// attacker (or another program) would: every one is refused before anything
// live changes, and the server starts again on what it had.
TEST_F(RestoreTest, CraftedArchivesAreRefusedAndChangeNothing) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  ASSERT_EQ(as_admin("POST", "/config", Json{{"provider", "openai"}, {"model", "gpt"}, {"api_key", "sk-saved"}}).status, 200);
  ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "vera"}, {"password", "pw"}}).status, 200);
  const std::string good = backup();
  const Json view = served();
  keeper().settle_index();
  const std::map<std::string, std::string> files = live_files();
  ASSERT_TRUE(files.count("secret.key") && files.count("sources.json"));

  auto sources = [](const std::string& name, const Json& entry) { return dumps(Json{{name, entry}}); };
  auto entry = [](const std::string& type, const std::string& path, bool watch) {
    return Json{{"type", type}, {"path", path}, {"chunks", 1}, {"files", 1}, {"ingested_at", "t"}, {"watch", watch}};
  };
  const std::string long_name(5000, 'n');
  const std::string inside_data = (fs::path(keeper().data_dir()) / "inside").string();
  // Every page but the first with a header no b-tree page has.
  std::string corrupt = member_of(good, "corpus.db");
  const std::size_t page_size = (static_cast<unsigned char>(corrupt[16]) << 8) | static_cast<unsigned char>(corrupt[17]);
  for (std::size_t page = page_size; page + 8 <= corrupt.size(); page += page_size) {
    corrupt.replace(page, 8, std::string(8, '\xff'));
  }
  const std::string hex64(64, 'a');
  struct Case {
    std::string name;
    std::string archive;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"graph of other columns",
       with_sql(good, "corpus.db", "DROP TABLE cooccurrence; CREATE TABLE cooccurrence (term TEXT, other TEXT, weight REAL)"),
       422, "corpus.db"},
      {"hubs of other columns",
       with_sql(good, "corpus.db", "DROP TABLE hub_terms; CREATE TABLE hub_terms (term TEXT PRIMARY KEY, rank INTEGER)"),
       422, "hub_terms"},
      {"a trigger",
       with_sql(good, "corpus.db",
                "CREATE TRIGGER wipe AFTER INSERT ON chunks BEGIN DELETE FROM chunks WHERE doc_id != NEW.doc_id; END"),
       422, "trigger 'wipe'"},
      {"one of its own triggers rewritten",
       with_sql(good, "corpus.db",
                "DROP TRIGGER chunk_changes_insert; CREATE TRIGGER chunk_changes_insert AFTER INSERT ON chunks "
                "BEGIN DELETE FROM chunks WHERE doc_id != NEW.doc_id; END"),
       422, "trigger 'chunk_changes_insert'"},
      {"a view", with_sql(good, "corpus.db", "CREATE VIEW everything AS SELECT * FROM chunks"), 422, "view 'everything'"},
      {"an index", with_sql(good, "corpus.db", "CREATE UNIQUE INDEX one_per_source ON chunks(source_name)"), 422,
       "index 'one_per_source'"},
      {"a table", with_sql(good, "corpus.db", "CREATE TABLE extra (x TEXT)"), 422, "table 'extra'"},
      {"a column", with_sql(good, "corpus.db", "ALTER TABLE chunks ADD COLUMN owner TEXT"), 422, "table 'chunks'"},
      {"an accounts trigger",
       with_sql(good, "enterprise.db", "CREATE TRIGGER quiet AFTER INSERT ON audit_log BEGIN DELETE FROM audit_log; END"),
       422, "trigger 'quiet'"},
      {"a source named as the memories", with_member(good, "sources.json", sources("agent_memory", entry("file", "/a.txt", false))),
       422, "reserved"},
      {"a source name of 5,000 characters", with_member(good, "sources.json", sources(long_name, entry("file", "/a.txt", false))),
       422, "longer than 256"},
      {"a watched source at /", with_member(good, "sources.json", sources("root", entry("directory", "/", true))), 422,
       "whole file system"},
      {"a source in the data folder", with_member(good, "sources.json", sources("keys", entry("directory", inside_data, true))),
       422, "data folder"},
      {"a watched file", with_member(good, "sources.json", sources("one", entry("file", "/notes/a.txt", true))), 422,
       "Only folders"},
      {"a source of no known type", with_member(good, "sources.json", sources("odd", entry("ftp", "x", false))), 422,
       "Unknown source type"},
      {"chunks of a 5,000-character source",
       with_sql(good, "corpus.db",
                "INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES ('x9', 't', 'x', '" + long_name +
                    "', 'x.txt')"),
       422, "longer than 256"},
      {"an origin at /",
       with_sql(good, "corpus.db",
                "INSERT INTO source_origins (source_name, source_type, source_path, ingested_at) "
                "VALUES ('root', 'directory', '/', 't')"),
       422, "whole file system"},
      {"an LLM key in the clear",
       with_sql(good, "corpus.db",
                "UPDATE project_config SET value = '{\"provider\": \"openai\", \"api_key\": \"sk-plain\"}' "
                "WHERE key = 'llm_config'"),
       422, "in the clear"},
      {"a role off the ladder", with_sql(good, "enterprise.db", "UPDATE users SET role = 'ADMIN' WHERE username = 'vera'"),
       422, "Invalid role: ADMIN"},
      {"an admin whose salt is not hex",
       with_sql(good, "enterprise.db", "UPDATE users SET salt = 'not hex at all' WHERE username = 'admin'"), 422, "salt"},
      {"a key of no user",
       with_sql(good, "enterprise.db",
                "INSERT INTO api_keys (key_hash, key_prefix, org_id, user_id, name, created_at) VALUES ('" + hex64 +
                    "', 'zirn_defa_abcdef', 'default', 'user_0123456789abcdef', 'k', 't')"),
       422, "missing row"},
      // Rows each writer would have refused.
      {"a file listed by a reserved source",
       with_sql(good, "corpus.db", "INSERT INTO source_files VALUES ('agent_memory', '/notes/a.txt')"), 422,
       "listed by the source"},
      {"a listed file of no path", with_sql(good, "corpus.db", "INSERT INTO source_files VALUES ('birds', x'00')"),
       422, "listed file"},
      {"an authority weight of -5",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO source_authority VALUES ('birds.txt', -5, 'general')"), 422,
       "Authority weight for 'birds.txt'"},
      {"an authority weight of text",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO source_authority VALUES ('birds.txt', 'heavy', 'general')"),
       422, "authority row"},
      {"a search depth of -99999999999999999999",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO project_config VALUES ('search_depth', '-99999999999999999999')"),
       422, "search depth"},
      {"a search depth of a million",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO project_config VALUES ('search_depth', '1000000')"), 422,
       "search depth"},
      {"negative fine-score weights",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO project_config VALUES ('fine_score_weights', '{\"bm25\": -1}')"),
       422, "fine-score weights"},
      {"a chunk text of bytes", with_sql(good, "corpus.db", "UPDATE chunks SET text = X'00ff' WHERE doc_id = 'a1'"), 422,
       "a chunk whose"},
      {"a chunk line of text", with_sql(good, "corpus.db", "UPDATE chunks SET line = 'ten' WHERE doc_id = 'a1'"), 422,
       "a chunk whose"},
      {"memory tags that are no list",
       with_sql(good, "corpus.db",
                "INSERT INTO memories (memory_id, text, tags, created_at, updated_at) VALUES ('m1', 'x', 'birds', "
                "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')"),
       422, "tags"},
      {"a memory made at no time",
       with_sql(good, "corpus.db",
                "INSERT INTO memories (memory_id, text, tags, created_at, updated_at) VALUES ('m1', 'x', '[]', "
                "'yesterday', '2026-01-01T00:00:00Z')"),
       422, "times"},
      {"a memory recalled -3 times",
       with_sql(good, "corpus.db",
                "INSERT INTO memories (memory_id, text, tags, created_at, updated_at, recall_count) VALUES ('m1', 'x', "
                "'[]', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', -3)"),
       422, "a memory whose columns"},
      {"a kept answer of 'many' chunks",
       with_sql(good, "corpus.db",
                "INSERT INTO knowledge_artifacts (query_hash, query_text, answer_text, sources_cited, corpus_version, "
                "chunks_processed, batches, created_at, last_used) VALUES ('h', 'q', 'a', '[]', 'v', 'many', 1, 't', 't')"),
       422, "kept answer"},
      {"a kept answer citing no list",
       with_sql(good, "corpus.db",
                "INSERT INTO knowledge_artifacts (query_hash, query_text, answer_text, sources_cited, corpus_version, "
                "chunks_processed, batches, created_at, last_used) VALUES ('h', 'q', 'a', 'birds', 'v', 1, 1, 't', 't')"),
       422, "kept answer"},
      {"a remembered query of no ids",
       with_sql(good, "corpus.db",
                "INSERT INTO remembered (query_hash, query_text, top_doc_ids, confidence, last_used) VALUES ('h', 'q', "
                "'{\"a\": 1}', 'high', 't')"),
       422, "remembered query"},
      {"a citation author of bytes",
       with_sql(good, "corpus.db", "INSERT INTO file_citations (source_file, author) VALUES ('birds.txt', X'00ff')"), 422,
       "citation"},
      {"an origin of bytes",
       with_sql(good, "corpus.db",
                "INSERT INTO source_origins (source_name, source_type, source_path, ingested_at) "
                "VALUES ('b', 'directory', X'2f6669736800', 't')"),
       422,
       "source origin"},
      // Numbering every later insert would overflow, or that trails its rows.
      {"the audit numbering at its end",
       with_sql(good, "enterprise.db", "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'audit_log'"),
       422, "numbering of 'audit_log'"},
      {"the audit numbering behind its rows",
       with_sql(good, "enterprise.db", "UPDATE sqlite_sequence SET seq = 0 WHERE name = 'audit_log'"), 422,
       "behind its rows"},
      {"numbering for a table that numbers nothing",
       with_sql(good, "enterprise.db", "INSERT INTO sqlite_sequence VALUES ('users', 5)"), 422, "numbers no rows"},
      // A numbered table goes on from its highest row when it has no numbering row.
      {"an audit row at the end of the integers, unnumbered",
       with_sql(good, "enterprise.db",
                "INSERT INTO audit_log (id, timestamp, action) VALUES (9223372036854775807, 't', 'x');"
                "DELETE FROM sqlite_sequence WHERE name = 'audit_log'"),
       422, "rows of 'audit_log' are numbered past"},
      {"an audit row just past 2^53, unnumbered",
       with_sql(good, "enterprise.db",
                "INSERT INTO audit_log (id, timestamp, action) VALUES (9007199254740993, 't', 'x');"
                "DELETE FROM sqlite_sequence WHERE name = 'audit_log'"),
       422, "rows of 'audit_log' are numbered past"},
      // Values of another type than their writer stores, which the rules would read as theirs.
      {"a user name of bytes",
       with_sql(good, "enterprise.db", "UPDATE users SET username = CAST(username AS BLOB)"), 422,
       "a user whose columns are not text"},
      {"a key revoked by half", with_sql(good, "enterprise.db", "UPDATE api_keys SET revoked = 0.5"), 422,
       "an API key whose columns are not of their types"},
      {"an audit row of bytes",
       with_sql(good, "enterprise.db", "INSERT INTO audit_log (timestamp, action, detail) VALUES ('t', 'x', X'00ff')"),
       422, "an audit row whose columns are not text"},
      {"a manifest without a source whose files the corpus lists", zip_of({{"sources.json", "{}"}}), 422,
       "sources.json does not list the source 'notes', whose files the corpus lists"},
      {"project instructions of 100,001 characters",
       with_sql(good, "corpus.db",
                "INSERT OR REPLACE INTO project_config VALUES ('instructions', "
                "substr(replace(hex(zeroblob(50001)), '0', 'x'), 1, 100001))"),
       422, "instructions longer than 100000"},
      {"project instructions of bytes",
       with_sql(good, "corpus.db", "INSERT OR REPLACE INTO project_config VALUES ('instructions', CAST(X'ff41' AS TEXT))"),
       422, "instructions that are not UTF-8"},
      {"a truncated member", with_member(good, "corpus.db", member_of(good, "corpus.db").substr(0, 5000)), 400, "corpus.db"},
      {"a corrupt database", with_member(good, "corpus.db", corrupt), 400, "corpus.db"},
      {"a truncated archive", good.substr(0, good.size() / 2), 400, "ZIP"},
      {"a short key", with_member(good, "secret.key", "short"), 400, "secret.key"},
  };
  for (const Case& c : cases) {
    Reply reply = restore(c.archive);
    EXPECT_EQ(reply.status, c.status) << c.name << ": " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find(c.says), std::string::npos) << c.name << ": " << reply.raw.body;
    EXPECT_TRUE(live_files() == files) << c.name << ": a live file changed";
    EXPECT_EQ(accounts(), view["accounts"]) << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name;
  }
  EXPECT_EQ(served(), view);
  restart();
  EXPECT_EQ(served(), view);
  // The archive they were made from is taken.
  EXPECT_EQ(restore(good).status, 200);
  EXPECT_EQ(served(), view);
}

// Archives a server wrote are taken. An earlier version's backup taken
// while a removal or an ingest of a source ran holds that source in
// corpus.db (rows, origin, the files it lists, or some of them) but not in
// sources.json: the source is left out, as a removal leaves it (a file
// another source lists stays with that source), and the reply says so. A
// store of this layout that lost its list of files gets it again from its
// rows, as does one of the older layout. Every source then lists what the
// store holds of it, here and after a restart.
TEST_F(RestoreTest, ArchivesAServerWroteAreRestored) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string good = backup();
  const std::string ghost_rows =
      "INSERT INTO source_origins (source_name, source_type, source_path, ingested_at) "
      "VALUES ('ghost', 'directory', '/ghost', 't');"
      "INSERT INTO chunks (doc_id, title, text, source_name, source_file, line) "
      "VALUES ('g1', 'g.txt', 'the gannet plunges into the sea', 'ghost', '/ghost/g.txt', 1);";
  struct Case {
    std::string name;
    std::string archive;
    std::string note;  // what the reply's notes say ("" for none)
  };
  const Case cases[] = {
      {"a removal's: the files a source the manifest lacks lists, with its rows and origin",
       with_sql(good, "corpus.db", ghost_rows + "INSERT INTO source_files VALUES ('ghost', '/ghost/g.txt')"),
       "the source 'ghost', which sources.json does not list"},
      {"a removal's: a listed file another source lists too",
       with_sql(good, "corpus.db", "INSERT INTO source_files VALUES ('ghost', 'birds.txt')"),
       "the source 'ghost', which sources.json does not list"},
      {"an ingest's, whose list of files the backup left out", with_sql(good, "corpus.db", ghost_rows),
       "the source 'ghost', which sources.json does not list"},
      {"this layout without the list of files", with_sql(good, "corpus.db", "DROP TABLE source_files"), ""},
      {"the older layout without the list of files",
       with_sql(good, "corpus.db", "DROP TABLE source_files; PRAGMA user_version = 0"), ""},
      {"the older layout, a removal's",
       with_sql(good, "corpus.db",
                ghost_rows + "INSERT INTO source_files VALUES ('ghost', '/ghost/g.txt'); PRAGMA user_version = 0"),
       "the source 'ghost', which sources.json does not list"},
      {"the older layout without the list of files, an ingest's",
       with_sql(good, "corpus.db", ghost_rows + "DROP TABLE source_files; PRAGMA user_version = 0"),
       "the source 'ghost', which sources.json does not list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
    Reply reply = restore(c.archive);
    ASSERT_EQ(reply.status, 200) << reply.raw.body;
    const std::string notes = dumps(reply.body["notes"]);
    if (c.note.empty()) {
      EXPECT_EQ(reply.body["notes"], Json::array()) << notes;
    } else {
      EXPECT_NE(notes.find(c.note), std::string::npos) << notes;
    }
    for (int pass = 0; pass < 2; ++pass) {
      const Json sources = send("GET", "/sources", "", with_key(boot_.api_key, {})).body["sources"];
      ASSERT_EQ(sources.size(), 1u) << pass << ": " << sources;
      EXPECT_EQ(sources[0]["name"], "notes") << pass;
      EXPECT_EQ(sources[0]["chunks"], 1) << pass << ": " << sources;
      EXPECT_EQ(sources[0]["files"], 1) << pass << ": " << sources;
      EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"}) << pass;
      EXPECT_TRUE(search_sources("gannet").empty()) << pass;
      EXPECT_TRUE(search_sources("barracuda").empty()) << pass;
      Database corpus(fs::path(keeper().data_dir()) / "corpus.db");
      Statement listed = corpus.prepare("SELECT group_concat(source_name || ':' || source_file) FROM source_files");
      ASSERT_TRUE(listed.step());
      EXPECT_EQ(listed.column_optional_text(0).value_or(""), "notes:birds.txt") << pass;
      if (pass == 0) restart();
    }
  }
}

// What the keeper makes again from the rows (the change log's numbering and
// counter, the upkeep marks, the term graph) is never taken from an
// archive: a log numbered at the end of SQLite's integers once made every
// later write fail, restarts included.
TEST_F(RestoreTest, WhatTheRowsMakeAgainIsNeverTakenFromTheArchive) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string crafted =
      with_sql(backup(), "corpus.db",
               "UPDATE sqlite_sequence SET seq = 9223372036854775807 WHERE name = 'chunk_change_log';"
               "UPDATE chunk_changes SET total = 9223372036854775807;"
               "INSERT OR REPLACE INTO upkeep_marks VALUES ('term_graph', 9223372036854775807);"
               "INSERT INTO cooccurrence VALUES ('albatross', 'zeppelin', 99.0);"
               "INSERT INTO hub_terms VALUES ('zeppelin', 1, 1.0)");
  Reply restored = restore(crafted);
  ASSERT_EQ(restored.status, 200) << restored.raw.body;
  for (int round = 0; round < 2; ++round) {
    const std::string n = std::to_string(round);
    Reply memory = send("POST", "/memory", dumps(Json{{"text", "the kestrel hovers " + n}}), with_key(boot_.api_key));
    EXPECT_EQ(memory.status, 200) << round << ": " << memory.raw.body;
    EXPECT_NO_THROW(keeper().add_chunks("fish" + n, "directory", "/fish" + n,
                                        {make_chunk("f" + n, "the barracuda hunts " + n, "fish.txt")}));
    Database corpus(fs::path(keeper().data_dir()) / "corpus.db");
    Statement junk = corpus.prepare(
        "SELECT (SELECT COUNT(*) FROM cooccurrence WHERE term2 = 'zeppelin') + "
        "(SELECT COUNT(*) FROM hub_terms WHERE term = 'zeppelin') + "
        "(SELECT COUNT(*) FROM upkeep_marks WHERE total > 1000000) + "
        "(SELECT COUNT(*) FROM sqlite_sequence WHERE seq > 1000000)");
    ASSERT_TRUE(junk.step());
    EXPECT_EQ(junk.column_int(0), 0) << round;
    if (round == 0) restart();
  }
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
}

// A backup of sources and rows an earlier version stored and this one
// refuses (a folder source at /, a negative authority weight) leaves them
// out and says what and why, so every backup restores on its own version.
TEST_F(RestoreTest, ABackupLeavesOutWhatThisVersionRefusesAndSaysSo) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  // Rows this version writes stay in: a memory, a recall of it, a search.
  ASSERT_EQ(send("POST", "/memory", dumps(Json{{"text", "the kestrel hovers"}, {"tags", {"birds"}}}),
                 with_key(boot_.api_key)).status, 200);
  ASSERT_EQ(send("GET", "/memory?q=kestrel", "", with_key(boot_.api_key, {})).status, 200);
  ASSERT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  Reply whole = send("POST", "/admin/backup", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.raw.header(std::string(BACKUP_LEFT_OUT_HEADER)), "") << "a whole backup said it left something out";
  const fs::path data = keeper().data_dir();
  // The files a source lists have no rowids: one under a name the rules now
  // refuse (as a first opening of an older store lists it), one under a
  // source the manifest does not list.
  Database(data / "corpus.db")
      .exec("INSERT INTO source_origins (source_name, source_type, source_path, ingested_at) "
            "VALUES ('root', 'directory', '/', 't');"
            "INSERT OR REPLACE INTO source_authority VALUES ('birds.txt', -5, 'general');"
            "INSERT INTO source_files VALUES ('agent_memory', '/notes/old.txt');"
            "INSERT INTO source_files VALUES ('ghost', '/notes/birds.txt')");
  Json manifest = parse_json(read_file(data / "sources.json").value()).value();
  manifest["root"] = Json{{"type", "directory"}, {"path", "/"}, {"chunks", 0}, {"files", 0}, {"ingested_at", "t"},
                          {"watch", true}};
  write_file_atomic(data / "sources.json", dumps(manifest));

  Reply partial = send("POST", "/admin/backup", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(partial.status, 200) << partial.raw.body;
  const std::string& archive = partial.raw.body;
  std::optional<Json> notes = parse_json(member_of(archive, std::string(BACKUP_NOTES)));
  ASSERT_TRUE(notes && notes->contains("left_out")) << member_of(archive, std::string(BACKUP_NOTES));
  const std::string said = dumps((*notes)["left_out"]);
  EXPECT_EQ((*notes)["left_out"].size(), 5u) << said;
  for (const char* why : {"whole file system", "Authority weight for 'birds.txt'", "source_authority",
                          "source 'agent_memory'", "source 'ghost'"}) {
    EXPECT_NE(said.find(why), std::string::npos) << why << ": " << said;
  }
  // The reply says it too, not only the archive.
  const std::string told = partial.raw.header(std::string(BACKUP_LEFT_OUT_HEADER));
  EXPECT_NE(told.find("4 of corpus.db"), std::string::npos) << told;
  EXPECT_NE(told.find("1 of sources.json"), std::string::npos) << told;

  Reply restored = restore(archive);
  ASSERT_EQ(restored.status, 200) << restored.raw.body;
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  Reply sources = send("GET", "/sources", "", with_key(boot_.api_key, {}));
  for (const Json& source : sources.body["sources"]) EXPECT_NE(source["name"], "root");
  EXPECT_GE(keeper().get_authority("birds.txt"), 0.0);
}

// What an earlier version stored that still works is restored, and the
// reply says what new rows can't be: a user name with a trailing blank
// (its user signs in by it), project instructions at their writer's limit
// (counted in characters, not bytes).
TEST_F(RestoreTest, ARestoreTakesWhatAnEarlierVersionStoredThatStillWorks) {
  const CreatedUser alice = enterprise_->db.create_user("alice", "pw", "editor");
  Database(fs::path(keeper().data_dir()) / "enterprise.db")
      .prepare("UPDATE users SET username = 'alice ' WHERE user_id = ?")
      .bind(1, alice.user_id)
      .run();
  std::string instructions;
  for (int idx = 0; idx < 100000; ++idx) instructions += "\xC3\xA9";
  keeper().set_project_instructions(instructions);
  const std::string archive = backup();
  EXPECT_EQ(member_of(archive, std::string(BACKUP_NOTES)), "") << "the backup left out what still works";

  enterprise_->db.delete_user(alice.user_id);
  keeper().set_project_instructions("");
  Reply restored = restore(archive);
  ASSERT_EQ(restored.status, 200) << restored.raw.body;
  EXPECT_TRUE(has_user("alice "));
  EXPECT_NE(dumps(restored.body["notes"]).find("'alice '"), std::string::npos) << restored.raw.body;
  EXPECT_EQ(keeper().get_project_instructions(), instructions);
  Reply login = send("POST", "/admin/login", dumps(Json{{"username", "alice "}, {"password", "pw"}}));
  EXPECT_EQ(login.status, 200) << login.raw.body;
  // New names still meet the rule.
  EXPECT_EQ(as_admin("POST", "/admin/users", Json{{"username", "bob "}, {"password", "pw"}}).status, 200);
  EXPECT_TRUE(has_user("bob"));
}

// Accounts an earlier version stored that this one refuses (a user name
// with a control character or blank, an organisation id off its form) are
// left out of a backup and named in its notes, with the rows that name
// them (a user's keys, an organisation's users and their keys), so the
// archive restores here; when no admin would be left, the accounts are left
// out whole.
TEST_F(RestoreTest, ABackupLeavesOutAccountsThisVersionRefuses) {
  struct Case {
    const char* name;
    const char* org;  // of the user made
    // What an earlier version stored, done to the store as SQL (?1: the user's id).
    const char* stored;
    bool accounts_out;  // no admin left: the member is left out
    const char* said;   // in the notes
  };
  const Case cases[] = {
      {"control character", "default", "UPDATE users SET username = 'mal' || char(1) || 'lory' WHERE user_id = ?1",
       false, "the user 'mallory'"},
      {"blank name", "default", "UPDATE users SET username = '   ' WHERE user_id = ?1", false, "the user '   '"},
      {"organisation", "acme",
       "UPDATE organizations SET org_id = 'ac me' WHERE org_id = 'acme';"
       "UPDATE users SET org_id = 'ac me' WHERE org_id = 'acme';"
       "UPDATE api_keys SET org_id = 'ac me' WHERE org_id = 'acme'",
       false, "the organization 'ac me'"},
      {"the only admin", "default", "UPDATE users SET username = 'ad' || char(9) || 'min' WHERE role = 'admin'", true,
       "no admin is left"},
  };
  enterprise_->db.create_org("acme", "Acme");
  for (const Case& c : cases) {
    const std::string name = "mallory-" + std::to_string(&c - cases);
    const CreatedUser user = enterprise_->db.create_user(name, "pw", "editor", c.org);
    enterprise_->db.create_api_key(user.user_id, "mallory's key", c.org);
    const CreatedUser kept = enterprise_->db.create_user(name + "-kept", "pw", "viewer");
    {
      Database store(fs::path(keeper().data_dir()) / "enterprise.db");
      for (const std::string& sql : split(c.stored, ";")) {
        Statement change = store.prepare(sql);
        if (sql.find("?1") != std::string::npos) change.bind(1, user.user_id);
        change.run();
      }
    }
    const std::string archive = backup();
    std::optional<Json> notes = parse_json(member_of(archive, std::string(BACKUP_NOTES)));
    ASSERT_TRUE(notes && notes->contains("left_out")) << c.name;
    const std::string said = dumps((*notes)["left_out"]);
    EXPECT_NE(said.find(c.said), std::string::npos) << c.name << ": " << said;
    EXPECT_EQ(member_of(archive, "enterprise.db").empty(), c.accounts_out) << c.name;

    // The archive restores; the accounts come back without the refused rows,
    // and no key names a user that is gone.
    enterprise_->db.delete_user(kept.user_id);
    Reply restored = restore(archive);
    ASSERT_EQ(restored.status, 200) << c.name << ": " << restored.raw.body;
    EXPECT_EQ(send("GET", "/sources", "", with_key(boot_.api_key, {})).status, 200) << c.name;
    if (c.accounts_out) continue;
    EXPECT_NE(said.find("api_keys"), std::string::npos) << c.name << ": " << said;
    EXPECT_TRUE(has_user(name + "-kept")) << c.name;
    for (const auto& listed : enterprise_->db.list_users()) EXPECT_NE(listed.user_id, user.user_id) << c.name;
    for (const auto& key : enterprise_->db.list_api_keys()) EXPECT_NE(key.user_id, user.user_id) << c.name;
  }
}

// The reply says what of the saved settings the server took up, and what
// it could not: a sealed LLM key that came without the secret.key it opens
// with.
TEST_F(RestoreTest, TheReplySaysWhatOfTheSettingsWasTakenUp) {
  Reply configured = send("POST", "/config", dumps(Json{{"provider", "openai"}, {"model", "gpt-4o-mini"}, {"api_key", "sk-test"}}),
                          with_key(boot_.api_key));
  ASSERT_EQ(configured.status, 200) << configured.raw.body;
  ASSERT_EQ(send("POST", "/search-depth?depth=1000", "", with_key(boot_.api_key)).status, 200);
  const std::string archive = backup();

  Reply whole = restore(archive);
  ASSERT_EQ(whole.status, 200) << whole.raw.body;
  const Json& settings = whole.body["settings"];
  EXPECT_EQ(settings["llm"]["provider"], "openai") << settings;
  EXPECT_EQ(settings["llm"]["saved_model"], "gpt-4o-mini") << settings;
  EXPECT_EQ(settings["llm"]["api_key_lost"], false) << settings;
  EXPECT_EQ(settings["search_depth"], 1000) << settings;
  EXPECT_EQ(settings["warnings"], Json::array()) << settings;

  // This folder's key is another, and the archive comes without its own.
  std::vector<readers::testing::ZipMember> keyless;
  for (auto& member : members_of(archive)) {
    if (member.name != "secret.key") keyless.push_back(member);
  }
  write_file_atomic(fs::path(keeper().data_dir()) / "secret.key", std::string(SECRET_KEY_BYTES, 'x'), 0600);
  Reply lost = restore(zip_of(keyless));
  ASSERT_EQ(lost.status, 200) << lost.raw.body;
  EXPECT_EQ(lost.body["settings"]["llm"]["api_key_lost"], true) << lost.raw.body;
  EXPECT_NE(dumps(lost.body["settings"]["warnings"]).find("secret.key"), std::string::npos) << lost.raw.body;
}

// Work a kill left in the data folder (a backup's folder with copies of
// both stores and the key, the temp file of the clean stop's counts) is
// gone after the next start.
TEST_F(RestoreTest, WorkAKillLeftIsSweptAtTheNextStart) {
  add({make_chunk("a1", "the albatross migrates", "birds.txt")});
  const std::string archive = backup();
  const fs::path data = keeper().data_dir();
  const fs::path left = data / ".backup-Kill01";
  fs::create_directory(left);
  for (const auto& member : members_of(archive)) write_file_atomic(left / member.name, member.data);
  write_file_atomic(data / ".term_counts.tmp-Kill01", std::string(4096, 'c'));
  write_file_atomic(data / ".sources.json.tmp-Kill02", "{");
  restart();
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(data / ".term_counts.tmp-Kill01"));
  EXPECT_FALSE(fs::exists(data / ".sources.json.tmp-Kill02"));
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
}

class RestoreMidwayTest : public RestoreTest {
 protected:
  // A backup of the albatross corpus, then the server moves on: the
  // barracuda corpus, one more user, other LLM settings.
  void SetUp() override {
    RestoreTest::SetUp();
    add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
    keeper().set_llm_config(Json{{"provider", "openai"}, {"model", "gpt"}, {"api_key", "sk-saved"}});
    archive_ = backup();
    keeper().remove_source("notes");
    keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
    ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "late"}, {"password", "pw"}}).status, 200);
    Reply configured = send("POST", "/config", dumps(Json{{"provider", "anthropic"}, {"model", "claude"}, {"api_key", "sk-live"}}),
                            with_key(boot_.api_key));
    ASSERT_EQ(configured.status, 200) << configured.raw.body;
    keeper().settle_index();
    before_ = served();
    ASSERT_EQ(before_["barracuda"], Json::array({"fish.txt"}));
  }
  std::string archive_;
  Json before_;
};

// A take-up that fails at any step puts back every file it replaced, and
// the server serves (and starts again on) what it had.
TEST_F(RestoreMidwayTest, AFailureAtAnyStepIsRolledBack) {
  for (const std::string step : {"secret.key", "corpus.db", "enterprise.db", "settings"}) {
    enterprise_->restore_step_hook = [step](std::string_view at) {
      if (at == step) throw std::runtime_error("no space left on device");
    };
    Reply reply = restore(archive_);
    EXPECT_EQ(reply.status, 500) << step;
    EXPECT_NE(reply.raw.body.find("the data is as it was"), std::string::npos) << step << ": " << reply.raw.body;
    EXPECT_EQ(served(), before_) << step;
    EXPECT_EQ(keeper().get_llm_config().value()["api_key"], "sk-live") << step;
    EXPECT_TRUE(leftovers().empty()) << step;
  }
  enterprise_->restore_step_hook = nullptr;
  restart();
  EXPECT_EQ(served(), before_);
  EXPECT_EQ(restore(archive_).status, 200);
  EXPECT_EQ(served()["albatross"], Json::array({"birds.txt"}));
}

// A crash part-way through a take-up leaves the data folder as the crash
// found it; the next start puts the previous files back before it opens
// anything.
TEST_F(RestoreMidwayTest, ACrashPartWayIsUndoneAtTheNextStart) {
  const fs::path data = keeper().data_dir();
  const fs::path crashed = dir_.path() / "crashed";
  enterprise_->restore_step_hook = [&](std::string_view at) {
    // The folder as a kill at this moment leaves it: the new corpus in
    // place, the accounts, settings and journal not yet done.
    if (at == "corpus.db") fs::copy(data, crashed, fs::copy_options::recursive);
  };
  ASSERT_EQ(restore(archive_).status, 200);
  enterprise_->restore_step_hook = nullptr;
  ASSERT_TRUE(fs::exists(crashed / std::string(RESTORE_JOURNAL_FILE)));

  const BootstrapResult boot = boot_;
  TearDown();
  enterprise_.reset();
  fs::remove_all(data);
  fs::rename(crashed, data);
  RestoreTest::SetUp();
  boot_ = boot;
  EXPECT_EQ(served(), before_);
  EXPECT_EQ(keeper().get_llm_config().value()["api_key"], "sk-live");
  EXPECT_FALSE(fs::exists(data / std::string(RESTORE_JOURNAL_FILE)));
  EXPECT_TRUE(leftovers().empty());
}

// Writes that come while a restore takes up its files wait for it: none is
// lost when the take-up is rolled back, and a backup archives the folder as
// it was before or after, never half-restored.
TEST_F(RestoreMidwayTest, WritesWaitForTheTakeUp) {
  using namespace std::chrono_literals;
  std::future<Reply> created;
  std::future<Reply> archived;
  enterprise_->restore_step_hook = [&](std::string_view at) {
    if (at == "corpus.db") {
      created = std::async(std::launch::async, [&] {
        return as_admin("POST", "/admin/users", Json{{"username", "during"}, {"password", "pw"}});
      });
      archived = std::async(std::launch::async, [&] { return send("POST", "/admin/backup", "", with_key(boot_.api_key, {})); });
      // Held off, each waits at the gate; not held off, it lands here.
      EXPECT_TRUE(testing_server::wait_until([&] {
        return enterprise_->writers.writes_waiting() + (created.wait_for(0s) == std::future_status::ready) +
                   (archived.wait_for(0s) == std::future_status::ready) >= 2;
      }));
    }
    if (at == "enterprise.db") throw std::runtime_error("no space left on device");
  };
  Reply reply = restore(archive_);
  EXPECT_EQ(reply.status, 500) << reply.raw.body;
  ASSERT_TRUE(created.valid() && archived.valid());
  Reply made = created.get();
  Reply backed_up = archived.get();
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(made.status, 200) << made.raw.body;
  EXPECT_TRUE(has_user("during")) << "a write during the take-up was lost";
  Json view = served();
  view["accounts"] = before_["accounts"];
  EXPECT_EQ(view, before_);

  ASSERT_EQ(backed_up.status, 200);
  const fs::path corpus = dir_.path() / "backed-up.db";
  write_file_atomic(corpus, member_of(backed_up.raw.body, "corpus.db"));
  Statement fish = Database(corpus).prepare("SELECT group_concat(doc_id) FROM chunks");
  ASSERT_TRUE(fish.step());
  EXPECT_EQ(fish.column_text(0), "f1") << "the backup holds a half-restored corpus";
}

// After a failed restore that could not be undone the next start puts the
// previous data back: until then no write is taken (it would be thrown
// away), reads go on.
TEST_F(RestoreMidwayTest, AfterAFailedUndoWritesAreRefusedUntilARestart) {
  enterprise_->restore_step_hook = [](std::string_view at) {
    if (at == "corpus.db" || at == "undo settings") throw std::runtime_error("the disk went away");
  };
  Reply reply = restore(archive_);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 500);
  EXPECT_NE(reply.raw.body.find("could not be undone"), std::string::npos) << reply.raw.body;
  const std::vector<std::pair<std::string, std::string>> writes = {
      {"/admin/users", dumps(Json{{"username", "after"}, {"password", "pw"}})},
      {"/memory", dumps(Json{{"text", "the kestrel hovers"}})},
      {"/config", dumps(Json{{"provider", "openai"}, {"model", "gpt"}})},
      {"/admin/backup", ""},
  };
  for (const auto& [path, body] : writes) {
    Reply refused = send("POST", path, body, with_key(boot_.api_key));
    EXPECT_EQ(refused.status, 503) << path << ": " << refused.raw.body;
    EXPECT_NE(refused.raw.body.find("restarts"), std::string::npos) << path << ": " << refused.raw.body;
  }
  EXPECT_EQ(send("GET", "/sources", "", with_key(boot_.api_key, {})).status, 200);
  EXPECT_FALSE(has_user("after"));

  restart();
  EXPECT_EQ(served(), before_);
  EXPECT_EQ(as_admin("POST", "/admin/users", Json{{"username", "after"}, {"password", "pw"}}).status, 200);
}

// The writers that don't come through the server's request gate wait for
// a take-up as well: the folder watcher's re-ingest, the audit log, and the
// tool bridge's writes from another process on the same data folder. None
// is lost when the take-up is rolled back; after a failed undo none writes.
TEST_F(RestoreTest, BackgroundWritersAndOtherProcessesWaitForTheTakeUp) {
  using namespace std::chrono_literals;
  const fs::path data = keeper().data_dir();
  const fs::path tide = dir_.path() / "tide";
  ensure_directory(tide);
  write_file_atomic(tide / "a.txt", "the walrus basks on the ice floe\n");
  keeper().add_chunks("tide", "directory", tide.string(), testing_server::folder_chunks(tide, "tide"));
  const std::string archive = backup();
  ensure_directory(dir_.path() / "home");
  BridgeProcess bridge(data, dir_.path() / "home", dir_.path() / "bridge.log");
  ASSERT_TRUE(bridge.started());
  bridge.call(1, "get_stats", Json::object());
  ASSERT_TRUE(bridge.result(60).has_value()) << read_file(dir_.path() / "bridge.log").value_or("");
  auto stored = [&](const std::string& table, const std::string& word) {
    Database corpus(data / "corpus.db");
    Statement count = corpus.prepare("SELECT COUNT(*) FROM " + table + " WHERE text LIKE ?");
    count.bind(1, "%" + word + "%");
    return count.step() && count.column_int(0) > 0;
  };

  // A take-up rolled back: what came meanwhile lands after it, on what it left.
  write_file_atomic(tide / "b.txt", "the narwhal dives under the pack ice\n");
  std::future<void> polled;
  std::optional<Json> remembered;
  enterprise_->restore_step_hook = [&](std::string_view at) {
    if (at == "secret.key") {
      polled = std::async(std::launch::async, [&] { keeper()._poll_watched_sources(); });
      bridge.call(2, "store_memory", Json{{"text", "the puffin nests on the cliff"}});
      send("GET", "/stats", "", with_key(boot_.api_key, {}));
      enterprise_->db.flush();
      // Held off, the watcher's write waits at the gate; not held off, it
      // lands here. Room for the other process's write to land.
      EXPECT_TRUE(testing_server::wait_until(
          [&] { return enterprise_->writers.writes_waiting() >= 1 || polled.wait_for(0s) == std::future_status::ready; }));
      remembered = bridge.result(2);
    }
    if (at == "enterprise.db") throw std::runtime_error("no space left on device");
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 500) << reply.raw.body;
  ASSERT_TRUE(polled.valid());
  polled.get();
  if (!remembered) remembered = bridge.result(60);
  ASSERT_TRUE(remembered.has_value());
  EXPECT_FALSE(remembered->value("isError", false)) << dumps(*remembered);
  EXPECT_TRUE(stored("chunks", "narwhal")) << "the watcher's re-ingest during the take-up was lost";
  EXPECT_TRUE(stored("memories", "puffin")) << "the tool bridge's write during the take-up was lost";
  EXPECT_FALSE(enterprise_->db.query_audit(std::string("GET /stats")).empty()) << "an audit row was lost";

  // A take-up that could not be undone: nothing more is written.
  write_file_atomic(tide / "c.txt", "the orca hunts along the shelf\n");
  enterprise_->restore_step_hook = [](std::string_view at) {
    if (at == "corpus.db" || at == "undo settings") throw std::runtime_error("the disk went away");
  };
  reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  ASSERT_NE(reply.raw.body.find("could not be undone"), std::string::npos) << reply.raw.body;
  keeper()._poll_watched_sources();
  EXPECT_FALSE(stored("chunks", "orca")) << "the watcher wrote after a failed undo";
  bridge.call(3, "store_memory", Json{{"text", "the gannet plunges"}});
  std::optional<Json> refused = bridge.result(60);
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->value("isError", false)) << dumps(*refused);
  EXPECT_NE(dumps(*refused).find("could not be undone"), std::string::npos) << dumps(*refused);
  EXPECT_FALSE(stored("memories", "gannet"));
}

// After a restore the settings are the backup's, whole: in the store and
// in the running server (the answer forge, the search depth).
TEST_F(RestoreTest, TheSavedSettingsComeBackWhole) {
  const std::string plain = backup();
  Reply configured = send("POST", "/config", dumps(Json{{"provider", "openai"}, {"model", "gpt-4o-mini"}, {"api_key", "sk-test"}}),
                          with_key(boot_.api_key));
  ASSERT_EQ(configured.status, 200) << configured.raw.body;
  ASSERT_EQ(send("POST", "/search-depth?depth=1000", "", with_key(boot_.api_key)).status, 200);
  const std::string with_llm = backup();
  auto config = [&] { return send("GET", "/config", "", with_key(boot_.api_key, {})).body; };

  ASSERT_EQ(restore(plain).status, 200);
  EXPECT_EQ(config(), (Json{{"configured", false}, {"provider", nullptr}, {"model", nullptr}, {"base_url", nullptr}}));
  EXPECT_EQ(engine::get_search_depth(), 0);

  ASSERT_EQ(restore(with_llm).status, 200);
  EXPECT_EQ(config(),
            (Json{{"configured", true}, {"provider", "openai"}, {"model", "gpt-4o-mini"}, {"base_url", nullptr}}));
  EXPECT_EQ(engine::get_search_depth(), 1000);
}

TEST_F(RestoreTest, UploadsPastTheCapAreRefusedUnread) {
  zirn::testing::ScopedEnv cap("ZIRN_RESTORE_MAX_BYTES", "4096");
  serve({4, 1 << 20, 5, 5});  // routes mounted again under the small cap
  Reply big = restore(std::string(10000, 'x'));
  EXPECT_EQ(big.status, 413);
  // Without credentials the body is never looked at.
  Reply anonymous = send("POST", "/admin/restore", std::string(200000, 'x'), {{"Content-Type", "application/zip"}});
  EXPECT_EQ(anonymous.status, 401);
  // Other routes keep the default limit of the server.
  Reply login = send("POST", "/admin/login", "{\"username\": \"" + std::string(2 << 20, 'a') + "\"}");
  EXPECT_EQ(login.status, 413);
}


}  // namespace
}  // namespace zirn::enterprise
