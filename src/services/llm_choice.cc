/*
 * Reads saved LLM settings from a JSON object into an AnswerForge configuration and reports
 * whether the built-in model can run. saved_text and saved_base_url_checked read single entries
 * strictly by type. saved_llm_options combines them with the current private-address fetch rule.
 * configure_from_saved_settings applies the result only when a non-empty provider is named. The
 * built-in backend is registered only in builds compiled with ZIRN_WITH_ONBOARD.
 */
#include "services/llm_choice.h"

#include "ingest/web_harvester.h"
#include "llm/answer_forge.h"
#include "llm/backend_selection.h"
#include "llm/llm_backend.h"

#ifdef ZIRN_WITH_ONBOARD
#include "onboard/local_llm_backend.h"
#endif

namespace zirn {

std::optional<std::string> saved_text(const Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool saved_base_url_checked(const Json& settings) {
  auto it = settings.find(BASE_URL_CHECKED);
  return it != settings.end() && it->is_boolean() && it->get<bool>();
}

bool blocks_private_base_url(bool checked) { return checked && fetch_blocks_private_addresses(); }

LLMOptions saved_llm_options(const Json& settings) {
  LLMOptions options;
  options.api_key = saved_text(settings, "api_key");
  options.base_url = saved_text(settings, "base_url");
  // The block is decided at read time from fetch_blocks_private_addresses, so a later change to
  // that rule takes effect only on a new read.
  options.block_private_addresses = blocks_private_base_url(saved_base_url_checked(settings));
  if (auto it = settings.find("temperature"); it != settings.end() && it->is_number())
    options.temperature = it->get<double>();
  if (auto it = settings.find("max_tokens"); it != settings.end() && it->is_number_integer())
    options.max_tokens = it->get<std::int64_t>();
  return options;
}

bool configure_from_saved_settings(AnswerForge& forge, const Json& settings) {
  if (!settings.is_object()) return false;
  std::optional<std::string> provider = saved_text(settings, "provider");
  if (!provider || provider->empty()) return false;
  forge.configure(provider, saved_text(settings, "model"), saved_llm_options(settings));
  return true;
}

void register_builtin_backend() {
#ifdef ZIRN_WITH_ONBOARD
  register_onboard_backend();
#endif
}

bool builtin_model_present() {
  try {
    // The && skips the model check when the runtime is missing, and catch(...) turns any exception
    // from either check into false.
    return llama_cpp_available() && local_model_present();
  } catch (...) {
    return false;
  }
}

}  // namespace zirn
