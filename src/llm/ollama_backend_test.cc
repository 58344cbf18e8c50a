#include "llm/ollama_backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "llm/llm_test_util.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"

namespace zirn {
namespace {

using testing::FakeLlmServer;
using testing::make_config;
using testing::ollama_chunk;
using testing::ollama_done;
using testing::ollama_reply;

OllamaBackend make_backend(const FakeLlmServer& server, std::int64_t max_tokens = 4000,
                           int timeout = static_cast<int>(testing::EVENT_WAIT_SECONDS)) {
  return OllamaBackend(make_config("ollama", "m", server.base_url(), max_tokens, timeout));
}

std::string captured(const std::function<void()>& body) {
  ::testing::internal::CaptureStdout();
  body();
  return ::testing::internal::GetCapturedStdout();
}

TEST(OllamaBackendTest, BuildsSeparateSystemAndContextMessages) {
  EXPECT_EQ(OllamaBackend::_build_messages("P"), Json::parse(R"([{"role": "user", "content": "P"}])"));
  EXPECT_EQ(OllamaBackend::_build_messages("P", "S", "C"),
            Json::parse(R"([{"role": "system", "content": "S"}, {"role": "system", "content": "Context:\nC"},
                             {"role": "user", "content": "P"}])"));
  EXPECT_EQ(OllamaBackend::_build_messages("P", "", ""), OllamaBackend::_build_messages("P"));
}

TEST(OllamaBackendTest, ContextWindowIsBucketedFlooredAndOnlyGrows) {
  OllamaBackend backend(make_config("ollama", "m"));
  struct Case {
    std::int64_t estimate;
    std::int64_t want;
  };
  const Case cases[] = {{0, 8192}, {3680, 8192}, {3681, 12288}, {10000, 16384}, {0, 16384}};
  for (const Case& c : cases) EXPECT_EQ(backend._pick_ctx(c.estimate), c.want) << c.estimate;
}

TEST(OllamaBackendTest, ContextWindowSaturatesOnHugeBudgets) {
  OllamaBackend backend(make_config("ollama", "m", {}, std::numeric_limits<std::int64_t>::max()));
  const std::int64_t window = backend._pick_ctx(std::numeric_limits<std::int64_t>::max());
  EXPECT_GT(window, 0);
  EXPECT_EQ(window % 4096, 0);
}

TEST(OllamaBackendTest, ConcurrentWindowRaisesKeepTheLargest) {
  OllamaBackend backend(make_config("ollama", "m", {}, 0));
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&backend, t] {
      for (int i = 0; i < 2000; ++i) backend._pick_ctx((i * 8 + t) * 3);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(backend._pick_ctx(0), ((1999 * 8 + 7) * 3 + 512 + 4095) / 4096 * 4096);
}

TEST(OllamaBackendTest, SendsTheChatRequestAndJoinsContent) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("Hel"), ollama_chunk("lo"), ollama_done(2, "stop")}));
  OllamaBackend backend = make_backend(server);

  const LLMResponse response = backend.generate("P", "S", "C");

  EXPECT_EQ(response.text, "Hello");
  EXPECT_EQ(response.tokens_used, 2);
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_EQ(response.backend, "ollama");
  EXPECT_EQ(response.model, "m");
  ASSERT_TRUE(response.raw_response);
  EXPECT_EQ((*response.raw_response)["eval_count"], 2);
  EXPECT_EQ(backend.total_tokens(), 2);
  EXPECT_EQ(backend.total_requests(), 1);

  const testing::RecordedRequest request = server.request(0);
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/chat");
  const Json body = request.json();
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "stream", "keep_alive", "options"}));
  EXPECT_EQ(body["model"], "m");
  EXPECT_EQ(body["stream"], true);
  EXPECT_EQ(body["keep_alive"], "30m");
  EXPECT_EQ(body["messages"], OllamaBackend::_build_messages("P", "S", "C"));
  EXPECT_EQ(body["options"]["num_predict"], 4000);
  EXPECT_EQ(body["options"]["num_ctx"], 8192);
  EXPECT_DOUBLE_EQ(body["options"]["temperature"].get<double>(), 0.3);
}

TEST(OllamaBackendTest, TokenCountsFromEvalCountOrEstimate) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    std::int64_t want_tokens;
    const char* want_finish;
  };
  const Case cases[] = {
      {"estimate from 10 content + 3 thinking chars", {ollama_chunk("0123456789", "abc"), ollama_done()}, 3, "stop"},
      {"eval_count 0 is kept", {ollama_chunk("0123456789"), ollama_done(0)}, 0, "stop"},
      {"no final record", {ollama_chunk("12345678")}, 2, "complete"},
  };
  for (const Case& c : cases) {
    FakeLlmServer server;
    server.enqueue("/api/chat", ollama_reply(c.records));
    OllamaBackend backend = make_backend(server);
    const LLMResponse response = backend.generate("q");
    EXPECT_EQ(response.tokens_used, c.want_tokens) << c.name;
    EXPECT_EQ(response.finish_reason, c.want_finish) << c.name;
    EXPECT_EQ(backend.total_tokens(), c.want_tokens) << c.name;
  }
}

