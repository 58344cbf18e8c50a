#pragma once
// Helpers shared by the gateway's tests.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm_backend.h"
#include "llm/llm_endpoints.h"
#include "support/wait.h"

namespace zirn::testing {

// How long a fake peer holds a reply that should never come: past any
// bound a test sets, so only that bound ends the request (the fake's
// destructor ends the hold).
inline constexpr int NEVER_MS = 3'600'000;

// `timeout`: long enough for any answer the fake gives at once; tests of a
// stall pass a short one.
inline LLMConfig make_config(std::string backend, std::string model, std::optional<std::string> base_url = {},
                             std::int64_t max_tokens = 4000, int timeout = static_cast<int>(EVENT_WAIT_SECONDS)) {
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

// Points a hosted provider at a fake server for the scope of a test; an
// inner scope (a tighter bound for a test of a stall) gives the outer one
// back when it ends. The default bounds are long enough for any answer the
// fake gives at once.
class ScopedEndpoint {
 public:
  ScopedEndpoint(std::string provider, std::string url, double timeout_seconds = EVENT_WAIT_SECONDS,
                 double stall_seconds = EVENT_WAIT_SECONDS)
      : provider_(std::move(provider)), previous_(current()[provider_]) {
    EndpointOverride endpoint{std::move(url), timeout_seconds, stall_seconds};
    current()[provider_] = endpoint;
    set_endpoint_override_for_testing(provider_, std::move(endpoint));
  }
  ~ScopedEndpoint() {
    current()[provider_] = previous_;
    set_endpoint_override_for_testing(provider_, previous_);
  }
  ScopedEndpoint(const ScopedEndpoint&) = delete;
  ScopedEndpoint& operator=(const ScopedEndpoint&) = delete;

 private:
  // The override each provider has now, as the scopes set it.
  static std::map<std::string, std::optional<EndpointOverride>>& current() {
    static std::map<std::string, std::optional<EndpointOverride>> overrides;
    return overrides;
  }

  std::string provider_;
  std::optional<EndpointOverride> previous_;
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
