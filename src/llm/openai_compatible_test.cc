/*
 * Tests the OpenAI and Groq chat backends against a local FakeLlmServer. ScopedEndpoint points
 * each provider's vendor endpoint at that server, and ScopedEnv sets or clears the API key
 * variables for the scope of a test. Each test queues whole or streamed replies for a path, then
 * calls generate or stream. It then checks the recorded requests (headers, path, JSON body), the
 * returned LLMResponse or stream pieces, and the backend's request and token counters. The failure
 * tests require a normal reply instead of an exception: text starting with "Error: ", finish
 * reason "error", zero tokens, and the configured key never appearing in the text.
 */
#include "llm/openai_compatible.h"

#include <gtest/gtest.h>

#include "llm/llm_test_util.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::collect_pieces;
using testing::FakeLlmServer;
using testing::openai_stream_reply;
using testing::openai_whole_reply;
using testing::ScopedEndpoint;
using testing::ScopedEnv;
using Pieces = std::vector<std::string>;

// The fake server answers on this path; it is also appended to the closed-port URL, so refused
// connections target the same path.
constexpr const char* kPath = "/v1/chat/completions";

// Builds an openai/gpt-4o config with max_tokens 1000. The key defaults to "sk-config", the string
// the redaction checks search for; pass "" or std::nullopt to force the environment fallback.
LLMConfig openai_config(std::optional<std::string> key = "sk-config") {
  LLMConfig config = testing::make_config("openai", "gpt-4o");
  config.api_key = std::move(key);
  config.max_tokens = 1000;
  return config;
}

// Members are built in declaration order, so server exists before endpoint reads its url. With
// OPENAI_API_KEY cleared, only the configured key can authenticate. Destruction runs in reverse,
// so the variable and endpoint are restored before the server goes away.
struct OpenAIFixture : ::testing::Test {
  FakeLlmServer server;
  ScopedEndpoint endpoint{"openai", server.url(kPath)};
  ScopedEnv no_env_key{"OPENAI_API_KEY", std::nullopt};
};

// Key precedence: a non-empty configured key wins; an empty or absent one falls back to
// OPENAI_API_KEY; if that is empty too, the constructor throws LLMConfigError and no request is
// made.
TEST(OpenAIKeyTest, ConfiguredKeyWinsThenEnvironmentThenFailure) {
  FakeLlmServer server;
  ScopedEndpoint endpoint("openai", server.url(kPath));
  // One default reply answers all three generate calls below.
  server.set_default(kPath, openai_whole_reply("ok", 1));
  {
    // Scoped so the variable is restored before the empty-value check further down.
    ScopedEnv env("OPENAI_API_KEY", "sk-env");
    OpenAIBackend(openai_config("sk-config")).generate("q");
    OpenAIBackend(openai_config("")).generate("q");
    OpenAIBackend(openai_config(std::nullopt)).generate("q");
  }
  // Requests are recorded in call order, so indexes 0 to 2 match the three backends above; an
  // empty configured key behaves like no key.
  EXPECT_EQ(server.request(0).header("Authorization"), "Bearer sk-config");
  EXPECT_EQ(server.request(1).header("Authorization"), "Bearer sk-env");
  EXPECT_EQ(server.request(2).header("Authorization"), "Bearer sk-env");

  // An empty variable counts as unset, so with no configured key the constructor must throw.
  ScopedEnv empty("OPENAI_API_KEY", "");
  try {
    OpenAIBackend backend(openai_config(std::nullopt));
    FAIL() << "made a backend without a key";
  } catch (const LLMConfigError& error) {
    EXPECT_STREQ(error.what(), "OpenAI API key required. Set OPENAI_API_KEY env var.");
  }
}

// Groq ignores OPENAI_API_KEY even when it is set: with GROQ_API_KEY unset it throws, and the
// message names its own variable.
TEST(OpenAIKeyTest, GroqReadsItsOwnVariable) {
  ScopedEnv openai("OPENAI_API_KEY", "sk-openai");
  ScopedEnv groq("GROQ_API_KEY", std::nullopt);
  LLMConfig config = openai_config(std::nullopt);
  config.backend = "groq";
  try {
    GroqBackend backend(config);
    FAIL() << "made a backend without a key";
  } catch (const LLMConfigError& error) {
    EXPECT_STREQ(error.what(), "Groq API key required. Set GROQ_API_KEY env var.");
  }
}

