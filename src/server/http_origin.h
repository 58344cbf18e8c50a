#pragma once
// Where a request may come from: the names this server is reached by (the
// Host check against DNS rebinding), which origins are its own or listed
// for CORS, and the CORS headers of a reply.
//
// The server's own origin is the scheme, host and port it actually serves:
// the address it listens on ("127.0.0.1"; also "[::1]" when it serves that
// too), "localhost" only while that name reaches it alone (see
// loopback_hold.h), and the names beyond loopback it is served under
// (ZIRN_ALLOWED_HOSTS), each at the port the request reached it on. A "*"
// among the allowed hosts admits any Host header, never an origin.
//
// Thread-safety: configured before serving; then read-only.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_reply.h"
#include "server/http_request.h"

namespace zirn::http {

class OriginPolicy {
 public:
  // Allowed CORS origins ("*" = any; the default).
  void set_cors_origins(std::vector<std::string> origins);
  // Another host name the server is reached by ("*" = any).
  void add_allowed_host(std::string host);
  // What the server listens on, once bound: its address as the socket
  // reports it ("127.0.0.1", "0.0.0.0", "::1", "::"), whether that serves
  // both loopback addresses (dual-stack "::"), and whether "localhost"
  // reaches it alone. Until then: 127.0.0.1, with "localhost" its own.
  void set_listener(std::string address, bool serves_both_loopbacks, bool localhost_is_own);
  // True when `host` (without port) is loopback or an allowed host.
  // Case-insensitive.
  bool serves_host(std::string_view host) const;
  // True when the request's Origin is this server's own: scheme http or
  // https, a host of the server's own (above), and the port of the
  // request's Host header (absent ports are the scheme's default).
  bool is_own_origin(const Request& request) const;
  // A browser's request from a page that is not this server's: an Origin
  // that is not its own, or a Sec-Fetch-Site other than "same-origin" or
  // "none". Requests without either (no browser) are not.
  bool from_other_origin(const Request& request) const;
  // The origin may read replies with credentials and pass pre-flights: the
  // server's own, or one named in the CORS list ("*" names none).
  bool cors_listed(const Request& request) const;
  // The 403 refusal of a request whose Host names no served host; nullopt
  // when it is served (or sent no Host).
  std::optional<Response> check_host(const Request& request) const;
  // Adds the CORS headers the request's Origin gets (none without one).
  void add_cors_headers(const Request& request, Response& response) const;

 private:
  bool is_own_host(std::string_view host) const;  // lower case, as an Origin has it

  std::vector<std::string> cors_origins_{"*"};
  std::vector<std::string> allowed_hosts_;
  std::vector<std::string> own_loopback_hosts_{"127.0.0.1", "localhost"};
};

// "host:port" -> "host" (keeps "[::1]" whole).
std::string host_without_port(std::string_view host_header);

}  // namespace zirn::http
