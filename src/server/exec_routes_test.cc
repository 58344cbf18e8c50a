// POST /exec and GET /cmd-history over real HTTP, and the command runner's
// helpers.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/files.h"
#include "common/http_client.h"
#include "server/exec_routes.h"
#include "server/management_test_util.h"
#include "server/server_process_test_util.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing_server::detail_of;
using testing_server::ManagementTest;

TEST(ExecHelpers, PipInstallGetsTheTargetFolderOnce) {
  struct Case {
    std::string cmd, want;
  };
  const Case cases[] = {
      {"pip install requests", "pip install --target \"/p k\" requests"},
      {"pip install a && pip install b", "pip install --target \"/p k\" a && pip install b"},
      {"pip install --target /x requests", "pip install --target /x requests"},
      {"sudo pip install requests", "sudo pip install requests"},
      {"Pip install requests", "Pip install requests"},
      {"pip installx", "pip install --target \"/p k\"x"},
  };
  for (const Case& c : cases) EXPECT_EQ(rewrite_pip_install(c.cmd, "/p k"), c.want) << c.cmd;
}

TEST(ExecHelpers, OutputTailKeepsLastCodePointsWithUnixLineEnds) {
  EXPECT_EQ(output_tail("a\r\nb\rc\n", 100), "a\nb\nc\n");
  // Kept by code points: two-byte "é" characters count as one each.
  EXPECT_EQ(output_tail("xxéé", 3), "xéé");
  EXPECT_EQ(output_tail(std::string(10000, 'a') + "END", 4000), std::string(3997, 'a') + "END");
  // The invalid byte comes back as the Unicode replacement character.
  EXPECT_EQ(output_tail("ok\xff", 10), "ok\xef\xbf\xbd");
}

TEST(ExecHelpers, PackagesFolderFollowsTheDataDirectory) {
  ScopedEnv home("HOME", std::string("/home/someone"));
  {
    ScopedEnv data("ZIRN_DATA_DIR", std::string("/srv/zirn"));
    EXPECT_EQ(_get_packages_dir(), "/srv/zirn/packages");
  }
  {
    // An empty value counts as unset.
    ScopedEnv data("ZIRN_DATA_DIR", std::string(""));
    EXPECT_EQ(_get_packages_dir(), "/home/someone/.zirn/packages");
  }
  ScopedEnv unset("ZIRN_DATA_DIR", std::nullopt);
  EXPECT_EQ(_get_packages_dir(), "/home/someone/.zirn/packages");
}

class ExecRoutesTest : public ManagementTest {
 protected:
  void SetUp() override {
    ManagementTest::SetUp();
    // Puts the packages folder inside the temp folder; TearDown restores the variable only after
    // the server has stopped.
    data_env_ = std::make_unique<ScopedEnv>("ZIRN_DATA_DIR", (dir_.path() / "home").string());
  }
  void TearDown() override {
    ManagementTest::TearDown();
    data_env_.reset();
  }
  testing_server::Reply run(const std::string& cmd) { return post("/exec", Json{{"cmd", cmd}}); }
  Json history() { return get("/cmd-history").body["history"]; }

  std::unique_ptr<ScopedEnv> data_env_;
};

TEST_F(ExecRoutesTest, RunsTrimmedCommandsAndRecordsThem) {
  start();
  EXPECT_EQ(get("/cmd-history").body, Json::parse(R"({"history": []})"));
  // Blanks around the command are trimmed, and the record keeps the trimmed text. A non-zero exit
  // still completes, so the run is recorded.
  auto reply = run("  echo hi; echo oops >&2; exit 3  ");
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.raw.body, R"({"cmd": "echo hi; echo oops >&2; exit 3", "stdout": "hi\n", "stderr": "oops\n", "exit_code": 3})");
  EXPECT_EQ(history(), Json::array({reply.body}));
  // The packages folder exists even though no pip ran.
  EXPECT_TRUE(fs::is_directory(dir_.path() / "home" / "packages"));
}

TEST_F(ExecRoutesTest, OutputsAreCutToTheirTails) {
  start();
  // 10000 a's plus "END" keep their last 4000 code points, 3997 a's and "END"; 5000 e's on stderr
  // keep the last 2000.
  auto reply = run("head -c 10000 /dev/zero | tr '\\0' a; printf END; head -c 5000 /dev/zero | tr '\\0' e >&2");
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  const std::string out = reply.body["stdout"];
  const std::string err = reply.body["stderr"];
  EXPECT_EQ(out, std::string(3997, 'a') + "END");
  EXPECT_EQ(err, std::string(2000, 'e'));
}

TEST_F(ExecRoutesTest, StdinIsEmptyAndTheHomeFolderIsTheWorkingDirectory) {
  ScopedEnv home("HOME", dir_.path().string());
  start();
  // cat reads /dev/null and ends at once; pwd prints the working directory, which is HOME.
  auto reply = run("cat; pwd");
  EXPECT_EQ(reply.body["stdout"], dir_.path().string() + "\n");
  EXPECT_EQ(reply.body["exit_code"], 0);
}

