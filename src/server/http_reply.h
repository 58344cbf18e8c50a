#pragma once
// What a route answers: a whole body, or a stream of server-sent events
// written on the worker thread; and the one error body every failure has,
// {"error": ..., "detail": ...}.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"

namespace zirn::http {

// Writes server-sent events (or raw chunks) to a streaming response.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // False once the client has gone away.
  virtual bool write(std::string_view data) = 0;
  bool event(std::string_view name, const Json& payload);  // "event: NAME\ndata: JSON\n\n"
};

struct Response {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is produced by this function on the worker thread; it
  // must catch its own exceptions (the layer also catches, and ends the stream).
  std::function<void(StreamSink&)> stream;

  static Response json(const Json& value, int status = 200);
  static Response html(std::string body, int status = 200);
  static Response text(std::string body, std::string content_type, int status = 200);
  static Response event_stream(std::function<void(StreamSink&)> producer);
};

// The error body {"error": error, "detail": detail} with `status`.
Response error_response(int status, std::string_view error, const Json& detail);

// 403 with `why` as both error and detail (the Host check, the guards).
Response refusal(std::string_view why);

// A validation failure: 422 with the error body shape.
Response validation_error(std::string detail);

}  // namespace zirn::http
