#pragma once
// The /api/chat exchange shared by OllamaBackend::generate and ::stream:
// the request, and the reading of its NDJSON reply one record at a time.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_client.h"
#include "common/json.h"
#include "llm/llm_backend.h"
#include "llm/llm_http.h"

namespace zirn::ollama {

// One record of the reply: the "message" increment and the final flag.
struct ChatLine {
  std::string thinking;
  std::string content;
  bool done = false;
  Json record;  // the whole record
};

// nullopt for a blank line. Throws std::runtime_error for a line that is not
// a JSON object, a "message" that is not an object, or a non-text increment.
std::optional<ChatLine> parse_chat_line(std::string_view line);

// The "eval_count" of a final record; nullopt when absent. Throws
// std::runtime_error when it is not a number.
std::optional<std::int64_t> eval_count(const Json& record);

// Sum of the code points of every message's "content", divided by 3.
std::int64_t estimate_prompt_tokens(const Json& messages);

// The POST of `base_url` + "/api/chat". Throws std::runtime_error when the
// base URL is not http or https.
HttpRequest chat_request(const std::string& base_url, const LLMConfig& config, const Json& messages,
                         std::int64_t num_predict, std::int64_t num_ctx);

// Sends the request and hands each record to `on_line` (return false to stop
// reading). With `status_200_only`, other statuses are not read as records
// (their body goes to error_body).
LineReadResult read_chat(const HttpRequest& request, bool status_200_only,
                         const std::function<bool(const ChatLine&)>& on_line);

// a + b and a * b clamped to the int64 range (budgets are user settings).
std::int64_t saturating_add(std::int64_t a, std::int64_t b);
std::int64_t saturating_mul(std::int64_t a, std::int64_t b);

}  // namespace zirn::ollama