TEST(OpenAIEndpointTest, VendorEndpointsAreHttpsOnly) {
  for (const char* provider : {"openai", "groq", "anthropic"}) {
    const HostedEndpoint endpoint = hosted_endpoint(provider);
    EXPECT_EQ(endpoint.url.rfind("https://", 0), 0u) << provider;
    EXPECT_TRUE(endpoint.https_only) << provider;
  }
}

// The body keys must come out in this order: model, messages, temperature, max_tokens. The system
// prompt and the context each become a separate system message ahead of the user message. Context
// is prefixed with "Context:\n", and an empty system prompt is dropped rather than sent empty.
TEST_F(OpenAIFixture, SendsTheMessagesAndFieldsOfTheConfiguration) {
  server.set_default(kPath, openai_whole_reply("ok", 5));
  LLMConfig config = openai_config();
  config.base_url = "http://127.0.0.1:1";  // ignored: the vendor endpoint is fixed
  config.timeout = 1;
  config.temperature = 0.7;
  OpenAIBackend backend(config);
  backend.generate("P");
  backend.generate("P", "S", "C");
  backend.generate("P", "", "C");

  const Json first = server.request(0).json();
  std::vector<std::string> keys;
  for (const auto& item : first.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "temperature", "max_tokens"}));
  EXPECT_EQ(first["model"], "gpt-4o");
  EXPECT_EQ(first["max_tokens"], 1000);
  EXPECT_DOUBLE_EQ(first["temperature"].get<double>(), 0.7);
  EXPECT_EQ(first["messages"], Json::parse(R"([{"role": "user", "content": "P"}])"));
  EXPECT_EQ(server.request(1).json()["messages"],
            Json::parse(R"([{"role": "system", "content": "S"}, {"role": "system", "content": "Context:\nC"},
                             {"role": "user", "content": "P"}])"));
  EXPECT_EQ(server.request(2).json()["messages"],
            Json::parse(R"([{"role": "system", "content": "Context:\nC"}, {"role": "user", "content": "P"}])"));
  EXPECT_EQ(server.request(0).path, kPath);
  EXPECT_EQ(server.request(0).method, "POST");
}

TEST_F(OpenAIFixture, ReadsTheReplyAndCountsTokens) {
  // This reply reports 42 tokens, finish reason "length" and a dated model name; the second reply
  // carries no usage block.
  server.enqueue(kPath, openai_whole_reply("Four.", 42, "length", "gpt-4o-2024-08-06"));
  server.enqueue(kPath, openai_whole_reply("0123456789", std::nullopt));
  OpenAIBackend backend(openai_config());

  const LLMResponse first = backend.generate("q");
  EXPECT_EQ(first.text, "Four.");
  EXPECT_EQ(first.tokens_used, 42);
  EXPECT_EQ(first.finish_reason, "length");
  // The response names the configured model, while the server's dated name stays reachable through
  // raw_response.
  EXPECT_EQ(first.model, "gpt-4o");
  EXPECT_EQ(first.backend, "openai");
  ASSERT_TRUE(first.raw_response);
  EXPECT_EQ((*first.raw_response)["model"], "gpt-4o-2024-08-06");

  const LLMResponse second = backend.generate("q");
  EXPECT_EQ(second.tokens_used, 2);  // no usage: 10 characters / 4
  // Counters accumulate across calls: 42 from usage plus 2 estimated gives 44.
  EXPECT_EQ(backend.total_tokens(), 44);
  EXPECT_EQ(backend.total_requests(), 2);
}

