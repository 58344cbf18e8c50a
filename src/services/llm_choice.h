#pragma once
// The LLM a process starts with: the saved LLM settings of the corpus
// keeper read into the answer forge's configuration, and the built-in model
// when this build has its runtime. Shared by the server's start-up and the
// tool bridge's initialisation, which apply them in their own order.
//
// Stateless apart from the gateway's one registration; safe on any thread.

#include <optional>
#include <string>

#include "common/json.h"
#include "llm/backend_selection.h"

namespace zirn {

class AnswerForge;

// A text entry of the saved settings; nullopt when absent, null or not text.
std::optional<std::string> saved_text(const Json& settings, const char* key);

// The settings besides provider and model: api_key, base_url, temperature
// (a number), max_tokens (an integer); entries of other types are ignored.
LLMOptions saved_llm_options(const Json& settings);

// Configures `forge` from saved settings that name a non-empty provider
// (with their model and options). False, touching nothing, when they name
// none. Throws what AnswerForge::configure throws.
bool configure_from_saved_settings(AnswerForge& forge, const Json& settings);

// Plugs the built-in model into backend selection when this build has its
// runtime; does nothing otherwise. Call once, before the first get_llm.
void register_builtin_backend();

// True when the built-in model's runtime is registered and its model file is
// present (metadata only; never downloads). Never throws.
bool builtin_model_present();

}  // namespace zirn
