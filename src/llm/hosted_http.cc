/*
 * Wraps the HTTP client for hosted model vendors. hosted_post builds a JSON POST carrying the
 * endpoint's limits; read_whole_reply then collects a capped body, or read_sse feeds each SSE data
 * payload to a callback. Failures become single error strings: vendor errors come from the JSON
 * error body and transport errors from the client's message. resolve_api_key takes the key from
 * configuration first, then from the environment.
 */
#include "llm/hosted_http.h"

#include <algorithm>

#include "common/files.h"
#include "common/json.h"
#include "common/text.h"
#include "llm/llm_backend.h"

namespace zirn {
namespace {

constexpr std::size_t kVendorBodyChars = 500;
constexpr double kConnectTimeoutSeconds = 10;

}  // namespace

HttpRequest hosted_post(const HostedEndpoint& endpoint, HttpHeaders headers, std::string body, bool streaming) {
  HttpRequest request;
  request.method = "POST";
  request.url = endpoint.url;
  request.headers = std::move(headers);
  request.headers.emplace_back("Content-Type", "application/json");
  if (streaming) request.headers.emplace_back("Accept", "text/event-stream");
  request.body = std::move(body);
  request.timeout_seconds = endpoint.timeout_seconds;
  // Connect time is capped at 10 seconds and never exceeds the whole-request timeout; for example,
  // a 5-second endpoint gets a 5-second connect limit.
  request.connect_timeout_seconds = std::min(kConnectTimeoutSeconds, endpoint.timeout_seconds);
  if (streaming) {
    request.low_speed_bytes = 1;
    // Streams abort when less than 1 byte arrives within the stall period, floored at 1 second, so
    // a zero or fractional stall setting still gives a one-second window.
    request.low_speed_seconds = std::max(1L, static_cast<long>(endpoint.stall_timeout_seconds));
  }
  request.follow_redirects = false;
  request.https_only = endpoint.https_only;
  request.max_body_bytes = MAX_WHOLE_REPLY_BYTES;
  return request;
}

WholeReply read_whole_reply(HttpRequest request) {
  WholeReply reply;
  bool overflow = false;
  request.on_headers = [&reply](int status, const HttpHeaders&) { reply.status = status; };
  request.on_body = [&](std::string_view piece) {
    // on_headers has set the status by the time body pieces arrive; success bodies get the large
    // cap and error bodies the small one.
    const bool success = reply.status >= 200 && reply.status < 300;
    const std::size_t limit = success ? MAX_WHOLE_REPLY_BYTES : MAX_ERROR_BODY_BYTES;
    // Appends only what fits. With limit L, a body of L-3 bytes and a 10-byte piece, 3 bytes are
    // kept and the size reaches L.
    reply.body.append(piece.substr(0, limit - std::min(limit, reply.body.size())));
    if (reply.body.size() < limit) return true;
    // Returning false stops the transfer. On a 2xx status, reaching the cap is reported as too
    // large, while an error body simply ends truncated.
    overflow = success;  // an error body is simply cut
    return false;
  };
  const HttpResponse response = http_request(request);
  // If the header callback never ran, the final response status is used.
  if (reply.status == 0) reply.status = response.status;
  if (overflow) {
    reply.transport_error = "reply larger than " + std::to_string(MAX_WHOLE_REPLY_BYTES) + " bytes";
  } else if (!response.error.empty() && !response.stopped_by_consumer) {
    reply.transport_error = response.error;
  }
  return reply;
}

std::string vendor_error_text(int status, std::string_view body) {
  std::string detail;
  // Prefers the JSON "error.message" string, then "error" given as a plain string; any other shape
  // falls back to the raw body.
  if (std::optional<Json> parsed = parse_json(body); parsed && parsed->is_object()) {
    auto error = parsed->find("error");
    if (error != parsed->end() && error->is_object()) {
      auto message = error->find("message");
      if (message != error->end() && message->is_string()) detail = message->get<std::string>();
    } else if (error != parsed->end() && error->is_string()) {
      detail = error->get<std::string>();
    }
  }
  // The raw body is repaired to valid UTF-8 and cut to 500 code points.
  if (detail.empty()) detail = cut_code_points(repair_utf8(body), kVendorBodyChars);
  return "Error code: " + std::to_string(status) + " - " + detail;
}

std::string transport_error_text(std::string_view client_error) {
  return "Connection error: " + std::string(client_error);
}

std::string read_sse(const HttpRequest& request, const std::function<bool(std::string_view data)>& on_data) {
  auto accept = [](int status) { return status >= 200 && status < 300; };
  const LineReadResult read = read_reply_lines(request, accept, [&on_data](std::string_view line) {
    std::string_view data;
    // Lines that are not SSE data lines are skipped and reading goes on; a data line stops reading
    // only when on_data returns false.
    return !sse_data(line, data) || on_data(data);
  });
  // Checks run in this order: a reader failure, then a consumer stop (no error), then a non-2xx
  // status with the vendor's body, then a transport error. An empty string means success.
  if (!read.failure.empty()) return read.failure;
  if (read.stopped) return "";
  if (read.status != 0 && !accept(read.status)) return vendor_error_text(read.status, read.error_body);
  if (!read.transport_error.empty()) return transport_error_text(read.transport_error);
  return "";
}

std::string resolve_api_key(const std::optional<std::string>& configured, const char* env_name,
                            const char* missing_message) {
  // An empty configured key counts as absent, so the environment variable is consulted next.
  // Without either, the call throws LLMConfigError with the given message.
  if (configured && !configured->empty()) return *configured;
  if (std::optional<std::string> from_env = env_var(env_name)) return *from_env;
  throw LLMConfigError(missing_message);
}

}  // namespace zirn
