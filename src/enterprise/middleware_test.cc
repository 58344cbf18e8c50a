/*
 * Tests the enterprise authentication layer without a socket. The fixture builds an http::App with
 * stub handlers for each route class, the real admin and command routes, and the layer wrapped
 * around them, then calls App::handle with hand-built requests. It bootstraps a store in a
 * temporary folder, which yields an admin with password "pw" and an admin key. It then adds a
 * viewer and an editor user, each with a key, and stores the three keys in keys_ by role. Each
 * test checks statuses and bodies per role, or the audit rows read back newest first.
 */
#include "enterprise/middleware.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "enterprise/admin_routes.h"
#include "enterprise/enterprise.h"
#include "enterprise/roles.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn::enterprise {
namespace {

using http::Request;
using http::Response;
using Headers = std::vector<std::pair<std::string, std::string>>;

// The layer over stand-in routes of each class (and the real admin routes
// and command runner), driven without a socket.
class MiddlewareTest : public ::testing::Test {
 protected:
  void SetUp() override {
    enterprise_ = std::make_unique<Enterprise>(dir_.path());
    boot_ = enterprise_->db.bootstrap("pw");
    // The stub echoes the username of the caller the layer attached, so tests can tell which
    // credential won; with no caller the body is only {"ok": true}.
    auto ok = [](Request& request) {
      Json body{{"ok", true}};
      if (request.caller) body["caller"] = request.caller->username;
      return Response::json(body);
    };
    // One stub per row of the role table test, including paths with a trailing slash or a {id}
    // parameter that the layer must classify.
    for (auto [method, path] : std::initializer_list<std::pair<const char*, const char*>>{
             {"GET", "/health"}, {"GET", "/search"}, {"POST", "/ingest"}, {"DELETE", "/sources"},
             {"GET", "/sources"}, {"GET", "/memories"}, {"DELETE", "/memory/{id}"}, {"POST", "/query/stream"},
             {"GET", "/models"}, {"GET", "/admin/rt-stats"}}) {
      app_.route(method, path, {}, ok);
    }
    mount_admin_routes(app_, *enterprise_, services_);
    register_exec_routes(app_, services_);
    // The layer gets app_ so it reads the app's served host names; CommandsRunOnlyForThisMachine
    // adds one later with add_allowed_host.
    app_.add_layer(enterprise_middleware(*enterprise_, app_));
    keys_["admin"] = boot_.api_key;
    // Each extra user gets a key named after its role, so keys_ holds one key per role.
    for (const char* role : {"viewer", "editor"}) {
      CreatedUser user = enterprise_->db.create_user(std::string(role) + "-user", "pw", role);
      keys_[role] = enterprise_->db.create_api_key(user.user_id, role).api_key;
    }
  }

  // Remote defaults to loopback; tests that check the audit ip or the per-address cap pass their
  // own address.
  Response send(const std::string& method, const std::string& path, Headers headers = {},
                std::string remote = "127.0.0.1") {
    Request request;
    request.method = method;
    request.path = path;
    for (auto& header : headers) request.headers.push_back(header);
    request.remote_addr = std::move(remote);
    return app_.handle(request);
  }
  // keys_.at throws for an unknown role, so a typo fails loudly instead of sending no key.
  Response as(const std::string& role, const std::string& method, const std::string& path) {
    return send(method, path, {{"X-API-Key", keys_.at(role)}});
  }
  // Reads the audit rows with no action or username filter; the tests index them newest first.
  std::vector<AuditEntry> audit() { return enterprise_->db.query_audit(std::nullopt, std::nullopt, -1, 0); }
  // A body that does not parse yields an empty Json, so a lookup fails the expectation instead of
  // aborting the test.
  static Json body_of(const Response& response) { return parse_json(response.body).value_or(Json()); }

