#pragma once
// Where the backends send their requests, and the test-only seams that point
// them at fake peers on 127.0.0.1.
//
// The seams are plain C++ calls: no configuration value, saved setting or
// HTTP request can reach them. The one environment variable that does,
// ZIRN_TEST_OLLAMA_URL, is read only by the zirn-llm test program (so its
// end-to-end test can reach a fake Ollama) and by nothing in the libraries.
// Thread-safe.

#include <optional>
#include <string>
#include <string_view>

namespace zirn {

// One Ollama address for the chat backend, the probe and the model list:
// a configured base URL when it is set and not empty, else OLLAMA_HOST (the
// variable Ollama's own tools read), else "http://127.0.0.1:11434".
//
// The local Ollama address without a configured base URL: the test seam when
// set, else OLLAMA_HOST when it reads as an address, else the default.
std::string ollama_default_url();
// `configured` when it is set and not empty (unchanged), else ollama_default_url().
std::string ollama_url(const std::optional<std::string>& configured);
// OLLAMA_HOST as Ollama reads it: "[scheme://]host[:port][/path]", scheme
// http (port 11434; 80 when "http://" is written) or https (port 443), host
// 127.0.0.1 when empty; an unspecified bind address (0.0.0.0, ::) means this
// machine. Surrounding blanks and quotes are ignored; an invalid port falls
// back to the default one. nullopt for an empty value or another scheme.
std::optional<std::string> ollama_url_from_host_setting(std::string_view value);
// Test seam: moves the local Ollama address (over OLLAMA_HOST); nullopt
// restores it.
void set_ollama_default_url_for_testing(std::optional<std::string> url);

// The chat endpoint of a hosted provider ("openai", "groq", "anthropic").
struct HostedEndpoint {
  std::string url;
  double timeout_seconds = 600;        // whole request
  double stall_timeout_seconds = 120;  // longest wait for more stream data
  bool https_only = true;
};
HostedEndpoint hosted_endpoint(std::string_view provider);

// Test seam: sends `provider`'s requests to `url` (plain http allowed) with
// the given time-outs; nullopt removes the override.
struct EndpointOverride {
  std::string url;
  double timeout_seconds = 30;
  double stall_timeout_seconds = 30;
};
void set_endpoint_override_for_testing(std::string_view provider,
                                       std::optional<EndpointOverride> override_to);

}  // namespace zirn
