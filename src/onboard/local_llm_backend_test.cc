// The gateway's "local" backend over a real tiny model.

#include "onboard/local_llm_backend.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "llm/answer_forge.h"
#include "llm/backend_selection.h"
#include "onboard/onboard_test_util.h"

namespace zirn {
namespace {

using ::testing::StartsWith;

// max_tokens of 4000 is far above the 512-token reply budget checked below, so a small total shows
// the setting is not passed to the model.
LLMConfig config_named(std::string model) {
  LLMConfig config;
  config.backend = "local";
  config.model = std::move(model);
  config.temperature = 0.9;
  config.max_tokens = 4000;
  return config;
}

// Each test loads its own instance; the shared_ptr lets the test read the model's counters beside
// the gateway's.
std::shared_ptr<LocalBackend> load(int n_ctx) {
  return std::make_shared<LocalBackend>(testing::tiny_model_file(), n_ctx, 1);
}

TEST(LocalLlmBackendTest, GenerateMapsTheReplyAndKeepsItsOwnCounters) {
  auto local = load(1024);
  LocalLLMBackend backend(config_named("M"), local);
  const LLMResponse response = backend.generate("What is this?", "", "some context");

  // The built-in model name comes from the loaded model, while backend.model() returns the
  // configured "M", so the two are checked apart.
  EXPECT_NE(response.finish_reason, "error") << response.text;
  EXPECT_EQ(response.model, "qwen2.5-1.5b-instruct (built-in)");
  EXPECT_EQ(response.backend, "local");
  EXPECT_EQ(backend.model(), "M");
  EXPECT_GT(response.tokens_used, 0);
  EXPECT_GT(response.latency_ms, 0);
  EXPECT_FALSE(response.raw_response.has_value());
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), response.tokens_used);
  // The configuration's max_tokens (4000) never reaches the model: at most 512 new tokens.
  EXPECT_LE(response.tokens_used, local->total_tokens());
  // local->total_tokens() is the loaded model's own count; 200 over the 512-token cap is headroom
  // for the short prompt.
  EXPECT_LE(local->total_tokens(), 512 + 200);
}

TEST(LocalLlmBackendTest, ModelFailureBecomesAnErrorResponse) {
  // A 32-token window cannot hold the 300-word prompt, so the model fails and the gateway turns
  // that into an "Error: " reply that counts as a request but adds no tokens.
  LocalLLMBackend backend(config_named("qwen2.5-1.5b-instruct"), load(32));
  std::string prompt;
  for (int word = 0; word < 300; ++word) prompt += "word ";
  const LLMResponse response = backend.generate(prompt);
  EXPECT_THAT(response.text, StartsWith("Error: "));
  EXPECT_EQ(response.finish_reason, "error");
  EXPECT_EQ(response.tokens_used, 0);
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST(LocalLlmBackendTest, StreamCountsOnceWhenReadAndNeverCountsTokens) {
  LocalLLMBackend backend(config_named("qwen2.5-1.5b-instruct"), load(1024));
  {
    // Dropped unread: total_requests staying 0 shows a stream is counted only when consumed.
    LLMStream unread = backend.stream("never read");
  }
  EXPECT_EQ(backend.total_requests(), 0);
  // Reading the stream to its end is what raises total_requests to 1; total_tokens stays 0 for
  // streamed replies.
  const std::string text = backend.stream("Say something", "", "ctx").collect();
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST(LocalLlmBackendTest, RegistrationOffersTheLocalProvider) {
  register_onboard_backend();
  EXPECT_TRUE(llama_cpp_available());
}

}  // namespace
}  // namespace zirn

namespace zirn {
namespace {

// The answer forge fits its sources to the built-in model's window: a
// question over twenty long results used to fail with "Requested tokens
// (...) exceed context window".
TEST(LocalLlmBackendWindow, TheForgeFitsTwentyLongResultsIntoTheWindow) {
  auto backend = std::make_shared<LocalLLMBackend>(config_named("M"), load(1024));
  EXPECT_EQ(backend->context_window(), 1024);
  // With this 1024-token window the reply budget is 512 tokens.
  EXPECT_EQ(backend->reply_token_budget(), 512);
  // The count must grow with the prompt for fitting sources by token count to mean anything.
  EXPECT_GT(backend->count_request_tokens("a longer prompt than this", "system"),
            backend->count_request_tokens("a prompt", "system"));

  std::vector<AnswerSource> results;
  for (int idx = 0; idx < 20; ++idx) {
    AnswerSource result;
    result.source = "/notes/doc" + std::to_string(idx) + ".md";
    // Twenty sources of 1900 characters, 38,000 in all, far more than 1024 tokens hold; scores
    // fall from 20 to 1, fixing the order of relevance.
    result.text = std::string(1900, 'a' + idx % 26);
    result.score = 20.0 - idx;
    results.push_back(result);
  }
  AnswerForge forge;
  // Binds the forge to this backend under the provider name "local".
  forge.configure_with_backend_for_testing(backend, "local");
  const ForgeAnswer answer = forge.generate_answer("What do the notes say?", results, "HIGH");
  EXPECT_THAT(answer.text, ::testing::Not(StartsWith("Error: "))) << answer.text;
}

}  // namespace
}  // namespace zirn