// Each failure shape must come back as a reply: text with the case's prefix and no key (a vendor
// 401 message that echoes the key is rewritten to [redacted]), finish reason "error", zero tokens,
// and the backend name still set.
TEST_F(OpenAIFixture, FailuresBecomeErrorRepliesWithoutTheKey) {
  struct Case {
    const char* name;
    testing::FakeReply reply;
    const char* want_start;
  };
  // This reply never sends headers; only the tight bounds applied in the loop make the call give
  // up.
  testing::FakeReply stalled = openai_whole_reply("late", 1);
  stalled.delay_before_headers_ms = testing::NEVER_MS;
  // A 302 that points to another path on the same server; the expected text shows the status, so
  // the redirect must not be followed.
  testing::FakeReply redirect = testing::error_reply(302, "");
  redirect.headers.emplace_back("Location", server.url("/elsewhere"));
  const Case cases[] = {
      {"refused key echoed by the vendor",
       testing::error_reply(401, R"({"error": {"message": "Incorrect API key provided: sk-config"}})"),
       "Error: Error code: 401 - Incorrect API key provided: [redacted]"},
      {"rate limit", testing::error_reply(429, R"({"error": {"message": "Rate limit reached"}})"),
       "Error: Error code: 429 - Rate limit reached"},
      {"html error page", testing::error_reply(503, "<html>down</html>", "text/html"),
       "Error: Error code: 503 - <html>down</html>"},
      {"empty choices", testing::error_reply(200, R"({"choices": []})"), "Error: "},
      {"null content", testing::error_reply(200, R"({"choices": [{"message": {"content": null}}]})"), "Error: "},
      {"not json", testing::error_reply(200, "garbage"), "Error: "},
      {"stall", stalled, "Error: Connection error: "},
      {"redirect not followed", redirect, "Error: Error code: 302"},
  };
  // One backend serves every case, so its counters total across all of them.
  OpenAIBackend backend(openai_config());
  for (const Case& c : cases) {
    server.enqueue(kPath, c.reply);
    std::optional<ScopedEndpoint> tight;  // only a short bound ends the stall
    // Only the stall case swaps in the tighter endpoint, and only for that iteration of the loop.
    if (std::string_view(c.name) == "stall") tight.emplace("openai", server.url(kPath), 5, 3);
    const LLMResponse response = backend.generate("q");
    EXPECT_EQ(response.text.rfind(c.want_start, 0), 0u) << c.name << ": " << response.text;
    EXPECT_EQ(response.text.find("sk-config"), std::string::npos) << c.name;
    EXPECT_EQ(response.finish_reason, "error") << c.name;
    EXPECT_EQ(response.tokens_used, 0) << c.name;
    EXPECT_EQ(response.backend, "openai") << c.name;
  }
  // All eight failures count as requests but add no tokens, and get_stats reports the same request
  // count.
  EXPECT_EQ(backend.total_requests(), static_cast<std::int64_t>(std::size(cases)));
  EXPECT_EQ(backend.total_tokens(), 0);
  EXPECT_EQ(backend.get_stats()["total_requests"], std::size(cases));
}

// closed_port_url gives an address where nothing listens, so the connect fails and is reported
// with the same prefix as the stall case.
TEST_F(OpenAIFixture, ConnectionRefusedIsAnErrorReply) {
  ScopedEndpoint nowhere("openai", testing::closed_port_url() + kPath);
  OpenAIBackend backend(openai_config());
  const LLMResponse response = backend.generate("q");
  EXPECT_EQ(response.text.rfind("Error: Connection error: ", 0), 0u) << response.text;
}

// Empty and null deltas are dropped, so only A and B reach the consumer and the stream ends as
// finished. The body sets "stream": true with the system prompt first. A streamed call counts as a
// request but adds no tokens.
TEST_F(OpenAIFixture, StreamSkipsEmptyDeltasAndStopsAtDone) {
  server.enqueue(kPath, openai_stream_reply({"A", "", std::nullopt, "B"}));
  OpenAIBackend backend(openai_config());
  const testing::CollectedStream got = collect_pieces(backend.stream("q", "S"));
  EXPECT_EQ(got.pieces, (Pieces{"A", "B"}));
  EXPECT_EQ(got.end, StreamEnd::finished);
  const Json body = server.request(0).json();
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["messages"][0]["content"], "S");
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

// Creating and destroying a stream without reading it sends nothing and counts nothing.
TEST_F(OpenAIFixture, StreamIsLazy) {
  OpenAIBackend backend(openai_config());
  { LLMStream unused = backend.stream("q"); }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(backend.total_requests(), 0);
}

