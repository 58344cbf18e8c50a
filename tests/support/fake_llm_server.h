#pragma once
// A scripted HTTP peer on 127.0.0.1 standing in for an LLM service (Ollama,
// OpenAI, Groq, Anthropic). It records every request (method, path, headers,
// body) and answers each from a script queued per path: a status, a body sent
// in pieces with chosen delays, and optionally a stall before the reply, a
// stall after the pieces, or a dropped connection. fake_llm_protocols.h builds
// the replies of each protocol.
//
//   FakeLlmServer server;
//   server.enqueue("/api/chat", ollama_reply({ollama_chunk("Hi"), ollama_done(2)}));
//   backend.generate("question");
//   EXPECT_EQ(server.request(0).path, "/api/chat");
//
// Thread-safe: the server answers on its own threads; scripts and records are
// locked. The destructor ends stalls at once and joins the server.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace zirn::testing {

struct FakePiece {
  std::string data;
  int delay_ms = 0;  // wait before sending this piece
};

struct FakeReply {
  int status = 200;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra reply headers
  std::vector<FakePiece> pieces;  // the body, sent chunked in this order
  int delay_before_headers_ms = 0;  // hold the request before answering at all
  int stall_after_ms = 0;           // after the pieces, hold the connection open
  bool drop_after = false;          // then close it without ending the body
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Case-insensitive; empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // The body as JSON; a null value when it isn't JSON.
  Json json() const;
};

class FakeLlmServer {
 public:
  FakeLlmServer();  // binds 127.0.0.1:<free port> and starts serving
  ~FakeLlmServer();
  FakeLlmServer(const FakeLlmServer&) = delete;
  FakeLlmServer& operator=(const FakeLlmServer&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;
  int port() const;

  // The next request to `path` gets `reply` (first in, first out).
  void enqueue(const std::string& path, FakeReply reply);
  // Requests to `path` with nothing queued get `reply`. Without either, 404.
  void set_default(const std::string& path, FakeReply reply);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  RecordedRequest request(std::size_t index) const;  // throws std::out_of_range
  // Replies whose body the client stopped reading before the end.
  std::size_t abandoned_replies() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirn::testing
