#include "llm/answer_forge.h"

#include <gtest/gtest.h>

#include "llm/forge_test_util.h"
#include "support/test_env.h"

namespace zirn {
namespace {

TEST(AnswerForgeConfigTest, NewForgeIsUnconfigured) {
  AnswerForge forge;
  EXPECT_FALSE(forge.configured());
  EXPECT_FALSE(forge.provider());
  EXPECT_FALSE(forge.model());
  EXPECT_EQ(forge.llm(), nullptr);
}

TEST(AnswerForgeConfigTest, ModelFallsBackToTheBackendsOwn) {
  AnswerForge forge;
  forge.configure("ollama");
  EXPECT_TRUE(forge.configured());
  EXPECT_EQ(forge.provider(), "ollama");
  EXPECT_EQ(forge.model(), "qwen2.5-coder:32b");
  forge.configure("ollama", "x");
  EXPECT_EQ(forge.model(), "x");
  forge.configure("ollama", "");
  EXPECT_EQ(forge.model(), "");
}

TEST(AnswerForgeConfigTest, SettingsReachTheBackend) {
  AnswerForge forge;
  LLMOptions options;
  options.temperature = 0.1;
  options.base_url = "http://127.0.0.1:9";
  forge.configure("ollama", "m", options);
  EXPECT_DOUBLE_EQ(forge.llm()->config().temperature, 0.1);
  EXPECT_EQ(forge.llm()->config().base_url, "http://127.0.0.1:9");
  EXPECT_EQ(forge.llm()->config().max_tokens, 4000);  // absent means the default
}

TEST(AnswerForgeConfigTest, FailedConfigurationKeepsTheOldBackend) {
  testing::ScopedEnv no_key("OPENAI_API_KEY", std::nullopt);
  AnswerForge forge;
  forge.configure("ollama", "m");
  const std::shared_ptr<LLMBackend> before = forge.llm();
  try {
    forge.configure("Ollama");
    FAIL() << "accepted an unknown provider";
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "Unknown backend: Ollama (valid: local, ollama, openai, anthropic, groq)");
  }
  EXPECT_THROW(forge.configure("openai"), LLMConfigError);
  EXPECT_EQ(forge.llm(), before);
  EXPECT_EQ(forge.provider(), "ollama");
  EXPECT_EQ(forge.model(), "m");
}

TEST(AnswerForgeConfigTest, SourcesFromJsonKeepAbsentKeysAbsent) {
  const AnswerSource full = AnswerSource::from_json(Json::parse(
      R"({"chunk_id": "c1", "text": "t", "source": "s.md", "title": "T", "line": 4, "score": 1.5,
          "label": "both", "matched_terms": ["a", "b"]})"));
  EXPECT_EQ(full.chunk_id, "c1");
  EXPECT_EQ(full.line, 4);
  EXPECT_EQ(full.score, 1.5);
  EXPECT_EQ(full.matched_terms, (std::vector<std::string>{"a", "b"}));

  const AnswerSource sparse = AnswerSource::from_json(Json::parse(R"({"line": null, "source": 5, "title": "T"})"));
  EXPECT_FALSE(sparse.line);
  EXPECT_FALSE(sparse.source);
  EXPECT_EQ(sparse.title, "T");
  EXPECT_FALSE(sparse.text);
}

}  // namespace
}  // namespace zirn