// Three ways a stream can break after two pieces: the connection drops, the server stalls forever,
// or the vendor sends an error event that contains the key. Each must yield A, B, then exactly one
// "Error: " piece with the key removed, and end as failed.
TEST_F(OpenAIFixture, StreamFailuresEndWithOneErrorPiece) {
  testing::FakeReply dropped = openai_stream_reply({"A", "B"}, false);
  dropped.drop_after = true;
  testing::FakeReply stalled = openai_stream_reply({"A", "B"}, false);
  stalled.stall_after_ms = testing::NEVER_MS;
  testing::FakeReply vendor_error = openai_stream_reply({"A", "B"}, false);
  vendor_error.pieces.push_back({"data: {\"error\": {\"message\": \"server overloaded sk-config\"}}\n\n"});
  for (const testing::FakeReply& reply : {dropped, stalled, vendor_error}) {
    server.enqueue(kPath, reply);
    std::optional<ScopedEndpoint> tight;  // only a short bound ends the stall
    // stall_after_ms is positive only for the stalled reply, which alone needs the tight bounds.
    if (reply.stall_after_ms > 0) tight.emplace("openai", server.url(kPath), 5, 3);
    OpenAIBackend backend(openai_config());
    const testing::CollectedStream got = collect_pieces(backend.stream("q"));
    ASSERT_EQ(got.pieces.size(), 3u);
    EXPECT_EQ(got.pieces[0], "A");
    EXPECT_EQ(got.pieces[1], "B");
    EXPECT_EQ(got.pieces[2].rfind("Error: ", 0), 0u) << got.pieces[2];
    EXPECT_EQ(got.pieces[2].find("sk-config"), std::string::npos);
    EXPECT_EQ(got.end, StreamEnd::failed);
  }
}

// A non-200 status on a stream yields a single piece with the same message format as generate,
// with the key redacted.
TEST_F(OpenAIFixture, StreamErrorStatusGivesTheVendorText) {
  server.enqueue(kPath, testing::error_reply(401, R"({"error": {"message": "bad key sk-config"}})"));
  OpenAIBackend backend(openai_config());
  EXPECT_EQ(collect_pieces(backend.stream("q")).pieces, Pieces{"Error: Error code: 401 - bad key [redacted]"});
}

// Piece B is delayed forever, so this test can only finish if consume stops reading as soon as the
// callback returns false; the end is then reported as stopped.
TEST_F(OpenAIFixture, StreamConsumerCanStopEarly) {
  testing::FakeReply reply = openai_stream_reply({"A", "B", "C"});
  reply.pieces[1].delay_ms = testing::NEVER_MS;
  server.enqueue(kPath, reply);
  OpenAIBackend backend(openai_config());
  Pieces seen;
  const StreamEnd end = backend.stream("q").consume([&seen](std::string_view piece) {
    seen.emplace_back(piece);
    return false;
  });
  EXPECT_EQ(seen, Pieces{"A"});
  EXPECT_EQ(end, StreamEnd::stopped);
}

// The openai endpoint points at a closed port, so any request sent there would fail. Groq must use
// its own path and GROQ_API_KEY and name itself "groq". Its stats count both calls, while tokens
// come only from the whole reply (3).
TEST(GroqBackendTest, TalksToItsOwnEndpointAndNamesItself) {
  FakeLlmServer server;
  ScopedEndpoint openai("openai", testing::closed_port_url() + kPath);
  ScopedEndpoint groq("groq", server.url("/openai/v1/chat/completions"));
  ScopedEnv key("GROQ_API_KEY", "gsk-env");
  server.enqueue("/openai/v1/chat/completions", openai_whole_reply("hi", 3));
  server.enqueue("/openai/v1/chat/completions", openai_stream_reply({"h", "i"}));
  GroqBackend backend(testing::make_config("groq", "llama-3.3-70b-versatile"));
  const LLMResponse response = backend.generate("q");
  EXPECT_EQ(response.text, "hi");
  EXPECT_EQ(response.backend, "groq");
  EXPECT_EQ(collect_pieces(backend.stream("q")).pieces, (Pieces{"h", "i"}));
  EXPECT_EQ(server.request(0).header("Authorization"), "Bearer gsk-env");
  EXPECT_EQ(backend.get_stats(), Json::parse(R"({"backend": "groq", "model": "llama-3.3-70b-versatile",
                                                 "total_tokens": 3, "total_requests": 2})"));
}

}  // namespace
}  // namespace zirn
