// The server's attack-case table run against the enterprise routes: pages
// of other sites (with the admin's own login cookie riding along), bodies a
// browser may send without asking first, rebinding host names, deep JSON,
// bodiless POSTs, uploads nobody may make, parallel password guesses,
// floods of guessed keys, and editors ingesting what the admin did not
// allow. The real server over real HTTP.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "enterprise/enterprise_test_util.h"
#include "support/raw_http.h"

namespace zirn::enterprise {
namespace {

using namespace std::chrono_literals;
using testing_server::Reply;

struct Write {
  std::string method;
  std::string path;
  std::string body;  // JSON, or "" for none
};

class EnterpriseAttackTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
    Reply viewer = as_admin("POST", "/admin/users", Json{{"username", "vera"}, {"password", "pw"}});
    ASSERT_EQ(viewer.status, 200) << viewer.raw.body;
    viewer_id_ = viewer.body["user_id"];
    Reply login = send("POST", "/admin/login", dumps(Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}}));
    ASSERT_EQ(login.status, 200) << login.raw.body;
    cookie_ = cookie_of(login);
  }

  // Every enterprise route that changes state, with a body it would accept.
  std::vector<Write> writes() const {
    return {
        {"POST", "/admin/users", dumps(Json{{"username", "mallory"}, {"password", "pw"}, {"role", "admin"}})},
        {"PATCH", "/admin/users/" + viewer_id_, dumps(Json{{"role", "admin"}})},
        {"DELETE", "/admin/users/" + viewer_id_, ""},
        {"POST", "/admin/api-keys", dumps(Json{{"name", "stolen"}})},
        {"DELETE", "/admin/api-keys/" + boot_.key_prefix, ""},
        {"POST", "/admin/orgs", dumps(Json{{"org_id", "evil"}, {"name", "Evil"}})},
        {"POST", "/admin/backup", ""},
        {"POST", "/admin/logout", ""},
    };
  }

  void expect_untouched() {
    EXPECT_EQ(enterprise_->db.list_users().size(), 2u);
    EXPECT_EQ(enterprise_->db.list_api_keys().size(), keys_);
    EXPECT_EQ(enterprise_->db.list_orgs().size(), 1u);
    EXPECT_EQ(send("GET", "/admin/users", "", {{"Cookie", cookie_}}).status, 200) << "the session still stands";
    auto viewer = enterprise_->db.find_user(viewer_id_);
    ASSERT_TRUE(viewer.has_value());
    EXPECT_EQ(viewer->role, "viewer");
  }

  std::string viewer_id_;
  std::string cookie_;
  std::size_t keys_ = 1;
};

TEST_F(EnterpriseAttackTest, OtherSitesCantChangeAnything) {
  const HttpHeaders variants[] = {
      {{"Origin", "http://evil.example"}},
      {{"Origin", "null"}},
      {{"Origin", "https://127.0.0.1.evil.example"}},
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "same-origin"}},
  };
  // The admin's cookie rides along on another site's request; a key can be
  // sent by a page that stole it, and is refused the same way.
  for (const HttpHeaders& credentials : {HttpHeaders{{"Cookie", cookie_}}, HttpHeaders{{"X-API-Key", boot_.api_key}}}) {
    for (const Write& write : writes()) {
      for (const HttpHeaders& variant : variants) {
        HttpHeaders headers{{"Content-Type", "application/json"}};
        headers.insert(headers.end(), credentials.begin(), credentials.end());
        headers.insert(headers.end(), variant.begin(), variant.end());
        Reply reply = send(write.method, write.path, write.body, headers);
        EXPECT_EQ(reply.status, 403) << write.method << " " << write.path << " " << variant.front().second;
        EXPECT_EQ(reply.raw.body.find("PK"), std::string::npos) << "no backup leaves: " << write.path;
      }
    }
  }
  // The restore upload is refused on its head, before its body is stored.
  for (const HttpHeaders& variant : variants) {
    HttpHeaders headers{{"Content-Type", "application/zip"}, {"Cookie", cookie_}};
    headers.insert(headers.end(), variant.begin(), variant.end());
    EXPECT_EQ(send("POST", "/admin/restore", "PK\x03\x04", headers).status, 403) << variant.front().second;
  }
  expect_untouched();
}

