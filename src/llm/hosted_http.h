#pragma once
// Requests to the hosted chat APIs (OpenAI, Groq, Anthropic): https only,
// TLS verification on, no redirects, bounded reads, and error texts that
// never carry the API key.

#include <functional>
#include <string>
#include <string_view>

#include "common/http_client.h"
#include "llm/llm_endpoints.h"
#include "llm/llm_http.h"

namespace zirn {

// A POST of `body` to `endpoint` with the given headers. `streaming` adds the
// stall limit for server-sent events.
HttpRequest hosted_post(const HostedEndpoint& endpoint, HttpHeaders headers, std::string body, bool streaming);

struct WholeReply {
  int status = 0;
  std::string body;             // at most MAX_WHOLE_REPLY_BYTES (2xx) or MAX_ERROR_BODY_BYTES
  std::string transport_error;  // empty when a reply arrived whole
};
// Sends `request` and reads the whole reply, bounded by its status. Never throws.
WholeReply read_whole_reply(HttpRequest request);

// "Error code: <status> - <vendor message>": the "error"."message" of a JSON
// error body, else the body's first 500 characters.
std::string vendor_error_text(int status, std::string_view body);
// "Connection error: <client text>".
std::string transport_error_text(std::string_view client_error);

// Sends a streaming request and hands each SSE data payload to `on_data`
// (return false to stop). Returns the failure text ("" when the stream ended
// normally or the consumer stopped); a refused status gives its vendor text.
// Exceptions of `on_data` become the failure text. Never throws.
std::string read_sse(const HttpRequest& request, const std::function<bool(std::string_view data)>& on_data);

// The key from the configuration when non-empty, else from `env_name`; throws
// LLMConfigError(`missing_message`) when neither has one.
std::string resolve_api_key(const std::optional<std::string>& configured, const char* env_name,
                            const char* missing_message);

}  // namespace zirn
