/*
 * Drives the /admin routes through a running enterprise server and checks statuses, bodies and
 * headers. It covers login and logout with their cookie, the failed-login limiter, refusal of the
 * built-in password beyond loopback, and the error each bad user, key or organisation request maps
 * to. It also covers revoking keys whose prefixes hold URL characters, the audit log as JSON and
 * CSV, and who may read the admin page. boot_ gives the first admin's user id and an API key.
 */
#include "enterprise/admin_routes.h"

#include <gtest/gtest.h>

#include "common/sqlite.h"
#include "enterprise/enterprise_test_util.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {
namespace {

using testing::ADMIN_PASSWORD;
using testing_server::Reply;

// Each test runs the base fixture's setup and then starts the enterprise server, so every test
// begins from a bootstrapped store.
class AdminRoutesTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
  }
  // Sends both credentials as one JSON body.
  Reply login(const std::string& username, const std::string& password) {
    return post("/admin/login", Json{{"username", username}, {"password", password}});
  }
};

TEST_F(AdminRoutesTest, LoginSetsASessionCookieAndLogoutEndsIt) {
  // A wrong password and an unknown name get the same 401 body and no cookie, so the reply doesn't
  // tell which part was wrong.
  for (const Json& body : {Json{{"username", "admin"}, {"password", "wrong"}},
                           Json{{"username", "nobody"}, {"password", ADMIN_PASSWORD}}}) {
    Reply refused = post("/admin/login", body);
    EXPECT_EQ(refused.status, 401) << body;
    EXPECT_EQ(refused.body, (Json{{"error", "Invalid credentials"}, {"detail", "Invalid credentials"}}));
    EXPECT_EQ(refused.raw.header("Set-Cookie"), "");
  }
  Reply first = login("admin", ADMIN_PASSWORD);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.body, (Json{{"username", "admin"}, {"role", "admin"}, {"org_id", "default"}}));
  const std::string set_cookie = first.raw.header("Set-Cookie");
  // These are the attributes session_cookie writes; Max-Age is SESSION_TTL in seconds.
  for (const char* attribute : {"zirn_session=", "HttpOnly", "SameSite=Lax", "Max-Age=28800", "Path=/"}) {
    EXPECT_NE(set_cookie.find(attribute), std::string::npos) << set_cookie;
  }
  // With no Secure attribute the cookie also travels over plain HTTP, and with no Domain it stays
  // with this host only.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Domain"), std::string::npos);

  const std::string one = cookie_of(first);
  const std::string two = cookie_of(login("admin", ADMIN_PASSWORD));
  // Each login opens its own session with a new token.
  EXPECT_NE(one, two);
  EXPECT_EQ(get("/admin/users", {{"Cookie", one}}).status, 200);
  Reply out = send("POST", "/admin/logout", "", {{"Cookie", one}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, (Json{{"logged_out", true}}));
  EXPECT_NE(out.raw.header("Set-Cookie").find("Max-Age=0"), std::string::npos);
  // Logout ends only the session its cookie named; the second session still reads.
  EXPECT_EQ(get("/admin/users", {{"Cookie", one}}).status, 401);
  EXPECT_EQ(get("/admin/users", {{"Cookie", two}}).status, 200);
  // A logout whose cookie names no session still answers and deletes the cookie.
  Reply stale = send("POST", "/admin/logout", "", with_key(boot_.api_key, {{"Cookie", one}}));
  EXPECT_EQ(stale.status, 200);
  EXPECT_NE(stale.raw.header("Set-Cookie").find("Max-Age=0"), std::string::npos);

  // JSON only: a form or text body from another site's page is refused.
  Reply form = send("POST", "/admin/login", "username=admin&password=admin-pw",
                    {{"Content-Type", "application/x-www-form-urlencoded"}});
  // The login route takes JSON bodies only, so a form post is refused with 422.
  EXPECT_EQ(form.status, 422);
}

TEST_F(AdminRoutesTest, FailedLoginsAreLimitedPerAddressAndUser) {
  // After LOGIN_FAILURES_ALLOWED failures for one name, even the right password gets 429 and no
  // cookie.
  for (std::size_t idx = 0; idx < LOGIN_FAILURES_ALLOWED; ++idx) EXPECT_EQ(login("admin", "guess").status, 401);
  Reply limited = login("admin", ADMIN_PASSWORD);
  EXPECT_EQ(limited.status, 429);
  EXPECT_EQ(limited.raw.header("Set-Cookie"), "");
  ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "vera"}, {"password", "pw"}}).status, 200);
  // Another name from the same address still logs in, so one name's lock-out stays its own.
  EXPECT_EQ(login("vera", "pw").status, 200);
}

