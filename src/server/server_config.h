#pragma once
// The server's settings from the environment, read once at start.
//
//   ZIRN_HOST          bind address (default 127.0.0.1)
//   ZIRN_PORT          port (default 7878; 0 = any free port)
//   ZIRN_HTTP_THREADS  worker threads (default 32, 1..1024)
//   ZIRN_CORS_ORIGINS  comma-separated allowed origins (default "*")
//   ZIRN_ALLOWED_HOSTS comma-separated host names the server is reached by
//                      (beyond loopback and ZIRN_HOST), e.g. its LAN name
//   ZIRN_ENTERPRISE    any non-empty value asks for enterprise mode
//   ZIRN_ADMIN_PASSWORD  the enterprise admin's password (default "kelpo", only
//                      when served to loopback alone; a blank value counts as unset); it also
//                      replaces the default where the admin still has it
//   ZIRN_TRUSTED_PROXIES  enterprise mode: comma-separated addresses of proxies whose
//                      X-Forwarded-For names the client (read by the enterprise layer)
//   ZIRN_INGEST_FOLDERS  enterprise mode: the folders editors may ingest files
//                      and folders from, separated by ":" (default none)
//   ZIRN_SEARCH_DEPTH  candidates fine-scored per query (0..500000, 0 = auto)
//   ZIRN_SEARCH_CACHE  retrievals kept for repeated searches (default 1024, 0 = off)
//   ZIRN_SEARCH_SLOTS  searches served at once, others wait in turn (default: the cores the
//                      server may run on; 0 = no limit, searches share the worker threads)

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn {

inline constexpr int DEFAULT_PORT = 7878;
inline constexpr std::size_t DEFAULT_HTTP_THREADS = 32;
inline constexpr std::size_t MAX_HTTP_THREADS = 1024;
inline constexpr std::string_view DEFAULT_ADMIN_PASSWORD = "kelpo";
inline constexpr std::size_t DEFAULT_SEARCH_CACHE = 1024;
inline constexpr std::size_t MAX_SEARCH_CACHE = 1'000'000;
inline constexpr std::size_t MAX_SEARCH_SLOTS = 1024;

// The cores this process may run on (at least 1).
std::size_t usable_cores();

struct ServerConfig {
  std::string host = "127.0.0.1";
  int port = DEFAULT_PORT;
  std::size_t http_threads = DEFAULT_HTTP_THREADS;
  std::vector<std::string> cors_origins{"*"};
  std::vector<std::string> allowed_hosts;  // ZIRN_ALLOWED_HOSTS, in the order given
  bool enterprise = false;
  // ZIRN_ADMIN_PASSWORD when set; absent means the built-in default, which
  // only a server on loopback may use.
  std::optional<std::string> admin_password;
  std::vector<std::string> ingest_folders;  // ZIRN_INGEST_FOLDERS, in the order given
  std::optional<std::string> search_depth;  // set (maybe empty) or absent
  std::size_t search_cache = DEFAULT_SEARCH_CACHE;  // entries; 0 = off
  // Searches served at once (ZIRN_SEARCH_SLOTS); 0 = no limit.
  std::size_t search_slots = usable_cores();
  // Console lines about ignored or risky settings, in the order found.
  std::vector<std::string> warnings;
  // Set when a setting makes serving impossible (e.g. an invalid port).
  std::optional<std::string> fatal;
};

ServerConfig read_server_config();

// The host names of ZIRN_ALLOWED_HOSTS: comma-separated, blanks trimmed,
// empty names and ports dropped ("lan-box:7878" -> "lan-box").
std::vector<std::string> read_allowed_hosts();

// The folders of ZIRN_INGEST_FOLDERS: separated by ":", blanks trimmed,
// empty entries dropped.
std::vector<std::string> read_ingest_folders();

// True for 127.0.0.0/8 (any spelling an address parser takes, e.g.
// "127.1"), ::1 (bracketed or not, also as ::ffff:127.x.y.z) and
// "localhost", in any case, with or without one trailing dot. Other names,
// "*" and wildcard addresses are not loopback.
bool is_loopback_host(std::string_view host);

// True when others than this machine may reach the server: it listens
// beyond loopback, or answers to a name beyond loopback (ZIRN_ALLOWED_HOSTS,
// e.g. a proxy on this machine serving it to others; "*" included).
bool serves_beyond_loopback(const ServerConfig& config);

}  // namespace zirn
