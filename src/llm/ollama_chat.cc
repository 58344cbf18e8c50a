/*
 * Builds and reads Ollama's streaming /api/chat exchange. chat_request assembles the POST, and
 * read_chat sends it and turns each non-blank reply line into a ChatLine with parse_chat_line
 * before handing it to the caller, whose false return stops the read. eval_count and
 * estimate_prompt_tokens give the reported and the estimated token counts. The saturating helpers
 * keep budget arithmetic inside the int64 range.
 */
#include "llm/ollama_chat.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "common/text.h"

namespace zirn::ollama {
namespace {

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// An absent key and a JSON null both give an empty string, so callers cannot tell them apart from
// "". Any other non-string value throws, and `where` prefixes the message.
std::string text_member(const Json& object, const char* key, const char* where) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return "";
  if (!it->is_string()) throw std::runtime_error(std::string(where) + " \"" + key + "\" is not text");
  return it->get<std::string>();
}

}  // namespace

std::optional<ChatLine> parse_chat_line(std::string_view line) {
  if (line.empty()) return std::nullopt;
  std::optional<Json> parsed = parse_json(line);
  // Only the first 100 code points of the bad line go into the message, so a huge line cannot make
  // the error text huge.
  if (!parsed) throw std::runtime_error("reply line is not valid JSON: " + cut_code_points(line, 100));
  if (!parsed->is_object()) throw std::runtime_error("reply line is not a JSON object");
  ChatLine out;
  auto message = parsed->find("message");
  if (message != parsed->end() && !message->is_null()) {
    if (!message->is_object()) throw std::runtime_error("reply \"message\" is not a JSON object");
    out.thinking = text_member(*message, "thinking", "reply");
    out.content = text_member(*message, "content", "reply");
  }
  auto done = parsed->find("done");
  // Only a real JSON true ends the reply; a missing flag, a string "true" or the number 1 all
  // leave done false.
  out.done = done != parsed->end() && done->is_boolean() && done->get<bool>();
  // The record is moved only after thinking, content and done have been read from it, so it must
  // stay the last step.
  out.record = std::move(*parsed);
  return out;
}

std::optional<std::int64_t> eval_count(const Json& record) {
  auto it = record.find("eval_count");
  if (it == record.end()) return std::nullopt;
  // An unsigned value above the int64 maximum is clamped to kMax instead of wrapping to a negative
  // count.
  if (it->is_number_unsigned()) return static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMax));
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // A float count is truncated toward zero, so 57.9 gives 57.
  if (it->is_number_float()) return static_cast<std::int64_t>(it->get<double>());
  throw std::runtime_error("reply \"eval_count\" is not a number");
}

// Counts code points rather than bytes, so "é" counts as 1. Messages whose "content" is missing or
// not a string add nothing, and an empty array gives 0. Integer division drops the remainder:
// 30002 code points give 10000.
std::int64_t estimate_prompt_tokens(const Json& messages) {
  std::int64_t chars = 0;
  for (const Json& message : messages) {
    auto content = message.find("content");
    if (content == message.end() || !content->is_string()) continue;
    chars += static_cast<std::int64_t>(code_point_count(content->get_ref<const std::string&>()));
  }
  return chars / 3;
}

HttpRequest chat_request(const std::string& base_url, const LLMConfig& config, const Json& messages,
                         std::int64_t num_predict, std::int64_t num_ctx) {
  if (!is_http_url(base_url)) {
    throw std::runtime_error("Ollama base URL must begin with http:// or https://");
  }
  Json options = Json::object();
  options["temperature"] = config.temperature;
  options["num_predict"] = num_predict;
  options["num_ctx"] = num_ctx;
  Json body = Json::object();
  body["model"] = config.model;
  body["messages"] = messages;
  body["stream"] = true;
  body["keep_alive"] = "30m";
  body["options"] = std::move(options);

  HttpRequest request;
  request.method = "POST";
  request.url = base_url + "/api/chat";
  request.body = wire_json(body);
  // A zero or negative configured timeout becomes 1 second.
  const int timeout = std::max(config.timeout, 1);
  request.timeout_seconds = 0;  // a long reply may stream for a long time
  request.connect_timeout_seconds = timeout;
  // With no total time limit, the read is ended only by a stall: less than 1 byte arriving for
  // `timeout` seconds.
  request.low_speed_bytes = 1;
  request.low_speed_seconds = timeout;
  request.follow_redirects = false;
  request.block_private_addresses = config.block_private_addresses;
  // Caps the body at 1 GiB (2^30 bytes).
  request.max_body_bytes = std::size_t{1} << 30;
  return request;
}

LineReadResult read_chat(const HttpRequest& request, bool status_200_only,
                         const std::function<bool(const ChatLine&)>& on_line) {
  // Without status_200_only, every status is accepted and read as records.
  auto accept = [status_200_only](int status) { return !status_200_only || status == 200; };
  return read_reply_lines(request, accept, [&on_line](std::string_view line) {
    std::optional<ChatLine> parsed = parse_chat_line(line);
    // A blank line parses to nullopt and reading goes on. Otherwise the caller's answer decides
    // whether to continue. Parse errors are thrown out of this callback.
    return !parsed || on_line(*parsed);
  });
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  // Compares against kMax - b rather than computing a + b, so the test itself cannot overflow. For
  // example, a = kMax - 1 and b = 5 gives kMax.
  if (b > 0 && a > kMax - b) return kMax;
  if (b < 0 && a < kMin - b) return kMin;
  return a + b;
}

std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  // Uses the GCC/Clang overflow builtin. On overflow, operands of equal sign give kMax and mixed
  // signs give kMin: kMax * 2 gives kMax, kMax * -2 gives kMin.
  if (__builtin_mul_overflow(a, b, &out)) return (a < 0) == (b < 0) ? kMax : kMin;
  return out;
}

}  // namespace zirn::ollama
