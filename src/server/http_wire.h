#pragma once
// Between the HTTP library and the connection intake on one side and App's
// Request and Response on the other: a library request as a Request, a
// request head as far as it tells, a Response written to the library or as
// whole reply bytes, and the answers the library makes itself.

#include <string>
#include <string_view>

#include "server/http_app.h"
#include "common/http_head.h"
#include "common/http_intake.h"

namespace httplib {
struct Request;
struct Response;
}

namespace zirn::http {

// The library's request as a Request: the path as sent (App::handle
// decodes it once), the spooled body the intake took, if any.
Request to_request(const httplib::Request& raw);

// A request as far as its head tells, for App::body_rule.
Request head_request(const RequestHead& head, std::string_view head_bytes, const std::string& remote_ip);

// A whole HTTP reply for the intake to send (the connection then closes).
std::string reply_bytes(const Response& response);

// Writes `response` to the library's; a stream runs on the worker thread
// and ends the reply whatever its producer throws.
void write_response(Response response, httplib::Response& raw);

// The intake's deadlines and limits from the server's.
IntakeLimits intake_limits(const ServerLimits& limits);

// The error body for an answer the library made itself (`status`).
Response library_error(int status);

}  // namespace zirn::http
