// zirn-llm on a machine whose only LLM is the built-in model (the tiny model
// in a temporary home folder). Built only where the built-in model is.

#ifdef ZIRN_WITH_ONBOARD

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/process.h"
#include "onboard/onboard_test_util.h"
#include "support/test_env.h"

namespace zirn {
namespace {

std::string zirn_llm_path() {
  if (const char* dir = std::getenv("ZIRN_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return (testing::binary_dir() / "bin" / "zirn-llm").string();
  }
  return ZIRN_LLM_PROGRAM;
}

TEST(ZirnLlmLocalTest, OffersAndTriesTheBuiltInModel) {
  TempDir dir("zirn-llm-local-");
  testing::install_model_in_home(dir.path() / "home");
  ProcessOptions options;
  options.argv = {zirn_llm_path()};
  options.env_set = {{"HOME", (dir.path() / "home").string()},
                     {"ZIRN_TEST_OLLAMA_URL", "http://127.0.0.1:9"},  // nothing listens there
                     {"ZIRN_LOCAL_THREADS", "1"},
                     {"OPENAI_API_KEY", ""},
                     {"ANTHROPIC_API_KEY", ""},
                     {"GROQ_API_KEY", ""}};
  options.timeout_seconds = 120;
  const ProcessResult result = run_process(options);
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_NE(result.out.find("\nAvailable backends: ['local']\n"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nUsing: local / qwen2.5-1.5b-instruct\n"), std::string::npos) << result.out;
  EXPECT_EQ(result.out.find("No backends available!"), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("\nStats: {'backend': 'local', "), std::string::npos) << result.out;
  EXPECT_NE(result.out.find("'total_requests': 2}"), std::string::npos) << result.out;
}

}  // namespace
}  // namespace zirn

#endif  // ZIRN_WITH_ONBOARD
