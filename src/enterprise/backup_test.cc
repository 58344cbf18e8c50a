/*
 * Tests for write_backup and check_backup. Helpers build live data folders and hand-made archives
 * (write_zip, database_bytes, accounts_bytes), run them through the writer or the checker, and
 * read the results back through ZipArchive or libzip. Each test gets its own TempDir from the
 * BackupTest fixture: data() is the live folder, and work(name) makes a named folder beside it.
 * Accepted archives are checked for the members taken and their contents; refused ones for the
 * message, the status and the absence of any temp path in the message.
 */
#include "enterprise/backup.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <functional>

#include "common/files.h"
#include "common/sqlite.h"
#include "corpus_keeper/corpus_schema.h"
#include "enterprise/enterprise_db.h"
#include "ingest/readers/test_zip_writer.h"
#include "ingest/readers/zip_archive.h"
#include "ranking/term_widener.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using readers::testing::ZipMember;
using readers::testing::write_zip;

// Lists member names in archive order. When opening fails it returns the single entry "<not a
// zip>", so a failed open never equals an expected list, not even an empty one.
std::vector<std::string> member_names(const fs::path& archive) {
  auto opened = readers::ZipArchive::open(archive.string());
  auto* zip = std::get_if<readers::ZipArchive>(&opened);
  if (zip == nullptr) return {"<not a zip>"};
  std::vector<std::string> names;
  for (const auto& entry : zip->entries()) names.push_back(entry.name);
  return names;
}

// std::get throws when the archive doesn't open, and a member that can't be read gives
// "<unreadable>", so either fault fails the comparison instead of matching.
std::string member(const fs::path& archive, const std::string& name) {
  auto opened = readers::ZipArchive::open(archive.string());
  auto& zip = std::get<readers::ZipArchive>(opened);
  auto read = zip.read(name);
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "<unreadable>";
}

// Each member's Unix permission bits, as unzip would give them to the file.
std::vector<unsigned> member_modes(const fs::path& archive) {
  // The upper 16 bits of the external attributes hold the Unix st_mode when the entry's system is
  // Unix. For example, 0100600 shifted down 16 and masked with 07777 gives 0600, with the
  // file-type bits dropped. Entries from other systems give 0xffff, which no 12-bit mode equals.
  int code = 0;
  zip_t* zip = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  // An archive that won't open gives no modes, which differs from any non-empty expectation.
  if (zip == nullptr) return {};
  std::vector<unsigned> modes;
  for (zip_int64_t index = 0; index < zip_get_num_entries(zip, 0); ++index) {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(zip, static_cast<zip_uint64_t>(index), 0, &system, &attributes);
    modes.push_back(system == ZIP_OPSYS_UNIX ? (attributes >> 16) & 07777 : 0xffff);
  }
  // zip_discard closes the read-only handle without writing anything back.
  zip_discard(zip);
  return modes;
}

// The bytes of a database file made by `fill`.
std::string database_bytes(const fs::path& dir, const std::function<void(Database&)>& fill) {
  // The static counter gives each call its own file name, because callers share dir_.path().
  // Reusing a name would reopen an existing database, and `fill` would run on top of its rows.
  static int made = 0;
  const fs::path file = dir / ("seed-" + std::to_string(++made) + ".db");
  {
    // The inner block closes the database before its bytes are read, so the file read holds
    // everything `fill` wrote.
    Database db(file);
    fill(db);
  }
  return read_file(file).value();
}

std::string database_bytes(const fs::path& dir, const std::string& sql) {
  return database_bytes(dir, [&](Database& db) { db.exec(sql); });
}

// A corpus.db as the keeper makes it, with one chunk.
void fill_corpus(Database& db) {
  // The schema is committed in its own transaction. The single row (doc c1, source n, file a.txt)
  // is inserted afterwards, outside it.
  Transaction tx(db);
  create_corpus_schema(db);
  tx.commit();
  db.exec("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES ('c1', 't', 'x', 'n', 'a.txt')");
}

