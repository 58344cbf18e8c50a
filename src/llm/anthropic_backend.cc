#include "llm/anthropic_backend.h"

#include <stdexcept>

#include "llm/hosted_http.h"

namespace zirn {
namespace {

constexpr const char* kApiVersion = "2023-06-01";
constexpr const char* kDefaultSystem = "You are a helpful assistant.";

std::int64_t usage_count(const Json& usage, const char* key) {
  auto it = usage.find(key);
  return it != usage.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

std::string stream_error_message(const Json& event) {
  auto error = event.find("error");
  if (error != event.end() && error->is_object()) {
    auto message = error->find("message");
    if (message != error->end() && message->is_string()) return message->get<std::string>();
  }
  return "stream reported an error";
}

}  // namespace

AnthropicBackend::AnthropicBackend(LLMConfig config) : LLMBackend(std::move(config)) {
  if (!ANTHROPIC_AVAILABLE) {
    throw LLMMissingComponent("The Anthropic client is not installed. Rebuild with libcurl "
                              "(apt-get install libcurl4-openssl-dev).");
  }
  api_key_ = resolve_api_key(this->config().api_key, "ANTHROPIC_API_KEY",
                             "Anthropic API key required. Set ANTHROPIC_API_KEY env var.");
}

std::string AnthropicBackend::system_text(std::string_view system, std::string_view context) {
  std::string text = system.empty() ? std::string(kDefaultSystem) : std::string(system);
  if (!context.empty()) text.append("\n\nContext:\n").append(context);
  return text;
}

std::string AnthropicBackend::scrub(std::string_view text) const { return scrub_secret(text, api_key_); }

Json AnthropicBackend::request_body(std::string_view prompt, std::string_view system, std::string_view context,
                                    bool streaming) const {
  Json body = Json::object();
  body["model"] = config().model;
  body["max_tokens"] = config().max_tokens;
  body["system"] = system_text(system, context);
  body["messages"] = Json::array({Json{{"role", "user"}, {"content", prompt}}});
  if (streaming) body["stream"] = true;
  return body;
}

LLMResponse AnthropicBackend::generate(std::string_view prompt, std::string_view system, std::string_view context) {
  const Stopwatch clock;
  count_request();
  try {
    return generate_guarded(wire_json(request_body(prompt, system, context, false)), clock);
  } catch (const std::exception& error) {
    return error_response(scrub(error.what()), clock.elapsed_ms());
  }
}

LLMResponse AnthropicBackend::generate_guarded(const std::string& body, const Stopwatch& clock) {
  const HttpHeaders headers = {{"x-api-key", api_key_}, {"anthropic-version", kApiVersion}};
  const WholeReply reply = read_whole_reply(hosted_post(hosted_endpoint("anthropic"), headers, body, false));
  if (reply.status != 0 && (reply.status < 200 || reply.status >= 300)) {
    throw std::runtime_error(vendor_error_text(reply.status, reply.body));
  }
  if (!reply.transport_error.empty()) throw std::runtime_error(transport_error_text(reply.transport_error));
  std::optional<Json> parsed = parse_json(reply.body);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("reply is not a JSON object");
  auto content = parsed->find("content");
  if (content == parsed->end() || !content->is_array() || content->empty()) {
    throw std::runtime_error("reply has no content blocks");
  }
  const Json& block = content->front();
  auto text = block.is_object() ? block.find("text") : block.end();
  if (text == block.end() || !text->is_string()) throw std::runtime_error("first content block carries no text");

  LLMResponse response;
  response.text = text->get<std::string>();
  auto usage = parsed->find("usage");
  if (usage != parsed->end() && usage->is_object()) {
    response.tokens_used = usage_count(*usage, "input_tokens") + usage_count(*usage, "output_tokens");
  }
  add_tokens(response.tokens_used);
  response.model = config().model;
  response.backend = "anthropic";
  auto stop = parsed->find("stop_reason");
  response.finish_reason = stop != parsed->end() && stop->is_string() ? stop->get<std::string>() : "complete";
  response.latency_ms = clock.elapsed_ms();
  response.raw_response = std::move(*parsed);
  return response;
}

LLMStream AnthropicBackend::stream(std::string prompt, std::string system, std::string context) {
  return LLMStream([this, prompt = std::move(prompt), system = std::move(system),
                    context = std::move(context)](const LLMStream::Sink& sink) {
    return run_stream(prompt, system, context, sink);
  });
}

StreamEnd AnthropicBackend::run_stream(const std::string& prompt, const std::string& system,
                                       const std::string& context, const LLMStream::Sink& sink) {
  count_request();
  PieceSink deliver(sink);
  auto on_data = [&deliver](std::string_view data) {
    std::optional<Json> event = parse_json(data);
    if (!event || !event->is_object()) throw std::runtime_error("stream event is not a JSON object");
    auto type = event->find("type");
    const std::string kind = type != event->end() && type->is_string() ? type->get<std::string>() : "";
    if (kind == "error") throw std::runtime_error(stream_error_message(*event));
    if (kind == "message_stop") return false;
    if (kind != "content_block_delta") return true;
    auto delta = event->find("delta");
    if (delta == event->end() || !delta->is_object()) return true;
    auto delta_type = delta->find("type");
    if (delta_type == delta->end() || *delta_type != "text_delta") return true;
    auto text = delta->find("text");
    if (text == delta->end() || !text->is_string()) return true;
    return deliver(text->get_ref<const std::string&>());
  };
  const HttpHeaders headers = {{"x-api-key", api_key_}, {"anthropic-version", kApiVersion}};
  std::string failure;
  try {
    const std::string body = wire_json(request_body(prompt, system, context, true));
    failure = read_sse(hosted_post(hosted_endpoint("anthropic"), headers, body, true), on_data);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  deliver.rethrow_if_thrown();
  if (deliver.stopped()) return StreamEnd::stopped;
  if (failure.empty()) return StreamEnd::finished;
  deliver("Error: " + scrub(failure));
  deliver.rethrow_if_thrown();
  return StreamEnd::failed;
}

}  // namespace zirn
