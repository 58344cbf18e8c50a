/*
 * Unit tests of the shared backend records: how build_prompt joins the optional blocks, the config
 * and response defaults, the default model table, the stats of a fresh backend, and that a stream
 * runs only when consumed and only once.
 */
#include "llm/llm_backend.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "support/fake_llm_backend.h"

namespace zirn {
namespace {

TEST(BuildPromptTest, JoinsThePresentBlocks) {
  struct Case {
    const char* system;
    const char* context;
    const char* want;
  };
  const Case cases[] = {
      {"", "", "User: P"},
      {"S", "", "System: S\n\nUser: P"},
      {"", "C", "Context:\nC\n\nUser: P"},
      {"S", "C", "System: S\n\nContext:\nC\n\nUser: P"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LLMBackend::build_prompt("P", c.system, c.context), c.want) << c.system << "|" << c.context;
  }
}

TEST(LLMRecordsTest, Defaults) {
  LLMConfig config;
  EXPECT_DOUBLE_EQ(config.temperature, 0.3);
  EXPECT_EQ(config.max_tokens, 2000);
  EXPECT_EQ(config.timeout, 180);
  EXPECT_EQ(LLMResponse{}.finish_reason, "complete");
  EXPECT_EQ(default_model_for("anthropic"), "claude-3-5-sonnet-20241022");
  EXPECT_EQ(default_model_for("Anthropic"), "");
  ASSERT_EQ(DEFAULT_MODELS.size(), 5u);
  EXPECT_EQ(DEFAULT_MODELS.front().first, "local");
  // The constructor is protected, so only a subclass can build a backend.
  EXPECT_FALSE((std::is_constructible_v<LLMBackend, LLMConfig>));
}

TEST(LLMRecordsTest, FreshBackendStats) {
  testing::ScriptedBackend backend("ollama", "m");
  EXPECT_EQ(backend.get_stats(),
            Json::parse(R"({"backend": "ollama", "model": "m", "total_tokens": 0, "total_requests": 0})"));
}

TEST(LLMStreamTest, RunsOnceAndOnlyWhenConsumed) {
  int runs = 0;
  LLMStream stream([&runs](const LLMStream::Sink& sink) {
    ++runs;
    sink("a");
    sink("b");
    return StreamEnd::finished;
  });
  // Building the stream must not run the runner; only collect() may start it.
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(stream.collect(), "ab");
  // The second collect finds the runner already taken, so it runs nothing and yields an empty
  // string.
  EXPECT_EQ(stream.collect(), "");
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace zirn
