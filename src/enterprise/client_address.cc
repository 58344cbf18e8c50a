#include "enterprise/client_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "common/files.h"
#include "common/text.h"

namespace zirn::enterprise {

namespace {

constexpr std::string_view FORWARDED_FOR = "X-Forwarded-For";
constexpr std::size_t IPV6_PREFIX_BYTES = 8;  // the /64 a machine is given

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

}  // namespace

std::optional<std::string> canonical_address(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  // An IPv6 address on a link names the link ("fe80::1%eth0", "%25" in a
  // URL): the caller is the address, whatever link it came over.
  const std::size_t zone = text.find('%');
  const bool zoned = zone != std::string_view::npos;
  if (zoned) text = text.substr(0, zone);
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string name(text);
  if (zoned && name.find(':') == std::string::npos) return std::nullopt;  // IPv4 has no zones
  in_addr v4{};
  // inet_pton, not inet_aton: only the four-part dotted form, nothing after it.
  if (::inet_pton(AF_INET, name.c_str(), &v4) == 1) return ipv4_text(reinterpret_cast<const unsigned char*>(&v4));
  std::optional<in6_addr> v6 = parse_ipv6(name);
  if (!v6) return std::nullopt;
  if (IN6_IS_ADDR_V4MAPPED(&*v6)) return ipv4_text(v6->s6_addr + 12);
  return ipv6_text(*v6);
}

std::string address_key(std::string_view address) {
  std::optional<std::string> canonical = canonical_address(address);
  if (!canonical) return std::string(address);
  std::optional<in6_addr> v6 = parse_ipv6(*canonical);
  if (!v6) return *canonical;  // IPv4
  std::memset(v6->s6_addr + IPV6_PREFIX_BYTES, 0, sizeof(v6->s6_addr) - IPV6_PREFIX_BYTES);
  return ipv6_text(*v6) + "/64";
}

ClientAddresses::ClientAddresses(std::vector<std::string> trusted_proxies) : trusted_(std::move(trusted_proxies)) {}

bool ClientAddresses::trusts(std::string_view address) const {
  return std::find(trusted_.begin(), trusted_.end(), address) != trusted_.end();
}

std::string ClientAddresses::client_of(const http::Request& request) const {
  if (request.remote_addr.empty()) return "unknown";
  const std::string remote = canonical_address(request.remote_addr).value_or(request.remote_addr);
  if (!trusts(remote)) return remote;
  std::vector<std::string> hops;
  for (const auto& [name, value] : request.headers) {
    if (!http::iequals(name, FORWARDED_FOR)) continue;
    for (const std::string& hop : split(value, ",")) hops.emplace_back(strip(hop));
  }
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    std::optional<std::string> address = canonical_address(*hop);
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
    if (std::optional<std::string> address = canonical_address(entry)) {
      proxies.addresses.push_back(*address);
    } else {
      proxies.warnings.push_back("  ZIRN_TRUSTED_PROXIES: '" + strip_control(cut_code_points(entry, 64)) +
                                 "' ignored (not an IP address)");
    }
  }
  return proxies;
}

}  // namespace zirn::enterprise
