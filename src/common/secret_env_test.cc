#include "common/secret_env.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "common/files.h"
#include "common/process.h"

namespace zirn {
namespace {

// Set by SecretEnv.NoSecretStaysInTheEnvironmentBlock for the copy of this
// program it starts; the child side runs only there.
constexpr const char* CHILD_MARKER = "ZIRN_SECRET_ENV_CHILD";

struct Variable {
  const char* name;
  const char* value;
  bool secret;
};
constexpr Variable VARIABLES[] = {
    {"OPENAI_API_KEY", "sk-openai-3f9a1c", true},
    {"ANTHROPIC_API_KEY", "sk-ant-77d2e0", true},
    {"GROQ_API_KEY", "gsk-5b8c41", true},
    {"ZIRN_ADMIN_PASSWORD", "hunter2-admin-pw", true},
    {"ZIRN_BACKUP_SECRET", "backup-secret-e1", true},
    {"ZIRN_DATA_DIR", "/tmp/zirn-kept-data", false},
    {"MY_NOTE", "plain-note-42", false},
};

TEST(SecretEnv, WhichVariablesAreSecret) {
  struct Case {
    std::string_view name;
    bool secret;
  };
  const Case cases[] = {
      {"OPENAI_API_KEY", true},  {"ANTHROPIC_API_KEY", true}, {"GROQ_API_KEY", true},
      {"ZIRN_ADMIN_PASSWORD", true}, {"ZIRN_API_TOKEN", true}, {"ZIRN_SIGNING_KEY", true},
      {"ZIRN_DATA_DIR", false},  {"ZIRN_PORT", false},        {"HOME", false},
      {"openai_api_key", false},  // names compare exactly
      {"XZIRN_PASSWORD", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_secret_variable(c.name), c.secret) << c.name;
}

// The child side, in a process that started with the variables above.
TEST(SecretEnvChild, TakesItsSecretsOutOfItsEnvironmentBlock) {
  if (std::getenv(CHILD_MARKER) == nullptr) GTEST_SKIP() << "runs as a child of NoSecretStaysInTheEnvironmentBlock";
  take_secrets_from_environment();
  const std::string block = read_file("/proc/self/environ").value_or("");
  ASSERT_FALSE(block.empty());
  // What a command started now sees of its parent, and of its own.
  ProcessOptions options;
  options.argv = {"sh", "-c", "cat /proc/$PPID/environ; echo; env"};
  const ProcessResult child = run_process(options);
  ASSERT_EQ(child.exit_code, 0) << child.err;
  for (const Variable& variable : VARIABLES) {
    const bool in_block = block.find(variable.value) != std::string::npos;
    const bool in_child = child.out.find(variable.value) != std::string::npos;
    EXPECT_EQ(in_block, !variable.secret) << variable.name;
    EXPECT_EQ(in_child, !variable.secret) << variable.name;
    EXPECT_EQ(std::getenv(variable.name) != nullptr, !variable.secret) << variable.name;
    EXPECT_EQ(env_var(variable.name), std::optional<std::string>(variable.value)) << variable.name;
  }
  // An empty secret is taken too, and stays empty.
  EXPECT_EQ(std::getenv("ZIRN_EMPTY_TOKEN"), nullptr);
  EXPECT_EQ(env_var("ZIRN_EMPTY_TOKEN", false), std::optional<std::string>(""));
  EXPECT_EQ(env_var("ZIRN_EMPTY_TOKEN"), std::nullopt);
}

TEST(SecretEnv, NoSecretStaysInTheEnvironmentBlock) {
  ProcessOptions options;
  options.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
                  "--gtest_filter=SecretEnvChild.TakesItsSecretsOutOfItsEnvironmentBlock"};
  for (const Variable& variable : VARIABLES) options.env_set.emplace_back(variable.name, variable.value);
  options.env_set.emplace_back("ZIRN_EMPTY_TOKEN", "");
  options.env_set.emplace_back(CHILD_MARKER, "1");
  options.timeout_seconds = 60;
  const ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_code, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("[  PASSED  ] 1 test"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zirn
