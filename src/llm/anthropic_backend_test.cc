#include "llm/anthropic_backend.h"

#include <gtest/gtest.h>

#include "llm/llm_test_util.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::anthropic_stream_reply;
using testing::anthropic_text_block;
using testing::anthropic_whole_reply;
using testing::collect_pieces;
using testing::FakeLlmServer;
using testing::ScopedEndpoint;
using testing::ScopedEnv;
using Pieces = std::vector<std::string>;

constexpr const char* kPath = "/v1/messages";

LLMConfig anthropic_config(std::optional<std::string> key = "sk-ant-config") {
  LLMConfig config = testing::make_config("anthropic", "claude-3-5-sonnet-20241022");
  config.api_key = std::move(key);
  config.max_tokens = 1000;
  return config;
}

struct AnthropicFixture : ::testing::Test {
  FakeLlmServer server;
  ScopedEndpoint endpoint{"anthropic", server.url(kPath)};
  ScopedEnv no_env_key{"ANTHROPIC_API_KEY", std::nullopt};
};

TEST(AnthropicSystemTextTest, DefaultSystemAndContextGoTogether) {
  EXPECT_EQ(AnthropicBackend::system_text("", ""), "You are a helpful assistant.");
  EXPECT_EQ(AnthropicBackend::system_text("", "C"), "You are a helpful assistant.\n\nContext:\nC");
  EXPECT_EQ(AnthropicBackend::system_text("S", ""), "S");
  EXPECT_EQ(AnthropicBackend::system_text("S", "C"), "S\n\nContext:\nC");
}

TEST_F(AnthropicFixture, KeyPrecedenceAndMissingKey) {
  server.set_default(kPath, anthropic_whole_reply({anthropic_text_block("ok")}, 1, 1));
  {
    ScopedEnv env("ANTHROPIC_API_KEY", "sk-ant-env");
    AnthropicBackend(anthropic_config("sk-ant-config")).generate("q");
    AnthropicBackend(anthropic_config("")).generate("q");
  }
  EXPECT_EQ(server.request(0).header("x-api-key"), "sk-ant-config");
  EXPECT_EQ(server.request(1).header("x-api-key"), "sk-ant-env");
  try {
    AnthropicBackend backend(anthropic_config(std::nullopt));
    FAIL() << "made a backend without a key";
  } catch (const LLMConfigError& error) {
    EXPECT_STREQ(error.what(), "Anthropic API key required. Set ANTHROPIC_API_KEY env var.");
  }
}

TEST_F(AnthropicFixture, SendsExactlyFourFieldsAndTheVendorHeaders) {
  server.set_default(kPath, anthropic_whole_reply({anthropic_text_block("ok")}, 1, 1));
  LLMConfig config = anthropic_config();
  config.temperature = 0.9;
  config.base_url = "http://127.0.0.1:1";
  AnthropicBackend backend(config);
  backend.generate("P");
  backend.generate("P", "S", "C");

  const testing::RecordedRequest first = server.request(0);
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.header("anthropic-version"), "2023-06-01");
  EXPECT_FALSE(first.has_header("Authorization"));
  EXPECT_EQ(first.json(), Json::parse(R"({"model": "claude-3-5-sonnet-20241022", "max_tokens": 1000,
      "system": "You are a helpful assistant.", "messages": [{"role": "user", "content": "P"}]})"));
  EXPECT_EQ(server.request(1).json()["system"], "S\n\nContext:\nC");
  EXPECT_EQ(server.request(1).json()["messages"], Json::parse(R"([{"role": "user", "content": "P"}])"));
}

TEST_F(AnthropicFixture, ReadsTheFirstTextBlockUsageAndStopReason) {
  server.enqueue(kPath, anthropic_whole_reply({anthropic_text_block("one"), anthropic_text_block("two")}, 120, 30,
                                              "max_tokens"));
  AnthropicBackend backend(anthropic_config());
  const LLMResponse response = backend.generate("q");
  EXPECT_EQ(response.text, "one");
  EXPECT_EQ(response.tokens_used, 150);
  EXPECT_EQ(response.finish_reason, "max_tokens");
  EXPECT_EQ(response.model, "claude-3-5-sonnet-20241022");
  EXPECT_EQ(response.backend, "anthropic");
  EXPECT_EQ(backend.total_tokens(), 150);
}

