/*
 * Derives and checks PBKDF2 password hashes, hashes API keys, and builds generated identifiers and
 * tokens. The unsalted hash_password draws random bytes and passes them to the salted overload,
 * which hex-encodes both the derived key and the salt. verify_password decodes the stored salt hex
 * back to raw bytes and derives again with PASSWORD_ITERATIONS. Every verification, dummy ones
 * included, adds one to a process-wide atomic counter that password_checks_run reads.
 */
#include "enterprise/credentials.h"

#include <atomic>
#include <stdexcept>

#include "common/hash.h"
#include "common/hex.h"
#include "common/text.h"

namespace zirn::enterprise {

namespace {

// Relaxed ordering is enough because the value is only a tally and orders no other memory.
std::atomic<std::uint64_t> password_checks{0};

// Two hex digits make one byte, high digit first; for example, "5a" gives 5*16+10 = 90.
std::string decode_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) throw std::invalid_argument("salt is not hexadecimal: odd length");
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (std::size_t idx = 0; idx < hex.size(); idx += 2) {
    const int high = hex_value(hex[idx]);
    const int low = hex_value(hex[idx + 1]);
    if (high < 0 || low < 0) throw std::invalid_argument("salt is not hexadecimal");
    bytes.push_back(static_cast<char>(high * 16 + low));
  }
  return bytes;
}

// A fixed salt and hash for verify_dummy_password; never any user's.
const std::pair<std::string, std::string>& dummy_hash() {
  // This is a function-local static built on the first call, so the first dummy check pays for two
  // derivations.
  static const std::pair<std::string, std::string> hash =
      hash_password("not a password of anyone", std::string(SALT_BYTES, '\x5a'));
  return hash;
}

}  // namespace

std::pair<std::string, std::string> hash_password(std::string_view password) {
  // A fresh random salt for each hash means equal passwords are stored as different hashes.
  return hash_password(password, random_bytes(SALT_BYTES));
}

std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt,
                                                  int iterations) {
  return {to_hex(pbkdf2_sha256(password, salt, iterations)), to_hex(salt)};
}

bool verify_password(std::string_view password, std::string_view hash_hex, std::string_view salt_hex) {
  password_checks.fetch_add(1, std::memory_order_relaxed);
  // PBKDF2 takes the salt's raw bytes, not its stored hex, so the salt is decoded first.
  const std::string derived = to_hex(pbkdf2_sha256(password, decode_hex(salt_hex), PASSWORD_ITERATIONS));
  return constant_time_equal(derived, hash_hex);
}

void verify_dummy_password(std::string_view password) {
  const auto& [hash, salt] = dummy_hash();
  (void)verify_password(password, hash, salt);
}

std::uint64_t password_checks_run() { return password_checks.load(std::memory_order_relaxed); }

std::string hash_api_key(std::string_view key) { return sha256_hex(key); }

std::string make_api_key(std::string_view org_id) {
  return "zirn_" + cut_code_points(org_id, 4) + "_" + random_token_urlsafe(KEY_RANDOM_BYTES);
}

std::string key_prefix(std::string_view key) { return cut_code_points(key, KEY_PREFIX_CHARS); }

std::string make_user_id() { return "user_" + random_hex(8); }

std::string make_session_token() { return random_token_urlsafe(KEY_RANDOM_BYTES); }

}  // namespace zirn::enterprise
