#include "enterprise/restore_route.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/corpus_schema.h"
#include "enterprise/backup.h"
#include "enterprise/enterprise_test_util.h"
#include "ingest/readers/test_zip_writer.h"
#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using testing_server::Reply;
using testing_server::make_chunk;

class RestoreTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
  }
  std::string backup() {
    Reply reply = send("POST", "/admin/backup", "", with_key(boot_.api_key, {}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.raw.header("Content-Type"), "application/zip");
    EXPECT_EQ(reply.raw.header("Content-Disposition"), "attachment; filename=zirn_backup.zip");
    return reply.raw.body;
  }
  Reply restore(const std::string& archive, const std::string& type = "application/zip") {
    return send("POST", "/admin/restore", archive, with_key(boot_.api_key, {{"Content-Type", type}}), 120);
  }
  std::vector<std::string> search_sources(const std::string& q) {
    Reply reply = send("GET", "/search?q=" + q, "", with_key(boot_.api_key, {}));
    std::vector<std::string> files;
    for (const Json& hit : reply.body["results"]) files.push_back(hit["source"]);
    return files;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(keeper().data_dir())) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(".backup") || name.starts_with(".restore")) names.push_back(name);
    }
    return names;
  }
};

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
  EXPECT_EQ(restored.body,
            (Json{{"restored", {"corpus.db", "enterprise.db", "sources.json", "secret.key"}}}));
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
  // An archive of none of the names restores nothing, successfully.
  EXPECT_EQ(restore(zip_of("none", {{"readme.txt", "hi"}})).body, (Json{{"restored", Json::array()}}));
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
