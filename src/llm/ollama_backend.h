#pragma once
// Backend for an Ollama server, over its /api/chat NDJSON protocol.
//
// Sends real chat roles (system text and context as two system messages),
// always asks for a streamed reply so that reasoning text ("thinking") is
// kept apart from the answer, and picks the server's context window itself:
// bucketed to multiples of 4096 and pinned to the largest bucket used so far,
// so the server keeps its prompt cache between calls.
//
// The base URL is the configured one (http or https only; redirects are not
// followed; any "user:pass@" in it never reaches a log line or error text),
// else the local address: OLLAMA_HOST or the default (llm_endpoints.h). config.timeout bounds the
// connection and each wait for more data, not the whole reply.
// Thread-safe: counters and the pinned window are atomic.

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "llm/llm_backend.h"

namespace zirn {

class OllamaBackend : public LLMBackend {
 public:
  // The local address: OLLAMA_HOST, else "http://127.0.0.1:11434".
  static std::string DEFAULT_URL();

  // Keeps config.base_url unchanged when present and not empty.
  explicit OllamaBackend(LLMConfig config);

  const std::string& base_url() const { return base_url_; }

  // [system?, "Context:\n"+context?, user]: records of "role" and "content".
  static Json _build_messages(std::string_view prompt, std::string_view system = {},
                              std::string_view context = {});
  // The "num_ctx" to send for a prompt of about `prompt_tokens_est` tokens:
  // est + max_tokens + 512, at least 8192, rounded up to a multiple of 4096,
  // and never smaller than any window this object returned before.
  std::int64_t _pick_ctx(std::int64_t prompt_tokens_est);
  // True once a reply of generate() carried thinking text.
  bool _is_reasoning_model() const { return cached_is_reasoning_.load(); }

  LLMResponse generate(std::string_view prompt, std::string_view system = {},
                       std::string_view context = {}) override;
  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) override;

  // Names of the models installed on the local Ollama server (DEFAULT_URL(),
  // whatever any backend's base URL). Empty on any failure.
  static std::vector<std::string> list_models();

 private:
  struct Attempt;  // working values of one generate()

  LLMResponse generate_guarded(const Json& messages, const Stopwatch& clock);
  void reasoning_retry(const Json& messages, std::int64_t prompt_tokens_est, const Stopwatch& clock,
                       Attempt& attempt);
  LLMResponse status_error(int status, std::string_view body, const Stopwatch& clock) const;
  StreamEnd run_stream(const std::string& prompt, const std::string& system, const std::string& context,
                       const LLMStream::Sink& sink);
  // `text` without the base URL's credentials.
  std::string scrub(std::string_view text) const;

  std::string base_url_;
  std::atomic<std::int64_t> pinned_ctx_{0};  // 0 = nothing pinned yet
  std::atomic<bool> cached_is_reasoning_{false};
};

}  // namespace zirn
