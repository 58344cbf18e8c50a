/*
 * Keeps one 32-byte AES-256-GCM key in a file and caches it under mutex_ until forget_key drops
 * it. The key file is created once by hard-linking a temp file into place, so concurrent processes
 * end up with a single key. seal loads or creates the key, encrypts with a fresh random 12-byte
 * nonce and returns PREFIX followed by hex of nonce, ciphertext and 16-byte tag. open reverses
 * this but never creates a key. It returns nullopt for bad hex, a too-short text, a missing key or
 * a failed tag check.
 */
#include "corpus_keeper/secret_box.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>

#include "common/files.h"
#include "common/hash.h"

namespace zirn {
namespace fs = std::filesystem;
namespace {

// These sizes fix the sealed layout: 12 nonce bytes, then ciphertext as long as the plain text,
// then 16 tag bytes. load_key refuses a key file of any length other than 32 bytes.
constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t NONCE_BYTES = 12;
constexpr std::size_t TAG_BYTES = 16;

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Accepts only lowercase hex digits, so uppercase digits or an odd length give nullopt; for
// example "0aff" yields the two bytes 0x0a and 0xff.
std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    int high = nibble(hex[i]);
    int low = nibble(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// Creates `path` holding `data` only when nothing is there yet (a temp file
// linked into place), so two processes agree on one key.
void create_exclusive(const fs::path& path, std::string_view data) {
  fs::path temp = path.string() + ".tmp-" + random_hex(8);
  write_file_atomic(temp, data, 0600);
  // link fails with EEXIST when another process created the key first; that counts as success, and
  // the key read next is the one that was linked first.
  int linked = ::link(temp.c_str(), path.c_str());
  int error = errno;
  // The temp name is removed in every case, so only the linked name remains.
  fs::remove(temp);
  if (linked != 0 && error != EEXIST) throw std::runtime_error("cannot create " + path.string());
}

}  // namespace

SecretBox::SecretBox(fs::path key_file) : key_file_(std::move(key_file)) {}

void SecretBox::forget_key() {
  std::lock_guard lock(mutex_);
  key_.reset();
}

// Runs with mutex_ held by its callers. A wrong-length file gives nullopt and is not cached, so a
// later call reads the file again.
std::optional<std::string> SecretBox::load_key(bool create) {
  if (key_) return key_;
  if (create && !fs::exists(key_file_)) create_exclusive(key_file_, random_bytes(KEY_BYTES));
  std::optional<std::string> stored = read_file(key_file_);
  if (!stored || stored->size() != KEY_BYTES) return std::nullopt;
  key_.emplace(*stored);
  return key_;
}

std::string SecretBox::seal(std::string_view plain) {
  std::lock_guard lock(mutex_);
  std::optional<std::string> key = load_key(true);
  if (!key) throw std::runtime_error("the secret key file " + key_file_.string() + " is unusable");
  std::string nonce = random_bytes(NONCE_BYTES);
  // GCM adds no padding, so the ciphertext is exactly as long as the plain text.
  std::string cipher(plain.size(), '\0');
  std::string tag(TAG_BYTES, '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  // The && chain stops at the first failing call; the tag can be read only after the final step.
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) == 1 &&
            EVP_EncryptUpdate(ctx.get(), bytes(cipher), &length, bytes(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), bytes(cipher) + length, &final_length) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, TAG_BYTES, tag.data()) == 1;
  if (!ok) throw std::runtime_error("sealing a secret failed");
  // For example, a 5-byte plain text becomes 12 + 5 + 16 = 33 bytes, which is 66 hex digits after
  // the prefix.
  return std::string(PREFIX) + to_hex(nonce + cipher + tag);
}

std::optional<std::string> SecretBox::open(std::string_view sealed) {
  // The format checks run before the mutex is taken, so malformed input never loads the key.
  if (!is_sealed(sealed)) return std::nullopt;
  std::optional<std::string> raw = from_hex(sealed.substr(PREFIX.size()));
  // An empty plain text seals to exactly 28 bytes, so that is the smallest length that can open.
  if (!raw || raw->size() < NONCE_BYTES + TAG_BYTES) return std::nullopt;
  std::lock_guard lock(mutex_);
  // create is false, so opening never makes a key; a new key could not match the text anyway.
  std::optional<std::string> key = load_key(false);
  if (!key) return std::nullopt;
  std::string_view nonce = std::string_view(*raw).substr(0, NONCE_BYTES);
  std::string_view cipher = std::string_view(*raw).substr(NONCE_BYTES, raw->size() - NONCE_BYTES - TAG_BYTES);
  std::string tag = raw->substr(raw->size() - TAG_BYTES);
  std::string plain(cipher.size(), '\0');
  CipherContext ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  int length = 0;
  int final_length = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(*key), bytes(nonce)) == 1 &&
            EVP_DecryptUpdate(ctx.get(), bytes(plain), &length, bytes(cipher), static_cast<int>(cipher.size())) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, TAG_BYTES, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), bytes(plain) + length, &final_length) == 1;
  if (!ok) return std::nullopt;
  return plain;
}

}  // namespace zirn
