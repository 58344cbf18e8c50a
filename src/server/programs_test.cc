// Every program's command line: "--help" and "-h" print the usage and exit 0
// having done nothing else; an argument it does not take exits 2 with the
// usage on the error output.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "support/loopback_server.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

struct Program {
  std::string name;
  std::string usage_start;  // the first line of its usage
};

std::vector<Program> programs() {
  std::vector<Program> all = {
      {"zirn-server", "Usage: zirn-server [--exit-after-startup]\n"},
      {"zirn-read", "ZIRN Universal Document Reader\n"},
      {"zirn-llm", "Usage: zirn-llm\n"},
      {"zirn-confidence", "Usage: zirn-confidence\n"},
      {"zirn-negation", "Usage: zirn-negation\n"},
      {"zirn-mcp", "Usage: zirn-mcp "},
  };
#ifdef ZIRN_WITH_ONBOARD
  all.push_back({"zirn-onboard", "Usage: zirn-onboard\n"});
#endif
  return all;
}

class ProgramsTest : public ::testing::Test {
 protected:
  // Runs `program` in a sandbox: a fresh home and data folder, no model hub
  // and no Ollama to reach. `input` (when given) is its standard input, then
  // end of input.
  ProcessResult run(const std::string& program, const std::vector<std::string>& args,
                    const std::vector<std::pair<std::string, std::string>>& env = {},
                    const std::optional<std::string>& input = std::nullopt) {
    ProcessOptions options;
    const std::string path = (testing::binary_dir() / "bin" / program).string();
    options.argv = {path};
    if (input) options.argv = {"/bin/sh", "-c", "input=$1; shift; printf '%s' \"$input\" | \"$0\" \"$@\"", path, *input};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = dir_.path();
    options.env_set = {{"HOME", (dir_.path() / "home").string()},
                       {"ZIRN_DATA_DIR", (dir_.path() / "data").string()},
                       {"ZIRN_MODEL_HUB_URL", "http://127.0.0.1:9/"},
                       {"ZIRN_TEST_OLLAMA_URL", "http://127.0.0.1:9"},
                       {"ZIRN_PORT", "9"}};
    for (const auto& setting : env) {
      // A plain variable, not a structured binding: clang 14 cannot capture one.
      const std::string& name = setting.first;
      std::erase_if(options.env_set, [&name](const auto& item) { return item.first == name; });
      options.env_set.emplace_back(name, setting.second);
    }
    options.timeout_seconds = testing::EVENT_WAIT_SECONDS;
    return run_process(options);
  }

  bool sandbox_untouched() const { return fs::is_empty(dir_.path()); }

  TempDir dir_{"zirn-programs-"};
};

TEST_F(ProgramsTest, HelpPrintsTheUsageAndDoesNothingElse) {
  for (const Program& program : programs()) {
    for (const std::string flag : {"--help", "-h"}) {
      const ProcessResult result = run(program.name, {flag});
      ASSERT_TRUE(result.started) << program.name << ": " << result.error;
      EXPECT_EQ(result.exit_code, 0) << program.name << " " << flag << "\n" << result.err;
      EXPECT_TRUE(result.out.starts_with(program.usage_start)) << program.name << " " << flag << "\n" << result.out;
      EXPECT_EQ(result.err, "") << program.name << " " << flag;
      EXPECT_TRUE(sandbox_untouched()) << program.name << " " << flag << " wrote files";
    }
  }
}

TEST_F(ProgramsTest, UnknownArgumentsExitNonZeroWithTheUsage) {
  for (const Program& program : programs()) {
    const ProcessResult result = run(program.name, {"--bogus"});
    ASSERT_TRUE(result.started) << program.name << ": " << result.error;
    EXPECT_EQ(result.exit_code, 2) << program.name << "\n" << result.out;
    EXPECT_EQ(result.out, "") << program.name;
    EXPECT_NE(result.err.find(program.name + ": unknown argument '--bogus'"), std::string::npos)
        << program.name << "\n" << result.err;
    EXPECT_NE(result.err.find(program.usage_start), std::string::npos) << program.name << "\n" << result.err;
    EXPECT_TRUE(sandbox_untouched()) << program.name << " wrote files";
  }
}

// A server that cannot have its port says why and exits 1, even when the
// holder lets others share the port (SO_REUSEPORT, httplib's default):
// otherwise a second server would start and take half the connections. It
// leaves nothing behind: no new data folder.
TEST_F(ProgramsTest, ServersThatCannotListenSayWhy) {
  testing::LoopbackServer taken;  // holds its port from construction on
  const std::string port = std::to_string(taken.port());
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string want;
  };
  const Case cases[] = {
      {"zirn-server", {}, {{"ZIRN_PORT", port}}, "  Could not listen on 127.0.0.1:" + port + ": Address already in use\n"},
      {"zirn-mcp", {"--sse", "--port", port}, {}, "zirn-mcp: cannot listen on 127.0.0.1:" + port + ": Address already in use\n"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run(c.program, c.args, c.env);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 1) << c.program << "\n" << result.out << result.err;
    EXPECT_NE(result.err.find(c.want), std::string::npos) << c.program << "\n" << result.err;
    EXPECT_TRUE(sandbox_untouched()) << c.program << " wrote files";
  }
}

