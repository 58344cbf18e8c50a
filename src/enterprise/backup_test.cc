#include "enterprise/backup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/files.h"
#include "common/sqlite.h"
#include "enterprise/enterprise_db.h"
#include "ingest/readers/test_zip_writer.h"
#include "ingest/readers/zip_archive.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using readers::testing::ZipMember;
using readers::testing::write_zip;

std::vector<std::string> member_names(const fs::path& archive) {
  auto opened = readers::ZipArchive::open(archive.string());
  auto* zip = std::get_if<readers::ZipArchive>(&opened);
  if (zip == nullptr) return {"<not a zip>"};
  std::vector<std::string> names;
  for (const auto& entry : zip->entries()) names.push_back(entry.name);
  return names;
}

std::string member(const fs::path& archive, const std::string& name) {
  auto opened = readers::ZipArchive::open(archive.string());
  auto& zip = std::get<readers::ZipArchive>(opened);
  auto read = zip.read(name);
  return std::holds_alternative<std::string>(read) ? std::get<std::string>(read) : "<unreadable>";
}

// A small valid database file with `table`.
std::string database_bytes(const fs::path& dir, const std::string& table, bool with_admin = false) {
  static int made = 0;
  const fs::path file = dir / ("seed-" + std::to_string(++made) + ".db");
  {
    Database db(file);
    db.exec("CREATE TABLE " + table + " (x TEXT)");
    if (table == "users") {
      db.exec("CREATE TABLE organizations (org_id TEXT); CREATE TABLE api_keys (k TEXT); "
              "CREATE TABLE audit_log (id INTEGER);");
      db.exec("ALTER TABLE users ADD COLUMN role TEXT");
      if (with_admin) db.exec("INSERT INTO users VALUES ('root', 'admin')");
    }
  }
  return read_file(file).value();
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
    corpus.exec("PRAGMA journal_mode=WAL; CREATE TABLE chunks (doc_id TEXT); INSERT INTO chunks VALUES ('c1')");
  }
  write_file_atomic(data() / "secret.key", std::string(32, 'k'));
  const fs::path archive = work("out") / "backup.zip";
  write_backup(data(), store, archive, work("snap"));
  EXPECT_EQ(member_names(archive), (std::vector<std::string>{"corpus.db", "enterprise.db", "secret.key"}));
  EXPECT_EQ(member(archive, "secret.key"), std::string(32, 'k'));

  // Every database member reads back whole, with the rows committed to the live log.
  const fs::path checked_dir = work("checked");
  CheckedBackup checked = check_backup(archive, checked_dir, restore_limits());
  EXPECT_EQ(checked.names, (std::vector<std::string>{"corpus.db", "enterprise.db", "secret.key"}));
  Database copy(checked.files.at("corpus.db"));
  Statement st = copy.prepare("SELECT doc_id FROM chunks");
  ASSERT_TRUE(st.step());
  EXPECT_EQ(st.column_text(0), "c1");

  // Nothing at all gives an empty archive.
  const fs::path empty_dir = work("empty");
  EnterpriseDB elsewhere(work("other"));
  const fs::path empty = work("out2") / "empty.zip";
  write_backup(empty_dir, elsewhere, empty, work("snap2"));
  EXPECT_TRUE(member_names(empty).empty());
}

TEST_F(BackupTest, OnlyExactNamesAreTakenInArchiveOrder) {
  const fs::path archive = work("in") / "a.zip";
  write_zip(archive.string(), {{"sources.json", R"({"notes": {}})"},
                               {"readme.txt", "hi"},
                               {"data/corpus.db", "x"},
                               {"Corpus.db", "x"},
                               {"../corpus.db", "x"},
                               {"/corpus.db", "x"},
                               {"corpus.db", database_bytes(dir_.path(), "chunks")}});
  CheckedBackup checked = check_backup(archive, work("members"), restore_limits());
  EXPECT_EQ(checked.names, (std::vector<std::string>{"sources.json", "corpus.db"}));
  ASSERT_TRUE(checked.sources);
  EXPECT_TRUE(checked.sources->contains("notes"));
  // Nothing outside the work folder was written.
  EXPECT_FALSE(fs::exists(dir_.path() / "corpus.db"));
  EXPECT_FALSE(fs::exists(work("members") / "data"));
}

TEST_F(BackupTest, RefusesAnythingThatFailsItsChecks) {
  std::string corpus = database_bytes(dir_.path(), "chunks");
  std::string damaged = corpus;
  damaged.replace(4096, 64, std::string(64, '\xff'));  // the table's page
  std::string wrong_crc_zip;
  {
    const fs::path good = work("crc") / "good.zip";
    write_zip(good.string(), {{"sources.json", R"({"a": 1, "b": 2, "c": 3})", false, true}});
    wrong_crc_zip = read_file(good).value();
    const std::size_t at = wrong_crc_zip.find("{\"a\"");
    wrong_crc_zip[at + 3] = '9';  // stored bytes changed, CRC left
  }
  struct Case {
    std::string name;
    std::string archive_bytes;  // used when members is empty
    std::vector<ZipMember> members;
    RestoreLimits limits;
    std::string want;
  };
  RestoreLimits tight;
  tight.max_member_bytes = 100;
  tight.max_total_bytes = 100;
  const Case cases[] = {
      {"empty body", "", {}, {}, "not a ZIP archive"},
      {"not a zip", "hello, world", {}, {}, "not a ZIP archive"},
      {"crc", wrong_crc_zip, {}, {}, "sources.json"},
      {"sources not an object", "", {{"sources.json", "[1, 2]"}}, {}, "sources.json is not a JSON object"},
      {"sources not json", "", {{"sources.json", "{"}}, {}, "sources.json is not a JSON object"},
      {"not sqlite", "", {{"corpus.db", "just text"}}, {}, "corpus.db is not an SQLite database"},
      {"damaged", "", {{"corpus.db", damaged}}, {}, "corpus.db"},
      {"no chunks table", "", {{"corpus.db", database_bytes(dir_.path(), "other")}}, {}, "no chunks table"},
      {"no admin", "", {{"enterprise.db", database_bytes(dir_.path(), "users")}}, {}, "no admin user"},
      {"secret size", "", {{"secret.key", "short"}}, {}, "secret.key is not a 32-byte key"},
      {"twice", "", {{"sources.json", "{}"}, {"sources.json", "{}"}}, {}, "sources.json appears twice"},
      {"too large", "", {{"sources.json", "{\"x\": \"" + std::string(500, 'a') + "\"}"}}, tight, "larger than"},
  };
  for (const Case& c : cases) {
    const fs::path archive = work("cases") / (c.name + ".zip");
    if (c.members.empty()) {
      std::ofstream(archive, std::ios::binary) << c.archive_bytes;
    } else {
      write_zip(archive.string(), c.members);
    }
    try {
      check_backup(archive, work("out-" + c.name), c.limits);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const InvalidBackup& error) {
      EXPECT_NE(std::string(error.what()).find(c.want), std::string::npos) << c.name << ": " << error.what();
    }
  }
  // With an admin, the accounts database passes.
  const fs::path good = work("cases") / "accounts.zip";
  write_zip(good.string(), {{"enterprise.db", database_bytes(dir_.path(), "users", true)}});
  EXPECT_EQ(check_backup(good, work("out-good"), restore_limits()).names, std::vector<std::string>{"enterprise.db"});
}

}  // namespace
}  // namespace zirn::enterprise