// A shell on this machine reads and writes enterprise.db: an editor who could
// run one would make itself admin, and the history shows what such shells
// printed. Only admins run commands or read their output.
TEST_F(EnterpriseAttackTest, CommandsAndTheirOutputAreForAdminsOnly) {
  Reply editor = as_admin("POST", "/admin/users", Json{{"username", "ed"}, {"password", "pw"}, {"role", "editor"}});
  ASSERT_EQ(editor.status, 200) << editor.raw.body;
  const std::string editor_id = editor.body["user_id"];
  std::map<std::string, std::string> keys = {{"admin", boot_.api_key}};
  for (const auto& [role, user_id] : {std::pair<std::string, std::string>{"viewer", viewer_id_}, {"editor", editor_id}}) {
    keys[role] = as_admin("POST", "/admin/api-keys", Json{{"name", role}, {"user_id", user_id}}).body["api_key"];
    ASSERT_FALSE(keys[role].empty()) << role;
  }
  const std::filesystem::path marker = dir_.path() / "ran";
  const std::string promote =
      "sqlite3 '" + (dir_.path() / "data" / "enterprise.db").string() +
      "' \"update users set role='admin' where username='ed'\"; touch '" + marker.string() + "'";
  for (const char* role : {"viewer", "editor"}) {
    Reply refused = send("POST", "/exec", dumps(Json{{"cmd", promote}}), with_key(keys[role]));
    EXPECT_EQ(refused.status, 403) << role;
    EXPECT_EQ(send("GET", "/cmd-history", "", with_key(keys[role])).status, 403) << role;
  }
  EXPECT_FALSE(std::filesystem::exists(marker)) << "a command ran for a caller below admin";
  EXPECT_EQ(enterprise_->db.find_user(editor_id)->role, "editor");
  EXPECT_EQ(send("GET", "/admin/users", "", with_key(keys["editor"])).status, 403);

  // The admin's own command runs, and only the admin reads it back.
  Reply ran = send("POST", "/exec", dumps(Json{{"cmd", "touch '" + marker.string() + "'"}}), with_key(boot_.api_key));
  EXPECT_EQ(ran.status, 200) << ran.raw.body;
  EXPECT_TRUE(std::filesystem::exists(marker));
  Reply history = send("GET", "/cmd-history", "", with_key(boot_.api_key));
  ASSERT_EQ(history.status, 200);
  EXPECT_EQ(history.body["history"].size(), 1u);
}

// Text and form bodies need no pre-flight from a browser: the JSON routes
// refuse them, and restore takes a ZIP archive only.
TEST_F(EnterpriseAttackTest, BodiesMustBeOfTheirDeclaredType) {
  for (const Write& write : writes()) {
    if (write.body.empty()) continue;
    for (const char* type : {"text/plain", "application/x-www-form-urlencoded", ""}) {
      HttpHeaders headers{{"X-API-Key", boot_.api_key}};
      if (*type) headers.emplace_back("Content-Type", type);
      Reply reply = send(write.method, write.path, write.body, headers);
      EXPECT_EQ(reply.status, 422) << write.path << " " << type;
    }
  }
  for (const char* type : {"text/plain", "application/x-www-form-urlencoded", "application/json"}) {
    Reply reply = send("POST", "/admin/restore", "PK\x03\x04", with_key(boot_.api_key, {{"Content-Type", type}}));
    EXPECT_EQ(reply.status, 415) << type;
  }
  expect_untouched();
}

