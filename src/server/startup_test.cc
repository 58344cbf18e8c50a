// The zirn-server program's start-up, run as a child process.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/json.h"
#include "common/process.h"
#include "corpus_keeper/corpus_keeper.h"
#ifdef ZIRN_WITH_ONBOARD
#include "onboard/onboard_test_util.h"
#endif
#include "server/server_config.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

// The fixture's TempDir member is made anew for each test. The program's data folder is its "data"
// subfolder, so a test can seed it with a CorpusKeeper before a run and read it back afterwards.
class StartupTest : public ::testing::Test {
 protected:
  fs::path data_dir() const { return dir_.path() / "data"; }

  // Runs the program through start-up and back out; `env` adds variables.
  ProcessResult run(std::vector<std::pair<std::string, std::string>> env = {},
                    bool with_data_dir = true) {
    ProcessOptions options;
    // --exit-after-startup makes the child run start-up and quit. Its exit code and captured
    // stdout and stderr then show the start-up outcome.
    options.argv = {(testing::binary_dir() / "bin" / "zirn-server").string(), "--exit-after-startup"};
    // This is appended after the caller's variables. Passing with_data_dir=false keeps it out, so
    // a test can supply its own ZIRN_DATA_DIR without a second one alongside it.
    if (with_data_dir) env.emplace_back("ZIRN_DATA_DIR", data_dir().string());
    options.env_set = std::move(env);
    // This bounds a start-up that hangs, so the test fails instead of blocking.
    options.timeout_seconds = 60;
    return run_process(options);
  }

  // Index of the first line holding `text`; -1 when none does.
  static int line_of(const std::string& out, const std::string& text) {
    std::size_t start = 0;
    int index = 0;
    // Using <= lets the piece after the last newline be checked too. For "a\nb" the lines are
    // index 0 "a" and index 1 "b"; after "b", end is 3 and start becomes 4, which ends the loop.
    while (start <= out.size()) {
      std::size_t end = out.find('\n', start);
      // The last line has no newline, so it runs to the end of the output.
      if (end == std::string::npos) end = out.size();
      if (out.substr(start, end - start).find(text) != std::string::npos) return index;
      start = end + 1;
      ++index;
    }
    return -1;
  }

  TempDir dir_{"zirn-startup-"};
};

TEST_F(StartupTest, PlainStartPrintsItsStepsInOrder) {
  ProcessResult result = run();
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(result.exit_code, 0) << result.out << result.err;
  // Each of these fragments must appear on a later line than the one before it.
  const std::vector<std::string> in_order = {
      "  Reranker not available (", "  Auto-refresh watcher started (interval=60", "  ┌────",
      "  │  ZIRN is running → http://127.0.0.1:7878", "  │  Quick setup:", "  └────"};
  // previous starts at -1, so a missing first fragment (-1) fails EXPECT_GT. A missing later
  // fragment also fails because -1 is below any earlier index.
  int previous = -1;
  for (const std::string& text : in_order) {
    int line = line_of(result.out, text);
    EXPECT_GT(line, previous) << text << "\n" << result.out;
    previous = line;
  }
  // This shows that start-up created the corpus store in the data folder.
  EXPECT_TRUE(fs::exists(data_dir() / "corpus.db"));
  EXPECT_EQ(line_of(result.out, "WARNING"), -1) << result.out;
  // With ZIRN_SEARCH_DEPTH unset and no saved depth, no depth line is printed.
  EXPECT_EQ(line_of(result.out, "Search depth"), -1) << result.out;
}

