#include "ingest/git_remote.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "common/http_client.h"
#include "common/text.h"
#include "ingest/git_source.h"

namespace zirn {

namespace {

constexpr std::string_view REFUSED_ADDRESS = "the address is loopback, private or link-local";

// The host git connects to, as the URL names it.
struct Remote {
  std::string protocol;  // git's name for it: "http", "https", "git" or "ssh"
  std::string host;      // without brackets
  bool bracketed = false;
  int port = 0;
  std::size_t host_at = 0;  // where the host (with its brackets) stands in the URL
  std::size_t host_size = 0;
};

[[noreturn]] void refuse(const std::string& git_url, const std::string& why) {
  throw GitAddressRefused("Failed to clone " + redact_url_credentials(git_url) + ": refused: " + why);
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

bool is_address_char(char c) {  // inside brackets
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' || c == '.';
}

// "<scheme>::<address>": git hands the address to a remote helper.
bool names_a_helper(std::string_view url) {
  const std::size_t end = std::find_if_not(url.begin(), url.end(), is_scheme_char) - url.begin();
  return end > 0 && url.substr(end).starts_with("::");
}

std::optional<std::string> protocol_of(std::string scheme) {
  scheme = ascii_lower(scheme);
  if (scheme == "http" || scheme == "https" || scheme == "git") return scheme;
  if (scheme == "ssh" || scheme == "git+ssh" || scheme == "ssh+git") return "ssh";
  return std::nullopt;
}

int default_port(const std::string& protocol) {
  if (protocol == "proxy") return 1080;  // libcurl's, for every proxy but an https one
  if (protocol == "http") return 80;
  if (protocol == "https") return 443;
  if (protocol == "git") return 9418;
  return 22;
}

std::optional<int> parse_port(std::string_view digits) {
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  const int port = std::stoi(std::string(digits));
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

// Fills the host and port of `remote` from the authority "[user@]host[:port]"
// that starts at `at` in the URL; false for anything else.
bool parse_authority(std::size_t at, std::string_view authority, bool port_allowed, Remote& remote) {
  if (authority.find('\\') != std::string_view::npos) return false;
  const std::size_t user_end = authority.find('@');
  if (user_end != std::string_view::npos) {
    if (authority.find('@', user_end + 1) != std::string_view::npos || remote.protocol == "git") return false;
    at += user_end + 1;
    authority.remove_prefix(user_end + 1);
  }
  remote.host_at = at;
  std::string_view port;
  if (authority.starts_with("[")) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    remote.host = std::string(authority.substr(1, close - 1));
    remote.bracketed = true;
    remote.host_size = close + 1;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    if (!rest.empty()) port = rest.substr(1);
    if (remote.host.empty() || !std::all_of(remote.host.begin(), remote.host.end(), is_address_char)) return false;
  } else {
    const std::size_t colon = authority.find(':');
    remote.host = std::string(authority.substr(0, colon));
    remote.host_size = remote.host.size();
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    if (remote.host.empty() || remote.host.front() == '-' || remote.host.back() == '.') return false;
    if (!std::all_of(remote.host.begin(), remote.host.end(), is_name_char)) return false;
  }
  remote.port = default_port(remote.protocol);
  if (port.empty()) return true;
  if (!port_allowed) return false;
  const std::optional<int> number = parse_port(port);
  if (!number) return false;
  remote.port = *number;
  return true;
}

// The remote of a network URL: "<scheme>://..." or ssh's "[user@]host:path".
Remote parse_remote(const std::string& git_url) {
  if (names_a_helper(git_url)) refuse(git_url, "a remote helper's connection can't be checked");
  Remote remote;
  std::size_t at = 0;
  std::string_view authority;
  bool port_allowed = true;
  if (const std::size_t scheme_end = git_url.find("://"); scheme_end != std::string::npos) {
    const std::string scheme = git_url.substr(0, scheme_end);
    const std::optional<std::string> protocol = protocol_of(scheme);
    if (!protocol) refuse(git_url, "a clone over \"" + scheme + "\" can't be checked");
    remote.protocol = *protocol;
    at = scheme_end + 3;
    const std::size_t end = git_url.find_first_of("/?#", at);
    authority = std::string_view(git_url).substr(at, end == std::string::npos ? std::string::npos : end - at);
  } else {
    remote.protocol = "ssh";
    authority = std::string_view(git_url).substr(0, git_url.find(':'));
    port_allowed = false;
  }
  if (!parse_authority(at, authority, port_allowed, remote)) {
    refuse(git_url, "the host is not a plain host name or address");
  }
  return remote;
}

// The proxy's host and port from "[scheme://][user:password@]host[:port][/]";
// nullopt for a scheme libcurl does not take for a proxy or another form.
std::optional<Remote> parse_proxy(std::string_view proxy) {
  Remote remote;
  remote.protocol = "proxy";
  std::size_t at = 0;
  if (const std::size_t scheme_end = proxy.find("://"); scheme_end != std::string_view::npos) {
    const std::string scheme = ascii_lower(std::string(proxy.substr(0, scheme_end)));
    const std::vector<std::string> known = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
    if (std::find(known.begin(), known.end(), scheme) == known.end()) return std::nullopt;
    if (scheme == "https") remote.protocol = "https";
    at = scheme_end + 3;
  }
  std::string_view authority = proxy.substr(at);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (!parse_authority(at, authority, true, remote)) return std::nullopt;
  return remote;
}

enum class Hop : bool { remote, proxy };

// The addresses `host` resolves to, when it resolves and none is refused;
// refuses the clone otherwise.
std::vector<std::string> checked_addresses(const std::string& git_url, const std::string& host, Hop hop,
                                           const GitAddressCheck& check) {
  const std::string named = (hop == Hop::proxy ? "the proxy " : "the host ") + host;
  const std::vector<std::string> addresses = check.resolve(host);
  if (addresses.empty()) refuse(git_url, named + " can't be resolved");
  if (!std::any_of(addresses.begin(), addresses.end(), check.refused)) return addresses;
  if (hop == Hop::remote) refuse(git_url, std::string(REFUSED_ADDRESS));
  refuse(git_url, named + ": " + std::string(REFUSED_ADDRESS));
}

std::string bracketed_if_v6(const std::string& address) {
  return address.find(':') == std::string::npos ? address : "[" + address + "]";
}

// git's setting that pins `remote`'s host name to `addresses`; none for an address.
std::optional<std::string> pinned(const Remote& remote, const std::vector<std::string>& addresses) {
  if (remote.bracketed) return std::nullopt;
  std::vector<std::string> shown;
  for (const std::string& address : addresses) shown.push_back(bracketed_if_v6(address));
  return "http.curloptResolve=" + remote.host + ":" + std::to_string(remote.port) + ":" + join(shown, ",");
}

// The plan for `remote` at the checked `addresses`; over http(s), through
// `proxy` (at `proxy_addresses`) when it is not "".
GitFetchPlan plan_for(const std::string& git_url, const Remote& remote, const std::vector<std::string>& addresses,
                      const std::string& proxy, const std::vector<std::string>& proxy_addresses) {
  GitFetchPlan plan{git_url, {"protocol.allow=never", "protocol." + remote.protocol + ".allow=always"}, {}};
  if (remote.protocol == "http" || remote.protocol == "https") {
    plan.config.emplace_back("http.followRedirects=false");
    if (auto pin = pinned(remote, addresses)) plan.config.push_back(*pin);
    // Set whether empty or not: an empty one keeps git from the proxies of
    // its own settings and the environment, which no check looked at.
    plan.config.push_back("http.proxy=" + proxy);
    plan.config.push_back("remote.origin.proxy=" + proxy);
    if (!proxy.empty()) {
      if (auto pin = pinned(*parse_proxy(proxy), proxy_addresses)) plan.config.push_back(*pin);
    }
  } else if (remote.protocol == "git") {
    plan.url.replace(remote.host_at, remote.host_size, bracketed_if_v6(addresses.front()));
    // Set but empty: no proxy command, and none from core.gitProxy either.
    plan.env_set.emplace_back("GIT_PROXY_COMMAND", "");
  } else {
    // Host names and addresses hold no character the shell treats specially.
    plan.env_set.emplace_back("GIT_SSH_COMMAND", "ssh -o BatchMode=yes -o HostName=" + addresses.front() +
                                                     " -o HostKeyAlias=" + remote.host);
  }
  return plan;
}

std::vector<std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (entry->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr;
    if (entry->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(entry->ai_family, raw, text, sizeof(text)) == nullptr) continue;
    if (std::find(addresses.begin(), addresses.end(), text) == addresses.end()) addresses.emplace_back(text);
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::string environment_proxy(const std::string& protocol) {
  // libcurl reads "http_proxy" in lower case only.
  const std::vector<const char*> names = protocol == "https"
                                             ? std::vector<const char*>{"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}
                                             : std::vector<const char*>{"http_proxy", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return "";
}

bool system_refused(const std::string& address) {
  sockaddr_in v4{};
  if (::inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    return is_private_address(reinterpret_cast<const sockaddr*>(&v4));
  }
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    return is_private_address(reinterpret_cast<const sockaddr*>(&v6));
  }
  return true;
}

}  // namespace

GitAddressCheck GitAddressCheck::system() { return {system_resolve, system_refused, environment_proxy}; }

GitFetchPlan plan_checked_fetch(const std::string& git_url, const GitAddressCheck& check) {
  if (git_reads_local_files(git_url)) return {git_url, {}, {}};
  const Remote remote = parse_remote(git_url);
  const std::vector<std::string> addresses = checked_addresses(git_url, remote.host, Hop::remote, check);
  const bool over_http = remote.protocol == "http" || remote.protocol == "https";
  const std::string proxy = over_http && check.proxy ? check.proxy(remote.protocol) : "";
  if (proxy.empty()) return plan_for(git_url, remote, addresses, "", {});
  const std::optional<Remote> via = parse_proxy(proxy);
  if (!via) refuse(git_url, "the proxy " + redact_url_credentials(proxy) + " can't be checked");
  return plan_for(git_url, remote, addresses, proxy, checked_addresses(git_url, via->host, Hop::proxy, check));
}

}  // namespace zirn
