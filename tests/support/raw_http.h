#pragma once
// A raw TCP client for HTTP tests that a well-behaved client library can't
// express: requests trickled byte by byte, malformed heads, pipelining, a
// body that never comes. Talks to 127.0.0.1 only.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>

#include "support/wait.h"

namespace zirn::testing {

// How long a read waits by default: an answer that must come comes well
// within it on the busiest machine (see EVENT_WAIT_SECONDS). Reads that
// expect no answer pass a short wait of their own.
inline constexpr std::chrono::milliseconds ANSWER_WAIT{static_cast<long long>(EVENT_WAIT_SECONDS * 1000)};

class RawConnection {
 public:
  explicit RawConnection(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  // The socket, for checks of its state (e.g. TCP_INFO); -1 when not connected.
  int fd() const { return fd_; }

  // False when the server has closed the connection.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // The next whole response (head and Content-Length body), or "" when none
  // arrives within `timeout` or the connection closes first.
  std::string read_response(std::chrono::milliseconds timeout = ANSWER_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (std::string response = take_response(); !response.empty()) return response;
      if (!receive_until(deadline)) return "";
    }
  }

  // What arrived up to and including the first `text` (taken from what is
  // kept), e.g. the events of a stream; "" when it doesn't come in time.
  std::string read_until(std::string_view text, std::chrono::milliseconds timeout = ANSWER_WAIT) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (const std::size_t at = pending_.find(text); at != std::string::npos) {
        std::string taken = pending_.substr(0, at + text.size());
        pending_.erase(0, at + text.size());
        return taken;
      }
      if (!receive_until(deadline)) return "";
    }
  }

  // True when the server closes the connection within `timeout` (input that
  // arrives first is kept for read_response).
  bool closed_within(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!closed_) {
      if (!receive_until(deadline)) return closed_;
    }
    return true;
  }

 private:
  bool receive_until(std::chrono::steady_clock::time_point deadline) {
    if (closed_) return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd entry{fd_, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) {
      closed_ = true;
      return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  std::string take_response() {
    const std::size_t head_end = pending_.find("\r\n\r\n");
    if (head_end == std::string::npos) return "";
    std::size_t length = 0;
    const std::string head = pending_.substr(0, head_end);
    for (std::string_view name : {"Content-Length: ", "content-length: "}) {
      if (std::size_t at = head.find(name); at != std::string::npos) {
        length = std::strtoul(head.c_str() + at + name.size(), nullptr, 10);
      }
    }
    const std::size_t total = head_end + 4 + length;
    if (pending_.size() < total) return "";
    std::string response = pending_.substr(0, total);
    pending_.erase(0, total);
    return response;
  }

  int fd_;
  std::string pending_;
  bool closed_ = false;
};

// The status of a response text ("HTTP/1.1 404 Not Found..." -> 404); 0 for "".
inline int status_of(std::string_view response) {
  if (response.size() < 12) return 0;
  return std::atoi(std::string(response.substr(9, 3)).c_str());
}

// The body of a response text.
inline std::string body_of(std::string_view response) {
  const std::size_t head_end = response.find("\r\n\r\n");
  return head_end == std::string_view::npos ? "" : std::string(response.substr(head_end + 4));
}

}  // namespace zirn::testing
