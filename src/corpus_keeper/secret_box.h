#pragma once
// Seals secrets (LLM API keys) before they are written to corpus.db.
//
// AES-256-GCM with a random key kept in a private file of the data folder
// (mode 0600, created on first use). A copy of corpus.db without that file
// (a backup taken elsewhere) carries no usable secret. Sealed texts start
// with "enc:v1:". Thread-safe; processes on one folder share the key file.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace zirn {

class SecretBox {
 public:
  static constexpr std::string_view PREFIX = "enc:v1:";

  explicit SecretBox(std::filesystem::path key_file);

  // "enc:v1:" + hex(nonce, ciphertext, tag). Creates the key file when
  // missing. Throws std::runtime_error when the key can't be made or read.
  std::string seal(std::string_view plain);
  // The plain text of a sealed text; nullopt when it is not sealed by this
  // folder's key (missing key file, other key, tampered text).
  std::optional<std::string> open(std::string_view sealed);
  static bool is_sealed(std::string_view text) { return text.starts_with(PREFIX); }
  // Drops the key read so far; the next use reads the key file again (after
  // the file was replaced, e.g. by a restore).
  void forget_key();

 private:
  std::optional<std::string> load_key(bool create);

  std::filesystem::path key_file_;
  std::mutex mutex_;
  std::optional<std::string> key_;  // GUARDED_BY(mutex_)
};

}  // namespace zirn