// An enterprise.db as the store makes it; `change` runs on it afterwards.
std::string accounts_bytes(const fs::path& dir, bool with_admin, const std::string& change = "") {
  // Each call gets its own folder because EnterpriseDB works on the enterprise.db inside the
  // folder it is given; sharing one folder would hand back the same store.
  static int made = 0;
  const fs::path folder = dir / ("accounts-" + std::to_string(++made));
  fs::create_directories(folder);
  {
    EnterpriseDB store(folder);
    // Without bootstrap no admin exists, which the "no admin" refusal case relies on.
    if (with_admin) store.bootstrap("pw");
  }
  // `change` runs as raw SQL after the store is closed, such as dropping users.salt to make a
  // table the checker won't accept.
  if (!change.empty()) Database(folder / "enterprise.db").exec(change);
  return read_file(folder / "enterprise.db").value();  // closed: the log is folded in
}

class BackupTest : public ::testing::Test {
 protected:
  fs::path data() const { return dir_.path() / "data"; }
  fs::path work(const std::string& name) {
    fs::path path = dir_.path() / name;
    fs::create_directories(path);
    return path;
  }
  void SetUp() override { fs::create_directories(data()); }

  TempDir dir_{"zirn-ent-backup-"};
};

TEST_F(BackupTest, ArchiveHoldsConsistentCopiesInFixedOrder) {
  EnterpriseDB store(data());
  store.bootstrap("pw");
  {
    Database corpus(data() / "corpus.db");
    // WAL mode keeps fill_corpus's committed rows in the log beside corpus.db, so reading them
    // back from the archive shows the backup came from a snapshot and not from the main file
    // alone.
    corpus.exec("PRAGMA journal_mode=WAL");
    fill_corpus(corpus);
  }
  // No sources.json is written, so the archive should hold exactly three members, in BACKUP_FILES
  // order.
  write_file_atomic(data() / "secret.key", std::string(32, 'k'));
  const fs::path archive = work("out") / "backup.zip";
  write_backup(data(), store, archive, work("snap"));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"corpus.db", "enterprise.db", "secret.key"}));
  EXPECT_EQ(member(archive, "secret.key"), std::string(32, 'k'));
  // Password hashes and the key stay the owner's once unpacked.
  EXPECT_EQ(member_modes(archive), (std::vector<unsigned>{0600, 0600, 0600}));

  // Every database member reads back whole, with the rows committed to the live log.
  const fs::path checked_dir = work("checked");
  // The live folder is passed as data_dir, the folder whose keeper rules the checked sources.json
  // must fit.
  CheckedBackup checked = check_backup(archive, checked_dir, restore_limits(), data());
  EXPECT_EQ(checked.names, (std::vector<std::string>{"corpus.db", "enterprise.db", "secret.key"}));
  Database copy(checked.files.at("corpus.db"));
  Statement st = copy.prepare("SELECT doc_id FROM chunks");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "c1");

  // Nothing at all gives an empty archive.
  const fs::path empty_dir = work("empty");
  // The store lives in a separate folder, so empty_dir holds none of the BACKUP_FILES and the
  // writer has nothing to add.
  EnterpriseDB elsewhere(work("other"));
  const fs::path empty = work("out2") / "empty.zip";
  write_backup(empty_dir, elsewhere, empty, work("snap2"));
  EXPECT_TRUE(member_names(empty).empty());
}