TEST_F(StartupTest, SearchDepthFromTheEnvironment) {
  struct Case {
    std::string value;
    std::string want;
  };
  // 0 means auto. Accepted values print grouped by thousands, and surrounding spaces are trimmed.
  // 500000 (MAX_SEARCH_DEPTH) is accepted and 500001 is not. Negative, fractional, non-numeric and
  // empty values are all ignored.
  const Case cases[] = {
      {"0", "  Search depth (env): auto"},
      {"2500", "  Search depth (env): 2,500 candidates"},
      {" 300 ", "  Search depth (env): 300 candidates"},
      {"500000", "  Search depth (env): 500,000 candidates"},
      {"-5", "  Search depth (env) ignored"},
      {"500001", "  Search depth (env) ignored"},
      {"abc", "  Search depth (env) ignored"},
      {"2.5", "  Search depth (env) ignored"},
      {"", "  Search depth (env) ignored"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run({{"ZIRN_SEARCH_DEPTH", c.value}});
    // A bad value is reported and ignored, so every case still exits with 0.
    EXPECT_EQ(result.exit_code, 0) << c.value << result.err;
    EXPECT_GE(line_of(result.out, c.want), 0) << "'" << c.value << "'\n" << result.out;
  }
}

TEST_F(StartupTest, SavedSettingsAreRestored) {
  {
    // The keeper is destroyed at the end of the block, before the child opens the same folder.
    CorpusKeeper keeper(data_dir().string());
    keeper.set_project_config("search_depth", "2500");
    // The unknown provider makes the LLM restore fail with a console line. Start-up goes on, and
    // the banner falls back to quick setup.
    keeper.set_llm_config(Json::parse(R"({"provider": "nonesuch", "model": null})"));
  }
  ProcessResult result = run();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(line_of(result.out, "  Search depth restored: 2500 candidates"), 0) << result.out;
  EXPECT_GE(line_of(result.out, "  LLM restore failed (nonesuch): "), 0) << result.out;
  EXPECT_GE(line_of(result.out, "  │  Quick setup:"), 0) << result.out;

  // An environment value, even a bad one, keeps the saved depth out.
  ProcessResult with_env = run({{"ZIRN_SEARCH_DEPTH", "abc"}});
  EXPECT_EQ(line_of(with_env.out, "Search depth restored"), -1) << with_env.out;
}

TEST_F(StartupTest, ExpiredMemoriesAreSweptAtStart) {
  std::string expired;
  {
    CorpusKeeper keeper(data_dir().string());
    // This memory carries a long-past expiry, unlike the second one, so the start-up sweep removes
    // only this one.
    expired = keeper.store_memory("the bilby is nocturnal", std::nullopt, std::nullopt, std::string("agent"),
                                  std::string("2001-01-01"));
    keeper.store_memory("the bilby digs burrows");
  }
  ProcessResult result = run();
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(line_of(result.out, "  Expired memories removed: 1"), 0) << result.out;
  // The store is reopened after the child has exited, to see what the sweep committed.
  CorpusKeeper keeper(data_dir().string());
  EXPECT_FALSE(keeper.get_memory(expired));
  // Only the memory without an expiry is left as a chunk.
  EXPECT_EQ(keeper.total_chunks(), 1);
}

TEST_F(StartupTest, WarnsWhenTheSavedKeyCannotBeOpened) {
  enum class KeyFile { kept, removed, replaced };
  struct Case {
    KeyFile key_file;
    bool warns;
  };
  const std::string warning = "  WARNING: the saved LLM API key could not be restored (secret.key is missing or "
                              "does not match); configure the openai provider again";
  // If the key file is kept, there is no warning. If it is removed, or replaced by different
  // bytes, the warning is printed.
  for (Case c : {Case{KeyFile::kept, false}, Case{KeyFile::removed, true}, Case{KeyFile::replaced, true}}) {
    // Each case starts from an empty data folder, so the saved config and its secret.key are
    // written fresh.
    fs::remove_all(data_dir());
    {
      CorpusKeeper keeper(data_dir().string());
      keeper.set_llm_config(Json{{"provider", "openai"}, {"api_key", "sk-test-key"}});
    }
    if (c.key_file == KeyFile::removed) fs::remove(data_dir() / "secret.key");
    // The file exists but holds other contents, so the saved key cannot be opened with it.
    if (c.key_file == KeyFile::replaced) write_file_atomic(data_dir() / "secret.key", std::string(32, 'x'), 0600);
    // The variable is set empty for the child, so it finds no usable key in its environment.
    ProcessResult result = run({{"OPENAI_API_KEY", ""}});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    int warned = line_of(result.out, warning);
    EXPECT_EQ(warned >= 0, c.warns) << static_cast<int>(c.key_file) << "\n" << result.out;
    if (c.warns) {
      // The warning must come before the LLM restore line.
      EXPECT_LT(warned, line_of(result.out, "  LLM restore")) << result.out;
    }
  }
}

#ifdef ZIRN_WITH_ONBOARD
// A model file present in ~/.zirn/models is loaded at start and answers.
TEST_F(StartupTest, PresentBuiltInModelIsUsedWhenNothingElseIsConfigured) {
  const fs::path home = dir_.path() / "home";
  // The model is installed under a temporary home. HOME is pointed there so the child looks for
  // models in that home only.
  const fs::path model = testing::install_model_in_home(home);
  ProcessResult result = run({{"HOME", home.string()}});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_GE(line_of(result.out, "  Built-in LLM loaded (Qwen2.5-1.5B)"), 0) << result.out << result.err;
  EXPECT_EQ(line_of(result.out, "downloads on first Ask"), -1) << result.out;
  EXPECT_GE(line_of(result.out, "  │  LLM ready."), 0) << result.out;

  // Without the file, the built-in model is only offered, and the banner shows quick setup instead
  // of "LLM ready".
  fs::remove(model);
  ProcessResult without = run({{"HOME", home.string()}});
  EXPECT_GE(line_of(without.out, "  Built-in LLM available (model downloads on first Ask)"), 0) << without.out;
  EXPECT_GE(line_of(without.out, "  │  Quick setup:"), 0) << without.out;
}
#endif

TEST_F(StartupTest, RefusesToServeWhenItCannotRunSafely) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string want_err;
  };
  // Each case must end the program with a non-zero code, put the message on stderr and never print
  // the banner. 99999 is above the highest port number, 65535, and "http" is not a number.
  const Case cases[] = {
      // Enterprise mode serves all interfaces: not with the built-in first password.
      {{{"ZIRN_ENTERPRISE", "1"}}, "needs ZIRN_ADMIN_PASSWORD"},
      {{{"ZIRN_ENTERPRISE", "0"}, {"ZIRN_ADMIN_PASSWORD", ""}}, "needs ZIRN_ADMIN_PASSWORD"},
      {{{"ZIRN_PORT", "99999"}}, "ZIRN_PORT must be a port number"},
      {{{"ZIRN_PORT", "http"}}, "ZIRN_PORT must be a port number"},
  };
  for (const Case& c : cases) {
    ProcessResult result = run(c.env);
    // Only the case's first variable is printed on failure.
    EXPECT_NE(result.exit_code, 0) << c.env[0].first << "=" << c.env[0].second;
    EXPECT_NE(result.err.find(c.want_err), std::string::npos) << result.err;
    EXPECT_EQ(line_of(result.out, "ZIRN is running"), -1) << result.out;
  }
}