  TempDir dir_{"zirn-ent-mw-"};
  Services services_;
  http::App app_{http::AppInfo{"ZIRN", "test", "test"}};
  std::unique_ptr<Enterprise> enterprise_;
  BootstrapResult boot_;
  std::map<std::string, std::string> keys_;
};

// Each route is tried with no credentials and then as each role; /nowhere shows that credentials
// are checked before routing: 401 without a key, 404 with one.
TEST_F(MiddlewareTest, EachRoleAgainstEachRouteClass) {
  struct Case {
    std::string method;
    std::string path;
    int none, viewer, editor, admin;
  };
  const Case cases[] = {
      {"GET", "/health", 200, 200, 200, 200},          // exempt
      {"GET", "/models", 200, 200, 200, 200},          // exempt
      {"GET", "/search", 401, 200, 200, 200},          // viewer row
      {"GET", "/sources/", 401, 200, 200, 200},        // trailing slash: the same row
      {"POST", "/query/stream", 401, 200, 200, 200},   // viewer like POST /query
      {"GET", "/memories", 401, 200, 200, 200},        // reading, not in the table
      {"POST", "/ingest", 401, 403, 200, 200},         // editor row
      {"DELETE", "/memory/abc", 401, 403, 200, 200},   // writing, not in the table
      {"DELETE", "/sources", 401, 403, 403, 200},      // admin row
      {"GET", "/admin/users", 401, 403, 403, 200},     // the /admin prefix
      {"GET", "/admin/rt-stats", 401, 403, 403, 200},
      {"POST", "/admin/logout", 401, 200, 200, 200},  // anyone signed in may sign out
      {"GET", "/nowhere", 401, 404, 404, 404},          // credentials before routing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(send(c.method, c.path).status, c.none) << c.method << " " << c.path;
    EXPECT_EQ(as("viewer", c.method, c.path).status, c.viewer) << c.method << " " << c.path;
    EXPECT_EQ(as("editor", c.method, c.path).status, c.editor) << c.method << " " << c.path;
    EXPECT_EQ(as("admin", c.method, c.path).status, c.admin) << c.method << " " << c.path;
  }
  // A role refusal names the role needed and the role held.
  Response refused = as("viewer", "POST", "/ingest");
  EXPECT_EQ(refused.body, R"({"error": "Requires 'editor' role. You have 'viewer'."})");
  Response anonymous = send("GET", "/search");
  EXPECT_EQ(anonymous.body, R"({"error": "Authentication required. Provide X-API-Key header."})");
  EXPECT_EQ(body_of(as("editor", "GET", "/search"))["caller"], "editor-user");
}

TEST_F(MiddlewareTest, AuditRowsOfRefusalsAndOutcomes) {
  send("GET", "/health");  // exempt: no row
  send("POST", "/ingest", {}, "10.1.2.3");
  as("viewer", "POST", "/ingest");
  as("admin", "DELETE", "/sources/");
  as("admin", "GET", "/nowhere");
  // The exempt /health leaves no row, so the four remaining calls give four rows, newest first:
  // index 3 is the anonymous POST and index 0 the 404 outcome.
  auto rows = audit();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[3].action, "unauthorized");
  EXPECT_EQ(rows[3].detail, "POST /ingest");
  EXPECT_EQ(rows[3].ip, "10.1.2.3");
  // An anonymous refusal has an empty username, but its ip is the given remote address.
  EXPECT_EQ(rows[3].username, "");
  EXPECT_EQ(rows[2].action, "POST /ingest");
  EXPECT_EQ(rows[2].detail, "forbidden (need editor, have viewer)");
  EXPECT_EQ(rows[2].username, "viewer-user");
  EXPECT_EQ(rows[2].resource, "");
  // The request went to /sources/, yet its action and resource are recorded without the trailing
  // slash.
  EXPECT_EQ(rows[1].action, "DELETE /sources");
  EXPECT_EQ(rows[1].resource, "/sources");
  EXPECT_EQ(rows[1].detail, "status=200");
  EXPECT_EQ(rows[1].org_id, "default");
  EXPECT_EQ(rows[0].detail, "status=404");
}