TEST(OllamaBackendTest, ReplyWithoutFinalRecordHasEmptyRawResponse) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("x")}));
  const LLMResponse response = make_backend(server).generate("q");
  ASSERT_TRUE(response.raw_response);
  EXPECT_EQ(*response.raw_response, Json::object());
}

TEST(OllamaBackendTest, LinesAfterTheFinalRecordAreNotRead) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done(1), ollama_chunk("late")}));
  EXPECT_EQ(make_backend(server).generate("q").text, "a");
}

TEST(OllamaBackendTest, ContentAndThinkingMarksReasoningWithoutRetry) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("", "hmm"), ollama_chunk("answer"), ollama_done(5)}));
  OllamaBackend backend = make_backend(server);
  EXPECT_FALSE(backend._is_reasoning_model());
  EXPECT_EQ(backend.generate("q").text, "answer");
  EXPECT_TRUE(backend._is_reasoning_model());
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OllamaBackendTest, WhitespaceThinkingDoesNotRetry) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("", "  "), ollama_done(1)}));
  OllamaBackend backend = make_backend(server);
  EXPECT_EQ(backend.generate("q").text, "");
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_TRUE(backend._is_reasoning_model());
}

TEST(OllamaBackendTest, ReasoningRetryDoublesBudgetAndUsesItsAnswer) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk(" ", "t"), ollama_done(7, "length")}));
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("four"), ollama_done(11, "stop")}));
  OllamaBackend backend = make_backend(server);
  std::string log;
  LLMResponse response;
  log = captured([&] { response = backend.generate(std::string(3000, 'x')); });

  EXPECT_EQ(response.text, "four");
  EXPECT_EQ(response.tokens_used, 11);
  EXPECT_EQ(response.finish_reason, "stop");
  EXPECT_EQ(backend.total_tokens(), 7);  // the first reply's count only
  EXPECT_EQ(backend.total_requests(), 1);
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.request(0).json()["options"]["num_ctx"], 8192);
  EXPECT_EQ(server.request(1).json()["options"]["num_predict"], 8000);
  EXPECT_EQ(server.request(1).json()["options"]["num_ctx"], 16384);
  EXPECT_NE(log.find("  [OLLAMA] Reasoning model (m): 1 thinking tokens, 0 content tokens (done_reason=length), "
                     "retrying with 2x budget..."),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("  [OLLAMA] Retry succeeded: 4 chars content"), std::string::npos) << log;
  EXPECT_GE(backend._pick_ctx(0), 16384);  // the retry's window stays pinned
}

TEST(OllamaBackendTest, RetryWithoutContentFallsBackToThinking) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("", "deep "), ollama_chunk("", "thought"), ollama_done(3)}));
  server.enqueue("/api/chat", testing::error_reply(500, R"({"error": "model crashed"})"));
  OllamaBackend backend = make_backend(server);
  LLMResponse response;
  const std::string log = captured([&] { response = backend.generate("q"); });
  EXPECT_EQ(response.text, "deep thought");
  EXPECT_EQ(response.tokens_used, 3);
  EXPECT_NE(response.finish_reason, "error");
  EXPECT_NE(log.find("  [OLLAMA] Retry still no content, using thinking fallback"), std::string::npos) << log;
}

TEST(OllamaBackendTest, RetryFailureFallsBackToThinking) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("", "t1"), ollama_done(3)}));
  server.enqueue("/api/chat", testing::error_reply(502, "<html>bad gateway</html>", "text/html"));
  OllamaBackend backend = make_backend(server);
  LLMResponse response;
  const std::string log = captured([&] { response = backend.generate("q"); });
  EXPECT_EQ(response.text, "t1");
  EXPECT_NE(response.finish_reason, "error");
  EXPECT_NE(log.find("  [OLLAMA] Retry failed: "), std::string::npos) << log;
  EXPECT_NE(log.find(", using thinking fallback"), std::string::npos) << log;
}

TEST(OllamaBackendTest, ErrorStatusGivesCutErrorTextAndLogLine) {
  FakeLlmServer server;
  const std::string long_body(800, 'e');
  server.enqueue("/api/chat", testing::error_reply(404, "model not found", "text/plain"));
  server.enqueue("/api/chat", testing::error_reply(500, long_body, "text/plain"));
  OllamaBackend backend = make_backend(server);

  LLMResponse short_reply;
  std::string log = captured([&] { short_reply = backend.generate("q"); });
  EXPECT_EQ(short_reply.text, "Error: 404 - model not found");
  EXPECT_EQ(short_reply.finish_reason, "error");
  EXPECT_EQ(short_reply.tokens_used, 0);
  EXPECT_FALSE(short_reply.raw_response);
  EXPECT_NE(log.find("  [OLLAMA] HTTP 404: model not found"), std::string::npos) << log;

  LLMResponse long_reply;
  log = captured([&] { long_reply = backend.generate("q"); });
  EXPECT_EQ(long_reply.text, "Error: 500 - " + std::string(500, 'e'));
  EXPECT_NE(log.find("  [OLLAMA] HTTP 500: " + std::string(200, 'e') + "\n"), std::string::npos);
  EXPECT_EQ(backend.total_tokens(), 0);
  EXPECT_EQ(backend.total_requests(), 2);
}

