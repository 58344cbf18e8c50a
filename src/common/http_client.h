#pragma once
// Blocking HTTP client over libcurl. Never throws: transport failures are
// reported in HttpResponse::error. Thread-safe: each call uses its own handle.
//
// TLS certificates are always verified. Bodies are not decompressed (no
// Accept-Encoding is sent unless a header asks for it). No Content-Type is
// added to a body the caller didn't type, and no "Expect: 100-continue".
// Proxies from the environment apply, except to loopback hosts.
// Exceptions thrown by on_body / on_headers abort the transfer and become
// HttpResponse::error; they never escape.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct sockaddr;

namespace zirn {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;
  std::string body;
  double timeout_seconds = 30;          // whole transfer; 0 = none
  double connect_timeout_seconds = 10;
  // Abort when fewer than `low_speed_bytes` arrive for `low_speed_seconds` (0 = off).
  long low_speed_bytes = 0;
  long low_speed_seconds = 0;
  bool follow_redirects = false;
  long max_redirects = 10;
  bool https_only = false;              // refuse plain http (also on redirects)
  std::size_t max_body_bytes = 64u << 20;  // larger bodies abort with an error
  std::string user_agent;
  // Refuse loopback, private, link-local, multicast and unspecified peers
  // (IPv4-mapped and NAT64 IPv6 forms included), checked on the address
  // being connected (so DNS answers can't route around it). Through a
  // proxy, the proxy's address is what gets checked.
  bool block_private_addresses = false;
  // Streaming: called with each piece of the body as it arrives (the body is
  // then not kept in the response). Return false to stop the transfer: the
  // response then has stopped_by_consumer set and no error.
  std::function<bool(std::string_view piece)> on_body;
  // Called once the status line and headers of the final response are in
  // (not for 1xx or for redirects being followed), before any body piece.
  std::function<void(int status, const HttpHeaders& headers)> on_headers;
};

struct HttpResponse {
  int status = 0;                  // 0 when no response arrived
  std::string reason;              // reason phrase of the final status line ("Not Found")
  HttpHeaders headers;             // of the final response, names as sent
  std::string body;                // empty when on_body was given
  std::string effective_url;       // after redirects
  std::string error;               // transport error; empty on success
  bool stopped_by_consumer = false;
  bool truncated = false;          // max_body_bytes reached
  bool address_refused = false;    // failed: block_private_addresses refused the peer

  bool ok() const { return error.empty() && status >= 200 && status < 300; }
  // Case-insensitive header lookup; empty when absent.
  std::string header(std::string_view name) const;
};

HttpResponse http_request(const HttpRequest& request);

// Whether block_private_addresses refuses a peer at `address`: loopback,
// private, link-local, multicast, unspecified (IPv4-mapped and NAT64 IPv6
// forms included), and any family but IPv4 and IPv6.
bool is_private_address(const sockaddr* address);

// Whether block_private_addresses refuses the host of `url` as libcurl reads
// it (a scheme guessed when there is none): an address it refuses, or a name
// that resolves to one now. False when the host can't be read or resolves to
// nothing; the connection, checked when it is made, holds then.
bool url_host_is_private(const std::string& url);

// Splits a byte stream into lines ("\n", with a trailing "\r" removed) for
// NDJSON and server-sent events. A line longer than `max_line_bytes` is
// reported as an error instead of growing without bound.
class LineSplitter {
 public:
  explicit LineSplitter(std::size_t max_line_bytes = 4u << 20) : max_line_bytes_(max_line_bytes) {}
  // Calls `on_line` for every complete line; returns false when a line was
  // too long or `on_line` returned false (stop feeding after that).
  bool feed(std::string_view piece, const std::function<bool(std::string_view line)>& on_line);
  // Delivers a final unterminated line, if any.
  bool finish(const std::function<bool(std::string_view line)>& on_line);

 private:
  std::string pending_;
  std::size_t max_line_bytes_;
};

// Removes "user:pass@" from a URL for logs and error texts.
std::string redact_url_credentials(std::string_view url);

}  // namespace zirn
