// OllamaBackend::stream and ::list_models.

#include <stdexcept>

#include "common/text.h"
#include "llm/llm_endpoints.h"
#include "llm/ollama_backend.h"
#include "llm/ollama_chat.h"

namespace zirn {
namespace {

// Keeps at most 500 code points of an error-status body in the error piece; a 900-character body
// is cut to 500.
constexpr std::size_t kStatusBodyChars = 500;
// Five seconds bound both the total and the connect time of the model list request.
constexpr double kListTimeoutSeconds = 5;

}  // namespace

// The lambda captures `this`, so the backend must outlive the returned stream. Nothing is sent
// until the stream is consumed.
LLMStream OllamaBackend::stream(std::string prompt, std::string system, std::string context) {
  return LLMStream([this, prompt = std::move(prompt), system = std::move(system),
                    context = std::move(context)](const LLMStream::Sink& sink) {
    return run_stream(prompt, system, context, sink);
  });
}

StreamEnd OllamaBackend::run_stream(const std::string& prompt, const std::string& system,
                                    const std::string& context, const LLMStream::Sink& sink) {
  // Counted before anything can fail, so a request that never reaches a server still counts.
  count_request();
  const Json messages = _build_messages(prompt, system, context);
  // The context window is chosen from the estimated prompt size, and the same messages then go
  // into the request.
  const std::int64_t num_ctx = _pick_ctx(ollama::estimate_prompt_tokens(messages));

  PieceSink deliver(sink);
  std::vector<std::string> thinking_parts;
  bool has_content = false;
  // Content pieces go out as they arrive. Thinking is only collected, for use when the reply has
  // no content at all.
  auto on_line = [&](const ollama::ChatLine& line) {
    if (!line.thinking.empty()) thinking_parts.push_back(line.thinking);
    if (!line.content.empty()) {
      has_content = true;
      if (!deliver(line.content)) return false;
    }
    // Returning false on the done line stops reading, so any record after it is ignored.
    if (!line.done) return true;
    // A done line without "eval_count" adds 0 tokens. A reply that never sends a done line adds no
    // tokens.
    add_tokens(ollama::eval_count(line.record).value_or(0));
    // A reasoning model that only thought: its thinking is the reply.
    if (!has_content && !thinking_parts.empty()) {
      std::string thinking;
      for (const std::string& part : thinking_parts) thinking += part;
      // The collected parts go out joined as one piece; "th" and "ink" become "think". The result
      // is not checked, because the callback returns false right after.
      deliver(thinking);
    }
    return false;
  };

  LineReadResult read;
  try {
    read = ollama::read_chat(ollama::chat_request(base_url_, config(), messages, config().max_tokens, num_ctx),
                             true, on_line);
  } catch (const std::exception& error) {
    // Failures thrown while building the request or reading it, including malformed lines, become
    // the read's failure text instead of escaping.
    read.failure = error.what();
  }
  // A consumer's exception is rethrown first, so it reaches the consumer ahead of any error
  // handling.
  deliver.rethrow_if_thrown();
  // A stream the consumer stopped ends without an error piece, even if the read also failed.
  if (deliver.stopped()) return StreamEnd::stopped;
  // Status 0 means no status was received, so transport failures skip this branch and end at the
  // failure check below. Example piece: "Error: 404 - " followed by the cut body.
  if (read.status != 0 && read.status != 200) {
    deliver("Error: " + std::to_string(read.status) + " - " + scrub(cut_code_points(read.error_body, kStatusBodyChars)));
    deliver.rethrow_if_thrown();
    return StreamEnd::failed;
  }
  if (!read.failed()) return StreamEnd::finished;
  deliver("Error: " + scrub(read.failure_text()));
  deliver.rethrow_if_thrown();
  return StreamEnd::failed;
}

// Asks DEFAULT_URL(), not this backend's base URL, so it needs no instance.
std::vector<std::string> OllamaBackend::list_models() {
  HttpRequest request;
  request.url = DEFAULT_URL() + "/api/tags";
  request.timeout_seconds = kListTimeoutSeconds;
  request.connect_timeout_seconds = kListTimeoutSeconds;
  request.max_body_bytes = MAX_WHOLE_REPLY_BYTES;
  const HttpResponse response = http_request(request);
  // A transport error or any non-200 status gives an empty list.
  if (!response.error.empty() || response.status != 200) return {};
  std::optional<Json> body = parse_json(response.body);
  if (!body || !body->is_object()) return {};
  auto models = body->find("models");
  if (models == body->end()) return {};
  if (!models->is_array()) return {};
  std::vector<std::string> names;
  for (const Json& model : *models) {
    // A single malformed element, or one without a text "name", discards the whole list rather
    // than being skipped.
    if (!model.is_object()) return {};
    auto name = model.find("name");
    if (name == model.end() || !name->is_string()) return {};
    names.push_back(name->get<std::string>());
  }
  return names;
}

}  // namespace zirn
