#include "server/http_origin.h"

#include <algorithm>

#include "common/text.h"

namespace zirn::http {
namespace {

bool is_loopback_host(std::string_view host) {
  return iequals(host, "localhost") || host == "127.0.0.1" || host == "[::1]" || host == "::1";
}

// "host:port" -> "port"; "" without one.
std::string_view port_of(std::string_view authority) {
  std::size_t close = authority.rfind(']');
  std::size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return authority.substr(colon + 1);
}

// An Origin header split up: "http://host:port" -> {"http", "host:port"}.
// Nullopt for anything else ("null", a path, another scheme).
struct OriginParts {
  std::string_view scheme;
  std::string_view authority;
};
std::optional<OriginParts> split_origin(std::string_view origin) {
  const std::size_t mark = origin.find("://");
  if (mark == std::string_view::npos) return std::nullopt;
  OriginParts parts{origin.substr(0, mark), origin.substr(mark + 3)};
  if (!iequals(parts.scheme, "http") && !iequals(parts.scheme, "https")) return std::nullopt;
  if (parts.authority.empty() || parts.authority.find_first_of("/?#@") != std::string_view::npos) return std::nullopt;
  return parts;
}

// The port of an authority; `scheme`'s default when it names none.
std::string_view port_or_default(std::string_view authority, std::string_view scheme) {
  std::string_view port = port_of(authority);
  if (!port.empty()) return port;
  return iequals(scheme, "https") ? "443" : "80";
}

}  // namespace

std::string host_without_port(std::string_view host_header) {
  if (host_header.empty()) return "";
  if (host_header.front() == '[') {
    std::size_t close = host_header.find(']');
    if (close == std::string_view::npos) return std::string(host_header);
    return std::string(host_header.substr(0, close + 1));
  }
  std::size_t colon = host_header.rfind(':');
  if (colon == std::string_view::npos) return std::string(host_header);
  return std::string(host_header.substr(0, colon));
}

void OriginPolicy::set_cors_origins(std::vector<std::string> origins) { cors_origins_ = std::move(origins); }
void OriginPolicy::add_allowed_host(std::string host) { allowed_hosts_.push_back(std::move(host)); }

void OriginPolicy::set_listener(std::string address, bool serves_both_loopbacks, bool localhost_is_own) {
  own_loopback_hosts_.clear();
  if (serves_both_loopbacks) {
    own_loopback_hosts_ = {"127.0.0.1", "[::1]"};
  } else if (address == "0.0.0.0") {
    own_loopback_hosts_ = {"127.0.0.1"};
  } else if (address == "::") {
    own_loopback_hosts_ = {"[::1]"};
  } else {
    own_loopback_hosts_ = {address.find(':') != std::string::npos ? "[" + ascii_lower(address) + "]" : address};
  }
  if (localhost_is_own) own_loopback_hosts_.emplace_back("localhost");
}

bool OriginPolicy::serves_host(std::string_view host) const {
  if (is_loopback_host(host)) return true;
  for (const std::string& allowed : allowed_hosts_) {
    if (allowed == "*" || iequals(allowed, host)) return true;
  }
  return false;
}

bool OriginPolicy::is_own_host(std::string_view host) const {
  for (const std::string& own : own_loopback_hosts_) {
    if (host == own) return true;
  }
  // A name beyond loopback that the server is served under (a proxy's, a
  // LAN name). Loopback names and addresses are the listener's to decide,
  // and a wildcard names nobody.
  if (is_loopback_host(host) || host == "0.0.0.0" || host == "[::]") return false;
  for (const std::string& allowed : allowed_hosts_) {
    if (allowed != "*" && iequals(allowed, host)) return true;
  }
  return false;
}

bool OriginPolicy::is_own_origin(const Request& request) const {
  const std::string origin = request.header("Origin");
  const std::string host_header = request.header("Host");
  if (origin.empty() || host_header.empty()) return false;
  const std::optional<OriginParts> parts = split_origin(origin);
  if (!parts) return false;
  // The browser put the port it reached this server on into Host: a page of
  // this server has that port too, whatever name of its own it was loaded under.
  return is_own_host(ascii_lower(host_without_port(parts->authority))) &&
         port_or_default(parts->authority, parts->scheme) == port_or_default(host_header, parts->scheme);
}

bool OriginPolicy::from_other_origin(const Request& request) const {
  // "same-site" is another port or subdomain of this host: another page.
  const std::string fetch_site = request.header("Sec-Fetch-Site");
  if (!fetch_site.empty() && fetch_site != "same-origin" && fetch_site != "none") return true;
  return !request.header("Origin").empty() && !is_own_origin(request);
}

bool OriginPolicy::cors_listed(const Request& request) const {
  if (is_own_origin(request)) return true;
  const std::string origin = request.header("Origin");
  for (const std::string& allowed : cors_origins_) {
    if (allowed != "*" && allowed == origin) return true;
  }
  return false;
}

std::optional<Response> OriginPolicy::check_host(const Request& request) const {
  // A browser sends the name it resolved: any other name is a rebinding
  // page reaching this server through a name of its own.
  std::string host = host_without_port(request.header("Host"));
  if (host.empty() || serves_host(host)) return std::nullopt;
  return refusal("Host not allowed");
}

void OriginPolicy::add_cors_headers(const Request& request, Response& response) const {
  std::string origin = request.header("Origin");
  if (origin.empty()) return;
  const bool wildcard = std::find(cors_origins_.begin(), cors_origins_.end(), "*") != cors_origins_.end();
  if (cors_listed(request)) {
    response.headers.emplace_back("Access-Control-Allow-Origin", origin);
    response.headers.emplace_back("Access-Control-Allow-Credentials", "true");
    response.headers.emplace_back("Vary", "Origin");
  } else if (wildcard) {
    response.headers.emplace_back("Access-Control-Allow-Origin", "*");
  }
}

}  // namespace zirn::http
