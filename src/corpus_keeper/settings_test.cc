// Project settings, instructions and the saved LLM settings.
#include <gtest/gtest.h>

#include "corpus_keeper/keeper_test_util.h"
#include "corpus_keeper/secret_box.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;

TEST_F(KeeperTest, SettingsDefaultsAndRoundTrips) {
  EXPECT_EQ(keeper().get_project_instructions(), "");
  EXPECT_FALSE(keeper().get_llm_config());
  // With a default, an absent key yields that default; without one, it yields an empty optional.
  EXPECT_EQ(keeper().get_project_config("search_depth", std::string("0")), "0");
  EXPECT_FALSE(keeper().get_project_config("search_depth"));

  keeper().set_project_instructions("first");
  // The second call replaces the first, and the value is kept byte for byte: leading and trailing
  // spaces and UTF-8 bytes are not trimmed or changed.
  keeper().set_project_instructions("  second \xC3\xA9 ");
  EXPECT_EQ(keeper().get_project_instructions(), "  second \xC3\xA9 ");
  keeper().set_project_config("fine_score_weights", "");
  // A stored empty value comes back as empty, not as the default, so "set to empty" stays distinct
  // from "absent".
  EXPECT_EQ(keeper().get_project_config("fine_score_weights", std::string("{}")), "");
  keeper().set_project_config("search_depth", "700");
  // Keys match case-sensitively.
  EXPECT_FALSE(keeper().get_project_config("SEARCH_DEPTH"));

  Json config = Json{{"provider", "ollama"}, {"model", "m\xC3\xA9"}, {"api_key", "k"},
                     {"base_url", nullptr},  {"temperature", nullptr}, {"max_tokens", nullptr}};
  keeper().set_llm_config(config);
  EXPECT_EQ(keeper().get_llm_config(), config);
  std::string stored = query_text("SELECT value FROM project_config WHERE key = 'llm_config'");
  EXPECT_TRUE(stored.starts_with(R"({"provider": "ollama", "model": "m\u00e9", "api_key": "enc:v1:)")) << stored;
  EXPECT_TRUE(stored.ends_with(R"(", "base_url": null, "temperature": null, "max_tokens": null})")) << stored;
  // Overwriting llm_config with text that is not JSON makes get_llm_config return nothing rather
  // than throw.
  keeper().set_project_config("llm_config", "{not json");
  EXPECT_FALSE(keeper().get_llm_config());

  open();  // persists across a restart
  EXPECT_EQ(keeper().get_project_config("search_depth"), "700");
}

TEST_F(KeeperTest, SavedApiKeyIsSealedWithTheFoldersKey) {
  keeper().set_llm_config(Json{{"provider", "openai"}, {"api_key", "sk-very-secret"}});
  std::string stored = query_text("SELECT value FROM project_config WHERE key = 'llm_config'");
  EXPECT_EQ(stored.find("sk-very-secret"), std::string::npos) << stored;
  // The key file is readable and writable by its owner alone.
  EXPECT_EQ(testing_keeper::file_mode(data_dir() / "secret.key"), 0600u);
  CorpusKeeper other(data_dir().string());  // the tool bridge on the same folder
  EXPECT_EQ(other.get_llm_config()->at("api_key"), "sk-very-secret");

  // A copy of corpus.db without the folder's key opens no secret.
  std::filesystem::path copy = dir_.path() / "copy";
  std::filesystem::create_directories(copy);
  // The TRUNCATE checkpoint moves the WAL's content into corpus.db, so the copied file alone holds
  // the saved config.
  keeper().database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
  std::filesystem::copy_file(data_dir() / "corpus.db", copy / "corpus.db");
  CorpusKeeper restored(copy.string());
  // Without secret.key the sealed key cannot be opened: the config still loads, with api_key null
  // and the other fields intact.
  EXPECT_TRUE(restored.get_llm_config()->at("api_key").is_null());
  EXPECT_EQ(restored.get_llm_config()->at("provider"), "openai");
}

TEST(SecretBox, RejectsTamperedAndForeignTexts) {
  TempDir dir;
  SecretBox box(dir.path() / "k");
  std::string sealed = box.seal("secret \xC3\xA9");
  EXPECT_EQ(box.open(sealed), "secret \xC3\xA9");
  std::string tampered = sealed;
  // Flipping the last character between '0' and '1' guarantees the text differs from what was
  // sealed.
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(box.open(tampered));
  EXPECT_FALSE(box.open("enc:v1:zz"));
  SecretBox other(dir.path() / "other-key");
  // A box with a different key file rejects the text.
  EXPECT_FALSE(other.open(sealed));
  // Text without the sealed prefix is rejected, not returned as plain text.
  EXPECT_FALSE(box.open("plain"));
}

}  // namespace
}  // namespace zirn
