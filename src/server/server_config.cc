/*
 * Builds a ServerConfig from the ZIRN_* environment variables. read_server_config fills the fields
 * in a fixed order, then judges the result; check_admin_password needs the enterprise flag, host,
 * allowed hosts and password all read first. An out-of-range count keeps its default and adds a
 * warning. A bad port, or an enterprise server reachable beyond loopback without a non-default
 * admin password, sets fatal, which the caller must check before serving. Loopback is decided by
 * the system address parsers, so numeric spellings such as 127.1 count too.
 */
#include "server/server_config.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/files.h"
#include "common/text.h"
#include "common/thread_pool.h"

namespace zirn {

namespace {

// Exact-string match only; it decides the warning about answering loopback names alone.
bool is_wildcard_address(const std::string& host) { return host == "0.0.0.0" || host == "::" || host == "[::]"; }

void read_port(ServerConfig& config) {
  auto raw = env_var("ZIRN_PORT");
  if (!raw) return;
  auto port = parse_py_int(*raw);
  // The echoed value is cut to 40 code points, so a long value doesn't flood the console; 0 is
  // accepted.
  if (!port || *port < 0 || *port > 65535) {
    config.fatal = "ZIRN_PORT must be a port number from 0 to 65535, not '" + cut_code_points(*raw, 40) + "'";
    return;
  }
  config.port = static_cast<int>(*port);
}

// A count setting from `low` to `high`; anything else keeps `value` and adds a warning.
void read_count(ServerConfig& config, const char* name, std::size_t low, std::size_t high, std::size_t& value) {
  auto raw = env_var(name);
  if (!raw) return;
  auto count = parse_py_int(*raw);
  // The bounds are compared in long long, so a negative value fails the low check instead of
  // wrapping around in size_t.
  if (!count || *count < static_cast<long long>(low) || *count > static_cast<long long>(high)) {
    config.warnings.push_back("  " + std::string(name) + " ignored (must be " + std::to_string(low) + " to " +
                              std::to_string(high) + "); using " + std::to_string(value));
    return;
  }
  value = static_cast<std::size_t>(*count);
}

void read_cors(ServerConfig& config) {
  auto raw = env_var("ZIRN_CORS_ORIGINS");
  if (!raw) return;
  std::vector<std::string> origins;
  for (const std::string& part : split(*raw, ",")) {
    std::string origin(strip(part));
    if (!origin.empty()) origins.push_back(origin);
  }
  // A value of only commas or blanks keeps the default origins rather than allowing none.
  if (!origins.empty()) config.cors_origins = std::move(origins);
}

// "a, b" of the names beyond loopback the server is served under.
std::string names_beyond_loopback(const ServerConfig& config) {
  std::string names = is_loopback_host(config.host) ? "" : config.host;
  for (const std::string& host : config.allowed_hosts) {
    if (is_loopback_host(host)) continue;
    names += (names.empty() ? "" : ", ") + host;
  }
  return names;
}

// The built-in password is only for a server nobody else reaches.
void check_admin_password(ServerConfig& config) {
  // Only enterprise servers reachable beyond loopback are checked; on loopback alone the built-in
  // default password stays allowed.
  if (!config.enterprise || !serves_beyond_loopback(config)) return;
  const std::string served = "Enterprise mode served beyond loopback (" + names_beyond_loopback(config) + ")";
  if (!config.admin_password) {
    config.fatal = served +
                   " needs ZIRN_ADMIN_PASSWORD (the admin's password): set it, or serve on loopback alone "
                   "with ZIRN_HOST=127.0.0.1 and no other ZIRN_ALLOWED_HOSTS";
  } else if (*config.admin_password == DEFAULT_ADMIN_PASSWORD) {
    // Comparing against the built-in default catches the case where the password was set
    // explicitly to it.
    config.fatal = served + " needs a ZIRN_ADMIN_PASSWORD other than the built-in default: set it to a password of "
                            "your own";
  }
}

// The non-empty entries of the list in environment variable `name`,
// separated by `separator`, blanks trimmed.
std::vector<std::string> env_list(const char* name, std::string_view separator) {
  std::vector<std::string> entries;
  auto raw = env_var(name);
  if (!raw) return entries;
  for (const std::string& part : split(*raw, separator)) {
    std::string_view entry = strip(part);
    if (!entry.empty()) entries.emplace_back(entry);
  }
  return entries;
}

}  // namespace

std::vector<std::string> read_allowed_hosts() {
  std::vector<std::string> hosts;
  for (const std::string& entry : env_list("ZIRN_ALLOWED_HOSTS", ",")) {
    std::string_view name = entry;
    // A bracketed IPv6 literal keeps its colons; otherwise ":port" goes.
    if (!name.empty() && name.front() != '[') name = name.substr(0, name.find(':'));
    // For "[::1]:7878", find(']') + 1 keeps "[::1]"; with no ']' find gives npos, npos + 1 wraps
    // to 0 and the empty name is dropped.
    if (!name.empty() && name.front() == '[') name = name.substr(0, name.find(']') + 1);
    if (!name.empty()) hosts.emplace_back(name);
  }
  return hosts;
}

std::vector<std::string> read_ingest_folders() { return env_list("ZIRN_INGEST_FOLDERS", ":"); }

bool is_loopback_host(std::string_view host) {
  std::string name = ascii_lower(host);
  // Brackets and one trailing dot are stripped, so "[::1]" and "localhost." match too.
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name == "localhost") return true;
  // inet_aton takes "127.0.0.1 anything"; a name with blanks is no address.
  if (name.find_first_of(" \t\r\n") != std::string::npos) return false;
  in_addr v4{};
  // inet_aton takes short forms, so "127.1" parses; the first byte of the host-order address must
  // be 127.
  if (::inet_aton(name.c_str(), &v4) != 0) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, name.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  // A v4-mapped address ::ffff:127.x.y.z is loopback when its embedded IPv4 first byte, byte 12,
  // is 127.
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

bool serves_beyond_loopback(const ServerConfig& config) {
  if (!is_loopback_host(config.host)) return true;
  return std::any_of(config.allowed_hosts.begin(), config.allowed_hosts.end(),
                     [](const std::string& host) { return !is_loopback_host(host); });
}

std::size_t usable_cores() { return usable_cpu_count(); }

ServerConfig read_server_config() {
  ServerConfig config;
  config.enterprise = env_var("ZIRN_ENTERPRISE").has_value();
  // Enterprise mode defaults to all interfaces, otherwise loopback; ZIRN_HOST overrides either.
  config.host = config.enterprise ? "0.0.0.0" : "127.0.0.1";
  if (auto host = env_var("ZIRN_HOST")) config.host = *host;
  read_port(config);
  read_count(config, "ZIRN_HTTP_THREADS", 1, MAX_HTTP_THREADS, config.http_threads);
  read_count(config, "ZIRN_SEARCH_CACHE", 0, MAX_SEARCH_CACHE, config.search_cache);
  read_count(config, "ZIRN_SEARCH_SLOTS", 0, MAX_SEARCH_SLOTS, config.search_slots);
  read_cors(config);
  config.allowed_hosts = read_allowed_hosts();
  config.admin_password = env_var("ZIRN_ADMIN_PASSWORD");
  // A blank password would open the admin account to anyone: it is unset.
  if (config.admin_password && strip(*config.admin_password).empty()) config.admin_password.reset();
  config.ingest_folders = read_ingest_folders();
  config.search_depth = env_var("ZIRN_SEARCH_DEPTH", false);
  // Runs after the host, allowed hosts and password are read, since it depends on all three.
  check_admin_password(config);
  // With no allowed hosts, a wildcard bind answers only loopback names, so reaching it under the
  // machine's own name fails.
  if (is_wildcard_address(config.host) && config.allowed_hosts.empty()) {
    config.warnings.push_back("  Serving on all interfaces: requests are answered only for loopback names; "
                              "set ZIRN_ALLOWED_HOSTS to the names this machine is reached by");
  }
  // Without enterprise mode nothing becomes fatal; reachability beyond loopback only adds this
  // warning.
  if (!config.enterprise && serves_beyond_loopback(config)) {
    config.warnings.push_back("  WARNING: serving beyond loopback (" + names_beyond_loopback(config) +
                              ") without enterprise mode: anyone who can reach it can "
                              "search, ingest and run commands without logging in");
  }
  return config;
}

}  // namespace zirn
