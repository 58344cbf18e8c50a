/*
 * Tests get_available_backends and get_llm against a fake HTTP server placed at ollama's address,
 * scoped environment variables for the hosted keys, and a scripted factory registered as the
 * "local" backend. Each test gets a SelectionTest fixture that clears the three key variables and,
 * on destruction, unregisters any local factory, so no setting carries into the next test. The
 * tests check the order of the available list, the defaults get_llm fills in, the options that
 * reach LLMConfig, that naming a provider sends no probe, and the exceptions for unknown names and
 * unusable providers.
 */
#include "llm/backend_selection.h"

#include <gtest/gtest.h>

#include "llm/llm_test_util.h"
#include "llm/ollama_backend.h"
#include "support/fake_llm_backend.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::FakeLlmServer;
using testing::ScopedEnv;
using testing::ScopedOllamaUrl;
using Names = std::vector<std::string>;

// No provider key in the environment, whatever the machine has.
struct SelectionTest : ::testing::Test {
  // The three provider key variables are given nullopt for the fixture's lifetime, so a test's
  // available list depends on the keys it sets itself, not on the machine's environment.
  ScopedEnv openai{"OPENAI_API_KEY", std::nullopt};
  ScopedEnv anthropic{"ANTHROPIC_API_KEY", std::nullopt};
  ScopedEnv groq{"GROQ_API_KEY", std::nullopt};
  // Resetting the factory to nullptr after each test keeps a scripted local backend from reaching
  // later tests; UnknownAndUnavailableProviders expects llama_cpp_available() to be false.
  ~SelectionTest() override { register_local_backend_factory(nullptr); }
};

// Registers a factory that makes scripted backends for "local", its model
// file present or not.
void register_scripted_local(bool model_present = true) {
  // The scripted backend is built from the config get_llm passes in, so a test can read the chosen
  // model and max_tokens back through config(); the probe captures model_present by value.
  register_local_backend_factory(
      [](LLMConfig config) { return std::make_shared<testing::ScriptedBackend>(std::move(config)); },
      [model_present] { return model_present; });
}

// With ollama pointed at a closed port and no keys set, nothing is usable: the list is empty and
// the automatic choice throws runtime_error with the exact message the header gives.
TEST_F(SelectionTest, NothingUsable) {
  ScopedOllamaUrl nothing(testing::closed_port_url());
  EXPECT_EQ(get_available_backends(), Names{});
  try {
    get_llm();
    FAIL() << "made a backend with nothing usable";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "No LLM backends available. Install ollama or set API keys.");
  }
}

// An empty OPENAI_API_KEY counts as absent, while any non-empty value counts. Ollama is listed
// only when /api/tags answers 200, and the hosted providers follow it in fixed order.
TEST_F(SelectionTest, ProbesOllamaByStatusAndKeysByPresence) {
  FakeLlmServer server;
  ScopedOllamaUrl moved(server.base_url());
  server.enqueue("/api/tags", testing::ollama_tags_reply({"m"}));
  ScopedEnv openai_key("OPENAI_API_KEY", "");
  ScopedEnv anthropic_key("ANTHROPIC_API_KEY", "a");
  ScopedEnv groq_key("GROQ_API_KEY", "g");
  EXPECT_EQ(get_available_backends(), (Names{"ollama", "anthropic", "groq"}));
  EXPECT_EQ(server.request(0).method, "GET");
  EXPECT_EQ(server.request(0).path, "/api/tags");

  // Each pass enqueues one error reply, so that call's probe sees 404 or 500, ollama drops out,
  // and the two hosted providers remain.
  for (int status : {404, 500}) {
    server.enqueue("/api/tags", testing::error_reply(status, "{}"));
    EXPECT_EQ(get_available_backends(), (Names{"anthropic", "groq"})) << status;
  }
}

// The reply's headers never arrive, so the probe must give up on its own time limit; ollama is
// then left out and the call still returns.
TEST_F(SelectionTest, AStalledOllamaIsLeftOut) {
  FakeLlmServer server;
  ScopedOllamaUrl moved(server.base_url());
  testing::FakeReply stalled = testing::ollama_tags_reply({"m"});
  stalled.delay_before_headers_ms = testing::NEVER_MS;
  server.enqueue("/api/tags", stalled);
  EXPECT_EQ(get_available_backends(), Names{});
}