TEST_F(BackupTest, OnlyExactNamesAreTakenInArchiveOrder) {
  const fs::path archive = work("in") / "a.zip";
  // Only the bare names "sources.json" and "corpus.db" match BACKUP_FILES exactly. A folder
  // prefix, a different case, a parent reference or a leading slash is passed over, as is an
  // unlisted name.
  write_zip(archive.string(), {{"sources.json", R"({"notes": {"type": "file", "path": "/n", "chunks": 1, "files": 1, "ingested_at": "t"}})"},
                               {"readme.txt", "hi"},
                               {"data/corpus.db", "x"},
                               {"Corpus.db", "x"},
                               {"../corpus.db", "x"},
                               {"/corpus.db", "x"},
                               {"corpus.db", database_bytes(dir_.path(), fill_corpus)}});
  CheckedBackup checked = check_backup(archive, work("members"), restore_limits(), data());
  // sources.json comes first because members are taken in archive order, not in BACKUP_FILES
  // order.
  EXPECT_EQ(checked.names, (std::vector<std::string>{"sources.json", "corpus.db"}));
  ASSERT_TRUE(checked.sources);
  EXPECT_TRUE(checked.sources->contains("notes"));
  // Nothing outside the work folder was written.
  EXPECT_FALSE(fs::exists(dir_.path() / "corpus.db"));
  // A member named with a folder must not be extracted under its own path inside the work folder
  // either.
  EXPECT_FALSE(fs::exists(work("members") / "data"));
}

TEST_F(BackupTest, RefusesAnythingThatFailsItsChecks) {
  std::string corpus = database_bytes(dir_.path(), fill_corpus);
  std::string damaged = corpus;
  // Only the member name is asserted for this case, as the wording of SQLite's complaint about the
  // overwritten bytes isn't fixed here.
  damaged.replace(4096, 64, std::string(64, '\xff'));  // a table's page
  std::string wrong_crc_zip;
  {
    const fs::path good = work("crc") / "good.zip";
    write_zip(good.string(), {{"sources.json", R"({"a": 1, "b": 2, "c": 3})", false, true}});
    wrong_crc_zip = read_file(good).value();
    // `at` points at the opening brace, so at + 3 is the quote after "a". Replacing it with '9'
    // changes the stored bytes while the recorded CRC stays the same.
    const std::size_t at = wrong_crc_zip.find("{\"a\"");
    wrong_crc_zip[at + 3] = '9';  // stored bytes changed, CRC left
  }
  // The columns of the chunks table, reused below to build near-miss schemas that differ in a
  // single respect.
  const std::string chunks_columns =
      "doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, source_name TEXT NOT NULL, "
      "source_file TEXT NOT NULL, line INTEGER";
  // When `members` is empty, archive_bytes is written as the file as-is, so the "empty body" case
  // writes a zero-byte upload.
  struct Case {
    std::string name;
    std::string archive_bytes;  // used when members is empty
    std::vector<ZipMember> members;
    RestoreLimits limits;
    std::string want;
    int status;
  };
  // 100-byte limits against a member of more than 500 bytes, so the "too large" case trips the
  // size check.
  RestoreLimits tight;
  tight.max_member_bytes = 100;
  tight.max_total_bytes = 100;
  // Status 400 marks an upload or member that can't be read as its kind, and 422 marks one that
  // reads but can't be taken up, following InvalidBackup's split.
  const Case cases[] = {
      {"empty body", "", {}, {}, "not a ZIP archive", 400},
      {"not a zip", "hello, world", {}, {}, "not a ZIP archive", 400},
      {"crc", wrong_crc_zip, {}, {}, "sources.json", 400},
      {"sources not an object", "", {{"sources.json", "[1, 2]"}}, {}, "sources.json is not a JSON object", 400},
      {"sources not json", "", {{"sources.json", "{"}}, {}, "sources.json is not a JSON object", 400},
      {"sources of numbers", "", {{"sources.json", R"({"x": 5})"}}, {},
       "sources.json is not a sources manifest: the source 'x' is not an object", 422},
      {"sources without paths", "", {{"sources.json", R"({"a": {"type": "file", "chunks": 1, "files": 1}})"}}, {},
       "sources.json is not a sources manifest: the source 'a' has no text 'path'", 422},
      {"not sqlite", "", {{"corpus.db", "just text"}}, {}, "corpus.db is not an SQLite database", 400},
      {"damaged", "", {{"corpus.db", damaged}}, {}, "corpus.db", 400},
      {"no chunks table", "", {{"corpus.db", database_bytes(dir_.path(), "CREATE TABLE other (x TEXT)")}}, {},
       "no chunks table", 400},
      {"chunks of other columns", "",
       {{"corpus.db", database_bytes(dir_.path(), "CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, body TEXT)")}}, {},
       "corpus.db can't serve as the corpus: its schema can't be completed", 422},
      {"chunks with a column that must be filled", "",
       {{"corpus.db", database_bytes(dir_.path(), "CREATE TABLE chunks (" + chunks_columns + ", owner TEXT NOT NULL)")}},
       {}, "corpus.db can't serve as the corpus: its table 'chunks' is not the one this program makes", 422},
      {"chunks keyed otherwise", "",
       {{"corpus.db", database_bytes(dir_.path(), "CREATE TABLE chunks (doc_id TEXT, title TEXT NOT NULL, "
                                                  "text TEXT NOT NULL, source_name TEXT NOT NULL, "
                                                  "source_file TEXT NOT NULL, line INTEGER)")}},
       {}, "corpus.db can't serve as the corpus: its table 'chunks' is not the one this program makes", 422},
      {"accounts of other columns", "",
       {{"enterprise.db", accounts_bytes(dir_.path(), true, "ALTER TABLE users DROP COLUMN salt")}}, {},
       "enterprise.db can't serve as the accounts: its table 'users' is not the one this program makes", 422},
      {"no admin", "", {{"enterprise.db", accounts_bytes(dir_.path(), false)}}, {}, "no admin user", 400},
      {"secret size", "", {{"secret.key", "short"}}, {}, "secret.key is not a 32-byte key", 400},
      {"twice", "", {{"sources.json", "{}"}, {"sources.json", "{}"}}, {}, "sources.json appears twice", 400},
      {"too large", "", {{"sources.json", "{\"x\": \"" + std::string(500, 'a') + "\"}"}}, tight, "larger than", 400},
  };
  // Each case gets its own archive file and its own output folder, so nothing from one case
  // reaches the next.
  for (const Case& c : cases) {
    const fs::path archive = work("cases") / (c.name + ".zip");
    if (c.members.empty()) {
      std::ofstream(archive, std::ios::binary) << c.archive_bytes;
    } else {
      write_zip(archive.string(), c.members);
    }
    const fs::path out = work("out-" + c.name);
    // A case passes only by throwing InvalidBackup. Acceptance is reported as a failure, and any
    // other exception escapes the loop and fails the whole test.
    try {
      check_backup(archive, out, c.limits, data());
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidBackup& error) {
      const std::string what = error.what();
      EXPECT_NE(what.find(c.want), std::string::npos) << c.name << ": " << what;
      EXPECT_EQ(error.status(), c.status) << c.name;
      // The message must not contain the temp folder's path, which every archive and work folder
      // here lies under.
      EXPECT_EQ(what.find(dir_.path().string()), std::string::npos) << c.name << ": names a path: " << what;
    }
  }
  // With an admin, the accounts database passes.
  const fs::path good = work("cases") / "accounts.zip";
  // The control case: the same builder with an admin and no change passes, so each refusal above
  // comes from its own defect.
  write_zip(good.string(), {{"enterprise.db", accounts_bytes(dir_.path(), true)}});
  EXPECT_EQ(check_backup(good, work("out-good"), restore_limits(), data()).names, std::vector<std::string>{"enterprise.db"});
}

