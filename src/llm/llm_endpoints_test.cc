// The one Ollama address: configured base URL, else OLLAMA_HOST, else the
// default; and OLLAMA_HOST read the way Ollama's own tools read it.

#include "llm/llm_endpoints.h"

#include <gtest/gtest.h>

#include "llm/llm_test_util.h"
#include "llm/ollama_backend.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::ScopedEnv;

// Each row feeds one raw OLLAMA_HOST value through the parser. The rows cover blanks, the default
// port of each scheme, unspecified and IPv6 hosts, bad ports falling back, quoting and refused
// schemes.
TEST(OllamaAddressTest, HostSettingReadsAsOllamaDoes) {
  struct Case {
    const char* value;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"10.0.0.5", "http://10.0.0.5:11434"},
      {"10.0.0.5:8080", "http://10.0.0.5:8080"},
      {"gpu-box", "http://gpu-box:11434"},
      {":9999", "http://127.0.0.1:9999"},
      {"http://gpu-box", "http://gpu-box:80"},
      {"https://ollama.example.org", "https://ollama.example.org:443"},
      {"HTTPS://ollama.example.org:8443/proxy/ollama", "https://ollama.example.org:8443/proxy/ollama"},
      {"0.0.0.0", "http://127.0.0.1:11434"},
      {"0.0.0.0:11500", "http://127.0.0.1:11500"},
      {"::", "http://[::1]:11434"},
      {"::1", "http://[::1]:11434"},
      {"[::1]:12000", "http://[::1]:12000"},
      {"box:notaport", "http://box:11434"},
      {"box:70000", "http://box:11434"},
      {" \"box:1234\" ", "http://box:1234"},
      {"'box'", "http://box:11434"},
      {"ftp://box:21", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ollama_url_from_host_setting(c.value), c.want) << "'" << c.value << "'";
}

// Walks the precedence from the bottom. With the variable unset the default applies. The variable
// wins over the default. A configured base URL wins over the variable and is returned unchanged,
// trailing slash kept. An unusable scheme falls back to the default. The test seam wins over the
// variable.
TEST(OllamaAddressTest, ConfiguredThenEnvironmentThenDefault) {
  {
    ScopedEnv unset("OLLAMA_HOST", std::nullopt);
    EXPECT_EQ(ollama_default_url(), "http://127.0.0.1:11434");
    EXPECT_EQ(ollama_url(std::nullopt), "http://127.0.0.1:11434");
  }
  ScopedEnv host("OLLAMA_HOST", std::string("gpu-box:8000"));
  EXPECT_EQ(ollama_url(std::nullopt), "http://gpu-box:8000");
  // An empty configured string counts as unset and falls through to OLLAMA_HOST.
  EXPECT_EQ(ollama_url(std::string()), "http://gpu-box:8000");
  EXPECT_EQ(ollama_url(std::string("http://other:1/")), "http://other:1/");
  {
    ScopedEnv unusable("OLLAMA_HOST", std::string("gopher://box"));
    EXPECT_EQ(ollama_url(std::nullopt), "http://127.0.0.1:11434");
  }
  {
    testing::ScopedOllamaUrl moved("http://127.0.0.1:1");
    EXPECT_EQ(ollama_url(std::nullopt), "http://127.0.0.1:1") << "the test seam wins over the environment";
  }
}

// End to end against a fake server: with no base URL in the config, both the chat request and the
// static model listing must reach the address given in OLLAMA_HOST.
TEST(OllamaAddressTest, BackendWithoutBaseUrlTalksToOllamaHost) {
  testing::FakeLlmServer server;
  server.enqueue("/api/chat", testing::ollama_reply({testing::ollama_chunk("from host"), testing::ollama_done(2)}));
  server.set_default("/api/tags", testing::ollama_tags_reply({"m1"}));
  ScopedEnv host("OLLAMA_HOST", server.base_url());

  OllamaBackend backend(testing::make_config("ollama", "m"));
  EXPECT_EQ(backend.base_url(), server.base_url());
  EXPECT_EQ(backend.generate("q").text, "from host");
  EXPECT_EQ(OllamaBackend::list_models(), std::vector<std::string>{"m1"});
}

}  // namespace
}  // namespace zirn
