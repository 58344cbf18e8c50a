#include "llm/llm_endpoints.h"

#include <charconv>
#include <map>
#include <mutex>

#include "common/files.h"
#include "common/text.h"

namespace zirn {
namespace {

constexpr const char* kOllamaUrl = "http://127.0.0.1:11434";
constexpr const char* kOllamaHostVar = "OLLAMA_HOST";

struct Seams {
  std::mutex mutex;
  std::optional<std::string> ollama_url;                          // GUARDED_BY(mutex)
  std::map<std::string, EndpointOverride, std::less<>> hosted;  // GUARDED_BY(mutex)
};

Seams& seams() {
  static Seams* instance = new Seams();  // never destroyed: used until exit
  return *instance;
}

std::string vendor_url(std::string_view provider) {
  if (provider == "openai") return "https://api.openai.com/v1/chat/completions";
  if (provider == "groq") return "https://api.groq.com/openai/v1/chat/completions";
  if (provider == "anthropic") return "https://api.anthropic.com/v1/messages";
  return "";
}

// Blanks are trimmed first, then blanks and quotes together, so " \"box:1234\" " becomes box:1234.
// An all-blank or all-quote value gives an empty view.
std::string_view trim_blanks_and_quotes(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\r\n";
  constexpr std::string_view kStrip = " \t\r\n\"'";
  const auto outer_first = text.find_first_not_of(kBlanks);
  if (outer_first == std::string_view::npos) return {};
  text = text.substr(outer_first, text.find_last_not_of(kBlanks) - outer_first + 1);
  const auto first = text.find_first_not_of(kStrip);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kStrip) - first + 1);
}

struct HostPort {
  std::string host;
  std::string port;
};

// "host:port" or "[v6]:port"; nullopt when there is no port part.
std::optional<HostPort> split_host_port(std::string_view text) {
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    // The bracket form needs "]:" right after the address. "[::1]" alone, with no port part, gives
    // nullopt, as does "[::1" with no closing bracket.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
    return HostPort{std::string(text.substr(1, close - 1)), std::string(text.substr(close + 2))};
  }
  const auto colon = text.find(':');
  // A second colon marks an unbracketed IPv6 address such as "::1", which is read as having no
  // port part.
  if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

bool valid_port(std::string_view port) {
  int value = 0;
  // from_chars must consume the whole text, so "80x" and "" fail. The range check rejects values
  // such as 70000 or a negative number.
  const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
  return error == std::errc() && end == port.data() + port.size() && value >= 0 && value <= 65535;
}

}  // namespace

std::optional<std::string> ollama_url_from_host_setting(std::string_view value) {
  std::string_view text = trim_blanks_and_quotes(value);
  if (text.empty()) return std::nullopt;
  std::string scheme = "http";
  std::string default_port = "11434";
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    scheme = ascii_lower(text.substr(0, sep));
    if (scheme != "http" && scheme != "https") return std::nullopt;
    // Writing a scheme changes the default port: 80 for http and 443 for https. 11434 applies only
    // when no scheme is given.
    default_port = scheme == "http" ? "80" : "443";
    text.remove_prefix(sep + 3);
  }
  std::string_view path;
  if (const auto slash = text.find('/'); slash != std::string_view::npos) {
    path = text.substr(slash + 1);
    text = text.substr(0, slash);
  }
  HostPort address{"127.0.0.1", default_port};
  if (std::optional<HostPort> split = split_host_port(text)) {
    address = std::move(*split);
  } else if (!text.empty()) {
    // With no port part the whole text is the host, and the brackets of "[v6]" are removed. An
    // empty text keeps 127.0.0.1.
    address.host = std::string(text.front() == '[' && text.back() == ']' ? text.substr(1, text.size() - 2) : text);
  }
  // An empty host, as in ":9999", also becomes 127.0.0.1.
  if (address.host.empty() || address.host == "0.0.0.0") address.host = "127.0.0.1";
  if (address.host == "::") address.host = "::1";
  if (!valid_port(address.port)) address.port = default_port;
  if (address.host.find(':') != std::string::npos) address.host = "[" + address.host + "]";
  std::string url = scheme + "://" + address.host + ":" + address.port;
  if (!path.empty()) url += "/" + std::string(path);
  return url;
}

std::string ollama_default_url() {
  {
    Seams& s = seams();
    std::lock_guard lock(s.mutex);
    // The lock covers only the seam read. The environment is read after the lock is released.
    if (s.ollama_url) return *s.ollama_url;
  }
  if (std::optional<std::string> host = env_var(kOllamaHostVar)) {
    if (std::optional<std::string> url = ollama_url_from_host_setting(*host)) return *url;
  }
  return kOllamaUrl;
}

std::string ollama_url(const std::optional<std::string>& configured) {
  if (configured && !configured->empty()) return *configured;
  return ollama_default_url();
}

void set_ollama_default_url_for_testing(std::optional<std::string> url) {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  s.ollama_url = std::move(url);
}

HostedEndpoint hosted_endpoint(std::string_view provider) {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  auto it = s.hosted.find(provider);
  if (it == s.hosted.end()) return HostedEndpoint{vendor_url(provider)};
  HostedEndpoint endpoint;
  endpoint.url = it->second.url;
  endpoint.timeout_seconds = it->second.timeout_seconds;
  endpoint.stall_timeout_seconds = it->second.stall_timeout_seconds;
  // An override may point at a plain-http fake peer, so https is not required for it.
  endpoint.https_only = false;
  return endpoint;
}

void set_endpoint_override_for_testing(std::string_view provider,
                                       std::optional<EndpointOverride> override_to) {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  if (override_to) {
    s.hosted.insert_or_assign(std::string(provider), std::move(*override_to));
  } else if (auto it = s.hosted.find(provider); it != s.hosted.end()) {
    s.hosted.erase(it);
  }
}

}  // namespace zirn
