// End-to-end runs of the zirn-onboard self-test with the tiny model, fetched
// from a loopback "hub" into a temporary home folder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <cstdlib>

#include "common/files.h"
#include "common/process.h"
#include "onboard/onboard_test_util.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRule(60, '=');
constexpr std::string_view kModelRoute =
    "/Qwen/Qwen2.5-1.5B-Instruct-GGUF/resolve/main/qwen2.5-1.5b-instruct-q4_k_m.gguf";

std::string program_path() {
  if (const char* dir = std::getenv("ZIRN_BINARY_DIR"); dir != nullptr && *dir != '\0') {
    return (testing::binary_dir() / "bin" / "zirn-onboard").string();
  }
  return ZIRN_ONBOARD_PROGRAM;
}

ProcessResult run_self_test(const std::filesystem::path& home, const std::string& hub_url) {
  ProcessOptions options;
  options.argv = {program_path()};
  options.env_set = {{"HOME", home.string()}, {"ZIRN_MODEL_HUB_URL", hub_url}, {"ZIRN_LOCAL_THREADS", "1"}};
  options.timeout_seconds = 120;
  return run_process(options);
}

// A loopback hub serving `body` at the model's path (404 when empty).
class FakeHub {
 public:
  explicit FakeHub(std::string body) : body_(std::move(body)) {
    server_.http().Get(std::string(kModelRoute), [this](const httplib::Request&, httplib::Response& response) {
      if (body_.empty()) {
        response.status = 404;
        return;
      }
      response.set_content(body_, "application/octet-stream");
    });
    server_.start();
  }
  std::string url() const { return server_.base_url(); }

 private:
  std::string body_;
  testing::LoopbackServer server_;
};

TEST(ZirnOnboardProgramTest, DownloadsLoadsAndRunsTheThreeTests) {
  TempDir home;
  FakeHub hub(read_file(testing::tiny_model_file()).value());
  const ProcessResult result = run_self_test(home.path(), hub.url());
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_EQ(result.exit_code, 0) << result.err << result.out;

  const std::filesystem::path model_dir = home.path() / ".zirn" / "models";
  // The tiny model's random weights can emit any byte, NUL included, and the
  // regular-expression matchers stop at the first NUL; match a copy without.
  std::string out = result.out;
  std::replace(out.begin(), out.end(), '\0', ' ');
  SCOPED_TRACE(out);
  EXPECT_THAT(out, StartsWith("Testing ZIRN built-in LLM...\n\n\n" + kRule +
                              "\n  ZIRN \u2014 Downloading built-in AI model (one-time)\n"));
  EXPECT_THAT(out, HasSubstr("Downloading from " + hub.url() + std::string(kModelRoute) + "\n"));
  EXPECT_THAT(out, HasSubstr("\nModel saved to: " + (model_dir / "qwen2.5-1.5b-instruct-q4_k_m.gguf").string() +
                             "\nLoading model: qwen2.5-1.5b-instruct-q4_k_m.gguf...\nModel loaded in "));
  EXPECT_THAT(out, HasSubstr("\n\n" + kRule + "\nTest: RAG-style question answering\n" + kRule + "\n\nAnswer: "));
  EXPECT_THAT(out, HasSubstr("\nTokens: "));
  EXPECT_THAT(out, ::testing::ContainsRegex("\nLatency: [0-9]+ms\n"));
  EXPECT_THAT(out, HasSubstr("\n\n" + kRule + "\nTest: Streaming\n" + kRule + "\n\nAnswer: "));
  // The streamed answer's line ends with one empty line, which is all that
  // separates it from the third header.
  EXPECT_THAT(out, HasSubstr("\n\n" + kRule + "\nTest: No relevant context\n" + kRule + "\n\nAnswer: "));
  EXPECT_THAT(out, ::testing::ContainsRegex(
                       "\n\nStats: \\{\"backend\": \"local\", \"model\": \"qwen2.5-1.5b-instruct-q4_k_m\", "
                       "\"total_tokens\": [1-9][0-9]*, \"total_requests\": 3\\}\n$"));
  EXPECT_FALSE(std::filesystem::exists(model_dir / "qwen2.5-1.5b-instruct-q4_k_m.tmp"));
}

TEST(ZirnOnboardProgramTest, PresentModelIsLoadedWithoutBanner) {
  TempDir home;
  const std::filesystem::path model_dir = home.path() / ".zirn" / "models";
  std::filesystem::create_directories(model_dir);
  const std::filesystem::path model = model_dir / "qwen2.5-1.5b-instruct-q4_k_m.gguf";
  std::filesystem::copy_file(testing::tiny_model_file(), model);
  std::filesystem::resize_file(model, 100'000'001);  // sparse padding past the presence threshold
  FakeHub hub("");
  const ProcessResult result = run_self_test(home.path(), hub.url());
  ASSERT_EQ(result.exit_code, 0) << result.err << result.out;
  EXPECT_THAT(result.out, StartsWith("Testing ZIRN built-in LLM...\n\nLoading model: "
                                     "qwen2.5-1.5b-instruct-q4_k_m.gguf...\nModel loaded in "));
}

// A model that loads but cannot answer (llama.cpp knows no such chat
// template): every test's reply is an error, printed as its answer, and
// the program says which tests failed and exits 1.
TEST(ZirnOnboardProgramTest, ErrorRepliesEndWithFailureStatus) {
  TempDir home;
  TempDir model_dir;
  TinyModelOptions options;
  options.chat_template = "{{ not a template llama.cpp knows }}";
  write_tiny_model(model_dir.path() / "broken.gguf", options);
  FakeHub hub(read_file(model_dir.path() / "broken.gguf").value());
  const ProcessResult result = run_self_test(home.path(), hub.url());
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 1) << result.err << result.out;
  EXPECT_THAT(result.out, HasSubstr("Test: RAG-style question answering\n" + kRule + "\n\nAnswer: Error: "));
  EXPECT_THAT(result.out, HasSubstr("Test: Streaming\n" + kRule + "\n\nAnswer: Error: "));
  EXPECT_THAT(result.out, HasSubstr("Test: No relevant context\n" + kRule + "\n\nAnswer: Error: "));
  EXPECT_EQ(result.err,
            "zirn-onboard: the test \"RAG-style question answering\" failed (its error is in the report above)\n"
            "zirn-onboard: the test \"Streaming\" failed (its error is in the report above)\n"
            "zirn-onboard: the test \"No relevant context\" failed (its error is in the report above)\n");
}

TEST(ZirnOnboardProgramTest, FailedDownloadEndsWithFailureStatus) {
  TempDir home;
  FakeHub hub("");
  const ProcessResult result = run_self_test(home.path(), hub.url());
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_NE(result.exit_code, 0);
  EXPECT_THAT(result.err, HasSubstr("Failed to download model: HTTP Error 404"));
  EXPECT_THAT(result.out, ::testing::Not(HasSubstr("Loading model")));
}

}  // namespace
}  // namespace zirn
