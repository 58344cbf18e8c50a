// The LLM address against callers below admin, run against the real server
// in enterprise mode over real HTTP with a fake Ollama on loopback: an
// editor's address is held to ZIRN_FETCH_BLOCK_PRIVATE as a fetched URL is
// (when it is saved, when the answers are written and when anyone lists the
// models), the admin's own keeps working, and no reply below admin shows
// what the saved address keeps in its query or fragment.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corpus_keeper/corpus_keeper.h"
#include "enterprise/enterprise_test_util.h"
#include "llm/answer_forge.h"
#include "services/llm_choice.h"
#include "support/fake_llm_protocols.h"
#include "support/fake_llm_server.h"
#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

using testing_server::Reply;
using zirn::testing::FakeLlmServer;
using zirn::testing::ScopedEnv;

constexpr const char* SERVICE_SAYS = "the private service answered";

class LlmAddressAttackTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
    ollama_.set_default("/api/tags", zirn::testing::ollama_tags_reply({"private-model"}));
    ollama_.set_default("/api/chat", zirn::testing::ollama_reply(
                                         {zirn::testing::ollama_chunk(SERVICE_SAYS), zirn::testing::ollama_done(4)}));
    add({testing_server::make_chunk("n1", "Narwhal tusks are long spiral teeth.", "/notes/narwhal.txt")});
    ASSERT_TRUE(testing_server::wait_until([&] { return !keeper().indexing(); }));
  }

  std::string key_of_new_user(const std::string& name, const std::string& role) {
    Reply user = as_admin("POST", "/admin/users", Json{{"username", name}, {"password", "pw"}, {"role", role}});
    EXPECT_EQ(user.status, 200) << user.raw.body;
    Reply key = as_admin("POST", "/admin/api-keys", Json{{"name", name}, {"user_id", user.body["user_id"]}});
    EXPECT_EQ(key.status, 200) << key.raw.body;
    return key.body.value("api_key", "");
  }

  Reply set_config(const std::string& key, const std::string& base_url, const std::string& model = "m1") {
    return send("POST", "/config", dumps(Json{{"provider", "ollama"}, {"model", model}, {"base_url", base_url}}),
                with_key(key));
  }

  std::string saved_base_url() {
    std::optional<Json> saved = keeper().get_llm_config();
    return saved ? saved->value("base_url", Json("")).get<std::string>() : "";
  }

  // What a viewer's question brings back, and the models anyone may list.
  std::string answer_for(const std::string& viewer_key) {
    Reply reply = send("POST", "/query", dumps(Json{{"q", "narwhal"}, {"top_k", 1}}), with_key(viewer_key));
    EXPECT_EQ(reply.status, 200) << reply.raw.body;
    return reply.body.value("answer", "");
  }
  Json listed_models() { return get("/models?provider=ollama").body["models"]; }

  FakeLlmServer ollama_;
};

// An editor set the Ollama address to a service on a private address:
// every viewer's question then carried that service's reply, and GET
// /models, which needs no login, made the server call it. Every spelling of
// a private peer is refused when an editor saves it, nothing reaches the
// peer, and the admin's choice stays.
TEST_F(LlmAddressAttackTest, AnEditorsPrivateOllamaAddressIsRefused) {
  const ScopedEnv block("ZIRN_FETCH_BLOCK_PRIVATE", "1");
  const std::string editor = key_of_new_user("eddie", "editor");
  const std::string port = std::to_string(ollama_.port());
  ASSERT_EQ(as_admin("POST", "/config", Json{{"provider", "ollama"}, {"model", "m0"}, {"base_url", "http://203.0.113.9:11434"}})
                .status,
            200);
  const std::vector<std::string> spellings = {
      ollama_.base_url(),
      "http://localhost:" + port,
      "HTTP://LOCALHOST:" + port + "/",
      "http://127.1:" + port,
      "http://0x7f.0.0.1:" + port,
      "http://2130706433:" + port,
      "http://0177.0.0.1:" + port,
      "http://0.0.0.0:" + port,
      "http://[::1]:" + port,
      "http://[::ffff:127.0.0.1]:" + port,
      "http://[::ffff:7f00:1]:" + port,
      "http://[0:0:0:0:0:ffff:127.0.0.1]:" + port,
      "http://[64:ff9b::7f00:1]:" + port,
      "http://[fe80::1%25lo]:" + port,
      "http://user:pw@127.0.0.1:" + port,
      "http://127.0.0.1:" + port + "/v1?key=k#frag",
      "127.0.0.1:" + port,
      "https://127.0.0.1:" + port,
      "http://10.0.0.5:11434",
      "http://172.16.0.1:11434",
      "http://192.168.1.7:11434",
      "http://169.254.169.254",
      "http://100.64.0.1:11434",
      "http://[fd00::5]:11434",
  };
  for (const std::string& address : spellings) {
    Reply reply = set_config(editor, address);
    EXPECT_EQ(reply.status, 403) << address << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("ZIRN_FETCH_BLOCK_PRIVATE"), std::string::npos) << reply.raw.body;
    EXPECT_EQ(reply.raw.body.find(":pw@"), std::string::npos) << reply.raw.body;
    EXPECT_EQ(saved_base_url(), "http://203.0.113.9:11434") << address;
  }
  EXPECT_EQ(ollama_.request_count(), 0u);
}

