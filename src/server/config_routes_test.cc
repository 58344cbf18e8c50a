// POST/GET /config and GET /models over real HTTP; Ollama is a fake peer on
// loopback behind the LLM layer's address seam.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>

#include "common/files.h"
#include "llm/answer_forge.h"
#include "llm/llm_endpoints.h"
#include "server/management_test_util.h"
#include "support/loopback_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing_server::detail_of;
using testing_server::ManagementTest;

// Fixture over the shared management server: it adds a reset of the Ollama test address and a raw
// read of the data folder, which lets tests search stored bytes directly.
class ConfigRoutesTest : public ManagementTest {
 protected:
  void TearDown() override {
    // Drops the test Ollama address before the base teardown, so a fake peer started by one test
    // is never asked by the next.
    set_ollama_default_url_for_testing(std::nullopt);
    ManagementTest::TearDown();
  }
  // Every byte of the data folder's databases, WAL included.
  std::string stored_bytes() {
    std::string all;
    // Only regular files are read, and an unreadable file adds nothing; order does not matter
    // because callers only search the result for a substring.
    for (const auto& entry : fs::directory_iterator(dir_.path() / "data")) {
      if (entry.is_regular_file()) all += read_file(entry.path()).value_or("");
    }
    return all;
  }
};

TEST_F(ConfigRoutesTest, FreshServerIsNotConfigured) {
  start();
  auto reply = get("/config");
  ASSERT_EQ(reply.status, 200);
  // A fresh server sends all three fields as null rather than leaving them out.
  EXPECT_EQ(reply.body, Json::parse(R"({"configured": false, "provider": null, "model": null, "base_url": null})"));
}