TEST_F(StartupTest, UnwritableDataDirectoryFailsTheStart) {
  // A regular file where a folder must go stops even root.
  const fs::path blocker = dir_.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  // with_data_dir is false so the fixture's own ZIRN_DATA_DIR is not added next to this one.
  ProcessResult result = run({{"ZIRN_DATA_DIR", (blocker / "data").string()}}, false);
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.err.find("Cannot create the data directory"), std::string::npos) << result.err;
  EXPECT_EQ(line_of(result.out, "ZIRN is running"), -1);
}

TEST_F(StartupTest, EnvironmentWarnings) {
  ProcessResult exposed =
      run({{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_HTTP_THREADS", "0"}, {"ZIRN_SEARCH_CACHE", "-1"}});
  ASSERT_EQ(exposed.exit_code, 0) << exposed.err;
  EXPECT_GE(line_of(exposed.out, "  WARNING: serving beyond loopback (0.0.0.0) without enterprise mode"), 0) << exposed.out;
  EXPECT_GE(line_of(exposed.out, "  ZIRN_HTTP_THREADS ignored (must be 1 to 1024); using 32"), 0) << exposed.out;
  EXPECT_GE(line_of(exposed.out, "  ZIRN_SEARCH_CACHE ignored (must be 0 to 1000000); using 1024"), 0) << exposed.out;
  // With an all-interfaces host, the banner shows localhost and the default port.
  EXPECT_GE(line_of(exposed.out, "ZIRN is running → http://localhost:7878"), 0) << exposed.out;

  EXPECT_GE(line_of(exposed.out, "Serving on all interfaces: requests are answered only for loopback names"), 0)
      << exposed.out;
  // Naming an allowed host removes the note that only loopback names are answered.
  ProcessResult named = run({{"ZIRN_HOST", "0.0.0.0"}, {"ZIRN_ALLOWED_HOSTS", "lan-box"}});
  EXPECT_EQ(line_of(named.out, "Serving on all interfaces"), -1) << named.out;

  // A loopback host with a custom port prints no warning, and the banner shows that host and port.
  ProcessResult loopback = run({{"ZIRN_HOST", "127.0.0.1"}, {"ZIRN_PORT", "8123"}});
  EXPECT_EQ(line_of(loopback.out, "WARNING"), -1) << loopback.out;
  EXPECT_GE(line_of(loopback.out, "ZIRN is running → http://127.0.0.1:8123"), 0) << loopback.out;
}

TEST(AllowedHosts, NamesAreTrimmedAndLoseTheirPorts) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> hosts;
  };
  // An unset or empty variable gives no hosts. Entries are split on commas and trimmed, and empty
  // ones are dropped. A trailing port is removed, while a bracketed IPv6 address keeps its
  // brackets. "*" stays as it is.
  const Case cases[] = {
      {std::nullopt, {}},
      {"", {}},
      {"lan-box", {"lan-box"}},
      {" lan-box:7878 , zirn.example.org ,,", {"lan-box", "zirn.example.org"}},
      {"[fe80::1]:7878,10.0.0.7", {"[fe80::1]", "10.0.0.7"}},
      {"*", {"*"}},
  };
  for (const Case& c : cases) {
    // nullopt leaves the variable unset for this case.
    testing::ScopedEnv env("ZIRN_ALLOWED_HOSTS", c.value);
    EXPECT_EQ(read_allowed_hosts(), c.hosts) << c.value.value_or("(unset)");
  }
}

// Serving beyond loopback is listening beyond it or answering to a name
// beyond it (a proxy on this machine serving others): every spelling of a
// loopback name or address is loopback, nothing else is.
TEST(ServedBeyondLoopback, ByAddressOrByName) {
  struct Case {
    std::string host;
    std::vector<std::string> allowed_hosts;
    bool beyond;
  };
  // Loopback covers any 127.x address, the short form 127.1, ::1 written bare, bracketed or in
  // full, and the IPv4-mapped 127.0.0.1. Names that merely start with 127. or localhost are beyond
  // loopback, and so are the wildcard addresses. With a loopback host, any allowed name that is
  // not loopback, "*" included, makes it beyond.
  const Case cases[] = {
      {"127.0.0.1", {}, false},
      {"localhost", {}, false},
      {"LOCALHOST.", {}, false},
      {"127.0.0.2", {}, false},
      {"127.1", {}, false},
      {"::1", {}, false},
      {"[::1]", {}, false},
      {"0:0:0:0:0:0:0:1", {}, false},
      {"::ffff:127.0.0.1", {}, false},
      {"127.evil.example", {}, true},
      {"127.0.0.1 evil.example", {}, true},
      {"localhost.evil.example", {}, true},
      {"0.0.0.0", {}, true},
      {"::", {}, true},
      {"192.168.1.5", {}, true},
      {"127.0.0.1", {"localhost", "127.0.0.1", "[::1]", "Localhost."}, false},
      {"127.0.0.1", {"zirn.lan"}, true},
      {"127.0.0.1", {"*"}, true},
      {"127.0.0.1", {"10.0.0.5"}, true},
      {"127.0.0.1", {"localhost", "[fe80::1]"}, true},
  };
  for (const Case& c : cases) {
    ServerConfig config;
    config.host = c.host;
    config.allowed_hosts = c.allowed_hosts;
    std::string hosts;
    // The comma-joined list is built only for the failure message.
    for (const std::string& host : c.allowed_hosts) hosts += host + ",";
    EXPECT_EQ(serves_beyond_loopback(config), c.beyond) << c.host << " / " << hosts;
  }
}

}  // namespace
}  // namespace zirn
