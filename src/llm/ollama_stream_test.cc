/*
 * Drives OllamaBackend::stream and list_models against a FakeLlmServer, which serves replies
 * queued per path and records what it receives. Each case uses a fresh server and backend. The
 * cases check the pieces delivered, the StreamEnd, and the request and token counters, across
 * normal replies, thinking-only replies, error statuses, broken or stalled connections, early
 * stops, multi-byte splits and overlong lines.
 */
#include <gtest/gtest.h>

#include "common/clock.h"
#include "common/text.h"
#include "llm/llm_test_util.h"
#include "llm/ollama_backend.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"

namespace zirn {
namespace {

using testing::collect_pieces;
using testing::FakeLlmServer;
using testing::make_config;
using testing::ollama_chunk;
using testing::ollama_done;
using testing::ollama_reply;
using Pieces = std::vector<std::string>;

// The 4000 reaches the request as num_predict, as the window test checks.
OllamaBackend make_backend(const FakeLlmServer& server, int timeout = static_cast<int>(testing::EVENT_WAIT_SECONDS)) {
  return OllamaBackend(make_config("ollama", "m", server.base_url(), 4000, timeout));
}

TEST(OllamaStreamTest, DeliversContentAndFallsBackToThinking) {
  struct Case {
    const char* name;
    std::vector<Json> records;
    Pieces want;
  };
  const Case cases[] = {
      {"content pieces in order", {ollama_chunk("a"), ollama_chunk("b"), ollama_done(2)}, {"a", "b"}},
      {"thinking only", {ollama_chunk("", "th"), ollama_chunk("", "ink"), ollama_done(2)}, {"think"}},
      {"thinking dropped beside content", {ollama_chunk("", "t"), ollama_chunk("x"), ollama_done(2)}, {"x"}},
      {"empty content and no message", {ollama_chunk(""), Json{{"done", false}}, ollama_chunk("y"), ollama_done()}, {"y"}},
      {"content on the final line first", {ollama_done(1, "stop", "last")}, {"last"}},
      {"nothing after done", {ollama_chunk("a"), ollama_done(1), ollama_chunk("late")}, {"a"}},
      {"no done line: thinking dropped", {ollama_chunk("", "t"), ollama_chunk("a")}, {"a"}},
  };
  for (const Case& c : cases) {
    FakeLlmServer server;
    server.enqueue("/api/chat", ollama_reply(c.records));
    OllamaBackend backend = make_backend(server);
    const testing::CollectedStream got = collect_pieces(backend.stream("q"));
    EXPECT_EQ(got.pieces, c.want) << c.name;
    EXPECT_EQ(got.end, StreamEnd::finished) << c.name;
  }
}

TEST(OllamaStreamTest, BlankLinesBetweenRecordsAreSkipped) {
  FakeLlmServer server;
  testing::FakeReply reply = ollama_reply({ollama_chunk("a")});
  // The two newlines make empty lines between records, which parse_chat_line turns into nullopt.
  reply.pieces.push_back({"\n\n"});
  reply.pieces.push_back({ollama_done(1).dump() + "\n"});
  server.enqueue("/api/chat", reply);
  EXPECT_EQ(collect_pieces(make_backend(server).stream("q")).pieces, Pieces{"a"});
}

TEST(OllamaStreamTest, CountsRequestsAndEvalCountTokens) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done(57)}));
  // This done line carries no eval_count, and the third reply has no done line at all, so neither
  // adds to the 57.
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done()}));
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("a")}));
  OllamaBackend backend = make_backend(server);
  collect_pieces(backend.stream("q"));
  EXPECT_EQ(backend.total_tokens(), 57);
  collect_pieces(backend.stream("q"));
  collect_pieces(backend.stream("q"));
  EXPECT_EQ(backend.total_tokens(), 57);
  EXPECT_EQ(backend.total_requests(), 3);
}