// A tool bridge that can't initialise has failed: it says why and exits 1.
// A data folder it can't make ends it before it serves anything, on either
// transport; a corpus it can't open, once the session ends, however soon
// that is (its start-up is waited for).
TEST_F(ProgramsTest, ToolBridgeThatCannotInitialiseExitsNonZero) {
  const fs::path blocker = dir_.path() / "a-file";
  write_file_atomic(blocker, "not a folder");
  const std::string no_folder = (blocker / "data").string();
  const fs::path unopenable = dir_.path() / "unopenable";
  fs::create_directories(unopenable / "corpus.db");  // a folder where the database goes
  const fs::path garbage = dir_.path() / "garbage";
  fs::create_directories(garbage);
  write_file_atomic(garbage / "corpus.db", std::string(8192, 'x'));  // not a database
  // sources.json locked by another process all the while.
  const fs::path held = dir_.path() / "held";
  fs::create_directories(held);
  const int lock_fd = ::open((held / "sources.json.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock_fd, 0);
  ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
  const std::string initialize =
      R"({"jsonrpc": "2.0", "id": 1, "method": "initialize", "params": {"protocolVersion": "2024-11-05", )"
      R"("capabilities": {}, "clientInfo": {"name": "t", "version": "1"}}})" "\n";
  const std::string session =
      initialize +
      R"({"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "get_stats", "arguments": {}}})" "\n";
  const std::string not_a_database = "zirn-mcp: ended without initialising: exec failed: file is not a database";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<std::string> input;
    std::string want_err;
  };
  const Case cases[] = {
      {{"--data-dir", no_folder}, {}, std::nullopt, "zirn-mcp: filesystem error: cannot create directories"},
      {{"--sse", "--port", "0", "--data-dir", no_folder}, {}, std::nullopt, "zirn-mcp: filesystem error: cannot create directories"},
      {{"--data-dir", unopenable.string()}, {}, session, "zirn-mcp: ended without initialising: "},
      {{"--data-dir", garbage.string()}, {}, session, not_a_database},
      // The session ends before the start-up has got far.
      {{"--data-dir", garbage.string()}, {}, std::nullopt, not_a_database},
      {{"--data-dir", garbage.string()}, {}, initialize, not_a_database},
      // The start-up waits for the manifest's lock; the end of the session does not.
      {{"--data-dir", held.string()}, {}, std::nullopt, "zirn-mcp: ended without initialising: the start-up still waited"},
      // An empty folder name, said where it came from.
      {{"--data-dir", ""}, {}, std::nullopt, "zirn-mcp: the data folder is empty (--data-dir \"\")"},
      {{}, {{"ZIRN_DATA_DIR", ""}}, std::nullopt, "zirn-mcp: the data folder is empty (ZIRN_DATA_DIR is set to \"\")"},
  };
  for (const Case& c : cases) {
    const std::string shown = join(c.args, " ");
    const ProcessResult result = run("zirn-mcp", c.args, c.env, c.input);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 1) << shown << "\n" << result.err;
    EXPECT_NE(result.err.find(c.want_err), std::string::npos) << shown << "\n" << result.err;
    EXPECT_EQ(result.err.find("ZIRN MCP over SSE"), std::string::npos) << result.err;
    if (!c.input) EXPECT_EQ(result.out, "") << shown;
  }
  ::close(lock_fd);
}

// The shared libraries `program` loads, as ldd resolves them: {name,
// canonical path}; "not found" for one it can't find.
std::vector<std::pair<std::string, std::string>> loaded_libraries(const std::string& program) {
  ProcessOptions options;
  options.argv = {"/usr/bin/ldd", (testing::binary_dir() / "bin" / program).string()};
  options.timeout_seconds = testing::EVENT_WAIT_SECONDS;
  const ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_code, 0) << program << ": " << result.err;
  std::vector<std::pair<std::string, std::string>> loaded;
  for (const std::string& line : split(result.out, "\n")) {
    const std::vector<std::string> words = split_whitespace(line);
    if (words.size() < 3 || words[1] != "=>") continue;
    const bool found = words[2].starts_with("/");
    loaded.emplace_back(words[0], found ? fs::weakly_canonical(words[2]).string() : "not found");
  }
  return loaded;
}

// What a program loads comes from the system or from the build itself,
// never from a cache in the building user's home: the programs start for
// any user who can read the build, also once that cache is cleared.
TEST_F(ProgramsTest, LoadLibrariesFromTheSystemOrTheBuild) {
  const std::string build = fs::weakly_canonical(testing::binary_dir()).string() + "/";
  for (const Program& program : programs()) {
    for (const auto& [name, path] : loaded_libraries(program.name)) {
      const bool system = path.starts_with("/lib/") || path.starts_with("/lib64/") || path.starts_with("/usr/");
      EXPECT_TRUE(system || path.starts_with(build)) << program.name << " loads " << name << " from " << path;
    }
  }
#ifdef ZIRN_WITH_ONBOARD
  // The build's own copy of the built-in model's runtime.
  bool llama = false;
  for (const auto& [name, path] : loaded_libraries("zirn-server")) {
    if (name != "libllama.so.0") continue;
    llama = true;
    EXPECT_TRUE(path.starts_with(build + "lib/libllama.so")) << path;
  }
  EXPECT_TRUE(llama) << "zirn-server does not load libllama";
#endif
}

}  // namespace
}  // namespace zirn