// Whether process `pid` still runs (a zombie has ended).
bool process_runs(pid_t pid) {
  const std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  // The state letter follows ") " after the command name, and the last ')' is used because the
  // name itself may contain one. A missing file means the process is gone.
  const std::size_t name_end = stat->rfind(')');
  return name_end == std::string::npos || name_end + 2 >= stat->size() || (*stat)[name_end + 2] != 'Z';
}

TEST_F(ExecRoutesTest, TimeOutKillsTheWholeGroupAndIsNotRecorded) {
  start();
  // A one-second limit keeps the test short and yields the "1s" in the message.
  services().exec_timeout_seconds = 1;
  // A child in the background that would run for ten minutes: it names
  // itself, then becomes the long sleep.
  const fs::path pid_file = dir_.path() / "child.pid";
  // The background child writes its pid, then execs into sleep; killing only the shell would leave
  // it running.
  const std::string cmd = "sh -c 'echo $$ > \"" + pid_file.string() + "\"; exec sleep 600' & sleep 600";
  auto reply = run(cmd);
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(reply.body, Json({{"cmd", cmd}, {"stdout", ""}, {"stderr", "Command timed out (1s limit)"}, {"exit_code", -1}}));
  EXPECT_EQ(history(), Json::array());
  // A child killed before it named itself can't run on either.
  const std::optional<std::string> named = read_file(pid_file);
  // The child may be killed before it writes its pid; then there is nothing left to check.
  if (!named || named->empty()) return;
  const pid_t child = static_cast<pid_t>(std::stol(*named));
  EXPECT_TRUE(testing_server::wait_until([&] { return !process_runs(child); }))
      << "a child of the command outlived the time-out";
}

TEST_F(ExecRoutesTest, HistoryKeepsTheNewestTwenty) {
  start();
  // 21 runs: the oldest, "echo 0", drops out and the rest stay in run order.
  for (int idx = 0; idx < 21; ++idx) ASSERT_EQ(run("echo " + std::to_string(idx)).status, 200);
  Json listed = history();
  ASSERT_EQ(listed.size(), 20u);
  EXPECT_EQ(listed.front()["cmd"], "echo 1");
  EXPECT_EQ(listed.back()["cmd"], "echo 20");
}

// A pip of our own first on PATH prints what it was given: the real one
// takes a minute to start on a busy machine, and says less.
TEST_F(ExecRoutesTest, PipInstallIsPointedAtThePackagesFolder) {
  const fs::path bin = dir_.path() / "bin";
  ensure_directory(bin);
  // The fake pip prints each argument on its own line, so stdout shows exactly the rewritten
  // arguments.
  write_file_atomic(bin / "pip", "#!/bin/sh\nprintf '%s\\n' \"$@\"\n", 0700);
  ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));
  start();
  auto reply = run("pip install --no-index demo");
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  const std::string packages = (dir_.path() / "home" / "packages").string();
  EXPECT_EQ(reply.body["cmd"], "pip install --target \"" + packages + "\" --no-index demo");
  // The target pair comes before the client's own arguments.
  EXPECT_EQ(reply.body["stdout"], "install\n--target\n" + packages + "\n--no-index\ndemo\n");
}

