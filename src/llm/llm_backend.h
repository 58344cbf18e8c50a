#pragma once
// LLM gateway records and the backend interface every provider implements.
//
// Contract kept by every backend:
//  - generate() never throws for a failure during generation: it returns an
//    LLMResponse whose text begins "Error: ", tokens_used 0, finish "error".
//  - stream() is lazy: nothing is sent and no counter moves until consume().
//    A failure ends the stream with one last piece beginning "Error: ".
//  - Every generate() and every consumed stream adds 1 to total_requests
//    before contacting the model.
//  - Only construction fails outward (missing component, missing key).
// Thread-safety: one backend object may be used by many threads at once; the
// counters are atomic statistics. Backends take no lock around a request.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace zirn {

// Provider names ("LLMProvider"): compared exactly and case-sensitively.
inline constexpr std::string_view PROVIDER_LOCAL = "local";
inline constexpr std::string_view PROVIDER_OLLAMA = "ollama";
inline constexpr std::string_view PROVIDER_OPENAI = "openai";
inline constexpr std::string_view PROVIDER_ANTHROPIC = "anthropic";
inline constexpr std::string_view PROVIDER_GROQ = "groq";

// The model used when a caller names none, one row per provider, in order.
extern const std::vector<std::pair<std::string, std::string>> DEFAULT_MODELS;
// The DEFAULT_MODELS entry of `provider`; empty when it is not a provider.
std::string default_model_for(std::string_view provider);

// Availability of each client component. The HTTP-speaking clients are
// linked in, so they are always available; the built-in model runtime is
// available once a local backend factory is registered (backend_selection.h).
inline constexpr bool OLLAMA_AVAILABLE = true;
inline constexpr bool OPENAI_AVAILABLE = true;
inline constexpr bool ANTHROPIC_AVAILABLE = true;
inline constexpr bool GROQ_AVAILABLE = true;
bool llama_cpp_available();

// A client component that is not installed.
class LLMMissingComponent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A configuration that can't work (e.g. no API key).
class LLMConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One complete reply of a model.
struct LLMResponse {
  std::string text;  // begins "Error: " on failure
  std::string model;
  std::string backend;
  std::int64_t tokens_used = 0;
  double latency_ms = 0;
  std::string finish_reason = "complete";
  std::optional<Json> raw_response;

  bool failed() const { return finish_reason == "error"; }
};

// Settings of one backend object.
struct LLMConfig {
  std::string backend;
  std::string model;
  std::optional<std::string> api_key;   // never logged or echoed
  std::optional<std::string> base_url;  // Ollama only
  // Connections to base_url refuse loopback, private and link-local peers
  // (HttpRequest::block_private_addresses): an address chosen below admin.
  bool block_private_addresses = false;
  double temperature = 0.3;
  std::int64_t max_tokens = 2000;
  int timeout = 180;  // seconds
};

// How a consumed stream ended.
enum class StreamEnd { finished, stopped, failed };

// A lazy sequence of text pieces. consume() runs the request on the calling
// thread and hands each piece to `sink` as it arrives; the sink returns false
// to stop early (the rest of the reply is abandoned unread). When the result
// is StreamEnd::failed, the last piece handed over was the "Error: " piece.
// REQUIRES: the backend that made the stream outlives consume().
class LLMStream {
 public:
  using Sink = std::function<bool(std::string_view piece)>;
  using Runner = std::function<StreamEnd(const Sink& sink)>;

  explicit LLMStream(Runner runner) : runner_(std::move(runner)) {}
  // Runs at most once; later calls return StreamEnd::finished and do nothing.
  StreamEnd consume(const Sink& sink);
  // All pieces joined (consumes the stream).
  std::string collect();

 private:
  Runner runner_;
};

class LLMBackend {
 public:
  virtual ~LLMBackend() = default;
  LLMBackend(const LLMBackend&) = delete;
  LLMBackend& operator=(const LLMBackend&) = delete;

  const std::string& backend_name() const { return config_.backend; }
  const std::string& model() const { return config_.model; }
  const LLMConfig& config() const { return config_; }

  // One whole reply. An empty `system` or `context` counts as absent.
  virtual LLMResponse generate(std::string_view prompt, std::string_view system = {},
                               std::string_view context = {}) = 0;
  // The same request, piece by piece (see LLMStream).
  virtual LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) = 0;

  // The model's context window in tokens, prompt and reply together; 0 when
  // the backend has no window that callers must fit (hosted APIs, Ollama).
  virtual int context_window() const { return 0; }
  // Tokens of the request generate(prompt, system, context) would send, as
  // the model's tokenizer counts them (chat template included). Meaningful
  // only when context_window() > 0; may block while the model is busy.
  virtual std::int64_t count_request_tokens(std::string_view /*prompt*/, std::string_view /*system*/ = {},
                                            std::string_view /*context*/ = {}) {
    return 0;
  }
  // Tokens one reply may take, kept free in the window.
  virtual std::int64_t reply_token_budget() const { return config_.max_tokens; }

  // The three inputs as one flat prompt: "System: S\n", "Context:\nC\n" and
  // "User: P", joined by "\n".
  static std::string build_prompt(std::string_view prompt, std::string_view system = {},
                                  std::string_view context = {});

  // {"backend", "model", "total_tokens", "total_requests"}, in that order.
  Json get_stats() const;
  std::int64_t total_tokens() const { return total_tokens_.load(); }
  std::int64_t total_requests() const { return total_requests_.load(); }

 protected:
  explicit LLMBackend(LLMConfig config) : config_(std::move(config)) {}
  void count_request() { total_requests_.fetch_add(1); }
  void add_tokens(std::int64_t tokens) { total_tokens_.fetch_add(tokens); }
  // The failure reply of the contract.
  LLMResponse error_response(std::string message, double latency_ms) const;

 private:
  LLMConfig config_;
  std::atomic<std::int64_t> total_tokens_{0};
  std::atomic<std::int64_t> total_requests_{0};
};

}  // namespace zirn