// Beyond loopback the built-in password opens no account, even one that
// holds it (a store restored from a machine that served only itself).
TEST_F(AdminRoutesTest, TheBuiltInPasswordOpensNothingBeyondLoopback) {
  ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "old"}, {"password", "kelpo"}}).status, 200);
  EXPECT_EQ(login("old", "kelpo").status, 200);
  // Once the flag is set, the same name and password that just opened a session get 401. The
  // admin's own password still opens one.
  enterprise_->default_password_refused = true;
  Reply refused = login("old", "kelpo");
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.raw.header("Set-Cookie"), "");
  EXPECT_EQ(login("admin", ADMIN_PASSWORD).status, 200);
}

TEST_F(AdminRoutesTest, UsersKeysAndOrganisations) {
  Reply created = as_admin("POST", "/admin/users", Json{{"username", "vera"}, {"password", "pw"}});
  ASSERT_EQ(created.status, 200) << created.raw.body;
  // Without role or org_id the user gets "viewer" in "default", the fallbacks text_or applies.
  EXPECT_EQ(created.body["role"], "viewer");
  EXPECT_EQ(created.body["org_id"], "default");
  const std::string vera = created.body["user_id"];

  struct Case {
    std::string method;
    std::string path;
    Json body;
    int status;
    std::string detail;
  };
  // Each case checks its status, and its detail only when one is given.
  const Case cases[] = {
      {"POST", "/admin/users", Json{{"username", "x"}}, 400, "'password'"},
      {"POST", "/admin/users", Json{{"password", "x"}}, 400, "'username'"},
      {"POST", "/admin/users", Json{{"username", "vera"}, {"password", "x"}}, 400, "Username 'vera' already exists"},
      {"POST", "/admin/users", Json{{"username", "y"}, {"password", "x"}, {"role", "boss"}}, 400,
       "Invalid role: boss. Must be one of ('viewer', 'editor', 'admin')"},
      {"PATCH", "/admin/users/" + vera, Json{{"role", "boss"}}, 400, "Invalid role: boss"},
      {"PATCH", "/admin/users/user_nobody", Json{{"role", "editor"}}, 404, "User not found"},
      {"PATCH", "/admin/users/user_nobody", Json::object(), 200, ""},
      {"PATCH", "/admin/users/" + boot_.user_id, Json{{"role", "viewer"}}, 400, "The last admin can't be demoted"},
      {"DELETE", "/admin/users/" + boot_.user_id, nullptr, 400, "The last admin can't be deleted"},
      {"DELETE", "/admin/users/user_nobody", nullptr, 404, "User not found"},
      {"POST", "/admin/api-keys", Json{{"permissions", {"search"}}}, 400, ""},
      {"POST", "/admin/api-keys", Json{{"user_id", "user_nobody"}}, 422,
       "Unknown user_id: no user has the id 'user_nobody'"},
      {"POST", "/admin/api-keys", Json{{"org_id", "nowhere"}}, 422,
       "Unknown org_id: no organization has the id 'nowhere'"},
      {"DELETE", "/admin/api-keys/zirn_nothing", nullptr, 404, "Key not found"},
      {"POST", "/admin/orgs", Json::object(), 400, "'org_id'"},
      {"POST", "/admin/orgs", Json{{"org_id", "default"}}, 400, "Organization 'default' already exists"},
      {"POST", "/admin/orgs", Json{{"org_id", "<b>"}}, 400, ""},
  };
  // A PATCH without a role member never reaches the store, which is why an unknown user answers
  // 200 with an empty body but 404 with a role.
  for (const Case& c : cases) {
    Reply reply = as_admin(c.method, c.path, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.path << " " << reply.raw.body;
    if (!c.detail.empty()) {
      EXPECT_EQ(reply.body["detail"], c.detail) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(as_admin("PATCH", "/admin/users/" + vera, Json{{"role", "editor"}}).body, (Json{{"updated", vera}}));

  // A key for the caller by default, named "unnamed", in the caller's organisation.
  Reply key = as_admin("POST", "/admin/api-keys", Json::object());
  ASSERT_EQ(key.status, 200);
  EXPECT_EQ(key.body["name"], "unnamed");
  // The plaintext key appears only in this reply; the listing holds no copy of it.
  const std::string new_key = key.body["api_key"];
  EXPECT_EQ(get("/stats", {{"X-API-Key", new_key}}).status, 200);
  Reply listed = as_admin("GET", "/admin/api-keys");
  EXPECT_EQ(listed.raw.body.find(new_key), std::string::npos);  // never shown again
  const std::string prefix = key.body["prefix"];
  EXPECT_EQ(as_admin("DELETE", "/admin/api-keys/" + prefix).body, (Json{{"revoked", prefix}}));
  // A second revoke of the same prefix still answers 200, as the UPDATE matches the already
  // revoked row.
  EXPECT_EQ(as_admin("DELETE", "/admin/api-keys/" + prefix).status, 200);
  // Once revoked, the key is refused with 401 on a route it opened before.
  EXPECT_EQ(get("/stats", {{"X-API-Key", new_key}}).status, 401);

  Reply org = as_admin("POST", "/admin/orgs", Json{{"org_id", "team-2"}});
  // Without a name, the organisation is named after its id.
  EXPECT_EQ(org.body["name"], "team-2");
  EXPECT_EQ(as_admin("GET", "/admin/orgs").body["organizations"].size(), 2u);
  EXPECT_EQ(as_admin("DELETE", "/admin/users/" + vera).body, (Json{{"deleted", vera}}));
  Json stats = as_admin("GET", "/admin/stats").body;
  // After vera is deleted one user remains, and one active key is left once the new key was
  // revoked. The audit log has gathered more than 20 rows from this test's requests.
  EXPECT_EQ(stats["users"], 1);
  EXPECT_EQ(stats["active_api_keys"], 1);
  EXPECT_EQ(stats["organizations"], 2);
  EXPECT_GT(stats["audit_entries"].get<int>(), 20);
}

TEST_F(AdminRoutesTest, KeysOfAnyPrefixCanBeRevoked) {
  // An organisation made before ids were checked: its key prefix holds characters with URL meaning.
  {
    // Opens the store file directly to insert a row that create_org would refuse. The block closes
    // the handle before any request is sent.
    Database raw(enterprise_->db.data_dir() + "/enterprise.db");
    raw.exec("INSERT INTO organizations VALUES ('a/%?', 'legacy', 't')");
  }
  Reply key = as_admin("POST", "/admin/api-keys", Json{{"org_id", "a/%?"}});
  ASSERT_EQ(key.status, 200) << key.raw.body;
  const std::string prefix = key.body["prefix"];
  // The prefix starts with "zirn_", the organisation id and "_", so here it holds "/", "%" and
  // "?".
  ASSERT_EQ(prefix.substr(0, 10), "zirn_a/%?_");
  // The URL carries those characters percent-encoded, and the path parameter takes the rest of the
  // path. The reply names the stored prefix.
  Reply revoked = as_admin("DELETE", "/admin/api-keys/zirn_a%2F%25%3F_" + prefix.substr(10));
  EXPECT_EQ(revoked.status, 200) << revoked.raw.body;
  EXPECT_EQ(revoked.body["revoked"], prefix);
}

TEST_F(AdminRoutesTest, AuditAsJsonAndCsv) {
  get("/search?q=x");  // unauthenticated: one row
  Reply json = as_admin("GET", "/admin/audit?limit=5");
  ASSERT_EQ(json.status, 200);
  EXPECT_EQ(json.body["count"], json.body["audit"].size());
  // Each JSON entry has eight members, as many as the CSV header has columns.
  EXPECT_EQ(json.body["audit"][0].size(), 8u);

  Reply csv = as_admin("GET", "/admin/audit?format=csv&action=unauthorized");
  EXPECT_EQ(csv.raw.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.raw.header("Content-Disposition"), "attachment; filename=audit_log.csv");
  EXPECT_EQ(csv.raw.body.substr(0, csv.raw.body.find('\n')), "timestamp,org_id,user_id,username,action,resource,detail,ip");
  // CSV fields are quoted; the unauthenticated request leaves the username empty and puts the
  // method and path in the resource.
  EXPECT_NE(csv.raw.body.find("\"unauthorized\",\"\",\"GET /search\",\"127.0.0.1\""), std::string::npos) << csv.raw.body;
  // limit=0 gives the header line alone, with no trailing newline.
  EXPECT_EQ(as_admin("GET", "/admin/audit?format=csv&limit=0").raw.body,
            "timestamp,org_id,user_id,username,action,resource,detail,ip");
  // The format test is exact: "CSV" isn't "csv", so the answer is JSON.
  EXPECT_TRUE(as_admin("GET", "/admin/audit?format=CSV").body.contains("audit"));
  // limit is declared an integer parameter, so a non-number is refused with 422.
  EXPECT_EQ(as_admin("GET", "/admin/audit?limit=ten").status, 422);
}

// The page is the same to everyone, and without a session it is where one
// signs in (the first run's box links to it); what it reads stays an admin's.
TEST_F(AdminRoutesTest, AdminPageIsServedToAnyoneAndItsDataToAdminsOnly) {
  Reply page = as_admin("GET", "/admin");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.raw.header("Content-Type").substr(0, 9), "text/html");
  EXPECT_EQ(page.raw.body, std::string(_admin_html()));
  // Both paths serve the same page without a session, each with its Content-Security-Policy.
  for (const char* path : {"/admin", "/admin/"}) {
    Reply anonymous = get(path);
    EXPECT_EQ(anonymous.status, 200) << path;
    EXPECT_EQ(anonymous.raw.body, page.raw.body) << path;
    EXPECT_FALSE(anonymous.raw.header("Content-Security-Policy").empty()) << path;
  }
  // The routes the page reads from answer 401 without a session.
  for (const char* path : {"/admin/stats", "/admin/users", "/admin/audit"}) EXPECT_EQ(get(path).status, 401) << path;
  // A POST to the page's path is refused with 401 rather than served.
  EXPECT_EQ(send("POST", "/admin", "", {}).status, 401);
}

}  // namespace
}  // namespace zirn::enterprise
