/*
 * Talks to the OpenAI and Groq chat-completions APIs through one shared class; the two vendor
 * subclasses only supply Vendor data. generate builds a non-streaming body, posts it with the
 * bearer key, and turns the whole JSON reply into an LLMResponse. Any failure there becomes an
 * error response with the key scrubbed out. stream defers run_stream until consumption. run_stream
 * reads server-sent data lines, delivering each non-empty delta, and ends with an "Error: " piece
 * when the read fails.
 */
#include "llm/openai_compatible.h"

#include <stdexcept>

#include "common/text.h"
#include "llm/hosted_http.h"

namespace zirn {
namespace {

// Looks only at the first choice. A missing, non-array or empty "choices", or a non-object first
// element, gives nullptr.
const Json* first_choice(const Json& reply) {
  auto choices = reply.find("choices");
  if (choices == reply.end() || !choices->is_array() || choices->empty()) return nullptr;
  const Json& choice = choices->front();
  return choice.is_object() ? &choice : nullptr;
}

// No "usage" object gives nullopt, so the caller estimates instead. A usage object without a
// numeric "total_tokens" gives 0, not an estimate.
std::optional<std::int64_t> usage_total_tokens(const Json& reply) {
  auto usage = reply.find("usage");
  if (usage == reply.end() || !usage->is_object()) return std::nullopt;
  auto total = usage->find("total_tokens");
  if (total == usage->end() || !total->is_number()) return std::int64_t{0};
  return total->get<std::int64_t>();
}

}  // namespace

OpenAICompatibleBackend::OpenAICompatibleBackend(LLMConfig config, const Vendor& vendor)
    : LLMBackend(std::move(config)), provider_(vendor.provider) {
  // Checked before the key is resolved, so a missing client is reported even when no key is set.
  if (!vendor.available) throw LLMMissingComponent(vendor.missing_client);
  api_key_ = resolve_api_key(this->config().api_key, vendor.env_name, vendor.missing_key);
}

OpenAIBackend::OpenAIBackend(LLMConfig config)
    : OpenAICompatibleBackend(std::move(config),
                              Vendor{"openai", "OPENAI_API_KEY",
                                     "OpenAI API key required. Set OPENAI_API_KEY env var.",
                                     "The OpenAI client is not installed. Rebuild with libcurl "
                                     "(apt-get install libcurl4-openssl-dev).",
                                     OPENAI_AVAILABLE}) {}

GroqBackend::GroqBackend(LLMConfig config)
    : OpenAICompatibleBackend(std::move(config),
                              Vendor{"groq", "GROQ_API_KEY", "Groq API key required. Set GROQ_API_KEY env var.",
                                     "The Groq client is not installed. Rebuild with libcurl "
                                     "(apt-get install libcurl4-openssl-dev).",
                                     GROQ_AVAILABLE}) {}

std::string OpenAICompatibleBackend::scrub(std::string_view text) const { return scrub_secret(text, api_key_); }

Json OpenAICompatibleBackend::request_body(std::string_view prompt, std::string_view system,
                                           std::string_view context, bool streaming) const {
  Json messages = Json::array();
  // Empty system or context strings add no message. With system "S", context "C" and prompt "P",
  // the list is [system "S", system "Context:\nC", user "P"].
  if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});
  if (!context.empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", "Context:\n" + std::string(context)}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  Json body = Json::object();
  body["model"] = config().model;
  body["messages"] = std::move(messages);
  body["temperature"] = config().temperature;
  body["max_tokens"] = config().max_tokens;
  // The "stream" member is present only for streaming. The non-streaming body leaves it out rather
  // than sending false.
  if (streaming) body["stream"] = true;
  return body;
}

LLMResponse OpenAICompatibleBackend::generate(std::string_view prompt, std::string_view system,
                                              std::string_view context) {
  const Stopwatch clock;
  // Counted before the body is built, so failed requests count as well.
  count_request();
  try {
    return generate_guarded(wire_json(request_body(prompt, system, context, false)), clock);
  } catch (const std::exception& error) {
    // Every exception, including bad-status and parse errors from generate_guarded, becomes an
    // error response whose text has the key removed.
    return error_response(scrub(error.what()), clock.elapsed_ms());
  }
}