TEST(OllamaStreamTest, IsLazyUntilConsumed) {
  FakeLlmServer server;
  server.set_default("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done(1)}));
  OllamaBackend backend = make_backend(server);
  {
    // Building the stream and dropping it unconsumed must send no request and count none.
    LLMStream unused = backend.stream("q");
  }
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(backend.total_requests(), 0);
}

TEST(OllamaStreamTest, SendsTheSameRequestAsGenerateAndPinsTheWindow) {
  FakeLlmServer server;
  server.set_default("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done(1)}));
  OllamaBackend backend = make_backend(server);
  // A prompt of 30002 'x' gives an estimate of 10000, since integer division by 3 drops the
  // remainder.
  collect_pieces(backend.stream(std::string(30002, 'x'), "", ""));
  backend.generate("short");
  const Json streamed = server.request(0).json();
  EXPECT_EQ(streamed["stream"], true);
  EXPECT_EQ(streamed["keep_alive"], "30m");
  EXPECT_EQ(streamed["options"]["num_predict"], 4000);
  EXPECT_EQ(streamed["options"]["num_ctx"], 16384);  // 10,000 + 4,000 + 512 rounded up
  // The short generate call that follows is expected to keep the 16384 window chosen by the long
  // stream.
  EXPECT_EQ(server.request(1).json()["options"]["num_ctx"], 16384);
}

TEST(OllamaStreamTest, NoServerGivesOneErrorPiece) {
  // The closed port makes the connection fail, so the error comes from the transport path, not
  // from a status.
  OllamaBackend backend(make_config("ollama", "m", testing::closed_port_url()));
  const testing::CollectedStream got = collect_pieces(backend.stream("q"));
  ASSERT_EQ(got.pieces.size(), 1u);
  EXPECT_EQ(got.pieces[0].rfind("Error: ", 0), 0u);
  EXPECT_EQ(got.end, StreamEnd::failed);
  // Still 1, because run_stream counts the request before sending it.
  EXPECT_EQ(backend.total_requests(), 1);
}

TEST(OllamaStreamTest, ErrorStatusGivesAnErrorPieceWithCutBody) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  };
  const Case cases[] = {
      {404, R"({"error": "model 'm' not found"})", R"(Error: 404 - {"error": "model 'm' not found"})"},
      {500, std::string(900, 'z'), "Error: 500 - " + std::string(500, 'z')},
  };
  for (const Case& c : cases) {
    FakeLlmServer server;
    server.enqueue("/api/chat", testing::error_reply(c.status, c.body));
    OllamaBackend backend = make_backend(server);
    const testing::CollectedStream got = collect_pieces(backend.stream("q"));
    EXPECT_EQ(got.pieces, Pieces{c.want}) << c.status;
    EXPECT_EQ(got.end, StreamEnd::failed);
    EXPECT_EQ(backend.total_tokens(), 0);
  }
}

TEST(OllamaStreamTest, FailuresAfterPiecesEndWithAnErrorPiece) {
  testing::FakeReply dropped = ollama_reply({ollama_chunk("a"), ollama_chunk("b")});
  dropped.drop_after = true;
  testing::FakeReply stalled = ollama_reply({ollama_chunk("a"), ollama_chunk("b")});
  // A stall that never ends, which only the low-speed bound of the 3-second timeout can end.
  stalled.stall_after_ms = testing::NEVER_MS;
  testing::FakeReply garbage = ollama_reply({ollama_chunk("a"), ollama_chunk("b")});
  // An unterminated-JSON line after two good ones, so parsing fails once pieces have already gone
  // out.
  garbage.pieces.push_back({"{broken\n"});
  for (const testing::FakeReply& reply : {dropped, stalled, garbage}) {
    FakeLlmServer server;
    server.enqueue("/api/chat", reply);
    OllamaBackend backend = make_backend(server, 3);  // a stall of 3 s ends the stream
    const testing::CollectedStream got = collect_pieces(backend.stream("q"));
    ASSERT_EQ(got.pieces.size(), 3u);
    EXPECT_EQ(got.pieces[0], "a");
    EXPECT_EQ(got.pieces[1], "b");
    EXPECT_EQ(got.pieces[2].rfind("Error: ", 0), 0u) << got.pieces[2];
    EXPECT_EQ(got.end, StreamEnd::failed);
    // No done line is ever read, so no tokens are added.
    EXPECT_EQ(backend.total_tokens(), 0);
  }
}

TEST(OllamaStreamTest, ConsumerCanStopEarly) {
  FakeLlmServer server;
  testing::FakeReply reply = ollama_reply({ollama_chunk("first"), ollama_chunk("second"), ollama_done(9)});
  // If the stream waited for this piece, it would hit the 60 s request bound.
  reply.pieces[1].delay_ms = testing::NEVER_MS;  // never waited for
  server.enqueue("/api/chat", reply);
  OllamaBackend backend = make_backend(server, 60);
  Pieces seen;
  const Stopwatch clock;
  const StreamEnd end = backend.stream("q").consume([&seen](std::string_view piece) {
    seen.emplace_back(piece);
    // Returning false stops the stream after the first piece.
    return false;
  });
  EXPECT_LT(clock.elapsed_seconds(), 30);  // the request's own bound (60 s) did not end it
  EXPECT_EQ(seen, Pieces{"first"});
  EXPECT_EQ(end, StreamEnd::stopped);
  EXPECT_EQ(backend.total_requests(), 1);
  EXPECT_EQ(backend.total_tokens(), 0);
}

