/*
 * Adapts between cpp-httplib and App. to_request builds a Request from the library's request,
 * keeping the path undecoded and, when the intake recorded them, the header fields as read;
 * head_request does the same from a parsed head alone, for the body rule. write_response copies a
 * Response onto the library's reply and runs a stream's producer through HttplibSink inside a
 * chunked content provider. reply_bytes serialises a Response for the intake to send itself, and
 * intake_limits and library_error translate settings and library-made statuses.
 */
#include "server/http_wire.h"

#include <httplib.h>

#include <exception>
#include <memory>

#include "common/console.h"
#include "common/spooled_body.h"

namespace zirn::http {
namespace {

class HttplibSink : public StreamSink {
 public:
  explicit HttplibSink(httplib::DataSink& sink) : sink_(sink) {}
  bool write(std::string_view data) override {
    // open_ latches: after one failed or refused write, every later write returns false without
    // touching the sink.
    if (!open_) return false;
    // is_writable is a std::function that may be empty, so it is called only when set.
    if (sink_.is_writable && !sink_.is_writable()) {
      open_ = false;
      return false;
    }
    open_ = sink_.write(data.data(), data.size());
    return open_;
  }

 private:
  httplib::DataSink& sink_;
  bool open_ = true;
};

// The path as sent, before any decoding: App::handle decodes it once.
std::string raw_path(const httplib::Request& raw) {
  // Without a target the library's path is used; with one, everything before "?" (the whole target
  // when there is none).
  if (raw.target.empty()) return raw.path;
  return raw.target.substr(0, raw.target.find('?'));
}

const char* reason_phrase(int status) {
  // Used for the status line of reply_bytes; a status not listed gets "Error".
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Error";
  }
}

}  // namespace

Request to_request(const httplib::Request& raw) {
  Request request;
  request.method = raw.method;
  request.path = raw_path(raw);
  for (const auto& [key, value] : raw.params) request.query.emplace(key, value);
  // Values as sent: the library's copies are percent-decoded.
  if (auto fields = take_head_fields()) {
    // When head fields exist they replace the library's headers wholesale; the library's are used
    // only otherwise.
    request.headers = std::move(*fields);
  } else {
    for (const auto& [key, value] : raw.headers) request.headers.emplace_back(key, value);
  }
  request.body = raw.body;
  request.remote_addr = raw.remote_addr;
  request.spooled_body = take_spooled_body();
  return request;
}

// A request as far as its head tells, for App::body_rule.
Request head_request(const RequestHead& head, std::string_view head_bytes, const std::string& remote_ip) {
  Request request;
  request.method = head.method;
  const std::size_t query = head.target.find('?');
  // The path stays as sent, as in to_request, so App::handle decodes both alike.
  request.path = head.target.substr(0, query);
  if (query != std::string::npos) {
    httplib::Params params;
    httplib::detail::parse_query_text(head.target.substr(query + 1), params);
    for (const auto& [key, value] : params) request.query.emplace(key, value);
  }
  request.headers = head_fields(head_bytes);
  request.remote_addr = remote_ip;
  return request;
}

// A whole HTTP reply for the intake to send (the connection then closes).
std::string reply_bytes(const Response& response) {
  // Length comes from `body` alone; e.g. status 422 starts "HTTP/1.1 422 Unprocessable Entity".
  // Connection: close matches the intake closing after sending.
  std::string reply = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) +
                      "\r\nContent-Type: " + response.content_type +
                      "\r\nContent-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
  for (const auto& [key, value] : response.headers) reply += key + ": " + value + "\r\n";
  return reply + "\r\n" + response.body;
}

void write_response(Response response, httplib::Response& raw) {
  raw.status = response.status;
  for (const auto& [key, value] : response.headers) raw.set_header(key, value);
  if (!response.stream) {
    raw.set_content(response.body, response.content_type);
    return;
  }
  // Held through a shared_ptr so every copy of the provider calls the one producer.
  auto producer = std::make_shared<std::function<void(StreamSink&)>>(std::move(response.stream));
  // The whole producer runs in this single call, whatever offset is given, and the reply is ended
  // before returning.
  raw.set_chunked_content_provider(response.content_type, [producer](std::size_t, httplib::DataSink& sink) {
    HttplibSink adapter(sink);
    try {
      (*producer)(adapter);
    } catch (const std::exception& error) {
      console_error(std::string("  [HTTP] stream failed: ") + error.what());
    } catch (...) {
      console_error("  [HTTP] stream failed");
    }
    // Reached after a normal return and after any exception, so the client always sees the chunked
    // reply end.
    sink.done();
    return true;
  });
}

IntakeLimits intake_limits(const ServerLimits& limits) {
  IntakeLimits intake;
  intake.head_timeout = std::chrono::seconds(limits.header_timeout_seconds);
  intake.body_timeout = std::chrono::seconds(limits.read_timeout_seconds);
  intake.idle_timeout = std::chrono::seconds(limits.keep_alive_seconds);
  intake.write_timeout = std::chrono::seconds(limits.write_timeout_seconds);
  // The largest body held in memory; the intake's spool directory is set next.
  intake.max_buffered_body = limits.max_body_bytes;
  intake.spool_dir = limits.spool_dir;
  return intake;
}

Response library_error(int status) {
  std::string detail;
  switch (status) {
    case 400: detail = "Bad request"; break;
    case 404: detail = "Not Found"; break;
    case 405: detail = "Method Not Allowed"; break;
    case 413: detail = "Request body too large"; break;
    case 414: detail = "Request URI too long"; break;
    case 416: detail = "Range not satisfiable"; break;
    default: detail = "HTTP error " + std::to_string(status); break;
  }
  // The same text fills error and detail: 413 gives "Request body too large" in both; an unlisted
  // status such as 418 gives "HTTP error 418".
  return error_response(status, detail, Json(detail));
}

}  // namespace zirn::http
