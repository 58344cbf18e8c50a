// Enterprise mode at start-up: the program's console lines and refusals,
// the first run, and the ray engine it switches on.

#include "enterprise/enterprise_mode.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "common/process.h"
#include "common/text.h"
#include "enterprise/enterprise_test_util.h"
#include "ranking/ray_engine.h"
#include "server/server_process_test_util.h"
#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

// Runs the built zirn-server binary as a separate process, with each test getting a fresh temp
// folder.
class EnterpriseProgramTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path() / "data"; }

  ProcessResult run(Env env) {
    ProcessOptions options;
    // Every run here is a configuration check, so it exits after start-up instead of serving.
    options.argv = {(zirn::testing::binary_dir() / "bin" / "zirn-server").string(), "--exit-after-startup"};
    // Empty values count as unset; the case's own values win.
    std::map<std::string, std::string> full = {{"ZIRN_ADMIN_PASSWORD", ""}, {"ZIRN_HOST", ""}};
    for (const auto& [name, value] : env) full[name] = value;
    // Set after the case's values, so a case can never point the program at another folder or turn
    // enterprise mode off.
    full["ZIRN_DATA_DIR"] = data_dir().string();
    full["ZIRN_ENTERPRISE"] = "1";
    options.env_set.assign(full.begin(), full.end());
    // Guards against a start-up that hangs, so the test ends instead of waiting forever.
    options.timeout_seconds = 60;
    return run_process(options);
  }
  static std::size_t at(const std::string& out, const std::string& text) { return out.find(text); }

  // The real start on a free loopback port: its console once it serves
  // (empty when it never did). The server is killed when this returns.
  std::string start_serving(Env env) {
    // Only the password defaults to empty here, because the host is forced to loopback below.
    std::map<std::string, std::string> full = {{"ZIRN_ADMIN_PASSWORD", ""}};
    for (const auto& [name, value] : env) full[name] = value;
    full["ZIRN_ENTERPRISE"] = "1";
    full["ZIRN_HOST"] = "127.0.0.1";
    testing_server::ServerProcess server(data_dir(), dir_.path() / "console.txt", Env(full.begin(), full.end()));
    // A pid of zero or less means the process never started, so the console is reported as empty.
    if (server.pid() <= 0) return "";
    const bool serving =
        zirn::testing::wait_until([&] { return server.console().find("ZIRN is running") != std::string::npos; });
    // When the banner never appears within wait_until's limit, the empty string makes callers'
    // ASSERT_FALSE(out.empty()) fail.
    return serving ? server.console() : "";
  }

  TempDir dir_{"zirn-ent-prog-"};
};

// A configuration check makes no admin and shows no key: the box with the
// only copy of the key comes with the real start.
TEST_F(EnterpriseProgramTest, ACheckLeavesTheFirstRunToTheRealStart) {
  ProcessResult check = run({{"ZIRN_HOST", "127.0.0.1"}});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_NE(at(check.out, "  WARNING: ZIRN_ADMIN_PASSWORD is not set"), std::string::npos) << check.out;
  EXPECT_NE(at(check.out, "  Enterprise mode: first run pending;"), std::string::npos) << check.out;
  // No part of the box may appear, neither its title nor the key line.
  EXPECT_EQ(at(check.out, "FIRST RUN"), std::string::npos) << check.out;
  EXPECT_EQ(at(check.out, "Admin API Key"), std::string::npos) << check.out;
  {
    // Opened in its own scope, so the store is closed before the second check runs.
    EnterpriseDB store(data_dir());
    EXPECT_FALSE(store.bootstrapped());
  }
  ProcessResult second_check = run({{"ZIRN_HOST", "127.0.0.1"}});
  // The second check still reports a pending first run, which confirms the first check created no
  // admin.
  EXPECT_NE(at(second_check.out, "  Enterprise mode: first run pending;"), std::string::npos) << second_check.out;
}