// A corpus.db whose term graph was written in turns, as the running server
// writes it: after a whole write the graph's index has its other name, and
// a write stopped part-way leaves new tables beside the ones in force.
std::string corpus_with_graph(const fs::path& dir, bool stop_part_way) {
  // Six chunks share the same six words plus their own number, giving the widener co-occurring
  // terms to build a graph from. One complete write in turns follows, and when asked, a second
  // write that breaks off part-way.
  return database_bytes(dir, [&](Database& db) {
    fill_corpus(db);
    for (int doc = 0; doc < 6; ++doc) {
      db.prepare("INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, 't', ?, 'n', 'b.txt')")
          .bind(1, "g" + std::to_string(doc))
          .bind(2, "albatross petrel shearwater gannet cormorant tern " + std::to_string(doc))
          .run();
    }
    TermWidener widener(db);
    ::testing::internal::CaptureStdout();
    auto graph = widener.prepare_graph(db);
    // Each step runs straight on the database, as one turn.
    auto turn = [&](const TermWidener::WriteStep& step) { step(db); };
    widener.write_graph_in_turns(*graph, false, turn, nullptr, 1);
    if (stop_part_way) {
      int turns = 0;
      try {
        widener.write_graph_in_turns(*graph, false, [&](const TermWidener::WriteStep& step) {
          // Throwing on the third turn leaves the first two steps applied and the rest unwritten,
          // which is the half-finished state the case needs.
          if (++turns == 3) throw std::runtime_error("stopped");
          step(db);
        }, nullptr, 1);
      } catch (const std::runtime_error&) {
      }
    }
    ::testing::internal::GetCapturedStdout();
  });
}

