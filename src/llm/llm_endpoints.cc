#include "llm/llm_endpoints.h"

#include <map>
#include <mutex>

namespace zirn {
namespace {

constexpr const char* kOllamaUrl = "http://127.0.0.1:11434";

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

}  // namespace

std::string ollama_default_url() {
  Seams& s = seams();
  std::lock_guard lock(s.mutex);
  return s.ollama_url.value_or(kOllamaUrl);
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