// Held where it is used, not only where it is saved: an address an editor
// saved while the rule was off (or one whose name resolves elsewhere by the
// time it is used) is not reached once it is on, neither for a viewer's
// question after a restart nor for GET /models without a login.
TEST_F(LlmAddressAttackTest, AnEditorsAddressIsHeldWhereItIsUsed) {
  const std::string editor = key_of_new_user("eddie", "editor");
  const std::string viewer = key_of_new_user("vera", "viewer");
  {
    const ScopedEnv off("ZIRN_FETCH_BLOCK_PRIVATE", std::nullopt);
    ASSERT_EQ(set_config(editor, ollama_.base_url()).status, 200);
    EXPECT_EQ(answer_for(viewer), SERVICE_SAYS) << "off, the rule holds nothing back";
  }
  const ScopedEnv block("ZIRN_FETCH_BLOCK_PRIVATE", "1");
  EXPECT_EQ(listed_models(), Json::array());
  // As a restart takes up the saved settings.
  configure_from_saved_settings(*services().answer_eng, *keeper().get_llm_config());
  const std::size_t before = ollama_.request_count();
  const std::string answer = answer_for(viewer);
  EXPECT_EQ(answer.find(SERVICE_SAYS), std::string::npos) << answer;
  EXPECT_EQ(ollama_.request_count(), before) << "nothing reached the private service";

  // A field of the body can't lift the mark.
  Reply lifted = send("POST", "/config",
                      dumps(Json{{"provider", "ollama"}, {"base_url", "http://[::1]:9"}, {BASE_URL_CHECKED, false}}),
                      with_key(editor));
  EXPECT_EQ(lifted.status, 403) << lifted.raw.body;
}

// The admin's own choice, a local Ollama, keeps working with the rule on,
// also after an editor changes only the model (sending back the address as
// GET /config showed it, without its user part) or a viewer lists the models.
TEST_F(LlmAddressAttackTest, TheAdminsLocalOllamaKeepsWorking) {
  const ScopedEnv block("ZIRN_FETCH_BLOCK_PRIVATE", "1");
  const std::string editor = key_of_new_user("eddie", "editor");
  const std::string viewer = key_of_new_user("vera", "viewer");
  const std::string saved = "http://admin:s3cret@127.0.0.1:" + std::to_string(ollama_.port());
  ASSERT_EQ(as_admin("POST", "/config", Json{{"provider", "ollama"}, {"model", "m1"}, {"base_url", saved}}).status,
            200);
  EXPECT_EQ(listed_models().at(0)["id"], "private-model");
  EXPECT_EQ(answer_for(viewer), SERVICE_SAYS);

  const Json shown = send("GET", "/config", "", with_key(editor)).body["base_url"];
  ASSERT_EQ(shown, ollama_.base_url());
  Reply model_only = set_config(editor, shown, "m2");
  ASSERT_EQ(model_only.status, 200) << model_only.raw.body;
  EXPECT_EQ(saved_base_url(), saved);
  EXPECT_EQ(answer_for(viewer), SERVICE_SAYS);
  configure_from_saved_settings(*services().answer_eng, *keeper().get_llm_config());
  EXPECT_EQ(answer_for(viewer), SERVICE_SAYS) << "and after a restart";
  EXPECT_EQ(listed_models().at(0)["id"], "private-model");

  // Another address is the editor's own, and held.
  EXPECT_EQ(set_config(editor, "http://localhost:" + std::to_string(ollama_.port())).status, 403);
  EXPECT_EQ(saved_base_url(), saved);
}

// GET /config hid the user part of the saved address but showed a key kept
// in its query or fragment to every viewer. Below admin the address comes
// without user part, query and fragment; the admin sees the query.
TEST_F(LlmAddressAttackTest, TheSavedAddressShownToEachRole) {
  const std::string viewer = key_of_new_user("vera", "viewer");
  const std::string editor = key_of_new_user("eddie", "editor");
  struct Case {
    std::string saved;
    std::string below_admin;
    std::string admin;
  };
  const Case cases[] = {
      {"http://203.0.113.9:11434/v1?api_key=s3cret", "http://203.0.113.9:11434/v1",
       "http://203.0.113.9:11434/v1?api_key=s3cret"},
      {"http://203.0.113.9:11434?key=s3cret", "http://203.0.113.9:11434", "http://203.0.113.9:11434?key=s3cret"},
      {"http://203.0.113.9:11434/#s3cret", "http://203.0.113.9:11434/", "http://203.0.113.9:11434/#s3cret"},
      {"http://u:s3cret@203.0.113.9/x?token=s3cret#s3cret", "http://203.0.113.9/x",
       "http://203.0.113.9/x?token=s3cret#s3cret"},
      {"http://u:se?s3cret@203.0.113.9/x", "http://203.0.113.9/x", "http://203.0.113.9/x"},
      {"203.0.113.9:11434/api?key=s3cret", "203.0.113.9:11434/api", "203.0.113.9:11434/api?key=s3cret"},
      {"http://[2001:db8::9]:11434/?key=s3cret", "http://[2001:db8::9]:11434/", "http://[2001:db8::9]:11434/?key=s3cret"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(as_admin("POST", "/config", Json{{"provider", "ollama"}, {"model", "m1"}, {"base_url", c.saved}}).status,
              200);
    for (const std::string& key : {viewer, editor}) {
      Reply shown = send("GET", "/config", "", with_key(key));
      ASSERT_EQ(shown.status, 200) << shown.raw.body;
      EXPECT_EQ(shown.body["base_url"], c.below_admin) << c.saved;
      EXPECT_EQ(shown.raw.body.find("s3cret"), std::string::npos) << shown.raw.body;
    }
    EXPECT_EQ(as_admin("GET", "/config").body["base_url"], c.admin) << c.saved;
    // An editor's change of the model alone, sent with the address shown, keeps it.
    ASSERT_EQ(set_config(editor, c.below_admin, "m2").status, 200);
    EXPECT_EQ(saved_base_url(), c.saved);
  }
}

}  // namespace
}  // namespace zirn::enterprise