TEST_F(ExecRoutesTest, RefusesEmptyCommandsAndOtherBodies) {
  start();
  // A missing cmd and an all-blank cmd both end as the same empty-command refusal.
  for (const Json& body : {Json::object(), Json{{"cmd", "   "}}}) {
    auto reply = post("/exec", body);
    EXPECT_EQ(reply.status, 400) << body.dump();
    EXPECT_EQ(detail_of(reply), "No command provided");
  }
  // A non-string cmd is a 400; an array body or wrong content type is a 422; a foreign Origin is a
  // 403; none of them is recorded.
  EXPECT_EQ(post("/exec", Json{{"cmd", 5}}).status, 400);
  EXPECT_EQ(send("POST", "/exec", "[\"ls\"]").status, 422);
  EXPECT_EQ(send("POST", "/exec", R"({"cmd": "echo x"})", {{"Content-Type", "text/plain"}}).status, 422);
  auto cross = send("POST", "/exec", R"({"cmd": "echo x"})",
                    {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(history(), Json::array());
}

TEST_F(ExecRoutesTest, CommandsDontSeeProviderKeysOrZirnSecrets) {
  // Provider keys and ZIRN_ secrets are set, while a plain ZIRN_ setting must stay visible, so the
  // removal is by kind, not by prefix.
  const char* const hidden[] = {"OPENAI_API_KEY", "ANTHROPIC_API_KEY", "GROQ_API_KEY", "ZIRN_ADMIN_PASSWORD",
                                "ZIRN_SESSION_SECRET", "ZIRN_SOME_TOKEN"};
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const char* name : hidden) env.push_back(std::make_unique<ScopedEnv>(name, std::string("s3cret-value")));
  env.push_back(std::make_unique<ScopedEnv>("ZIRN_PLAIN_SETTING", std::string("visible")));
  start();
  auto reply = run("env");
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  const std::string out = reply.body["stdout"];
  EXPECT_EQ(out.find("s3cret-value"), std::string::npos) << out;
  EXPECT_NE(out.find("ZIRN_PLAIN_SETTING=visible"), std::string::npos);
  EXPECT_NE(out.find("HOME="), std::string::npos);
  // The secret value is not in the stored history either.
  EXPECT_EQ(history().dump().find("s3cret-value"), std::string::npos);
}

// The program takes its secrets out of its environment block before it
// serves: a command that reads the server's /proc environ finds none.
TEST(ExecSecrets, CommandsCantReadTheServersOwnEnvironment) {
  TempDir dir("zirn-exec-env-");
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"OPENAI_API_KEY", "sk-server-openai-5d1f"},
      {"ANTHROPIC_API_KEY", "sk-server-anthropic-9c2e"},
      {"ZIRN_ADMIN_PASSWORD", "server-admin-pw-77a3"},
  };
  std::vector<std::pair<std::string, std::string>> env = secrets;
  env.emplace_back("HOME", dir.path().string());
  env.emplace_back("ZIRN_PLAIN_SETTING", "visible-setting");
  // A separate server process starts with the secrets in its environment, so its own start-up
  // handling is what gets exercised.
  testing_server::ServerProcess server(dir.path() / "data", dir.path() / "console.txt", env);
  ASSERT_GT(server.pid(), 0);
  const int port = server.wait_for_port();
  ASSERT_GT(port, 0) << server.console();
  const std::string own = "/proc/" + std::to_string(server.pid()) + "/environ";
  // Reads the environment of the shell's parent and of the server's pid; both must show the plain
  // setting and none of the secrets.
  for (const std::string& cmd : {std::string("tr '\\0' '\\n' < /proc/$PPID/environ"), "tr '\\0' '\\n' < " + own}) {
    HttpRequest request;
    request.method = "POST";
    request.url = "http://127.0.0.1:" + std::to_string(port) + "/exec";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumps(Json{{"cmd", cmd}});
    request.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    const HttpResponse reply = http_request(request);
    ASSERT_EQ(reply.status, 200) << reply.body;
    // A missing or unparseable reply gives an empty stdout, which then fails the plain-setting
    // check.
    const std::string out = parse_json(reply.body).value_or(Json::object()).value("stdout", "");
    EXPECT_NE(out.find("ZIRN_PLAIN_SETTING=visible-setting"), std::string::npos) << cmd << "\n" << out;
    for (const auto& [name, value] : secrets) EXPECT_EQ(out.find(value), std::string::npos) << cmd << ": " << name;
  }
  // And this machine's other processes of the same user find none either.
  const std::string block = read_file(own).value_or("");
  ASSERT_NE(block.find("ZIRN_PLAIN_SETTING"), std::string::npos);
  for (const auto& [name, value] : secrets) EXPECT_EQ(block.find(value), std::string::npos) << name;
}

TEST_F(ExecRoutesTest, ANulInTheCommandIsRefusedNotCut) {
  start();
  const fs::path marker = dir_.path() / "ran";
  // The length 13 keeps the NUL and the text after it; built from a C string, the text would end
  // at the NUL.
  auto reply = post("/exec", Json{{"cmd", "touch '" + marker.string() + std::string("'\0; echo rest", 13)}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(detail_of(reply), "Command contains a NUL byte");
  // The marker is absent, so no part of the command ran.
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(history(), Json::array());
}

TEST_F(ExecRoutesTest, HistoryIsRefusedToOtherSites) {
  start();
  ASSERT_EQ(run("echo private").status, 200);
  EXPECT_EQ(get("/cmd-history", {{"Origin", "http://evil.example"}}).status, 403);
  // A cross-site Sec-Fetch-Site header is refused too; the server's own origin is allowed.
  EXPECT_EQ(get("/cmd-history", {{"Sec-Fetch-Site", "cross-site"}}).status, 403);
  auto own = get("/cmd-history", {{"Origin", base_}});
  ASSERT_EQ(own.status, 200);
  EXPECT_EQ(own.body["history"].size(), 1u);
}

// Only the exact loopback addresses may run commands; checked before the body.
TEST_F(ExecRoutesTest, OnlyLoopbackClientsAreServed) {
  // Services without an HTTP listener: requests go straight to app.handle, so remote_addr can be
  // set to anything.
  start_services();
  http::App app({"ZIRN", "test", ""});
  register_routes(app, services());
  for (const std::string address : {"10.0.0.7", "::ffff:127.0.0.1", "127.0.0.2", ""}) {
    http::Request request;
    request.method = "POST";
    request.path = "/exec";
    request.headers = {{"Content-Type", "application/json"}, {"Host", "127.0.0.1:7878"}};
    // An empty cmd would be a 400; getting 403 shows the address check comes first.
    request.body = R"({"cmd": ""})";
    request.remote_addr = address;
    http::Response response = app.handle(request);
    EXPECT_EQ(response.status, 403) << address;
  }
  // A refused address creates no packages folder and adds no history entry.
  EXPECT_FALSE(fs::exists(dir_.path() / "home" / "packages"));
  EXPECT_TRUE(services().cmd_history.entries().empty());
}

}  // namespace
}  // namespace zirn
