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

// The fixed local Ollama address: "http://127.0.0.1:11434" unless a test
// moved it. Used for the probe, the model list and an empty base URL.
std::string ollama_default_url();
// Test seam: moves the fixed Ollama address; nullopt restores it.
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
