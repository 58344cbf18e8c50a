#include "enterprise/client_address.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/files.h"
#include "common/text.h"

namespace zirn::enterprise {

namespace {

constexpr std::string_view FORWARDED_FOR = "X-Forwarded-For";
constexpr std::size_t IPV6_PREFIX_BYTES = 8;  // the /64 a machine is given
constexpr std::size_t MAX_ZONE_CHARS = 64;

std::optional<in6_addr> parse_ipv6(const std::string& text) {
  in6_addr address{};
  if (::inet_pton(AF_INET6, text.c_str(), &address) != 1) return std::nullopt;
  return address;
}

std::string ipv4_text(const unsigned char* bytes) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, bytes, text, sizeof(text));
  return text;
}

std::string ipv6_text(const in6_addr& address) {
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, &address, text, sizeof(text));
  return text;
}

// A zone as the kernel names one: the link's name; a link's number is its
// name while it has one. nullopt for text no link is named by.
std::optional<std::string> canonical_zone(std::string_view zone) {
  if (zone.empty() || zone.size() > MAX_ZONE_CHARS) return std::nullopt;
  bool digits = true;
  for (char ch : zone) {
    if (ch <= ' ' || ch > '~' || std::string_view("/:%,[]").find(ch) != std::string_view::npos) return std::nullopt;
    digits = digits && ch >= '0' && ch <= '9';
  }
  if (digits && zone.size() < 10) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(static_cast<unsigned>(std::stoul(std::string(zone))), name)) return std::string(name);
  }
  return std::string(zone);
}

// An address read: IPv4 ones by their text, IPv6 ones by their bytes and
// the zone of a link-local one ("" for none; zones mean nothing elsewhere).
struct ParsedAddress {
  std::string ipv4;
  std::optional<in6_addr> ipv6;
  std::string zone;
};

std::optional<ParsedAddress> parse_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // An IPv6 address on a link names the link ("fe80::1%eth0").
  std::optional<std::string> zone;
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    zone = canonical_zone(text.substr(percent + 1));
    if (!zone) return std::nullopt;
    text = text.substr(0, percent);
  }
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string name(text);
  if (zone && name.find(':') == std::string::npos) return std::nullopt;  // IPv4 has no zones
  ParsedAddress parsed;
  in_addr v4{};
  // inet_pton, not inet_aton: only the four-part dotted form, nothing after it.
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) {
    parsed.ipv4 = ipv4_text(reinterpret_cast<const unsigned char*>(&v4));
    return parsed;
  }
  std::optional<in6_addr> v6 = parse_ipv6(name);
  if (!v6) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&*v6)) {
    parsed.ipv4 = ipv4_text(v6->s6_addr + 12);
    return parsed;
  }
  parsed.ipv6 = v6;
  if (zone && IN6_IS_ADDR_LINKLOCAL(&*v6)) parsed.zone = *zone;
  return parsed;
}

std::string zone_suffix(const ParsedAddress& parsed, Zone zone) {
  return zone == Zone::kept && !parsed.zone.empty() ? "%" + parsed.zone : "";
}

// A forwarded hop without the port some proxies write after it
// ("203.0.113.7:4711", "[2001:db8::7]:8080"); other text as it stands.
std::string_view without_port(std::string_view hop) {
  const std::size_t colon = hop.rfind(':');
  if (colon == std::string_view::npos) return hop;
  const std::string_view port = hop.substr(colon + 1);
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return hop;
  }
  const std::string_view host = hop.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host;
  return host.find(':') == std::string_view::npos ? host : hop;  // a bare IPv6 address ends in its own digits
}

}  // namespace

std::optional<std::string> canonical_address(std::string_view text, Zone zone) {
  const std::optional<ParsedAddress> parsed = parse_address(text);
  if (!parsed) return std::nullopt;
  if (!parsed->ipv6) return parsed->ipv4;
  return ipv6_text(*parsed->ipv6) + zone_suffix(*parsed, zone);
}

std::string address_key(std::string_view address) {
  std::optional<ParsedAddress> parsed = parse_address(address);
  if (!parsed) return std::string(address);
  if (!parsed->ipv6) return parsed->ipv4;
  in6_addr& v6 = *parsed->ipv6;
  std::memset(v6.s6_addr + IPV6_PREFIX_BYTES, 0, sizeof(v6.s6_addr) - IPV6_PREFIX_BYTES);
  return ipv6_text(v6) + "/64" + zone_suffix(*parsed, Zone::kept);
}

ClientAddresses::ClientAddresses(std::vector<std::string> trusted_proxies) : trusted_(std::move(trusted_proxies)) {}

bool ClientAddresses::trusts(std::string_view address) const {
  return std::find(trusted_.begin(), trusted_.end(), address) != trusted_.end();
}

bool ClientAddresses::from_trusted_proxy(const http::Request& request) const {
  const std::optional<std::string> remote = canonical_address(request.remote_addr, Zone::kept);
  return remote && trusts(*remote);
}

std::string ClientAddresses::client_of(const http::Request& request) const {
  if (request.remote_addr.empty()) return "unknown";
  // The zone of a peer's address is the kernel's: the link it came over.
  const std::string remote = canonical_address(request.remote_addr, Zone::kept).value_or(request.remote_addr);
  if (!trusts(remote)) return remote;
  std::vector<std::string> hops;
  for (const auto& [name, value] : request.headers) {
    if (!http::iequals(name, FORWARDED_FOR)) continue;
    for (const std::string& hop : split(value, ",")) hops.emplace_back(strip(hop));
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    // A zone written there is the caller's text, and names no link here.
    std::optional<std::string> address = canonical_address(without_port(*hop), Zone::dropped);
    if (!address) break;  // not what a proxy writes: nothing left of it counts
    if (!trusts(*address)) return *address;
  }
  return remote;
}

TrustedProxies read_trusted_proxies() {
  TrustedProxies proxies;
  auto raw = env_var("ZIRN_TRUSTED_PROXIES");
  if (!raw) return proxies;
  for (const std::string& part : split(*raw, ",")) {
    std::string_view entry = strip(part);
    if (entry.empty()) continue;
    const std::string shown = strip_control(cut_code_points(entry, 64));
    const std::optional<ParsedAddress> parsed = parse_address(entry);
    if (!parsed) {
      proxies.warnings.push_back("  ZIRN_TRUSTED_PROXIES: '" + shown + "' ignored (not an IP address)");
    } else if (parsed->ipv6 && IN6_IS_ADDR_LINKLOCAL(&*parsed->ipv6) && parsed->zone.empty()) {
      proxies.warnings.push_back("  ZIRN_TRUSTED_PROXIES: '" + shown +
                                 "' ignored (a link-local address names its link, as in fe80::1%eth0)");
    } else {
      proxies.addresses.push_back(*canonical_address(entry, Zone::kept));
    }
  }
  return proxies;
}

}  // namespace zirn::enterprise