TEST_F(EnterpriseAttackTest, RebindingHostNamesReadNothing) {
  const std::string port = ":" + std::to_string(app_->bound_port());
  for (const char* path : {"/admin", "/admin/users", "/admin/api-keys", "/admin/orgs", "/admin/audit",
                           "/admin/audit?format=csv", "/admin/stats", "/admin/rt-stats"}) {
    for (const std::string& host : {"evil.example" + port, "192.168.1.7" + port}) {
      Reply reply = send("GET", path, "", with_key(boot_.api_key, {{"Host", host}}));
      EXPECT_EQ(reply.status, 403) << path << " " << host;
      EXPECT_EQ(reply.raw.body.find("vera"), std::string::npos) << path;
    }
  }
  Reply backup = send("POST", "/admin/backup", "", with_key(boot_.api_key, {{"Host", "evil.example" + port}}));
  EXPECT_EQ(backup.status, 403);
  EXPECT_EQ(backup.raw.body.find("PK"), std::string::npos);
}

TEST_F(EnterpriseAttackTest, DeepJsonIsRefusedOnEveryBodyRoute) {
  std::string deep;
  for (int level = 0; level < 50000; ++level) deep += "{\"a\":";
  deep += "1";
  for (int level = 0; level < 50000; ++level) deep += "}";
  std::vector<Write> routes = writes();
  routes.push_back({"POST", "/admin/login", "{}"});
  for (const Write& write : routes) {
    if (write.body.empty()) continue;
    Reply reply = send(write.method, write.path, deep, with_key(boot_.api_key));
    EXPECT_EQ(reply.status, 422) << write.path << " " << reply.raw.body.substr(0, 200);
  }
  expect_untouched();
}

// `curl -X POST URL` with a key and no body: answered at once.
TEST_F(EnterpriseAttackTest, BodilessPostsAreAnsweredAtOnce) {
  struct Case {
    std::string path;
    int status;
  };
  const Case cases[] = {
      {"/admin/users", 422},
      {"/admin/login", 422},
      {"/admin/restore", 415},
      {"/admin/backup", 200},
  };
  for (const Case& c : cases) {
    ::zirn::testing::RawConnection connection(app_->bound_port());
    ASSERT_TRUE(connection.send("POST " + c.path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + boot_.api_key +
                                "\r\nUser-Agent: curl/7.88\r\n\r\n"));
    const std::string response = connection.read_response(5s);
    EXPECT_EQ(::zirn::testing::status_of(response), c.status) << c.path << " " << response.substr(0, 300);
  }
}

// A restore upload that nobody may make is refused on its head: the server
// neither waits for nor stores gigabytes it will throw away.
TEST_F(EnterpriseAttackTest, UploadsNobodyMayMakeAreRefusedBeforeTheBody) {
  const std::string viewer_key =
      as_admin("POST", "/admin/api-keys", Json{{"name", "v"}, {"user_id", viewer_id_}}).body["api_key"];
  ASSERT_FALSE(viewer_key.empty());
  keys_ = 2;
  struct Case {
    std::string credentials;
    int status;
  };
  const Case cases[] = {
      {"", 401},
      {"X-API-Key: zk_not_a_key\r\n", 401},
      {"X-API-Key: " + viewer_key + "\r\n", 403},
  };
  for (const Case& c : cases) {
    ::zirn::testing::RawConnection connection(app_->bound_port());
    ASSERT_TRUE(connection.send("POST /admin/restore HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.credentials +
                                "Content-Type: application/zip\r\nContent-Length: 4000000000\r\n\r\nPK"));
    const std::string response = connection.read_response(3s);
    EXPECT_EQ(::zirn::testing::status_of(response), c.status) << c.credentials << response.substr(0, 300);
  }
  // Refusals are audited like any other.
  Reply audit = as_admin("GET", "/admin/audit?action=unauthorized");
  EXPECT_GE(audit.body["count"].get<int>(), 1);
  // The admin's own upload over the limit is refused on its head too.
  ::zirn::testing::RawConnection big(app_->bound_port());
  ASSERT_TRUE(big.send("POST /admin/restore HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + boot_.api_key +
                       "\r\nContent-Type: application/zip\r\nContent-Length: 99999999999999\r\n\r\n"));
  EXPECT_EQ(::zirn::testing::status_of(big.read_response(3s)), 413);
  expect_untouched();
}

