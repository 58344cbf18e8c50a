#pragma once
// Test helpers for the management routes: the real server on a free
// loopback port with JSON POST and DELETE helpers.

#include <string>

#include "server/server_test_util.h"

namespace zirn::testing_server {

class ManagementTest : public ServerTest {
 protected:
  void start() {
    start_services();
    start_http();
  }

  Reply send(const std::string& method, const std::string& path_and_query, const std::string& body,
             HttpHeaders headers = {{"Content-Type", "application/json"}}, double timeout_seconds = 60) {
    HttpRequest request;
    request.method = method;
    request.url = base_ + path_and_query;
    request.headers = std::move(headers);
    request.body = body;
    request.timeout_seconds = timeout_seconds;
    Reply reply;
    reply.raw = http_request(request);
    reply.status = reply.raw.status;
    reply.body = parse_json(reply.raw.body).value_or(Json());
    return reply;
  }
  Reply post(const std::string& path_and_query, const Json& body = Json::object()) {
    return send("POST", path_and_query, dumps(body));
  }
  Reply del(const std::string& path_and_query) { return send("DELETE", path_and_query, "", {}); }
};

// The detail of an error reply (status checked by the caller).
inline std::string detail_of(const Reply& reply) {
  return reply.body.is_object() && reply.body.contains("detail") && reply.body["detail"].is_string()
             ? reply.body["detail"].get<std::string>()
             : std::string();
}

}  // namespace zirn::testing_server
