#pragma once
// Backend for the hosted Anthropic Messages API.
//
// The system text (default "You are a helpful assistant.") and the context
// travel together in the request's "system" field; the message list holds
// the prompt alone; no temperature is sent. Streams read the API's
// server-sent events and hand out the text of every "text_delta". Requests go
// to the vendor's fixed https endpoint with TLS verification and no
// redirects. The key (configuration first, else ANTHROPIC_API_KEY, read at
// construction) is sent only in the "x-api-key" header and is removed from
// every error text. Thread-safe: counters are atomic.

#include <string>
#include <string_view>

#include "common/clock.h"
#include "llm/llm_backend.h"

namespace zirn {

class AnthropicBackend final : public LLMBackend {
 public:
  // Throws LLMMissingComponent when the client is unavailable (before the key
  // is looked at), LLMConfigError when no key is found.
  explicit AnthropicBackend(LLMConfig config);

  LLMResponse generate(std::string_view prompt, std::string_view system = {},
                       std::string_view context = {}) override;
  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) override;

  // The request's "system" text for the given system text and context.
  static std::string system_text(std::string_view system, std::string_view context);

 private:
  Json request_body(std::string_view prompt, std::string_view system, std::string_view context,
                    bool streaming) const;
  LLMResponse generate_guarded(const std::string& body, const Stopwatch& clock);
  StreamEnd run_stream(const std::string& prompt, const std::string& system, const std::string& context,
                       const LLMStream::Sink& sink);
  std::string scrub(std::string_view text) const;

  std::string api_key_;
};

}  // namespace zirn