TEST_F(EnterpriseProgramTest, FirstRunShowsTheBoxOnceThenTheModeLines) {
  // The first check must leave the key unshown, so the serving start below can still print the
  // box.
  ASSERT_EQ(run({{"ZIRN_HOST", "127.0.0.1"}}).exit_code, 0);  // a check first: it must not use up the key
  const std::string out = start_serving({});
  ASSERT_FALSE(out.empty()) << "the server did not start";
  EXPECT_NE(at(out, "  WARNING: ZIRN_ADMIN_PASSWORD is not set"), std::string::npos) << out;
  const std::size_t box = at(out, "ENTERPRISE MODE — FIRST RUN");
  const std::size_t key = at(out, "  ║  Admin API Key: zirn_defa_");
  const std::size_t ray = at(out, "  Ray Engine: enabled (multi-ray spatial retrieval)");
  const std::size_t banner = at(out, "ZIRN is running");
  ASSERT_NE(box, std::string::npos) << out;
  ASSERT_NE(key, std::string::npos);
  // The box comes before the ray engine line, which comes before the running banner.
  EXPECT_LT(box, ray);
  EXPECT_LT(ray, banner);
  EXPECT_NE(at(out, "  ║  Dashboard: http://127.0.0.1:"), std::string::npos) << out;
  // A start without ZIRN_ADMIN_PASSWORD gets the built-in-default login line with its
  // this-machine-only note.
  EXPECT_NE(at(out, "  ║  Login: admin / kelpo (this machine only) "), std::string::npos) << out;
  // A first run prints the box instead of the mode lines.
  EXPECT_EQ(at(out, "Enterprise mode: ON"), std::string::npos);
  // The whole key, and it opens the store; every line of the box is as wide.
  const std::size_t key_start = key + std::string("  ║  Admin API Key: ").size();
  // The box pads the key line with spaces, so the key runs up to the next space.
  const std::string shown = out.substr(key_start, out.find(' ', key_start) - key_start);
  // This counts bytes, which equals characters here if the key is ASCII.
  EXPECT_EQ(shown.size(), 53u) << shown;
  // The slice runs from the start of the title row through the line holding the bottom-right
  // corner, so the title row, divider, content and bottom border must all have the same width.
  std::size_t box_start = out.rfind('\n', box) + 1;
  std::size_t box_end = out.find("╝", box);
  std::set<std::size_t> widths;
  for (const std::string& line : split(out.substr(box_start, out.find('\n', box_end) - box_start), "\n")) {
    widths.insert(code_point_count(line));
  }
  EXPECT_EQ(widths.size(), 1u) << out;
  {
    EnterpriseDB store(data_dir());
    // The shown key must authenticate as an admin, which proves the printed text is the whole key.
    auto admin = store.authenticate_key(shown);
    ASSERT_TRUE(admin.has_value());
    EXPECT_EQ(admin->role, "admin");
  }

  ProcessResult second = run({{"ZIRN_HOST", "127.0.0.1"}});
  ASSERT_EQ(second.exit_code, 0) << second.err;
  EXPECT_NE(at(second.out, "  Enterprise mode: ON (auth + RBAC + audit)\n  Admin dashboard: /admin\n"),
            std::string::npos)
      << second.out;
  EXPECT_EQ(at(second.out, "FIRST RUN"), std::string::npos);
  // A later check prints neither the box nor the key anywhere.
  EXPECT_EQ(at(second.out, shown), std::string::npos);  // shown once, never again
}

