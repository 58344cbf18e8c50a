// POST /config and GET /config: the LLM provider and model that answers are
// written with, chosen, saved and read back. The API key goes to the backend
// and the sealed saved settings only; no reply carries it, nor the user part
// of the saved address (nor, below admin, its query and fragment). An
// address a caller below admin chose is held to ZIRN_FETCH_BLOCK_PRIVATE as
// a web fetch is.

#include <stdexcept>

#include "common/http_client.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/answer_forge.h"
#include "llm/backend_selection.h"
#include "llm/llm_backend.h"
#include "llm/llm_http.h"
#include "models/requests.h"
#include "models/responses.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"
#include "services/llm_choice.h"

namespace zirn {

namespace {

bool is_hosted_provider(const std::string& provider) {
  return provider == "openai" || provider == "anthropic" || provider == "groq";
}

bool non_empty(const std::optional<std::string>& text) { return text && !text->empty(); }

// A key taken from the environment belongs to the provider's own endpoint:
// a request that names its own base URL must bring its own key.
void refuse_environment_key_for_custom_url(const ConfigRequest& body) {
  if (!is_hosted_provider(body.provider)) return;
  if (non_empty(body.base_url) && !non_empty(body.api_key)) {
    throw HttpError(400, "A custom base_url needs an explicit api_key");
  }
}

// The saved address, whose user part (a name and password, or a token) no
// reply shows.
std::optional<std::string> saved_address(const std::optional<Json>& saved) {
  if (!saved || !saved->is_object()) return std::nullopt;
  const Json base_url = saved->value("base_url", Json());
  if (!base_url.is_string()) return std::nullopt;
  return base_url.get<std::string>();
}

// The saved address as `request`'s caller may read it: never its user part,
// and below admin neither its query nor its fragment, where a key may stand
// ("?api_key=...", "?key=...").
std::string shown_address(const std::string& address, const http::Request& request) {
  return below_admin(request) ? url_without_userinfo_query_fragment(address) : url_without_userinfo(address);
}

// GET /config shows the saved address without its secrets: sent back as shown
// (the web page does, to keep it), it means the saved one. True when the
// body names the saved address.
bool keep_saved_address(const std::optional<Json>& saved, ConfigRequest& body) {
  const std::optional<std::string> address = saved_address(saved);
  if (!address || !body.base_url) return false;
  if (*body.base_url == *address) return true;
  if (url_without_userinfo(*address) != *body.base_url &&
      url_without_userinfo_query_fragment(*address) != *body.base_url) {
    return false;
  }
  body.base_url = *address;
  return true;
}

// Whether the address to be saved is held to ZIRN_FETCH_BLOCK_PRIVATE: one a
// caller below admin chose. The saved address sent back stays as it was
// saved: an admin's (a local Ollama) keeps working whoever changes the model.
bool address_checked(const std::optional<Json>& saved, bool kept_saved, const ConfigRequest& body,
                     const http::Request& request) {
  if (!body.base_url || body.base_url->empty()) return false;
  if (kept_saved) return saved && saved->is_object() && saved_base_url_checked(*saved);
  return below_admin(request);
}

// Refuses (403) a checked address at a peer web fetches refuse, as an ingest
// of it is refused. A name that resolves elsewhere later is refused when the
// connection is made.
void refuse_private_address(const ConfigRequest& body, bool checked) {
  if (!blocks_private_base_url(checked) || !url_host_is_private(*body.base_url)) return;
  throw HttpError(403, "base_url refused: " + url_without_userinfo_query_fragment(*body.base_url) +
                           ": the address is loopback, private or link-local (ZIRN_FETCH_BLOCK_PRIVATE is on)");
}

void configure_forge(AnswerForge& forge, const ConfigRequest& body, bool checked) {
  LLMOptions options;
  options.api_key = body.api_key;
  options.base_url = body.base_url;
  options.block_private_addresses = blocks_private_base_url(checked);
  options.temperature = body.temperature;
  options.max_tokens = body.max_tokens;
  try {
    forge.configure(body.provider, body.model, options);
  } catch (const std::invalid_argument& error) {
    throw HttpError(400, error.what());
  } catch (const std::runtime_error& error) {  // missing component, bad setting, run-time failure
    throw HttpError(400, error.what());
  }
}

http::Response set_config(Services& services, http::Request& request) {
  ConfigRequest body;
  try {
    body = ConfigRequest::parse(request.body);
  } catch (const ValidationError& error) {
    return http::Response::json(error.error_body(), 422);
  }
  const std::optional<Json> saved = keeper_of(services).get_llm_config();
  const bool kept_saved = keep_saved_address(saved, body);
  refuse_environment_key_for_custom_url(body);
  const bool checked = address_checked(saved, kept_saved, body, request);
  refuse_private_address(body, checked);
  AnswerForge& forge = forge_of(services);
  configure_forge(forge, body, checked);
  Json settings = body.to_json();
  if (checked) settings[BASE_URL_CHECKED] = true;
  keeper_of(services).set_llm_config(settings);

  ConfigResponse response;
  response.provider = body.provider;
  response.model = forge.model().value_or("");
  if (response.model.empty()) response.model = "default";
  return http::Response::json(response.to_json());
}

http::Response get_config(Services& services, const http::Request& request) {
  std::optional<Json> saved = keeper_of(services).get_llm_config();
  const AnswerForge& forge = forge_of(services);
  const bool configured = forge.configured();
  Json reply = Json::object();
  reply["configured"] = configured;
  reply["provider"] = saved && saved->is_object() ? saved->value("provider", Json()) : Json();
  std::optional<std::string> model = configured ? forge.model() : std::nullopt;
  reply["model"] = model ? Json(*model) : Json();
  // Mend: the saved address, so that a client changing only the model (the
  // web page's Configure) can send it back instead of dropping it; every
  // viewer reads it, so never what may hold a secret.
  const std::optional<std::string> base_url = saved_address(saved);
  reply["base_url"] = base_url ? Json(shown_address(*base_url, request)) : Json();
  return http::Response::json(reply);
}

}  // namespace

void register_config_routes(http::App& app, Services& services) {
  app.route("POST", "/config", {}, [&services](http::Request& request) { return set_config(services, request); },
            {http::Guard::same_site, true});
  app.route("GET", "/config", {}, [&services](http::Request& request) { return get_config(services, request); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
