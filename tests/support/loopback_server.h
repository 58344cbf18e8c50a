#pragma once
// A real HTTP server on 127.0.0.1 for tests: binds a free port at once and
// serves on its own thread until destroyed.
//
//   LoopbackServer server;
//   server.http().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
//     res.set_content("hi", "text/plain");
//   });
//   server.start();
//   http_request({.url = server.url("/hello")});
//
// Handlers are registered through http() (include <httplib.h> in the test),
// then start() begins serving. Not copyable; the destructor stops and joins.

#include <memory>
#include <string>
#include <string_view>

namespace httplib {
class Server;
}

namespace zirn::testing {

class LoopbackServer {
 public:
  LoopbackServer();  // binds 127.0.0.1:<free port>; throws std::runtime_error when it can't
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& http();
  // Starts the serving thread and waits until it accepts connections.
  // Handlers must be registered before. Calling it twice is a no-op.
  void start();
  // Stops serving (idempotent); the destructor calls it.
  void stop();

  int port() const;
  std::string base_url() const;                // "http://127.0.0.1:<port>"
  std::string url(std::string_view path) const;  // base_url() + path

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zirn::testing
