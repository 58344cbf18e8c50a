/*
 * Builds Response values. The static makers set status, content type and body; event_stream adds
 * headers that ask caches and buffering proxies to pass events through at once, and hands the
 * producer on for the worker thread. Every failure goes through error_response, so all errors
 * share the {"error","detail"} shape.
 */
#include "server/http_reply.h"

namespace zirn::http {
namespace {

constexpr std::string_view kEventStream = "text/event-stream";

}  // namespace

bool StreamSink::event(std::string_view name, const Json& payload) {
  std::string frame = "event: ";
  frame += name;
  frame += "\ndata: ";
  frame += dumps(payload);
  frame += "\n\n";
  // Returns write's result, so a producer learns from any event that the client has gone.
  return write(frame);
}

Response Response::json(const Json& value, int status) {
  Response response;
  response.status = status;
  // content_type keeps its default, application/json.
  response.body = dumps(value);
  return response;
}

Response Response::html(std::string body, int status) {
  return text(std::move(body), "text/html; charset=utf-8", status);
}

Response Response::text(std::string body, std::string content_type, int status) {
  Response response;
  response.status = status;
  response.content_type = std::move(content_type);
  response.body = std::move(body);
  return response;
}

Response Response::event_stream(std::function<void(StreamSink&)> producer) {
  Response response;
  response.content_type = std::string(kEventStream);
  response.headers.emplace_back("Cache-Control", "no-cache");
  response.headers.emplace_back("X-Accel-Buffering", "no");
  response.stream = std::move(producer);
  return response;
}

Response error_response(int status, std::string_view error, const Json& detail) {
  Json body = Json::object();
  body["error"] = std::string(error);
  body["detail"] = detail;
  return Response::json(body, status);
}

// The same text fills both fields, so a client can branch on "error" and show "detail".
Response refusal(std::string_view why) { return error_response(403, why, Json(std::string(why))); }

Response validation_error(std::string detail) {
  return error_response(422, "validation_error", Json(std::move(detail)));
}

}  // namespace zirn::http
