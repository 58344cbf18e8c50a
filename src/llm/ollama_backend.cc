#include "llm/ollama_backend.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/console.h"
#include "common/text.h"
#include "llm/llm_endpoints.h"
#include "llm/ollama_chat.h"

namespace zirn {

struct OllamaBackend::Attempt {
  std::vector<std::string> content_pieces;
  std::vector<std::string> thinking_pieces;
  Json final_data = Json::object();
  std::string content_text;
  std::string thinking_text;
  std::int64_t tokens = 0;
  double elapsed = 0;
};

namespace {

constexpr std::int64_t kCtxFloor = 8192;
constexpr std::int64_t kCtxBucket = 4096;
constexpr std::size_t kStatusBodyChars = 500;
constexpr std::size_t kStatusLogChars = 200;

std::string join_pieces(const std::vector<std::string>& pieces) {
  std::string out;
  for (const std::string& piece : pieces) out += piece;
  return out;
}

// Collects the increments of one reply until its final record.
std::function<bool(const ollama::ChatLine&)> collect_into(std::vector<std::string>& content,
                                                          std::vector<std::string>& thinking,
                                                          std::optional<Json>& final_record) {
  return [&](const ollama::ChatLine& line) {
    if (!line.thinking.empty()) thinking.push_back(line.thinking);
    if (!line.content.empty()) content.push_back(line.content);
    if (!line.done) return true;
    final_record = line.record;
    return false;
  };
}

}  // namespace

std::string OllamaBackend::DEFAULT_URL() { return ollama_default_url(); }

OllamaBackend::OllamaBackend(LLMConfig config) : LLMBackend(std::move(config)) {
  if (!OLLAMA_AVAILABLE) {
    throw LLMMissingComponent("The HTTP client component (libcurl) is missing. Install it with: apt-get install libcurl4");
  }
  base_url_ = ollama_url(this->config().base_url);
}

Json OllamaBackend::_build_messages(std::string_view prompt, std::string_view system,
                                    std::string_view context) {
  Json messages = Json::array();
  if (!system.empty()) messages.push_back(Json{{"role", "system"}, {"content", system}});
  if (!context.empty()) {
    messages.push_back(Json{{"role", "system"}, {"content", "Context:\n" + std::string(context)}});
  }
  messages.push_back(Json{{"role", "user"}, {"content", prompt}});
  return messages;
}

std::int64_t OllamaBackend::_pick_ctx(std::int64_t prompt_tokens_est) {
  constexpr std::int64_t kCtxCeiling = std::numeric_limits<std::int64_t>::max() / kCtxBucket * kCtxBucket;
  std::int64_t raw = ollama::saturating_add(ollama::saturating_add(prompt_tokens_est, config().max_tokens), 512);
  raw = std::clamp(raw, kCtxFloor, kCtxCeiling);
  const std::int64_t buckets = raw / kCtxBucket + (raw % kCtxBucket != 0 ? 1 : 0);
  const std::int64_t bucketed = ollama::saturating_mul(buckets, kCtxBucket);
  // Raise the pinned window in one atomic step: a raise computed against an
  // older value never replaces a larger window.
  std::int64_t pinned = pinned_ctx_.load();
  while (bucketed > pinned && !pinned_ctx_.compare_exchange_weak(pinned, bucketed)) {
  }
  return std::max(pinned, bucketed);
}

std::string OllamaBackend::scrub(std::string_view text) const {
  return scrub_url_credentials(text, base_url_);
}

LLMResponse OllamaBackend::generate(std::string_view prompt, std::string_view system,
                                    std::string_view context) {
  const Stopwatch clock;
  count_request();
  const Json messages = _build_messages(prompt, system, context);
  try {
    return generate_guarded(messages, clock);
  } catch (const std::exception& error) {
    return error_response(scrub(error.what()), clock.elapsed_ms());
  }
}

LLMResponse OllamaBackend::status_error(int status, std::string_view body, const Stopwatch& clock) const {
  const double elapsed = clock.elapsed_ms();
  const std::string err_text = scrub(cut_code_points(body, kStatusBodyChars));
  console_line("  [OLLAMA] HTTP " + std::to_string(status) + ": " +
               strip_control(cut_code_points(err_text, kStatusLogChars)));
  return error_response(std::to_string(status) + " - " + err_text, elapsed);
}

LLMResponse OllamaBackend::generate_guarded(const Json& messages, const Stopwatch& clock) {
  const std::int64_t prompt_tokens_est = ollama::estimate_prompt_tokens(messages);
  const std::int64_t num_ctx = _pick_ctx(prompt_tokens_est);
  const HttpRequest request = ollama::chat_request(base_url_, config(), messages, config().max_tokens, num_ctx);

  Attempt attempt;
  std::optional<Json> final_record;
  const LineReadResult read = ollama::read_chat(
      request, true, collect_into(attempt.content_pieces, attempt.thinking_pieces, final_record));
  if (read.status != 0 && read.status != 200) return status_error(read.status, read.error_body, clock);
  if (read.connect_failed) return error_response("Cannot connect to Ollama. Is it running?", clock.elapsed_ms());
  if (read.failed()) return error_response(scrub(read.failure_text()), clock.elapsed_ms());

  attempt.elapsed = clock.elapsed_ms();
  if (final_record) attempt.final_data = std::move(*final_record);
  attempt.content_text = join_pieces(attempt.content_pieces);
  attempt.thinking_text = join_pieces(attempt.thinking_pieces);
  const std::optional<std::int64_t> counted = ollama::eval_count(attempt.final_data);
  attempt.tokens = counted ? *counted
                           : static_cast<std::int64_t>(code_point_count(attempt.content_text) +
                                                       code_point_count(attempt.thinking_text)) / 4;
  add_tokens(attempt.tokens);
  if (!attempt.thinking_text.empty()) cached_is_reasoning_.store(true);
  if (strip(attempt.content_text).empty() && !strip(attempt.thinking_text).empty()) {
    reasoning_retry(messages, prompt_tokens_est, clock, attempt);
  }

  LLMResponse response;
  response.text = std::move(attempt.content_text);
  response.model = config().model;
  response.backend = "ollama";
  response.tokens_used = attempt.tokens;
  response.latency_ms = attempt.elapsed;
  auto reason = attempt.final_data.find("done_reason");
  response.finish_reason = reason != attempt.final_data.end() && reason->is_string() ? reason->get<std::string>()
                                                                                     : "complete";
  response.raw_response = std::move(attempt.final_data);
  return response;
}

// A reasoning model that spent its whole budget thinking: ask once more with
// twice the budget; if that still gives no answer, answer with the thinking.
void OllamaBackend::reasoning_retry(const Json& messages, std::int64_t prompt_tokens_est, const Stopwatch& clock,
                                    Attempt& attempt) {
  auto reason = attempt.final_data.find("done_reason");
  const std::string done_reason =
      reason != attempt.final_data.end() && reason->is_string() ? reason->get<std::string>() : "";
  console_line("  [OLLAMA] Reasoning model (" + strip_control(config().model) + "): " +
               std::to_string(attempt.thinking_pieces.size()) + " thinking tokens, 0 content tokens (done_reason=" +
               strip_control(done_reason) + "), retrying with 2x budget...");
  const std::int64_t retry_budget = ollama::saturating_mul(config().max_tokens, 2);
  const std::int64_t retry_ctx = _pick_ctx(ollama::saturating_add(prompt_tokens_est, retry_budget));
  try {
    const HttpRequest request = ollama::chat_request(base_url_, config(), messages, retry_budget, retry_ctx);
    std::vector<std::string> content;
    std::vector<std::string> thinking;
    std::optional<Json> final_record;
    const LineReadResult read = ollama::read_chat(request, false, collect_into(content, thinking, final_record));
    if (final_record) attempt.final_data = std::move(*final_record);
    if (read.failed()) throw std::runtime_error(read.failure_text());
    std::string retry_text = join_pieces(content);
    if (!strip(retry_text).empty()) {
      if (std::optional<std::int64_t> counted = ollama::eval_count(attempt.final_data)) attempt.tokens = *counted;
      attempt.elapsed = clock.elapsed_ms();
      console_line("  [OLLAMA] Retry succeeded: " + std::to_string(code_point_count(retry_text)) + " chars content");
      attempt.content_text = std::move(retry_text);
      return;
    }
    console_line("  [OLLAMA] Retry still no content, using thinking fallback");
  } catch (const std::exception& error) {
    console_line("  [OLLAMA] Retry failed: " + strip_control(scrub(error.what())) + ", using thinking fallback");
  }
  attempt.content_text = attempt.thinking_text;
}

}  // namespace zirn