// Guesses sent all at once get no more password checks than guesses sent
// one by one, and one user's lock-out leaves the others' logins alone.
TEST_F(EnterpriseAttackTest, ParallelGuessesGetTheLimitAndLockOutOnlyTheirUser) {
  serve({64, 1 << 20, 5, 5});  // enough workers that the guesses really run at once
  constexpr int GUESSES = 40;
  std::atomic<int> checked{0};
  std::atomic<int> limited{0};
  std::vector<std::thread> guessers;
  for (int idx = 0; idx < GUESSES; ++idx) {
    guessers.emplace_back([&, idx] {
      Reply reply = send("POST", "/admin/login", dumps(Json{{"username", "vera"}, {"password", "guess-" + std::to_string(idx)}}));
      if (reply.status == 401) ++checked;
      if (reply.status == 429) ++limited;
    });
  }
  for (std::thread& guesser : guessers) guesser.join();
  EXPECT_EQ(checked.load(), static_cast<int>(LOGIN_FAILURES_ALLOWED));
  EXPECT_EQ(limited.load(), GUESSES - static_cast<int>(LOGIN_FAILURES_ALLOWED));
  // vera is locked out from this address, even with her password...
  EXPECT_EQ(send("POST", "/admin/login", dumps(Json{{"username", "vera"}, {"password", "pw"}})).status, 429);
  // ...and the admin, from the same address, is not.
  Reply admin = send("POST", "/admin/login", dumps(Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}}));
  EXPECT_EQ(admin.status, 200) << admin.raw.body;
  // Successful logins don't use up the admin's attempts.
  for (std::size_t idx = 0; idx < LOGIN_FAILURES_ALLOWED + 2; ++idx) {
    EXPECT_EQ(send("POST", "/admin/login", dumps(Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}})).status,
              200);
  }
}

// Guessed keys past the per-address cap leave no row each, but the log
// says how many there were and from where.
TEST_F(EnterpriseAttackTest, GuessedKeysAreAllAccountedForInTheLog) {
  constexpr std::size_t GUESSES = 45;
  for (std::size_t idx = 0; idx < GUESSES; ++idx) {
    EXPECT_EQ(get("/search?q=x", {{"X-API-Key", "zirn_defa_guess" + std::to_string(idx)}}).status, 401);
  }
  Json rows = as_admin("GET", "/admin/audit?limit=-1").body["audit"];
  std::size_t written = 0;
  std::size_t counted = 0;
  for (const Json& row : rows) {
    if (row["action"] == "unauthorized") ++written;
    if (row["action"] != "audit_dropped") continue;
    EXPECT_EQ(row["resource"], "unauthorized");
    EXPECT_EQ(row["ip"], "127.0.0.1");
    const std::string detail = row["detail"];
    counted += std::stoul(detail.substr(0, detail.find(' ')));
    EXPECT_NE(detail.find("127.0.0.1 "), std::string::npos) << detail;
  }
  EXPECT_EQ(written, UNAUTHORIZED_ROWS_ALLOWED);
  EXPECT_EQ(written + counted, GUESSES);
}

