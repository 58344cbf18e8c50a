/*
 * Shared pieces of every backend: the default model table and its lookup, running a lazy stream at
 * most once, the flat prompt joiner, the stats record, and the failure reply of the backend
 * contract. collect() is built on consume(). error_response() and get_stats() read the same
 * backend and model fields of config_.
 */
#include "llm/llm_backend.h"

namespace zirn {

const std::vector<std::pair<std::string, std::string>> DEFAULT_MODELS = {
    {"local", "qwen2.5-1.5b-instruct"},
    {"ollama", "qwen2.5-coder:32b"},
    {"openai", "gpt-4o"},
    {"anthropic", "claude-3-5-sonnet-20241022"},
    {"groq", "llama-3.3-70b-versatile"},
};

// A linear scan in table order with an exact comparison, so "Anthropic" finds no row and yields an
// empty string.
std::string default_model_for(std::string_view provider) {
  for (const auto& [name, model] : DEFAULT_MODELS) {
    if (name == provider) return model;
  }
  return "";
}

StreamEnd LLMStream::consume(const Sink& sink) {
  if (!runner_) return StreamEnd::finished;
  // The runner is moved out and runner_ cleared before it runs, so any later consume(), even one
  // made from inside the sink, finds no runner and returns finished.
  Runner runner = std::move(runner_);
  runner_ = nullptr;
  return runner(sink);
}

std::string LLMStream::collect() {
  std::string text;
  consume([&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  return text;
}

std::string LLMBackend::build_prompt(std::string_view prompt, std::string_view system,
                                     std::string_view context) {
  std::string out;
  if (!system.empty()) {
    out.append("System: ").append(system).append("\n");
  }
  if (!context.empty()) {
    if (!out.empty()) out.append("\n");
    out.append("Context:\n").append(context).append("\n");
  }
  if (!out.empty()) out.append("\n");
  out.append("User: ").append(prompt);
  return out;
}

Json LLMBackend::get_stats() const {
  Json stats = Json::object();
  stats["backend"] = config_.backend;
  stats["model"] = config_.model;
  stats["total_tokens"] = total_tokens();
  stats["total_requests"] = total_requests();
  return stats;
}

LLMResponse LLMBackend::error_response(std::string message, double latency_ms) const {
  LLMResponse response;
  response.text = "Error: " + message;
  response.model = config_.model;
  response.backend = config_.backend;
  response.tokens_used = 0;
  response.latency_ms = latency_ms;
  response.finish_reason = "error";
  return response;
}

}  // namespace zirn
