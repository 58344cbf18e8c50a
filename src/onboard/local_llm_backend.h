#pragma once
// The gateway's "local" backend: an LLMBackend over one LocalBackend.
//
// A thin adapter: prompt, system and context pass through unchanged (no
// LLMConfig field reaches the model, which always runs at temperature 0.3
// with at most 512 new tokens); the reply becomes an LLMResponse with this
// backend's own latency. Counters are the gateway's (atomic); serialising
// the model is LocalBackend's job, so the adapter takes no lock.
// Thread-safe.

#include <memory>

#include "llm/llm_backend.h"
#include "onboard/local_backend.h"

namespace zirn {

class LocalLLMBackend : public LLMBackend {
 public:
  // Loads the built-in model: LocalBackend() with no arguments (downloads it
  // on first use). Every failure of that construction reaches the caller.
  explicit LocalLLMBackend(LLMConfig config);
  // Uses an already loaded model (tests, benchmarks). REQUIRES: local != null.
  LocalLLMBackend(LLMConfig config, std::shared_ptr<LocalBackend> local);

  LLMResponse generate(std::string_view prompt, std::string_view system = {},
                       std::string_view context = {}) override;
  LLMStream stream(std::string prompt, std::string system = {}, std::string context = {}) override;

  // The model's window and tokenizer, and the reply length it always uses.
  int context_window() const override { return local_->context_size(); }
  std::int64_t count_request_tokens(std::string_view prompt, std::string_view system = {},
                                    std::string_view context = {}) override;
  std::int64_t reply_token_budget() const override { return DEFAULT_LOCAL_MAX_TOKENS; }

  const LocalBackend& local() const { return *local_; }

 private:
  std::shared_ptr<LocalBackend> local_;
};

// Plugs the built-in model into backend selection (get_llm("local"),
// llama_cpp_available()). Call once at start-up, before the first get_llm.
void register_onboard_backend();

}  // namespace zirn
