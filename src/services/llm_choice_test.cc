// Saved LLM settings read into the answer forge.

#include "services/llm_choice.h"

#include <gtest/gtest.h>

#include "llm/answer_forge.h"

namespace zirn {
namespace {

TEST(LlmChoice, SavedSettingsConfigureProviderModelAndOptions) {
  AnswerForge forge;
  // api_key is null, which saved_text treats as absent; every other entry has the type
  // saved_llm_options accepts.
  const Json settings = Json::parse(R"({"provider": "ollama", "model": "tiny", "api_key": null,
      "base_url": "http://127.0.0.1:9", "temperature": 0.7, "max_tokens": 99})");
  ASSERT_TRUE(configure_from_saved_settings(forge, settings));
  EXPECT_EQ(forge.provider(), "ollama");
  EXPECT_EQ(forge.model(), "tiny");
  const LLMConfig& config = forge.llm()->config();
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9");
  EXPECT_DOUBLE_EQ(config.temperature, 0.7);
  EXPECT_EQ(config.max_tokens, 99);
}

TEST(LlmChoice, SettingsWithoutAProviderLeaveTheForgeAlone) {
  // The last case is an array, which is rejected before any entry is read.
  for (const char* text : {R"({})", R"({"provider": ""})", R"({"provider": null, "model": "m"})", R"([])"}) {
    AnswerForge forge;
    EXPECT_FALSE(configure_from_saved_settings(forge, Json::parse(text))) << text;
    EXPECT_FALSE(forge.configured()) << text;
  }
}

TEST(LlmChoice, AProviderThatFailsThrowsAndKeepsTheForgeUnconfigured) {
  AnswerForge forge;
  // An unknown provider makes configure throw, and the forge must still be unconfigured
  // afterwards.
  EXPECT_ANY_THROW(configure_from_saved_settings(forge, Json::parse(R"({"provider": "telepathy"})")));
  EXPECT_FALSE(forge.configured());
}

}  // namespace
}  // namespace zirn