LLMResponse OpenAICompatibleBackend::generate_guarded(const std::string& body, const Stopwatch& clock) {
  const HttpHeaders headers = {{"Authorization", "Bearer " + api_key_}};
  const WholeReply reply = read_whole_reply(hosted_post(hosted_endpoint(provider_), headers, body, false));
  // Status 0 means no status arrived. Any status outside 200–299 throws vendor_error_text before
  // the transport error is looked at.
  if (reply.status != 0 && (reply.status < 200 || reply.status >= 300)) {
    throw std::runtime_error(vendor_error_text(reply.status, reply.body));
  }
  // A transport error with a 2xx or absent status lands here.
  if (!reply.transport_error.empty()) throw std::runtime_error(transport_error_text(reply.transport_error));
  std::optional<Json> parsed = parse_json(reply.body);
  if (!parsed || !parsed->is_object()) throw std::runtime_error("reply is not a JSON object");
  const Json* choice = first_choice(*parsed);
  if (!choice) throw std::runtime_error("reply has no choices");
  auto message = choice->find("message");
  if (message == choice->end() || !message->is_object()) throw std::runtime_error("reply has no message");
  auto content = message->find("content");
  if (content == message->end() || !content->is_string()) throw std::runtime_error("reply has no message content");

  LLMResponse response;
  response.text = content->get<std::string>();
  const std::optional<std::int64_t> total = usage_total_tokens(*parsed);
  // Without a usage object, tokens are estimated as code points divided by 4; a 10-code-point
  // reply gives 2.
  response.tokens_used = total ? *total : static_cast<std::int64_t>(code_point_count(response.text)) / 4;
  add_tokens(response.tokens_used);
  response.model = config().model;
  response.backend = provider_;
  auto finish = choice->find("finish_reason");
  // A missing or non-string finish_reason becomes "complete".
  response.finish_reason = finish != choice->end() && finish->is_string() ? finish->get<std::string>() : "complete";
  response.latency_ms = clock.elapsed_ms();
  response.raw_response = std::move(*parsed);
  return response;
}

LLMStream OpenAICompatibleBackend::stream(std::string prompt, std::string system, std::string context) {
  return LLMStream([this, prompt = std::move(prompt), system = std::move(system),
                    context = std::move(context)](const LLMStream::Sink& sink) {
    return run_stream(prompt, system, context, sink);
  });
}

StreamEnd OpenAICompatibleBackend::run_stream(const std::string& prompt, const std::string& system,
                                              const std::string& context, const LLMStream::Sink& sink) {
  count_request();
  PieceSink deliver(sink);
  auto on_data = [&deliver](std::string_view data) {
    // "[DONE]" ends the read without being parsed.
    if (data == "[DONE]") return false;
    std::optional<Json> chunk = parse_json(data);
    if (!chunk || !chunk->is_object()) throw std::runtime_error("stream chunk is not a JSON object");
    // An "error" member throws its message when there is one, and a generic text otherwise. The
    // failure then ends up as the stream's error piece.
    if (auto error = chunk->find("error"); error != chunk->end()) {
      auto message = error->is_object() ? error->find("message") : error->end();
      throw std::runtime_error(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                                : "stream reported an error");
    }
    const Json* choice = first_choice(*chunk);
    if (!choice) return true;
    auto delta = choice->find("delta");
    if (delta == choice->end() || !delta->is_object()) return true;
    auto content = delta->find("content");
    // Chunks without a choice, a delta object or non-empty string content are skipped and reading
    // continues.
    if (content == delta->end() || !content->is_string() || content->get_ref<const std::string&>().empty()) {
      return true;
    }
    // deliver's false, when the consumer stops, ends the read.
    return deliver(content->get_ref<const std::string&>());
  };
  const HttpHeaders headers = {{"Authorization", "Bearer " + api_key_}};
  std::string failure;
  try {
    const std::string body = wire_json(request_body(prompt, system, context, true));
    // A non-empty string from read_sse is the failure text. Exceptions from building the body or
    // from on_data are caught below into the same variable.
    failure = read_sse(hosted_post(hosted_endpoint(provider_), headers, body, true), on_data);
  } catch (const std::exception& error) {
    failure = error.what();
  }
  // Same order as the Ollama stream: the consumer's exception first, then a stop with no error
  // piece, then success or a scrubbed error piece.
  deliver.rethrow_if_thrown();
  if (deliver.stopped()) return StreamEnd::stopped;
  if (failure.empty()) return StreamEnd::finished;
  deliver("Error: " + scrub(failure));
  deliver.rethrow_if_thrown();
  return StreamEnd::failed;
}

}  // namespace zirn
