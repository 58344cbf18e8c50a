// What callers below admin, and callers without a login, could still see or
// spend, run against the real server in enterprise mode over real HTTP: a
// viewer reading the saved LLM address, link-local clients taking a fresh
// address (and zone) per attempt, and a flood without a login kept up over
// many report periods of the audit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "enterprise/client_address.h"
#include "enterprise/enterprise_test_util.h"
#include "enterprise/roles.h"
#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

using testing_server::Reply;

class CallersAttackTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
  }

  std::string key_of_new_user(const std::string& name, const std::string& role) {
    Reply user = as_admin("POST", "/admin/users", Json{{"username", name}, {"password", "pw"}, {"role", role}});
    EXPECT_EQ(user.status, 200) << user.raw.body;
    Reply key = as_admin("POST", "/admin/api-keys", Json{{"name", name}, {"user_id", user.body["user_id"]}});
    EXPECT_EQ(key.status, 200) << key.raw.body;
    return key.body.value("api_key", "");
  }

  std::string saved_base_url() {
    std::optional<Json> saved = keeper().get_llm_config();
    return saved ? saved->value("base_url", Json("")).get<std::string>() : "";
  }
};

// A saved base_url of "http://user:secret@host/v1" came back whole to every
// viewer, and so did one without a scheme or with a '/', '#' or '?' in its
// password. It is shown without its user part (an '@' in its path stays),
// and to a viewer without its query and fragment; an editor's POST /config that
// sends the shown address back (as the web page does when only the model
// changes) keeps the saved one, and another address replaces it.
TEST_F(CallersAttackTest, AViewerSeesTheLlmAddressWithoutItsCredentials) {
  const std::string viewer = key_of_new_user("vera", "viewer");
  const std::string editor = key_of_new_user("eddie", "editor");
  struct Case {
    std::string saved;
    std::string shown;
  };
  const Case cases[] = {
      {"http://user:s3cret-pw@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"http://s3cret-token@127.0.0.1:9", "http://127.0.0.1:9"},
      {"http://u:s3cret:with@at@127.0.0.1:9/x?q=1", "http://127.0.0.1:9/x"},
      {"http://127.0.0.1:9/plain", "http://127.0.0.1:9/plain"},
      // No scheme, and passwords holding what would end an authority.
      {"user:s3cret@127.0.0.1:9", "127.0.0.1:9"},
      {"user:se/s3cret@127.0.0.1:9/v1", "127.0.0.1:9/v1"},
      {"http://user:se/s3cret@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"http://user:se#s3cret@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"http://user:se?s3cret@127.0.0.1:9/v1", "http://127.0.0.1:9/v1"},
      {"user:a://s3cret@127.0.0.1:9", "127.0.0.1:9"},
      {"http://127.0.0.1:9/v1?key=k", "http://127.0.0.1:9/v1"},
      // An '@' past a plain host and port is the path's, query's or fragment's.
      {"http://127.0.0.1:9/api@v2", "http://127.0.0.1:9/api@v2"},
      {"http://127.0.0.1:9/v1?owner=team@corp.example", "http://127.0.0.1:9/v1"},
      {"http://user:s3cret@127.0.0.1:9/x@y", "http://127.0.0.1:9/x@y"},
      {"http://user:s3cret@[::1]:9#frag@x", "http://[::1]:9"},
      {"127.0.0.1:9/v1@v2", "127.0.0.1:9/v1@v2"},
  };
  for (const Case& c : cases) {
    Reply set = as_admin("POST", "/config", Json{{"provider", "ollama"}, {"model", "m1"}, {"base_url", c.saved}});
    ASSERT_EQ(set.status, 200) << c.saved << " " << set.raw.body;
    Reply shown = send("GET", "/config", "", with_key(viewer));
    ASSERT_EQ(shown.status, 200) << shown.raw.body;
    EXPECT_EQ(shown.body["base_url"], c.shown) << c.saved;
    EXPECT_EQ(shown.raw.body.find("s3cret"), std::string::npos) << shown.raw.body;

    Reply model_only = send("POST", "/config", dumps(Json{{"provider", "ollama"}, {"model", "m2"}, {"base_url", c.shown}}),
                            with_key(editor));
    ASSERT_EQ(model_only.status, 200) << model_only.raw.body;
    EXPECT_EQ(model_only.raw.body.find("s3cret"), std::string::npos) << model_only.raw.body;
    EXPECT_EQ(saved_base_url(), c.saved) << "the shown address sent back keeps the saved one";
  }
  Reply other = send("POST", "/config", dumps(Json{{"provider", "ollama"}, {"base_url", "http://127.0.0.1:9/other"}}),
                     with_key(editor));
  ASSERT_EQ(other.status, 200) << other.raw.body;
  EXPECT_EQ(saved_base_url(), "http://127.0.0.1:9/other");
}

// A link-local peer's address with a zone ("fe80::1%eth0") was no address
// to the server: keyed whole, each address a caller took on the link had
// fresh login allowances, and behind a named proxy such clients counted as
// the proxy itself. A zone a proxy forwards is the caller's text and is
// dropped: one /64, one allowance, and rows that name the caller.
TEST_F(CallersAttackTest, ZonedAddressesShareTheirPrefixsAllowance) {
  enterprise_->clients = ClientAddresses({"127.0.0.1"});
  auto login = [&](const std::string& username, const std::string& password, const std::string& forwarded) {
    HttpHeaders headers{{"Content-Type", "application/json"}};
    if (!forwarded.empty()) headers.emplace_back("X-Forwarded-For", forwarded);
    return send("POST", "/admin/login", dumps(Json{{"username", username}, {"password", password}}), headers).status;
  };
  std::size_t checked = 0;
  for (std::size_t idx = 0; idx < LOGIN_FAILURES_PER_ADDRESS + 5; ++idx) {
    char address[64];
    std::snprintf(address, sizeof address, "fe80::%zx:1%%eth%zu", idx + 1, idx % 3);
    const int status = login("nobody-" + std::to_string(idx), "guess", address);
    if (status == 401) ++checked;
    if (status != 401) EXPECT_EQ(status, 429) << address;
  }
  EXPECT_EQ(checked, LOGIN_FAILURES_PER_ADDRESS) << "every address and zone of the link is one caller";
  EXPECT_EQ(login("admin", testing::ADMIN_PASSWORD, "fe80::ffff%lo"), 429);
  EXPECT_EQ(login("admin", testing::ADMIN_PASSWORD, ""), 200) << "the proxy's own request is not the link's";
  EXPECT_EQ(login("admin", testing::ADMIN_PASSWORD, "203.0.113.9"), 200);
  std::size_t from_the_link = 0;
  const Json rows = as_admin("GET", "/admin/audit?action=login&limit=-1").body["audit"];
  for (const Json& row : rows) {
    const std::string ip = row["ip"];
    EXPECT_EQ(ip.find('%'), std::string::npos) << ip;
    if (ip.starts_with("fe80::")) ++from_the_link;
  }
  EXPECT_GT(from_the_link, 0u) << "the rows name the callers on the link, not the proxy";
}

// A peer's link-local address comes with the link it came over (the
// kernel's zone). Keyed without it, every link-local caller on every link
// shared one allowance: wrong passwords from one machine locked the admin out
// of every link. And a proxy named on one link ("fe80::1%v0") was trusted
// from any link where a caller took its address, so that caller chose its
// own address for the login limits, the audit and the commands of this
// machine. A peer is its address on its link; addresses rotated on one link
// share that link's allowance.
TEST_F(CallersAttackTest, APeersLinkIsPartOfWhoItIs) {
  {
    const zirn::testing::ScopedEnv proxies("ZIRN_TRUSTED_PROXIES", "fe80::1%v0");
    enterprise_->clients = ClientAddresses(read_trusted_proxies().addresses);
  }
  const std::string host = base_.substr(std::string("http://").size());
  auto from = [&](const std::string& peer, const std::string& method, const std::string& path, std::string body,
                  HttpHeaders headers) {
    http::Request request;
    request.method = method;
    request.path = path;
    request.remote_addr = peer;
    request.headers = {{"Host", host}, {"Content-Type", "application/json"}};
    request.headers.insert(request.headers.end(), headers.begin(), headers.end());
    request.body = std::move(body);
    return app_->handle(request).status;
  };
  auto login = [&](const std::string& peer, const std::string& username, const std::string& password) {
    return from(peer, "POST", "/admin/login", dumps(Json{{"username", username}, {"password", password}}), {});
  };

  EXPECT_EQ(from("fe80::1%v0", "GET", "/search?q=x", "", {{"X-Forwarded-For", "198.51.100.1"}}), 401);
  EXPECT_EQ(from("fe80::1%v1", "GET", "/search?q=x", "", {{"X-Forwarded-For", "203.0.113.9"}}), 401);
  EXPECT_EQ(from("fe80::1%v1", "POST", "/exec", R"({"cmd": "echo hi"})",
                 {{"X-API-Key", boot_.api_key}, {"X-Forwarded-For", "127.0.0.1"}}),
            403)
      << "the proxy's address on another link chose to be this machine";

  std::size_t checked = 0;
  for (std::size_t idx = 0; idx < LOGIN_FAILURES_PER_ADDRESS + 3; ++idx) {
    const int status = login("fe80::" + std::to_string(idx + 1) + ":1%v1", "nobody-" + std::to_string(idx), "guess");
    if (status == 401) {
      ++checked;
    } else {
      EXPECT_EQ(status, 429) << idx;
    }
  }
  EXPECT_EQ(checked, LOGIN_FAILURES_PER_ADDRESS) << "addresses rotated on one link are one caller";
  EXPECT_EQ(login("fe80::ffff%v1", "admin", testing::ADMIN_PASSWORD), 429);
  EXPECT_EQ(login("fe80::2%v0", "admin", testing::ADMIN_PASSWORD), 200) << "another link keeps its allowance";

  std::vector<std::string> unauthorized;
  const Json unauthorized_rows = as_admin("GET", "/admin/audit?action=unauthorized&limit=-1").body["audit"];
  for (const Json& row : unauthorized_rows) unauthorized.push_back(row["ip"]);
  std::sort(unauthorized.begin(), unauthorized.end());
  EXPECT_EQ(unauthorized, (std::vector<std::string>{"198.51.100.1", "fe80::1%v1"}));
  std::size_t on_v1 = 0;
  const Json login_rows = as_admin("GET", "/admin/audit?action=login&limit=-1").body["audit"];
  for (const Json& row : login_rows) {
    if (std::string(row["ip"]).ends_with("%v1")) ++on_v1;
  }
  EXPECT_GT(on_v1, 0u) << "login rows name the link";
}

// About ten rows a minute that count an anonymous flood's unwritten rows fell
// in neither capped share, so on a quiet server they aged out signed-in
// history. They count in the share of the requests they stand for: a full
// log keeps its signed-in rows through any number of report periods.
TEST_F(CallersAttackTest, CountsOfAnAnonymousFloodPushOutNoSignedInRow) {
  AuditRecord row;
  row.user_id = "walt-id";
  row.username = "walt";
  row.action = "GET /search";
  row.detail = "status=200";
  row.ip = "198.51.100.7";
  for (std::size_t idx = 0; idx < AUDIT_MAX_ENTRIES; ++idx) enterprise_->db.log_audit(row);
  enterprise_->db.flush();
  auto walt_rows = [&] { return enterprise_->db.query_audit(std::nullopt, std::string("walt"), -1, 0).size(); };
  ASSERT_EQ(walt_rows(), AUDIT_MAX_ENTRIES);

  constexpr int PERIODS = 6;
  for (int period = 0; period < PERIODS; ++period) {
    for (std::size_t idx = 0; idx < UNAUTHORIZED_ROWS_ALLOWED + 3; ++idx) {
      EXPECT_EQ(get("/search?q=x").status, 401);
      EXPECT_EQ(send("POST", "/admin/login", dumps(Json{{"username", "walt"}, {"password", "guess"}})).status / 100, 4);
    }
    enterprise_->db.flush();  // the period's counts are written now
  }
  EXPECT_EQ(walt_rows(), AUDIT_MAX_ENTRIES) << "the flood's counts pushed out signed-in rows";
  EXPECT_LE(enterprise_->db.get_enterprise_stats().audit_entries, static_cast<std::int64_t>(AUDIT_MAX_ENTRIES));
}

}  // namespace
}  // namespace zirn::enterprise
