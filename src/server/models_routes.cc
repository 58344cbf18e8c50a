// GET /models: the models a provider offers, read live from the Ollama
// server or taken from a fixed catalogue. Never fails because of Ollama:
// whatever was gathered before a failure is answered.
//
// Mend: the catalogue asks the same Ollama as the backend does (the saved
// Ollama base_url, else OLLAMA_HOST, else 127.0.0.1:11434), not always the
// fixed loopback port, so a user with Ollama elsewhere sees its models.

#include <array>
#include <string_view>

#include "common/http_client.h"
#include "common/pyfmt.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/llm_endpoints.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/services.h"
#include "services/llm_choice.h"

namespace zirn {

namespace {

constexpr double OLLAMA_TIMEOUT_SECONDS = 3;
constexpr double BYTES_PER_GB = 1073741824.0;

struct CatalogueEntry {
  std::string_view provider;
  std::string_view id;
  std::string_view label;
};

constexpr std::array<CatalogueEntry, 11> CATALOGUE = {{
    {"openai", "gpt-4o", "GPT-4o (recommended)"},
    {"openai", "gpt-4o-mini", "GPT-4o Mini (fast/cheap)"},
    {"openai", "gpt-4-turbo", "GPT-4 Turbo"},
    {"openai", "gpt-3.5-turbo", "GPT-3.5 Turbo (cheapest)"},
    {"anthropic", "claude-sonnet-4-20250514", "Claude Sonnet 4 (recommended)"},
    {"anthropic", "claude-3-5-haiku-20241022", "Claude 3.5 Haiku (fast)"},
    {"anthropic", "claude-opus-4-20250514", "Claude Opus 4 (best)"},
    {"groq", "llama-3.3-70b-versatile", "Llama 3.3 70B (recommended)"},
    {"groq", "llama-3.1-8b-instant", "Llama 3.1 8B (fast)"},
    {"groq", "mixtral-8x7b-32768", "Mixtral 8x7B"},
    {"local", "qwen2.5-1.5b-instruct", "Qwen 2.5 1.5B (built-in)"},
}};

Json model_option(std::string id, std::string label, Json size_gb) {
  Json option = Json::object();
  option["id"] = std::move(id);
  option["label"] = std::move(label);
  option["size_gb"] = std::move(size_gb);
  return option;
}

// One model of the Ollama list; nullopt ends the list (a model of a shape
// that can't be read).
std::optional<Json> ollama_option(const Json& model) {
  if (!model.is_object()) return std::nullopt;
  auto name = model.find("name");
  if (name == model.end() || !name->is_string()) return std::nullopt;
  const Json size = model.value("size", Json(0));
  if (!size.is_number()) return std::nullopt;
  const Json details = model.value("details", Json::object());
  if (!details.is_object()) return std::nullopt;
  const Json parameter_size = details.value("parameter_size", Json(""));
  if (!parameter_size.is_string()) return std::nullopt;
  std::string label = name->get<std::string>();
  if (!parameter_size.get<std::string>().empty()) label += " (" + parameter_size.get<std::string>() + ")";
  return model_option(name->get<std::string>(), label, py_round(size.get<double>() / BYTES_PER_GB, 1));
}

// The base URL saved with an Ollama choice, and whether it is held to
// ZIRN_FETCH_BLOCK_PRIVATE; no URL when the saved choice is another
// provider, has none, or can't be read.
struct SavedOllamaAddress {
  std::optional<std::string> base_url;
  bool checked = false;
};

SavedOllamaAddress saved_ollama_address(const Services& services) {
  if (!services.source_mgr) return {};
  std::optional<Json> saved;
  try {
    saved = services.source_mgr->get_llm_config();
  } catch (const std::exception&) {
    return {};
  }
  if (!saved || !saved->is_object() || saved->value("provider", Json()) != "ollama") return {};
  const Json base_url = saved->value("base_url", Json());
  if (!base_url.is_string()) return {};
  return {base_url.get<std::string>(), saved_base_url_checked(*saved)};
}

// Anyone may ask, without a login: an address chosen below admin is reached
// only where a web fetch may go.
Json ollama_models(const SavedOllamaAddress& address) {
  Json models = Json::array();
  HttpRequest request;
  request.url = ollama_url(address.base_url) + "/api/tags";
  request.connect_timeout_seconds = OLLAMA_TIMEOUT_SECONDS;
  request.timeout_seconds = OLLAMA_TIMEOUT_SECONDS * 4;
  request.low_speed_bytes = 1;
  request.low_speed_seconds = static_cast<long>(OLLAMA_TIMEOUT_SECONDS);
  request.max_body_bytes = 16u << 20;
  request.block_private_addresses = blocks_private_base_url(address.checked);
  HttpResponse response = http_request(request);
  if (!response.ok()) return models;
  std::optional<Json> body = parse_json(response.body);
  if (!body || !body->is_object()) return models;
  const Json list = body->value("models", Json::array());
  if (!list.is_array()) return models;
  for (const Json& model : list) {
    std::optional<Json> option = ollama_option(model);
    if (!option) break;
    models.push_back(std::move(*option));
  }
  return models;
}

Json catalogue_models(std::string_view provider) {
  Json models = Json::array();
  for (const CatalogueEntry& entry : CATALOGUE) {
    if (entry.provider != provider) continue;
    Json size = entry.provider == "local" ? Json(1.0) : Json(0);
    models.push_back(model_option(std::string(entry.id), std::string(entry.label), std::move(size)));
  }
  return models;
}

http::Response list_models(const Services& services, http::Request& request) {
  const std::string provider = request.text("provider");
  Json reply = Json::object();
  reply["provider"] = provider;
  reply["models"] =
      provider == "ollama" ? ollama_models(saved_ollama_address(services)) : catalogue_models(provider);
  return http::Response::json(reply);
}

}  // namespace

void register_models_routes(http::App& app, Services& services) {
  app.route("GET", "/models",
            {http::text_param("provider", false, "LLM provider to list models for", std::string("ollama"))},
            [&services](http::Request& request) { return list_models(services, request); });
}

}  // namespace zirn