// What other builds of the program leave is taken: an older layout gains
// what it lacks, as the keeper's start-up completes it.
TEST_F(BackupTest, TakesTheSchemasTheProgramLeaves) {
  // A layout without later columns such as file_mtime; the check should add them, as the keeper's
  // start-up does.
  const std::string older_layout =
      "CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL, "
      "source_name TEXT NOT NULL, source_file TEXT NOT NULL, line INTEGER);"
      "CREATE TABLE knowledge_artifacts (query_hash TEXT PRIMARY KEY, query_text TEXT NOT NULL, "
      "answer_text TEXT NOT NULL, sources_cited TEXT NOT NULL, corpus_version TEXT NOT NULL, "
      "chunks_processed INTEGER NOT NULL, batches INTEGER NOT NULL, hit_count INTEGER DEFAULT 0, "
      "created_at TEXT NOT NULL, last_used TEXT NOT NULL);"
      "CREATE INDEX idx_chunks_source_name ON chunks(source_name);"
      "INSERT INTO chunks VALUES ('c1', 't', 'x', 'n', 'a.txt', 1)";
  struct Case {
    std::string name;
    std::string corpus;
    std::string holds;  // an object of the database as given
  };
  // `holds` names the object that marks each case: the change log of the current schema, the graph
  // index's other name after a whole write, and the next tables left by a stopped one.
  const Case cases[] = {
      {"this build's", database_bytes(dir_.path(), fill_corpus), "chunk_change_log"},
      {"an older layout", database_bytes(dir_.path(), older_layout), "chunks"},
      {"a graph written in turns", corpus_with_graph(dir_.path(), false), std::string(TermWidener::TERM1_INDEX_ALT)},
      {"a graph write stopped part-way", corpus_with_graph(dir_.path(), true), "cooccurrence_next"},
  };
  for (const Case& c : cases) {
    const fs::path given = work("given") / (c.name + ".db");
    write_file_atomic(given, c.corpus);
    {
      Database db(given);
      Statement st = db.prepare("SELECT 1 FROM sqlite_master WHERE name = ?");
      st.bind(1, c.holds);
      ASSERT_TRUE(st.step()) << c.name << " lacks " << c.holds;
    }
    const fs::path archive = work("taken") / (c.name + ".zip");
    // The manifest that goes with the chunks: the store lists their files.
    write_zip(archive.string(), {{"corpus.db", c.corpus},
                                 {"sources.json", "{\"n\": {\"type\": \"directory\", \"path\": \"/n\", \"chunks\": 1, "
                                                  "\"files\": 1, \"ingested_at\": \"t\"}}"}});
    // InvalidBackup is caught per case, so a refusal names its case and the remaining cases still
    // run.
    try {
      CheckedBackup checked = check_backup(archive, work("taken-" + c.name), restore_limits(), data());
      Database copy(checked.files.at("corpus.db"));
      // file_mtime is present only once the schema has been completed to this build's layout,
      // including for the older layout that lacked it.
      EXPECT_TRUE(copy.has_column("chunks", "file_mtime")) << c.name;
    } catch (const InvalidBackup& error) {
      ADD_FAILURE() << c.name << ": " << error.what();
    }
  }
}

}  // namespace
}  // namespace zirn::enterprise