TEST_F(EnterpriseProgramTest, BeyondLoopbackItNeedsAnAdminPasswordOfItsOwn) {
  struct Case {
    Env env;
    std::string want;
  };
  // Each case must fail the check, give its text on stderr and never print the running banner. The
  // third case sets the password to the built-in default itself.
  const Case refusals[] = {
      {Env{}, "needs ZIRN_ADMIN_PASSWORD"},
      {Env{{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ADMIN_PASSWORD", ""}}, "needs ZIRN_ADMIN_PASSWORD"},
      {Env{{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ADMIN_PASSWORD", "kelpo"}}, "other than the built-in default"},
  };
  for (const Case& c : refusals) {
    ProcessResult refused = run(c.env);
    EXPECT_NE(refused.exit_code, 0);
    EXPECT_NE(refused.err.find(c.want), std::string::npos) << refused.err;
    EXPECT_EQ(at(refused.out, "ZIRN is running"), std::string::npos);
  }
  // Beyond loopback, a password of the admin's own is accepted, and the missing-password warning
  // is gone.
  ProcessResult allowed = run({{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ADMIN_PASSWORD", "long-and-secret"}});
  EXPECT_EQ(allowed.exit_code, 0) << allowed.err;
  EXPECT_EQ(at(allowed.out, "WARNING: ZIRN_ADMIN_PASSWORD"), std::string::npos);
  // Even with a valid setting, a check still leaves the first run for the real start.
  EXPECT_NE(at(allowed.out, "  Enterprise mode: first run pending;"), std::string::npos) << allowed.out;
  const std::string started = start_serving({{"ZIRN_ADMIN_PASSWORD", "long-and-secret"}});
  EXPECT_EQ(at(started, "WARNING: ZIRN_ADMIN_PASSWORD"), std::string::npos);
  // When the password comes from the setting, the box names the setting instead of printing the
  // password.
  EXPECT_NE(at(started, "  ║  Login: admin / the password in ZIRN_ADMIN_PASSWORD "), std::string::npos) << started;
}

// A store first run on loopback keeps the built-in password; served beyond
// loopback later, the set password takes its place and the default opens
// nothing. A password of the admin's own is never replaced.
TEST_F(EnterpriseProgramTest, TheBuiltInPasswordGivesWayToTheSetOne) {
  // The first run happens on loopback with no password set, so the admin gets the built-in
  // default.
  ASSERT_FALSE(start_serving({{"ZIRN_ADMIN_PASSWORD", ""}}).empty());
  auto password_works = [&](const std::string& password) {
    EnterpriseDB store(data_dir());
    return store.authenticate_password("admin", password).has_value();
  };
  ASSERT_TRUE(password_works("kelpo"));

  // A check only looks: the default stays until the server starts.
  ProcessResult check = run({{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ADMIN_PASSWORD", "long-and-secret"}});
  ASSERT_EQ(check.exit_code, 0) << check.out << check.err;
  EXPECT_EQ(at(check.out, "Admin password:"), std::string::npos) << check.out;
  EXPECT_TRUE(password_works("kelpo"));

  // Only the serving start swaps the password, and it says so on the console.
  const std::string started = start_serving({{"ZIRN_ADMIN_PASSWORD", "long-and-secret"}});
  EXPECT_NE(at(started, "  Admin password: 'admin' still had the built-in default; it is now ZIRN_ADMIN_PASSWORD"),
            std::string::npos)
      << started;
  EXPECT_TRUE(password_works("long-and-secret"));
  EXPECT_FALSE(password_works("kelpo"));

  // The password is no longer the built-in default, so a different setting changes nothing and
  // prints no password line.
  ProcessResult again = run({{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ADMIN_PASSWORD", "another-one"}});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(at(again.out, "Admin password:"), std::string::npos);
  EXPECT_TRUE(password_works("long-and-secret"));
  EXPECT_FALSE(password_works("another-one"));

  // Even with an admin already stored, serving beyond loopback without a set password is refused.
  ProcessResult unset = run({{"ZIRN_HOST", "0.0.0.0"}});
  EXPECT_NE(unset.exit_code, 0);
  EXPECT_NE(unset.err.find("needs ZIRN_ADMIN_PASSWORD"), std::string::npos) << unset.err;
}

TEST_F(EnterpriseProgramTest, ASetUpFailureStopsTheServer) {
  // Opening the store fails because a directory sits at its path. The expected "not available"
  // line differs from first_run's "failed to initialize" message.
  fs::create_directories(data_dir() / "enterprise.db");  // a folder where the database must go
  ProcessResult failed = run({{"ZIRN_HOST", "127.0.0.1"}});
  EXPECT_NE(failed.exit_code, 0);
  EXPECT_NE(at(failed.out, "  Enterprise module not available: "), std::string::npos) << failed.out;
  EXPECT_EQ(at(failed.out, "ZIRN is running"), std::string::npos);
}

// Runs in-process, so the middleware's answers can be checked directly after a first run that
// failed.
TEST(EnterpriseMode, AFailedFirstRunLeavesOnlyTheExemptRoutes) {
  TempDir dir("zirn-ent-first-");
  {
    // A users table that refuses admins: the first run can't make its admin.
    Database raw(dir.path() / "enterprise.db");
    // The CHECK constraint makes inserting the first admin fail, so bootstrap throws inside
    // first_run.
    raw.exec(
        "CREATE TABLE users (user_id TEXT PRIMARY KEY, org_id TEXT NOT NULL, username TEXT UNIQUE NOT NULL, "
        "password_hash TEXT NOT NULL, salt TEXT NOT NULL, role TEXT NOT NULL CHECK (role != 'admin'), "
        "created_at TEXT NOT NULL, last_login TEXT)");
  }
  Services services;
  http::App app({"ZIRN", "test", "test"});
  app.route("GET", "/health", {}, [](http::Request&) { return http::Response::json(Json{{"status", "ok"}}); });
  EnterpriseMode mode;
  mode.wire(app, services, dir.path().string());
  // A real start, not a check, with no password set, so first_run reaches bootstrap.
  mode.first_run(EnterpriseStart{"http://localhost:7878/admin", false, std::nullopt});
  EXPECT_TRUE(mode.state().setup_failed.load());
  http::Request health;
  health.method = "GET";
  health.path = "/health";
  // /health passes because the middleware tests is_exempt before setup_failed.
  EXPECT_EQ(app.handle(health).status, 200);
  http::Request bootstrap;
  bootstrap.method = "POST";
  bootstrap.path = "/admin/bootstrap";
  // The bootstrap route is not exempt, so the setup_failed check refuses it with 503 before the
  // bootstrap handling is reached.
  EXPECT_EQ(app.handle(bootstrap).status, 503);
  EXPECT_FALSE(mode.state().db.bootstrapped());
}

class RayEngineStartupTest : public testing::EnterpriseServerTest {};

TEST_F(RayEngineStartupTest, BuiltAfterTheCorpusIndexAndUsedBySearch) {
  // A corpus stored by an earlier run: the new start indexes it in the background.
  {
    CorpusKeeper earlier((dir_.path() / "data").string());
    earlier.add_chunks("notes", "directory", "/notes",
                       {testing_server::make_chunk("c1", "quantum lattice vibrations in crystals", "a.txt"),
                        testing_server::make_chunk("c2", "lattice gauge theory on computers", "b.txt"),
                        testing_server::make_chunk("c3", "sourdough bread needs a starter", "c.txt")});
  }
  // Resets the engine's index so this start builds its own from the stored corpus.
  engine::reset_index();
  services_ = std::make_unique<Services>();
  StartupOptions options;
  options.data_dir = (dir_.path() / "data").string();
  options.watcher_interval = 3600;
  options.ray_engine = true;
  run_startup(*services_, options);
  ASSERT_TRUE(services_->ray_engine);
  // The ray engine is enabled in the background after indexing, so the test waits for it before
  // going on.
  ASSERT_TRUE(testing_server::wait_until([&] { return services_->ray_engine->enabled(); }));
  // Called after run_startup has filled services_, so start_enterprise skips start_services and
  // bootstraps on the same data folder.
  start_enterprise();

  Json stats = as_admin("GET", "/admin/rt-stats").body;
  EXPECT_EQ(stats["enabled"], true);
  EXPECT_EQ(stats["n_docs"], 3);
  EXPECT_GT(stats["n_anchors"].get<int>(), 0);
  // No search has run yet, so the engine's query counter starts at zero.
  EXPECT_EQ(stats["query_count"], 0);

  testing_server::Reply found = send("GET", "/search?q=lattice", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(found.status, 200);
  ASSERT_GE(found.body["results"].size(), 2u);
  std::set<std::string> best = {found.body["results"][0]["source"], found.body["results"][1]["source"]};
  // Both lattice chunks must outrank the unrelated third chunk.
  EXPECT_EQ(best, (std::set<std::string>{"a.txt", "b.txt"}));
  // The single search moved the counter from 0 to 1.
  EXPECT_EQ(as_admin("GET", "/admin/rt-stats").body["query_count"], 1);  // fused through the ray engine
}

}  // namespace
}  // namespace zirn::enterprise