// An editor ingests local files and folders only from the folders the admin
// allowed (ZIRN_INGEST_FOLDERS), however the path is spelt; an admin from
// anywhere but the data folder. Web pages are no local path.
TEST_F(EnterpriseAttackTest, EditorsIngestOnlyFromTheFoldersAnAdminAllows) {
  namespace fs = std::filesystem;
  const fs::path allowed = dir_.path() / "shared";
  const fs::path kept = dir_.path() / "private";
  const fs::path sibling = dir_.path() / "shared-notes";  // starts like the allowed folder
  fs::create_directories(allowed);
  fs::create_directories(kept / "repo.git");
  fs::create_directories(sibling);
  write_file_atomic(allowed / "a.txt", "the avocet sweeps the mud\n");
  write_file_atomic(kept / "b.txt", "the bittern booms in the reeds\n");
  write_file_atomic(sibling / "c.txt", "the curlew calls over the bittern\n");
  fs::create_symlink(kept / "b.txt", allowed / "escape.txt");
  fs::create_directory_symlink(kept, allowed / "private-link");

  Reply editor = as_admin("POST", "/admin/users", Json{{"username", "eddie"}, {"password", "pw"}, {"role", "editor"}});
  ASSERT_EQ(editor.status, 200) << editor.raw.body;
  const std::string key =
      as_admin("POST", "/admin/api-keys", Json{{"name", "eddie"}, {"user_id", editor.body["user_id"]}}).body["api_key"];
  auto ingest = [&](const std::string& with, const std::vector<std::string>& paths) {
    return send("POST", "/ingest", dumps(Json{{"paths", paths}}), with_key(with));
  };

  // None allowed: no local path at all, and the refusal says how to allow one.
  services().ingest_folders.clear();
  Reply none = ingest(key, {allowed.string()});
  EXPECT_EQ(none.status, 403) << none.raw.body;
  EXPECT_NE(none.raw.body.find("ZIRN_INGEST_FOLDERS"), std::string::npos) << none.raw.body;

  services().ingest_folders = {allowed.string()};
  const std::vector<std::vector<std::string>> refused = {
      {kept.string()},
      {(kept / "b.txt").string()},
      {(allowed / ".." / "private" / "b.txt").string()},
      {(sibling / "c.txt").string()},
      {sibling.string()},
      {(allowed / "escape.txt").string()},
      {(allowed / "private-link").string()},
      {(allowed / "private-link" / "b.txt").string()},
      {"file://" + (kept / "repo.git").string()},
      {"file://elsewhere" + (kept / "repo.git").string()},
      {"file://" + (dir_.path() / "%70rivate" / "repo.git").string()},
      {dir_.path().string()},  // holds the allowed folder
      {(allowed / "a.txt").string(), (kept / "b.txt").string()},  // checked before anything is read
  };
  for (const std::vector<std::string>& paths : refused) {
    Reply reply = ingest(key, paths);
    EXPECT_EQ(reply.status, 403) << paths.back() << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find(allowed.string() + " (ZIRN_INGEST_FOLDERS"), std::string::npos) << reply.raw.body;
  }
  EXPECT_EQ(send("GET", "/search?q=bittern", "", with_key(key)).body["results"], Json::array());
  EXPECT_EQ(send("GET", "/search?q=avocet", "", with_key(key)).body["results"], Json::array());

  for (const std::string& path : {allowed.string(), allowed.string() + "/", (allowed / "a.txt").string()}) {
    Reply reply = ingest(key, {path});
    EXPECT_EQ(reply.status, 200) << path << " " << reply.raw.body;
  }
  EXPECT_EQ(send("GET", "/search?q=avocet", "", with_key(key)).body["results"].size(), 1u);
  EXPECT_EQ(send("GET", "/search?q=bittern", "", with_key(key)).body["results"], Json::array());
  // A web page is no folder: the rule lets it through to the fetch (nothing listens there).
  EXPECT_NE(ingest(key, {"http://127.0.0.1:9/page"}).status, 403);

  // The admin ingests from anywhere but the data folder.
  EXPECT_EQ(ingest(boot_.api_key, {kept.string()}).status, 200);
  Reply data = ingest(boot_.api_key, {(dir_.path() / "data" / "enterprise.db").string()});
  EXPECT_EQ(data.status, 403) << data.raw.body;
  EXPECT_EQ(send("GET", "/search?q=bittern", "", with_key(key)).body["results"].size(), 1u);
}

}  // namespace
}  // namespace zirn::enterprise
