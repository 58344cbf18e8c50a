#pragma once
// Backend selection: which providers are usable now, and making a backend by
// provider name or by the automatic choice.
// Thread-safe; nothing is cached between calls.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "llm/llm_backend.h"

namespace zirn {

// The settings get_llm honours besides provider and model. An absent value
// (nullopt) takes get_llm's default.
struct LLMOptions {
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;
  bool block_private_addresses = false;  // see LLMConfig
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;
  std::optional<int> timeout;
};

// Providers usable at the moment of the call, in the order "local",
// "ollama", "openai", "anthropic", "groq". "local" is added when the
// built-in model's runtime is registered and its model file is on disk
// (mend: an automatic choice never starts a 1.1 GB download);
// "ollama" when GET /api/tags at the fixed local address answers 200
// within 2 seconds; the hosted ones when their key variable is set and not
// empty. Never throws.
std::vector<std::string> get_available_backends();

// A new backend for `backend` (nullopt: the first usable provider) with
// `model` (nullopt: the provider's default). Defaults: temperature 0.3,
// max_tokens 4000 for "ollama" and 1000 otherwise, timeout 120.
// Throws std::runtime_error "No LLM backends available. Install ollama or
// set API keys." when nothing is usable, std::invalid_argument "Unknown
// backend: <name> (valid: local, ollama, openai, anthropic, groq)" for a
// name outside the five, and whatever the backend's
// constructor throws (LLMMissingComponent, LLMConfigError).
std::shared_ptr<LLMBackend> get_llm(std::optional<std::string> backend = std::nullopt,
                                    std::optional<std::string> model = std::nullopt,
                                    const LLMOptions& options = {});

// The seam the built-in model plugs into: a factory that constructs the
// "local" backend from its configuration (throwing on failure). Until one is
// registered, llama_cpp_available() is false, "local" is never offered, and
// get_llm("local") throws LLMMissingComponent. Register once at start-up,
// before the first get_llm. `model_present` tells whether the model file is
// already on disk (so making the backend downloads nothing).
using LocalBackendFactory = std::function<std::shared_ptr<LLMBackend>(LLMConfig config)>;
using LocalModelProbe = std::function<bool()>;
void register_local_backend_factory(LocalBackendFactory factory, LocalModelProbe model_present = nullptr);

// True when a local backend is registered and its model file is on disk.
// Never throws.
bool local_model_present();

}  // namespace zirn