// With only ollama answering, the automatic choice is an OllamaBackend with the header's defaults:
// its default model, max_tokens 4000, timeout 120, temperature 0.3, and no key or URL.
TEST_F(SelectionTest, AutomaticChoiceTakesTheFirstUsableWithDefaults) {
  FakeLlmServer server;
  ScopedOllamaUrl moved(server.base_url());
  server.set_default("/api/tags", testing::ollama_tags_reply({}));
  std::shared_ptr<LLMBackend> ollama = get_llm();
  EXPECT_NE(dynamic_cast<OllamaBackend*>(ollama.get()), nullptr);
  const LLMConfig& config = ollama->config();
  EXPECT_EQ(config.backend, "ollama");
  EXPECT_EQ(config.model, "qwen2.5-coder:32b");
  EXPECT_EQ(config.max_tokens, 4000);
  EXPECT_EQ(config.timeout, 120);
  EXPECT_DOUBLE_EQ(config.temperature, 0.3);
  EXPECT_FALSE(config.api_key);
  EXPECT_FALSE(config.base_url);

  // A model without a provider keeps the model.
  EXPECT_EQ(get_llm(std::nullopt, "tiny")->model(), "tiny");

  // Once a local factory with its model present is registered, "local" comes first and wins the
  // automatic choice, with max_tokens 1000 like every provider except ollama.
  register_scripted_local();
  EXPECT_TRUE(llama_cpp_available());
  EXPECT_EQ(get_available_backends(), (Names{"local", "ollama"}));
  std::shared_ptr<LLMBackend> local = get_llm();
  EXPECT_EQ(local->backend_name(), "local");
  EXPECT_EQ(local->model(), "qwen2.5-1.5b-instruct");
  EXPECT_EQ(local->config().max_tokens, 1000);

  // Without its model file the built-in model is not chosen automatically
  // (that would start a download); asked for by name, it is made.
  register_scripted_local(false);
  // The probe now reports no model file. The runtime stays available, but "local" drops out of the
  // list and the automatic choice falls back to ollama; only asking for it by name makes it.
  EXPECT_TRUE(llama_cpp_available());
  EXPECT_FALSE(local_model_present());
  EXPECT_EQ(get_available_backends(), Names{"ollama"});
  EXPECT_EQ(get_llm()->backend_name(), "ollama");
  EXPECT_EQ(get_llm("local")->backend_name(), "local");
}

// With ollama unreachable and only GROQ_API_KEY set, groq is chosen, with its default model and
// the non-ollama token budget of 1000.
TEST_F(SelectionTest, GroqAloneIsTheAutomaticChoice) {
  ScopedOllamaUrl nothing(testing::closed_port_url());
  ScopedEnv groq_key("GROQ_API_KEY", "gsk");
  std::shared_ptr<LLMBackend> groq = get_llm();
  EXPECT_EQ(groq->backend_name(), "groq");
  EXPECT_EQ(groq->model(), "llama-3.3-70b-versatile");
  EXPECT_EQ(groq->config().max_tokens, 1000);
  EXPECT_EQ(groq->config().timeout, 120);
}

// Naming a provider skips the availability probe, so the fake server records no request. An
// explicit max_tokens replaces the 4000 default, and an empty model string is kept instead of
// being replaced by the default.
TEST_F(SelectionTest, NamedProviderIsMadeWithoutProbing) {
  FakeLlmServer server;
  ScopedOllamaUrl moved(server.base_url());
  std::shared_ptr<LLMBackend> ollama = get_llm("ollama");
  EXPECT_EQ(ollama->config().max_tokens, 4000);
  LLMOptions small_budget;
  small_budget.max_tokens = 500;
  EXPECT_EQ(get_llm("ollama", std::nullopt, small_budget)->config().max_tokens, 500);
  EXPECT_EQ(get_llm("ollama", "")->model(), "");  // an empty model is used as given
  EXPECT_EQ(server.request_count(), 0u);
}

// Every LLMOptions field is copied into the backend's LLMConfig. Anthropic is named, so no probe
// runs, and options.api_key supplies the key in place of the environment.
TEST_F(SelectionTest, OptionsReachTheConfiguration) {
  LLMOptions options;
  options.api_key = "k";
  options.base_url = "http://127.0.0.1:9";
  options.temperature = 0.9;
  options.max_tokens = 77;
  options.timeout = 7;
  std::shared_ptr<LLMBackend> backend = get_llm("anthropic", "c", options);
  const LLMConfig& config = backend->config();
  EXPECT_EQ(config.api_key, "k");
  EXPECT_EQ(config.base_url, "http://127.0.0.1:9");
  EXPECT_DOUBLE_EQ(config.temperature, 0.9);
  EXPECT_EQ(config.max_tokens, 77);
  EXPECT_EQ(config.timeout, 7);
}

TEST_F(SelectionTest, UnknownAndUnavailableProviders) {
  FakeLlmServer server;
  ScopedOllamaUrl moved(server.base_url());
  // Names are matched exactly: a different case, the empty string and a near miss all throw
  // invalid_argument listing the five valid names.
  for (const char* name : {"Ollama", "", "llama"}) {
    try {
      get_llm(std::string(name));
      FAIL() << name;
    } catch (const std::invalid_argument& error) {
      EXPECT_EQ(std::string(error.what()),
                std::string("Unknown backend: ") + name + " (valid: local, ollama, openai, anthropic, groq)");
    }
  }
  // Unknown names are rejected before any probe is sent.
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_FALSE(llama_cpp_available());
  // No factory is registered here, so "local" throws LLMMissingComponent. "openai" without a key
  // (cleared by the fixture) throws LLMConfigError from its constructor.
  EXPECT_THROW(get_llm("local"), LLMMissingComponent);
  EXPECT_THROW(get_llm("openai"), LLMConfigError);
}

}  // namespace
}  // namespace zirn
