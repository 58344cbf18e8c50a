// Project settings, instructions and the saved LLM settings.
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/secret_box.h"

namespace zirn {
namespace {

// Gives nullopt when the key has no row, otherwise the text of the first matching row.
std::optional<std::string> read_setting(Database& db, const std::string& key) {
  Statement st = db.prepare("SELECT value FROM project_config WHERE key = ?");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

}  // namespace

std::string CorpusKeeper::get_project_instructions() {
  return read_setting(db_, "instructions").value_or("");
}

void CorpusKeeper::set_project_instructions(const std::string& text) { set_project_config("instructions", text); }

// A sealed api_key comes back opened, or as JSON null when it cannot be opened. Unsealed keys and
// non-object JSON pass through unchanged; unparsable text gives nullopt.
std::optional<Json> CorpusKeeper::get_llm_config() {
  std::optional<std::string> text = read_setting(db_, "llm_config");
  if (!text) return std::nullopt;
  std::optional<Json> config = parse_json(*text);
  if (!config || !config->is_object()) return config;
  auto key = config->find("api_key");
  if (key != config->end() && key->is_string() && SecretBox::is_sealed(key->get<std::string>())) {
    std::optional<std::string> plain = secrets_.open(key->get<std::string>());
    *key = plain ? Json(*plain) : Json(nullptr);
  }
  return config;
}

// Returns true only for a sealed api_key that no longer opens. A missing setting, bad JSON or a
// plain key all count as not lost.
bool CorpusKeeper::saved_llm_key_lost() {
  std::optional<std::string> text = read_setting(db_, "llm_config");
  if (!text) return false;
  std::optional<Json> config = parse_json(*text);
  if (!config || !config->is_object()) return false;
  auto key = config->find("api_key");
  if (key == config->end() || !key->is_string() || !SecretBox::is_sealed(key->get<std::string>())) return false;
  return !secrets_.open(key->get<std::string>());
}

// The API key never reaches corpus.db in the clear (backups copy that file).
void CorpusKeeper::set_llm_config(const Json& config) {
  WritersLock writing = lock_for_write();  // sealing may write secret.key
  Json stored = config;
  if (stored.is_object()) {
    auto key = stored.find("api_key");
    // An empty or non-string key is stored as it is, so clearing the key never creates the key
    // file.
    if (key != stored.end() && key->is_string() && !key->get<std::string>().empty())
      *key = secrets_.seal(key->get<std::string>());
  }
  set_project_config("llm_config", dumps(stored));
}

std::optional<std::string> CorpusKeeper::get_project_config(const std::string& key,
                                                            const std::optional<std::string>& fallback) {
  std::optional<std::string> value = read_setting(db_, key);
  // A stored empty string wins over the fallback; the fallback is used only when the row is
  // missing.
  return value ? value : fallback;
}

void CorpusKeeper::set_project_config(const std::string& key, const std::string& value) {
  WritersLock writing = lock_for_write();
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  // INSERT OR REPLACE writes a second value for the same key over the row instead of failing.
  db_.prepare("INSERT OR REPLACE INTO project_config (key, value) VALUES (?, ?)").bind(1, key).bind(2, value).run();
  tx.commit();
}

}  // namespace zirn
