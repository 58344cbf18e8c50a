#pragma once
// Backends for the hosted chat-completions APIs of OpenAI and Groq.
//
// Both send [system?, "Context:\n"+context?, user] with the configured model,
// temperature and max_tokens; streams read server-sent events ("data:" lines
// up to "[DONE]"). Requests go to the vendor's fixed https endpoint with TLS
// verification and no redirects; config.base_url and config.timeout are not
// used. The API key (configuration first, else the environment variable, read
// at construction) is sent only in the Authorization header and is removed
// from every error text. Thread-safe: counters are atomic.

#include <string>
#include <string_view>

#include "common/clock.h"
#include "llm/llm_backend.h"

namespace zirn {

class OpenAICompatibleBackend : public LLMBackend {
 public:
  LLMResponse generate(std::string_view prompt, std::string_view system = {},
                       std::string_view context = {}) override;
  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) override;

 protected:
  struct Vendor {
    const char* provider;         // "openai" or "groq"
    const char* env_name;         // the key's environment variable
    const char* missing_key;      // message when no key is found
    const char* missing_client;   // message when the client is unavailable
    bool available;
  };
  // Throws LLMMissingComponent when the client is unavailable (before the key
  // is looked at), LLMConfigError when no key is found.
  OpenAICompatibleBackend(LLMConfig config, const Vendor& vendor);

 private:
  Json request_body(std::string_view prompt, std::string_view system, std::string_view context,
                    bool streaming) const;
  LLMResponse generate_guarded(const std::string& body, const Stopwatch& clock);
  StreamEnd run_stream(const std::string& prompt, const std::string& system, const std::string& context,
                       const LLMStream::Sink& sink);
  std::string scrub(std::string_view text) const;

  std::string provider_;
  std::string api_key_;
};

class OpenAIBackend final : public OpenAICompatibleBackend {
 public:
  explicit OpenAIBackend(LLMConfig config);
};

class GroqBackend final : public OpenAICompatibleBackend {
 public:
  explicit GroqBackend(LLMConfig config);
};

}  // namespace zirn