TEST_F(ConfigRoutesTest, ConfiguresSavesAndNeverShowsTheKey) {
  // With the variable cleared, the only key the server can have is the one in the body.
  ScopedEnv no_env_key("OPENAI_API_KEY", std::nullopt);
  start();
  const std::string secret = "sk-zirn-test-secret-4711";
  auto reply = post("/config", Json{{"provider", "openai"}, {"api_key", secret}, {"temperature", 0.1}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  // With no model given, the reply names the provider's default model, and the key is not echoed.
  EXPECT_EQ(reply.body, Json::parse(R"({"provider": "openai", "model": "gpt-4o"})"));

  auto status = get("/config");
  EXPECT_EQ(status.body, Json::parse(R"({"configured": true, "provider": "openai", "model": "gpt-4o", "base_url": null})"));
  // Searches the raw text rather than the parsed JSON, so the key cannot appear in any field or
  // header-like member.
  EXPECT_EQ(status.raw.body.find(secret), std::string::npos);

  // The store keeps what the body gave (key, temperature) and records the missing base_url as
  // null.
  auto saved = keeper().get_llm_config();
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ((*saved)["api_key"], secret);
  EXPECT_EQ((*saved)["temperature"], 0.1);
  EXPECT_TRUE((*saved)["base_url"].is_null());
  // The database files, WAL included, must not contain the key as plain text.
  EXPECT_EQ(stored_bytes().find(secret), std::string::npos) << "the key is stored in the clear";
}

TEST_F(ConfigRoutesTest, EmptyModelAnswersDefault) {
  start();
  auto reply = post("/config", Json{{"provider", "openai"}, {"api_key", "k"}, {"model", ""}});
  ASSERT_EQ(reply.status, 200) << reply.raw.body;
  // An empty model string is reported as "default", not as a provider model name.
  EXPECT_EQ(reply.body["model"], "default");
}

TEST_F(ConfigRoutesTest, FailuresKeepThePreviousChoice) {
  ScopedEnv no_env_key("OPENAI_API_KEY", std::nullopt);
  start();
  ASSERT_EQ(post("/config", Json{{"provider", "openai"}, {"api_key", "k"}, {"model", "gpt-4o-mini"}}).status, 200);

  auto unknown = post("/config", Json{{"provider", "nope"}});
  EXPECT_EQ(unknown.status, 400);
  // An unknown provider is a 400 that lists every valid backend name.
  EXPECT_EQ(detail_of(unknown), "Unknown backend: nope (valid: local, ollama, openai, anthropic, groq)");

  auto keyless = post("/config", Json{{"provider", "openai"}});
  EXPECT_EQ(keyless.status, 400);
  // A provider that needs a key, with none in the body or environment, is a 400 naming the
  // variable to set.
  EXPECT_NE(detail_of(keyless).find("OPENAI_API_KEY"), std::string::npos) << detail_of(keyless);

  // Neither refused request touched the earlier choice, either in the reply or in the store.
  EXPECT_EQ(get("/config").body,
            Json::parse(R"({"configured": true, "provider": "openai", "model": "gpt-4o-mini", "base_url": null})"));
  EXPECT_EQ((*keeper().get_llm_config())["model"], "gpt-4o-mini");
}

TEST_F(ConfigRoutesTest, CustomBaseUrlNeverGetsTheEnvironmentKey) {
  // An environment key is present, but a request with its own base_url must not pick it up.
  ScopedEnv env_key("OPENAI_API_KEY", std::string("sk-from-environment"));
  start();
  auto reply = post("/config", Json{{"provider", "openai"}, {"base_url", "http://127.0.0.1:9/v1"}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(detail_of(reply), "A custom base_url needs an explicit api_key");
  // The refused request saved nothing and left the answer engine unconfigured.
  EXPECT_FALSE(keeper().get_llm_config().has_value());
  EXPECT_FALSE(services().answer_eng->configured());
  // With its own key the same request is accepted; the address is shown
  // back (so a client can keep it), the key never.
  EXPECT_EQ(post("/config", Json{{"provider", "openai"}, {"base_url", "http://127.0.0.1:9/v1"}, {"api_key", "k2"}})
                .status,
            200);
  auto status = get("/config");
  EXPECT_EQ(status.body["base_url"], "http://127.0.0.1:9/v1");
  EXPECT_EQ(status.raw.body.find("k2"), std::string::npos);
}

TEST_F(ConfigRoutesTest, BodyValidationAndCrossSiteRules) {
  start();
  // A missing or non-string provider, or a non-JSON content type, is a 422; a foreign Origin is a
  // 403 on GET as well as POST; none of them saves a config.
  EXPECT_EQ(post("/config", Json{{"model", "x"}}).status, 422);
  EXPECT_EQ(post("/config", Json{{"provider", 3}}).status, 422);
  EXPECT_EQ(send("POST", "/config", R"({"provider": "openai"})", {{"Content-Type", "text/plain"}}).status, 422);
  auto cross = send("POST", "/config", R"({"provider": "openai", "api_key": "k"})",
                    {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(get("/config", {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_FALSE(keeper().get_llm_config().has_value());
}

TEST_F(ConfigRoutesTest, CatalogueListsFixedModelsPerProvider) {
  start();
  struct Case {
    std::string provider;
    std::size_t count;
    std::string first_id;
  };
  // Provider names match case-sensitively, so "OpenAI" and an unknown name both get status 200,
  // their own name echoed back, and an empty list.
  const Case cases[] = {{"openai", 4, "gpt-4o"},
                        {"anthropic", 3, "claude-sonnet-4-20250514"},
                        {"groq", 3, "llama-3.3-70b-versatile"},
                        {"local", 1, "qwen2.5-1.5b-instruct"},
                        {"OpenAI", 0, ""},
                        {"mystery", 0, ""}};
  for (const Case& c : cases) {
    auto reply = get("/models?provider=" + c.provider);
    ASSERT_EQ(reply.status, 200) << c.provider;
    EXPECT_EQ(reply.body["provider"], c.provider);
    ASSERT_EQ(reply.body["models"].size(), c.count) << c.provider;
    if (c.count > 0) {
      EXPECT_EQ(reply.body["models"][0]["id"], c.first_id);
    }
  }
  // The second pass repeats every query, so answers must not change between calls.
  for (const Case& c : cases) {
    auto reply = get("/models?provider=" + c.provider);
    EXPECT_EQ(reply.body["provider"], c.provider);
    ASSERT_EQ(reply.body["models"].size(), c.count) << c.provider;
    if (c.count > 0) {
      EXPECT_EQ(reply.body["models"][0]["id"], c.first_id) << c.provider;
    }
  }
  EXPECT_EQ(get("/models?provider=openai").body["models"][3],
            Json::parse(R"J({"id": "gpt-3.5-turbo", "label": "GPT-3.5 Turbo (cheapest)", "size_gb": 0})J"));
  // Compares raw text, so the key order and the "1.0" spelling of size_gb are checked too.
  EXPECT_EQ(get("/models?provider=local").raw.body,
            R"J({"provider": "local", "models": [{"id": "qwen2.5-1.5b-instruct", "label": "Qwen 2.5 1.5B (built-in)", "size_gb": 1.0}]})J");
}

TEST_F(ConfigRoutesTest, OllamaModelsAreReadLiveUpToTheFirstBadEntry) {
  testing::LoopbackServer ollama;
  // The fake tags list has a full entry, a name-only entry, an entry with no name, and one more
  // entry after that.
  ollama.http().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"models": [
        {"name": "llama3:8b", "size": 4920753328, "details": {"parameter_size": "8B"}},
        {"name": "tiny"},
        {"size": 5},
        {"name": "never-listed"}]})",
                    "application/json");
  });
  ollama.start();
  set_ollama_default_url_for_testing(ollama.base_url());
  start();
  auto reply = get("/models");
  ASSERT_EQ(reply.status, 200);
  // Listing stops at the first entry without a name, so "never-listed" is dropped. size_gb is
  // 4920753328 bytes divided by 2^30, about 4.58, which rounds to 4.6. The label gains "(8B)" only
  // when a parameter size is present.
  EXPECT_EQ(reply.raw.body, R"({"provider": "ollama", "models": [)"
                            R"J({"id": "llama3:8b", "label": "llama3:8b (8B)", "size_gb": 4.6}, )J"
                            R"({"id": "tiny", "label": "tiny", "size_gb": 0.0}]})");
}

TEST_F(ConfigRoutesTest, OllamaDownOrFailingGivesAnEmptyList) {
  testing::LoopbackServer failing;
  failing.http().Get("/api/tags", [](const httplib::Request&, httplib::Response& res) {
    // A 500 status means an empty list even though the body holds a valid-looking model.
    res.status = 500;
    res.set_content(R"({"models": [{"name": "x"}]})", "application/json");
  });
  failing.start();
  start();
  // The address is set after start(), so the catalogue reads it for each request.
  set_ollama_default_url_for_testing(failing.base_url());
  EXPECT_EQ(get("/models?provider=ollama").body["models"], Json::array());

  testing::LoopbackServer stopped;
  set_ollama_default_url_for_testing(stopped.base_url());
  // Its address is taken before it stops, so nothing listens there and a failed connection also
  // gives an empty list.
  stopped.stop();
  auto reply = get("/models?provider=ollama");
  EXPECT_EQ(reply.body, Json::parse(R"({"provider": "ollama", "models": []})"));
}

// One Ollama address: the catalogue asks where the backend would, the saved
// Ollama base_url first, then OLLAMA_HOST; another provider's base_url is
// not an Ollama address.
TEST_F(ConfigRoutesTest, OllamaCatalogueUsesTheBackendsAddress) {
  // Each fake server lists one model whose name shows which address was asked.
  auto tags_server = [](const std::string& model) {
    auto server = std::make_unique<testing::LoopbackServer>();
    server->http().Get("/api/tags", [model](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"models": [{"name": ")" + model + R"("}]})", "application/json");
    });
    server->start();
    return server;
  };
  auto configured = tags_server("from-base-url");
  auto from_env = tags_server("from-ollama-host");
  ScopedEnv host("OLLAMA_HOST", from_env->base_url());
  start();
  auto first_model = [&] { return get("/models?provider=ollama").body["models"].at(0)["id"]; };

  // Nothing is saved yet, so OLLAMA_HOST is used.
  EXPECT_EQ(first_model(), "from-ollama-host");
  keeper().set_llm_config(Json{{"provider", "openai"}, {"base_url", configured->base_url()}});
  // A saved base_url that belongs to another provider is not treated as an Ollama address.
  EXPECT_EQ(first_model(), "from-ollama-host");
  ASSERT_EQ(post("/config", Json{{"provider", "ollama"}, {"model", "m"}, {"base_url", configured->base_url()}}).status,
            200);
  // A saved Ollama base_url is used ahead of OLLAMA_HOST.
  EXPECT_EQ(first_model(), "from-base-url");
  ASSERT_EQ(post("/config", Json{{"provider", "ollama"}, {"model", "m"}, {"base_url", ""}}).status, 200);
  // An empty base_url counts as none, so the lookup falls back to OLLAMA_HOST.
  EXPECT_EQ(first_model(), "from-ollama-host");
}

}  // namespace
}  // namespace zirn