TEST(OllamaBackendTest, NoServerGivesTheFixedConnectMessage) {
  OllamaBackend backend(make_config("ollama", "m", testing::closed_port_url()));
  const LLMResponse response = backend.generate("q");
  EXPECT_EQ(response.text, "Error: Cannot connect to Ollama. Is it running?");
  EXPECT_EQ(response.finish_reason, "error");
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST(OllamaBackendTest, TransportAndProtocolFailuresBecomeErrorReplies) {
  struct Case {
    const char* name;
    testing::FakeReply reply;
  };
  testing::FakeReply stalled = ollama_reply({ollama_chunk("partial")});
  stalled.stall_after_ms = testing::NEVER_MS;
  testing::FakeReply dropped = ollama_reply({ollama_chunk("partial")});
  dropped.drop_after = true;
  testing::FakeReply not_json = ollama_reply({});
  not_json.pieces.push_back({"this is not json\n"});
  testing::FakeReply not_object = ollama_reply({});
  not_object.pieces.push_back({"[1, 2]\n"});
  testing::FakeReply bad_message = ollama_reply({});
  bad_message.pieces.push_back({R"({"message": "text", "done": false})"
                                "\n"});
  const Case cases[] = {{"stall", stalled},
                        {"dropped", dropped},
                        {"not json", not_json},
                        {"not an object", not_object},
                        {"message not an object", bad_message}};
  for (const Case& c : cases) {
    FakeLlmServer server;
    server.enqueue("/api/chat", c.reply);
    OllamaBackend backend = make_backend(server, 4000, 3);  // a stall of 3 s ends the request
    const LLMResponse response = backend.generate("q");
    EXPECT_EQ(response.text.rfind("Error: ", 0), 0u) << c.name << ": " << response.text;
    EXPECT_NE(response.text, "Error: Cannot connect to Ollama. Is it running?") << c.name;
    EXPECT_EQ(response.finish_reason, "error") << c.name;
    EXPECT_EQ(response.tokens_used, 0) << c.name;
  }
}

TEST(OllamaBackendTest, BaseUrlIsJoinedUnchanged) {
  FakeLlmServer server;
  server.enqueue("//api/chat", ollama_reply({ollama_chunk("ok"), ollama_done(1)}));
  OllamaBackend backend(make_config("ollama", "m", server.base_url() + "/"));
  EXPECT_EQ(backend.base_url(), server.base_url() + "/");
  EXPECT_EQ(backend.generate("q").text, "ok");
  EXPECT_EQ(server.request(0).path, "//api/chat");
}

TEST(OllamaBackendTest, EmptyBaseUrlMeansTheLocalAddress) {
  testing::ScopedOllamaUrl moved("http://127.0.0.1:1");
  EXPECT_EQ(OllamaBackend(make_config("ollama", "m", std::string())).base_url(), "http://127.0.0.1:1");
  EXPECT_EQ(OllamaBackend(make_config("ollama", "m")).base_url(), "http://127.0.0.1:1");
}

TEST(OllamaBackendTest, OnlyHttpBaseUrlsAreContacted) {
  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1:21", "gopher://127.0.0.1"}) {
    OllamaBackend backend(make_config("ollama", "m", std::string(url)));
    const LLMResponse response = backend.generate("q");
    EXPECT_EQ(response.finish_reason, "error") << url;
    EXPECT_NE(response.text.find("http:// or https://"), std::string::npos) << response.text;
  }
}

TEST(OllamaBackendTest, RedirectsAreNotFollowed) {
  FakeLlmServer server;
  testing::FakeReply redirect = testing::error_reply(307, "moved");
  redirect.headers.emplace_back("Location", server.url("/elsewhere"));
  server.enqueue("/api/chat", redirect);
  server.enqueue("/elsewhere", ollama_reply({ollama_chunk("followed"), ollama_done(1)}));
  const LLMResponse response = make_backend(server).generate("q");
  EXPECT_EQ(response.text, "Error: 307 - moved");
  EXPECT_EQ(server.request_count(), 1u);
}

TEST(OllamaBackendTest, CredentialsInTheBaseUrlNeverReachTextsOrLogs) {
  FakeLlmServer server;
  server.enqueue("/api/chat", testing::error_reply(401, "denied for http://alice:s3cret@host", "text/plain"));
  const std::string url = "http://alice:s3cret@127.0.0.1:" + std::to_string(server.port());
  OllamaBackend backend(make_config("ollama", "m", url));
  LLMResponse response;
  const std::string log = captured([&] { response = backend.generate("q"); });
  EXPECT_EQ(response.text.find("s3cret"), std::string::npos) << response.text;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(server.request(0).header("Authorization").rfind("Basic ", 0), 0u);
}

}  // namespace
}  // namespace zirn
