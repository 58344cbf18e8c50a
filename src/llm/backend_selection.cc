#include "llm/backend_selection.h"

#include <mutex>
#include <stdexcept>

#include "common/files.h"
#include "common/http_client.h"
#include "llm/anthropic_backend.h"
#include "llm/llm_endpoints.h"
#include "llm/ollama_backend.h"
#include "llm/openai_compatible.h"

namespace zirn {
namespace {

constexpr double kProbeTimeoutSeconds = 2;

struct LocalFactorySlot {
  std::mutex mutex;
  LocalBackendFactory factory;  // GUARDED_BY(mutex)
  LocalModelProbe model_present;  // GUARDED_BY(mutex)
};

LocalFactorySlot& local_slot() {
  static LocalFactorySlot* slot = new LocalFactorySlot();  // lives until exit
  return *slot;
}

LocalBackendFactory local_factory() {
  LocalFactorySlot& slot = local_slot();
  std::lock_guard lock(slot.mutex);
  return slot.factory;
}

// GET /api/tags at the fixed local address; only the status is looked at.
bool ollama_answers() {
  HttpRequest request;
  request.url = ollama_default_url() + "/api/tags";
  request.timeout_seconds = kProbeTimeoutSeconds;
  request.connect_timeout_seconds = kProbeTimeoutSeconds;
  int status = 0;
  request.on_headers = [&status](int code, const HttpHeaders&) { status = code; };
  request.on_body = [](std::string_view) { return false; };  // the body is not read
  const HttpResponse response = http_request(request);
  if (status == 0) status = response.status;
  return status == 200;
}

// The five names in the order they are tried, for error messages.
std::string valid_backend_names() {
  return std::string(PROVIDER_LOCAL) + ", " + std::string(PROVIDER_OLLAMA) + ", " + std::string(PROVIDER_OPENAI) +
         ", " + std::string(PROVIDER_ANTHROPIC) + ", " + std::string(PROVIDER_GROQ);
}

bool env_is_set(const char* name) { return env_var(name).has_value(); }

std::shared_ptr<LLMBackend> make_backend(const LLMConfig& config) {
  const std::string& name = config.backend;
  if (name == PROVIDER_LOCAL) {
    LocalBackendFactory factory = local_factory();
    if (!factory) {
      throw LLMMissingComponent(
          "The built-in model needs the llama.cpp runtime, which this build does not include. "
          "Install it with scripts/install-deps.sh and rebuild, or use Ollama or OpenAI instead.");
    }
    return factory(config);
  }
  if (name == PROVIDER_OLLAMA) return std::make_shared<OllamaBackend>(config);
  if (name == PROVIDER_OPENAI) return std::make_shared<OpenAIBackend>(config);
  if (name == PROVIDER_ANTHROPIC) return std::make_shared<AnthropicBackend>(config);
  if (name == PROVIDER_GROQ) return std::make_shared<GroqBackend>(config);
  throw std::invalid_argument("Unknown backend: " + name + " (valid: " + valid_backend_names() + ")");
}

}  // namespace

bool llama_cpp_available() { return static_cast<bool>(local_factory()); }

void register_local_backend_factory(LocalBackendFactory factory, LocalModelProbe model_present) {
  LocalFactorySlot& slot = local_slot();
  std::lock_guard lock(slot.mutex);
  slot.factory = std::move(factory);
  slot.model_present = std::move(model_present);
}

bool local_model_present() {
  LocalModelProbe probe;
  {
    LocalFactorySlot& slot = local_slot();
    std::lock_guard lock(slot.mutex);
    if (!slot.factory) return false;
    probe = slot.model_present;
  }
  try {
    return probe && probe();
  } catch (...) {
    return false;
  }
}

std::vector<std::string> get_available_backends() {
  std::vector<std::string> available;
  if (local_model_present()) available.emplace_back(PROVIDER_LOCAL);
  if (OLLAMA_AVAILABLE && ollama_answers()) available.emplace_back(PROVIDER_OLLAMA);
  if (OPENAI_AVAILABLE && env_is_set("OPENAI_API_KEY")) available.emplace_back(PROVIDER_OPENAI);
  if (ANTHROPIC_AVAILABLE && env_is_set("ANTHROPIC_API_KEY")) available.emplace_back(PROVIDER_ANTHROPIC);
  if (GROQ_AVAILABLE && env_is_set("GROQ_API_KEY")) available.emplace_back(PROVIDER_GROQ);
  return available;
}

std::shared_ptr<LLMBackend> get_llm(std::optional<std::string> backend, std::optional<std::string> model,
                                    const LLMOptions& options) {
  if (!backend) {
    const std::vector<std::string> available = get_available_backends();
    if (available.empty()) throw std::runtime_error("No LLM backends available. Install ollama or set API keys.");
    backend = available.front();
  }
  LLMConfig config;
  config.backend = *backend;
  config.model = model ? *model : default_model_for(*backend);
  config.api_key = options.api_key;
  config.base_url = options.base_url;
  config.block_private_addresses = options.block_private_addresses;
  config.temperature = options.temperature.value_or(0.3);
  config.max_tokens = options.max_tokens.value_or(*backend == PROVIDER_OLLAMA ? 4000 : 1000);
  config.timeout = options.timeout.value_or(120);
  return make_backend(config);
}

}  // namespace zirn
