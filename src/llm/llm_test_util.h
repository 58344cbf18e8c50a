#pragma once
// Helpers shared by the gateway's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "llm/llm_backend.h"
#include "llm/llm_endpoints.h"

namespace zirn::testing {

inline LLMConfig make_config(std::string backend, std::string model, std::optional<std::string> base_url = {},
                             std::int64_t max_tokens = 4000, int timeout = 5) {
  LLMConfig config;
  config.backend = std::move(backend);
  config.model = std::move(model);
  config.base_url = std::move(base_url);
  config.max_tokens = max_tokens;
  config.timeout = timeout;
  return config;
}

// Every piece of a stream, in order, and how it ended.
struct CollectedStream {
  std::vector<std::string> pieces;
  StreamEnd end = StreamEnd::finished;
};

inline CollectedStream collect_pieces(LLMStream stream) {
  CollectedStream out;
  out.end = stream.consume([&out](std::string_view piece) {
    out.pieces.emplace_back(piece);
    return true;
  });
  return out;
}

// Points a hosted provider at a fake server for the scope of a test.
class ScopedEndpoint {
 public:
  ScopedEndpoint(std::string provider, std::string url, double timeout_seconds = 10, double stall_seconds = 10)
      : provider_(std::move(provider)) {
    set_endpoint_override_for_testing(provider_, EndpointOverride{std::move(url), timeout_seconds, stall_seconds});
  }
  ~ScopedEndpoint() { set_endpoint_override_for_testing(provider_, std::nullopt); }
  ScopedEndpoint(const ScopedEndpoint&) = delete;
  ScopedEndpoint& operator=(const ScopedEndpoint&) = delete;

 private:
  std::string provider_;
};

// Moves the fixed local Ollama address for the scope of a test.
class ScopedOllamaUrl {
 public:
  explicit ScopedOllamaUrl(std::string url) { set_ollama_default_url_for_testing(std::move(url)); }
  ~ScopedOllamaUrl() { set_ollama_default_url_for_testing(std::nullopt); }
  ScopedOllamaUrl(const ScopedOllamaUrl&) = delete;
  ScopedOllamaUrl& operator=(const ScopedOllamaUrl&) = delete;
};

// A base URL where nothing listens: a port that was free a moment ago.
inline std::string closed_port_url() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace zirn::testing