TEST_F(MiddlewareTest, CredentialsAreTakenInOrder) {
  // An empty header falls back to the query parameter.
  Request query;
  query.method = "GET";
  query.path = "/search";
  // An empty X-API-Key counts as absent, so the api_key query parameter supplies the caller.
  query.headers = {{"X-API-Key", ""}};
  query.query.emplace("api_key", keys_["viewer"]);
  EXPECT_EQ(body_of(app_.handle(query))["caller"], "viewer-user");

  // A revoked key with a live session: the session's user.
  const std::string token = enterprise_->sessions.create(*enterprise_->db.authenticate_password("editor-user", "pw"));
  // The viewer's key is revoked while the editor's session stays live.
  enterprise_->db.revoke_api_key(key_prefix(keys_["viewer"]));
  // The session cookie follows another cookie in the same header, so the layer must find it by
  // name; the revoked key does not block it.
  Response both = send("GET", "/search", {{"X-API-Key", keys_["viewer"]}, {"Cookie", "a=b; zirn_session=" + token}});
  EXPECT_EQ(body_of(both)["caller"], "editor-user");
  // The revoked key alone authenticates nobody.
  EXPECT_EQ(send("GET", "/search", {{"X-API-Key", keys_["viewer"]}}).status, 401);
}

TEST_F(MiddlewareTest, SessionsFollowTheUsersCurrentRole) {
  auto user = enterprise_->db.authenticate_password("editor-user", "pw");
  const std::string cookie = "zirn_session=" + enterprise_->sessions.create(*user);
  EXPECT_EQ(send("POST", "/ingest", {{"Cookie", cookie}}).status, 200);
  // The session still names the same user; only the stored role changes, and the next request sees
  // it.
  enterprise_->db.update_user_role(user->user_id, "viewer");  // demoted: at once
  EXPECT_EQ(send("POST", "/ingest", {{"Cookie", cookie}}).status, 403);
  EXPECT_EQ(send("GET", "/search", {{"Cookie", cookie}}).status, 200);
  enterprise_->db.delete_user(user->user_id);  // deleted: the session is gone
  EXPECT_EQ(send("GET", "/search", {{"Cookie", cookie}}).status, 401);
  EXPECT_EQ(enterprise_->sessions.size(), 0u);
}

TEST_F(MiddlewareTest, CookieCallersMustComeFromTheServersOwnPages) {
  auto admin = enterprise_->db.authenticate_password("admin", "pw");
  const std::string cookie = "zirn_session=" + enterprise_->sessions.create(*admin);
  struct Case {
    std::string method;
    Headers headers;
    int status;
  };
  const Case cases[] = {
      {"DELETE", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}, {"Origin", "http://127.0.0.1:7878"}}, 200},
      {"DELETE", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}}, 200},  // no Origin: not a browser form
      {"DELETE", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}, {"Origin", "http://evil.example"}}, 403},
      {"DELETE", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}, {"Origin", "http://127.0.0.1:9999"}}, 403},
      {"DELETE", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", {{"Cookie", cookie}, {"Host", "127.0.0.1:7878"}, {"Origin", "http://evil.example"}}, 200},  // reading
      // A key passes this layer from any page; the route's own guard then
      // refuses another site's write all the same.
      {"DELETE", {{"X-API-Key", boot_.api_key}, {"Origin", "http://evil.example"}}, 403},
  };
  for (const Case& c : cases) {
    Response response = send(c.method, "/sources", c.headers);
    // The failure message names the last header, which is the one that varies between cases.
    EXPECT_EQ(response.status, c.status) << c.method << " " << c.headers.back().second;
    if (c.status == 403) {
      EXPECT_EQ(parse_json(response.body).value()["error"], "Cross-site request refused");
    }
  }
  // Newest row: the key-authenticated cross-site DELETE passed the layer, so its 403 came from the
  // route and is audited as an outcome.
  EXPECT_EQ(audit().front().detail, "status=403") << "the key's request passed the layer: its outcome is audited";
  // Two rows back from the newest is the Sec-Fetch-Site refusal; the GET and the key request wrote
  // the two newer rows.
  EXPECT_EQ(audit()[2].detail, "forbidden (cross-site request)");
}

