#include "support/loopback_server.h"

#include <httplib.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace zirn::testing {

struct LoopbackServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = -1;
  bool started = false;
};

LoopbackServer::LoopbackServer() : impl_(std::make_unique<Impl>()) {
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("loopback server: cannot bind 127.0.0.1");
}

LoopbackServer::~LoopbackServer() { stop(); }

httplib::Server& LoopbackServer::http() { return impl_->server; }

void LoopbackServer::start() {
  if (impl_->started) return;
  impl_->started = true;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // The socket already listens; wait until the accept loop runs so stop() is never early.
  for (int attempt = 0; attempt < 1000 && !impl_->server.is_running(); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void LoopbackServer::stop() {
  if (!impl_) return;
  // httplib closes the listening socket only when it is serving, so serve first.
  if (!impl_->started) start();
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

int LoopbackServer::port() const { return impl_->port; }

std::string LoopbackServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::string LoopbackServer::url(std::string_view path) const { return base_url() + std::string(path); }

}  // namespace zirn::testing
