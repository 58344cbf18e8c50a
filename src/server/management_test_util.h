#pragma once
// Test helpers for the management routes: the real server on a free
// loopback port.

#include <string>

#include "server/server_test_util.h"

namespace zirn::testing_server {

class ManagementTest : public ServerTest {
 protected:
  void start(const std::vector<std::string>& allowed_hosts = {}, int port = 0) {
    start_services();
    start_http(allowed_hosts, port);
  }
};

// The detail of an error reply (status checked by the caller).
inline std::string detail_of(const Reply& reply) {
  return reply.body.is_object() && reply.body.contains("detail") && reply.body["detail"].is_string()
             ? reply.body["detail"].get<std::string>()
             : std::string();
}

}  // namespace zirn::testing_server