TEST_F(MiddlewareTest, PreflightsAndTheFirstRunRoute) {
  // The layer is outside CORS: a pre-flight without credentials is refused, without CORS headers.
  Response preflight = send("OPTIONS", "/search", {{"Origin", "http://app.example"}});
  // OPTIONS gets no exemption, so a pre-flight with no key is refused like any other request.
  EXPECT_EQ(preflight.status, 401);
  for (const auto& [key, value] : preflight.headers) EXPECT_NE(key, "Access-Control-Allow-Origin");
  // Once a user exists, every caller gets 400 and nothing is audited.
  const std::size_t before = audit().size();
  Response bootstrap = send("POST", "/admin/bootstrap", {{"X-API-Key", boot_.api_key}});
  EXPECT_EQ(bootstrap.status, 400);
  EXPECT_EQ(bootstrap.body, R"({"error": "Already bootstrapped"})");
  EXPECT_EQ(audit().size(), before);
}

// Junk past the per-address cap leaves one row that counts it, not a row
// each, so it can't push real entries out of the capped log.
TEST_F(MiddlewareTest, JunkRequestsCantFloodTheAuditLog) {
  // Twenty requests past the cap from one address.
  for (std::size_t idx = 0; idx < UNAUTHORIZED_ROWS_ALLOWED + 20; ++idx) {
    EXPECT_EQ(send("GET", "/search", {}, "10.9.9.9").status, 401);
  }
  send("GET", "/search", {}, "10.9.9.10");  // another address still leaves its row
  for (std::size_t idx = 0; idx < 3; ++idx) send("GET", "/search", {}, "10.9.9.9");
  std::vector<AuditEntry> rows = audit();
  ASSERT_EQ(rows.size(), UNAUTHORIZED_ROWS_ALLOWED + 2);
  EXPECT_EQ(rows[0].action, "audit_dropped");
  EXPECT_EQ(rows[0].resource, "unauthorized");
  EXPECT_EQ(rows[0].ip, "10.9.9.9");
  EXPECT_EQ(rows[0].detail,
            "23 'unauthorized' rows not written one by one (over the limit per address or of all addresses); "
            "by address: 10.9.9.9 23");
  EXPECT_EQ(rows[1].ip, "10.9.9.10");
  // Counted once: the next read finds nothing new to report.
  EXPECT_EQ(audit().size(), UNAUTHORIZED_ROWS_ALLOWED + 2);
}

TEST_F(MiddlewareTest, AFailedFirstRunClosesEverythingButTheExemptRoutes) {
  // Setting the flag directly simulates a failed first run.
  enterprise_->setup_failed = true;
  EXPECT_EQ(send("GET", "/health").status, 200);
  // Once the first run has failed, even the first-run route answers 503.
  EXPECT_EQ(send("POST", "/admin/bootstrap").status, 503);
  EXPECT_EQ(as("admin", "GET", "/search").status, 503);
}

TEST_F(MiddlewareTest, CommandsRunOnlyForThisMachine) {
  const Headers headers = {
      {"X-API-Key", keys_["admin"]}, {"Content-Type", "application/json"}, {"Host", "zirn.lan:7878"}};
  // The Host header names zirn.lan, which is added to the served names so that the request gets
  // past the host check.
  app_.add_allowed_host("zirn.lan");
  Request remote;
  remote.method = "POST";
  remote.path = "/exec";
  remote.headers = headers;
  remote.body = R"({"cmd": "echo hi"})";
  remote.remote_addr = "192.168.1.20";
  Response refused = app_.handle(remote);
  // This refusal carries "detail", which layer refusals never do, so it comes from the command
  // route's own check on the remote address.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["detail"], "Commands are only run for clients on this machine");
  // A shell rewrites enterprise.db: below admin, nobody runs one.
  for (const char* role : {"viewer", "editor"}) {
    Response below = as(role, "POST", "/exec");
    EXPECT_EQ(below.status, 403) << role;
    EXPECT_EQ(below.body, "{\"error\": \"Requires 'admin' role. You have '" + std::string(role) + "'.\"}");
  }
}

}  // namespace
}  // namespace zirn::enterprise