TEST_F(AnthropicFixture, FailuresBecomeErrorRepliesWithoutTheKey) {
  struct Case {
    const char* name;
    testing::FakeReply reply;
    const char* want_start;
  };
  const Case cases[] = {
      {"first block without text",
       anthropic_whole_reply({Json{{"type", "tool_use"}, {"id", "t"}}, anthropic_text_block("x")}, 1, 1),
       "Error: first content block carries no text"},
      {"no blocks", anthropic_whole_reply({}, 1, 1), "Error: "},
      {"overloaded",
       testing::error_reply(529, R"({"type": "error", "error": {"type": "overloaded_error", "message": "Overloaded"}})"),
       "Error: Error code: 529 - Overloaded"},
      {"key echoed",
       testing::error_reply(401, R"({"type": "error", "error": {"message": "invalid x-api-key sk-ant-config"}})"),
       "Error: Error code: 401 - invalid x-api-key [redacted]"},
  };
  AnthropicBackend backend(anthropic_config());
  for (const Case& c : cases) {
    server.enqueue(kPath, c.reply);
    const LLMResponse response = backend.generate("q");
    EXPECT_EQ(response.text.rfind(c.want_start, 0), 0u) << c.name << ": " << response.text;
    EXPECT_EQ(response.text.find("sk-ant-config"), std::string::npos) << c.name;
    EXPECT_EQ(response.finish_reason, "error") << c.name;
    EXPECT_EQ(response.tokens_used, 0) << c.name;
  }
  EXPECT_EQ(backend.total_requests(), 4);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST_F(AnthropicFixture, StreamHandsOutEveryTextDelta) {
  server.enqueue(kPath, anthropic_stream_reply({"Hel", "", "lo"}));
  AnthropicBackend backend(anthropic_config());
  const testing::CollectedStream got = collect_pieces(backend.stream("q"));
  EXPECT_EQ(got.pieces, (Pieces{"Hel", "", "lo"}));
  EXPECT_EQ(got.end, StreamEnd::finished);
  EXPECT_EQ(server.request(0).json()["stream"], true);
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST_F(AnthropicFixture, StreamFailuresEndWithOneErrorPiece) {
  testing::FakeReply with_error = anthropic_stream_reply({"a", "b"});
  with_error.pieces.insert(with_error.pieces.end() - 3, testing::anthropic_error_event("Overloaded sk-ant-config"));
  testing::FakeReply dropped = anthropic_stream_reply({"a", "b"});
  dropped.pieces.resize(dropped.pieces.size() - 3);
  dropped.drop_after = true;
  for (const testing::FakeReply& reply : {with_error, dropped}) {
    server.enqueue(kPath, reply);
    AnthropicBackend backend(anthropic_config());
    const testing::CollectedStream got = collect_pieces(backend.stream("q"));
    ASSERT_EQ(got.pieces.size(), 3u);
    EXPECT_EQ(got.pieces[0], "a");
    EXPECT_EQ(got.pieces[1], "b");
    EXPECT_EQ(got.pieces[2].rfind("Error: ", 0), 0u) << got.pieces[2];
    EXPECT_EQ(got.pieces[2].find("sk-ant-config"), std::string::npos);
    EXPECT_EQ(got.end, StreamEnd::failed);
  }
}

TEST_F(AnthropicFixture, StreamIsLazyAndCanStopEarly) {
  testing::FakeReply reply = anthropic_stream_reply({"a", "b"});
  reply.pieces[4].delay_ms = testing::NEVER_MS;  // the second delta
  server.enqueue(kPath, reply);
  AnthropicBackend backend(anthropic_config());
  LLMStream stream = backend.stream("q");
  EXPECT_EQ(server.request_count(), 0u);
  Pieces seen;
  EXPECT_EQ(stream.consume([&seen](std::string_view piece) {
    seen.emplace_back(piece);
    return false;
  }),
            StreamEnd::stopped);
  EXPECT_EQ(seen, Pieces{"a"});
}

}  // namespace
}  // namespace zirn
