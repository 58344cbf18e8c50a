// POST /config and GET /config: the LLM provider and model that answers are
// written with, chosen, saved and read back. The API key goes to the backend
// and the sealed saved settings only; no reply carries it, nor the user part
// of the saved address.

#include <stdexcept>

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

// GET /config shows the saved address without its user part: sent back as
// shown (the web page does, to keep it), it means the saved one.
void keep_saved_address(const std::optional<Json>& saved, ConfigRequest& body) {
  const std::optional<std::string> address = saved_address(saved);
  if (!address || !body.base_url || *body.base_url == *address) return;
  if (url_without_userinfo(*address) == *body.base_url) body.base_url = *address;
}

void configure_forge(AnswerForge& forge, const ConfigRequest& body) {
  LLMOptions options;
  options.api_key = body.api_key;
  options.base_url = body.base_url;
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
  keep_saved_address(keeper_of(services).get_llm_config(), body);
  refuse_environment_key_for_custom_url(body);
  AnswerForge& forge = forge_of(services);
  configure_forge(forge, body);
  keeper_of(services).set_llm_config(body.to_json());

  ConfigResponse response;
  response.provider = body.provider;
  response.model = forge.model().value_or("");
  if (response.model.empty()) response.model = "default";
  return http::Response::json(response.to_json());
}

http::Response get_config(Services& services) {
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
  // viewer reads it, so never its user part.
  const std::optional<std::string> base_url = saved_address(saved);
  reply["base_url"] = base_url ? Json(url_without_userinfo(*base_url)) : Json();
  return http::Response::json(reply);
}

}  // namespace

void register_config_routes(http::App& app, Services& services) {
  app.route("POST", "/config", {}, [&services](http::Request& request) { return set_config(services, request); },
            {http::Guard::same_site, true});
  app.route("GET", "/config", {}, [&services](http::Request&) { return get_config(services); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