TEST(OllamaStreamTest, ConsumerExceptionsReachTheConsumer) {
  FakeLlmServer server;
  server.enqueue("/api/chat", ollama_reply({ollama_chunk("a"), ollama_done(1)}));
  OllamaBackend backend = make_backend(server);
  // The sink's exception must come out of consume, not be turned into an error piece.
  EXPECT_THROW(backend.stream("q").consume([](std::string_view) -> bool { throw std::logic_error("sink"); }),
               std::logic_error);
}

TEST(OllamaStreamTest, MultiByteCharactersSplitAcrossPacketsArriveWhole) {
  FakeLlmServer server;
  const std::string line = ollama_chunk("héllo wörld ✓").dump(-1, ' ', false) + "\n";
  testing::FakeReply reply = ollama_reply({});
  // Cut the line inside the two-byte "é" and the three-byte "✓".
  const std::size_t cut1 = line.find("é") + 1;
  // The +2 lands after two of the three bytes of "✓", and the +1 above lands after the first byte
  // of "é".
  const std::size_t cut2 = line.find("✓") + 2;
  reply.pieces = {{line.substr(0, cut1)}, {line.substr(cut1, cut2 - cut1), 30}, {line.substr(cut2), 30},
                  {ollama_done(1).dump() + "\n"}};
  server.enqueue("/api/chat", reply);
  const testing::CollectedStream got = collect_pieces(make_backend(server).stream("q"));
  ASSERT_EQ(got.pieces.size(), 1u);
  // Line framing joins the bytes before parsing, so the text arrives as one whole piece.
  EXPECT_EQ(got.pieces[0], "héllo wörld ✓");
  EXPECT_TRUE(is_valid_utf8(got.pieces[0]));
}

TEST(OllamaStreamTest, OverlongLineFailsInsteadOfGrowing) {
  FakeLlmServer server;
  testing::FakeReply reply = ollama_reply({});
  // Six 1 MiB chunks with no newline form one 6 MiB line, which must end in a single error piece
  // rather than being buffered without limit.
  const std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 6; ++i) reply.pieces.push_back({chunk});
  server.enqueue("/api/chat", reply);
  const testing::CollectedStream got = collect_pieces(make_backend(server).stream("q"));
  ASSERT_EQ(got.pieces.size(), 1u);
  EXPECT_EQ(got.pieces[0].rfind("Error: ", 0), 0u);
}

TEST(OllamaListModelsTest, ListsNamesFromTheLocalAddressOnly) {
  FakeLlmServer server;
  server.enqueue("/api/tags", testing::ollama_tags_reply({"llama3:8b", "qwen2.5:7b"}));
  // Points the address list_models uses at the fake server for this scope.
  testing::ScopedOllamaUrl moved(server.base_url());
  EXPECT_EQ(OllamaBackend::list_models(), (Pieces{"llama3:8b", "qwen2.5:7b"}));
  // list_models never sets a method, and the request still goes out as a GET.
  EXPECT_EQ(server.request(0).method, "GET");
}

TEST(OllamaListModelsTest, AnyFailureGivesAnEmptyList) {
  struct Case {
    const char* name;
    testing::FakeReply reply;
  };
  const Case cases[] = {
      {"status 500", testing::error_reply(500, R"({"models": [{"name": "a"}]})")},
      {"not json", testing::error_reply(200, "nope")},
      {"element without name", testing::error_reply(200, R"({"models": [{"name": "a"}, {"size": 1}]})")},
      {"no models member", testing::error_reply(200, R"({})")},
  };
  for (const Case& c : cases) {
    FakeLlmServer server;
    server.enqueue("/api/tags", c.reply);
    testing::ScopedOllamaUrl moved(server.base_url());
    EXPECT_TRUE(OllamaBackend::list_models().empty()) << c.name;
  }
  // A closed port gives a transport error, which also yields an empty list.
  testing::ScopedOllamaUrl nothing(testing::closed_port_url());
  EXPECT_TRUE(OllamaBackend::list_models().empty());
}

}  // namespace
}  // namespace zirn
