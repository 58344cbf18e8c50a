#include "server/server_config.h"

#include "common/files.h"
#include "common/text.h"

namespace zirn {

namespace {

void read_port(ServerConfig& config) {
  auto raw = env_var("ZIRN_PORT");
  if (!raw) return;
  auto port = parse_py_int(*raw);
  if (!port || *port < 0 || *port > 65535) {
    config.fatal = "ZIRN_PORT must be a port number from 0 to 65535, not '" + cut_code_points(*raw, 40) + "'";
    return;
  }
  config.port = static_cast<int>(*port);
}

void read_threads(ServerConfig& config) {
  auto raw = env_var("ZIRN_HTTP_THREADS");
  if (!raw) return;
  auto threads = parse_py_int(*raw);
  if (!threads || *threads < 1 || *threads > static_cast<long long>(MAX_HTTP_THREADS)) {
    config.warnings.push_back("  ZIRN_HTTP_THREADS ignored (must be 1 to 1024); using " +
                              std::to_string(DEFAULT_HTTP_THREADS));
    return;
  }
  config.http_threads = static_cast<std::size_t>(*threads);
}

void read_search_cache(ServerConfig& config) {
  auto raw = env_var("ZIRN_SEARCH_CACHE");
  if (!raw) return;
  auto entries = parse_py_int(*raw);
  if (!entries || *entries < 0 || *entries > static_cast<long long>(MAX_SEARCH_CACHE)) {
    config.warnings.push_back("  ZIRN_SEARCH_CACHE ignored (must be 0 to 1000000); using " +
                              std::to_string(DEFAULT_SEARCH_CACHE));
    return;
  }
  config.search_cache = static_cast<std::size_t>(*entries);
}

void read_cors(ServerConfig& config) {
  auto raw = env_var("ZIRN_CORS_ORIGINS");
  if (!raw) return;
  std::vector<std::string> origins;
  for (const std::string& part : split(*raw, ",")) {
    std::string origin(strip(part));
    if (!origin.empty()) origins.push_back(origin);
  }
  if (!origins.empty()) config.cors_origins = std::move(origins);
}

}  // namespace

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "::1" || host == "[::1]" || host.rfind("127.", 0) == 0;
}

ServerConfig read_server_config() {
  ServerConfig config;
  config.enterprise = env_var("ZIRN_ENTERPRISE").has_value();
  config.host = config.enterprise ? "0.0.0.0" : "127.0.0.1";
  if (auto host = env_var("ZIRN_HOST")) config.host = *host;
  read_port(config);
  read_threads(config);
  read_search_cache(config);
  read_cors(config);
  config.admin_password_is_default = !env_var("ZIRN_ADMIN_PASSWORD").has_value();
  config.search_depth = env_var("ZIRN_SEARCH_DEPTH", false);
  if (!config.enterprise && !is_loopback_host(config.host)) {
    config.warnings.push_back("  WARNING: serving on " + config.host +
                              " without enterprise mode: anyone who can reach this address can "
                              "search, ingest and run commands without logging in");
  }
  return config;
}

}  // namespace zirn
