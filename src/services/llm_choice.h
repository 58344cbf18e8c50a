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

// The member of the saved settings (true) that marks their base_url as chosen
// by a caller below admin: connections to it are held to
// ZIRN_FETCH_BLOCK_PRIVATE as web fetches are. Absent: the admin's choice
// (or a single user's, outside enterprise mode), which is not held.
inline constexpr const char* BASE_URL_CHECKED = "base_url_checked";

// A text entry of the saved settings; nullopt when absent, null or not text.
std::optional<std::string> saved_text(const Json& settings, const char* key);

// Whether the saved settings carry the BASE_URL_CHECKED mark.
bool saved_base_url_checked(const Json& settings);

// Whether connections to a base_url are to refuse private peers now: the
// address is checked and ZIRN_FETCH_BLOCK_PRIVATE is on.
bool blocks_private_base_url(bool checked);

// The settings besides provider and model: api_key, base_url, temperature
// (a number), max_tokens (an integer); entries of other types are ignored.
// A checked base_url is held to ZIRN_FETCH_BLOCK_PRIVATE as it reads now.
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
