#pragma once
// Credential primitives: stored password hashes, API-key hashes, and the
// forms of generated identifiers and keys. Pure functions; safe from any
// thread. Randomness comes from OpenSSL's RAND_bytes.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace zirn::enterprise {

// The authenticated caller: who, in which organisation, with which role.
struct UserInfo {
  std::string user_id;
  std::string org_id;
  std::string username;
  std::string role;
};

inline constexpr int PASSWORD_ITERATIONS = 260000;
inline constexpr std::size_t SALT_BYTES = 32;
inline constexpr std::size_t KEY_RANDOM_BYTES = 32;
inline constexpr std::size_t KEY_PREFIX_CHARS = 16;

// PBKDF2-HMAC-SHA-256 of the UTF-8 password: (derived key hex, salt hex),
// both 64 lower-case hex characters. A fresh 32-byte salt unless `salt` is
// given (raw bytes). `iterations` is fixed in production; tests pass others
// to check standard vectors.
std::pair<std::string, std::string> hash_password(std::string_view password);
std::pair<std::string, std::string> hash_password(std::string_view password, std::string_view salt,
                                                  int iterations = PASSWORD_ITERATIONS);

// True when `password` derives `hash_hex` under `salt_hex`, compared in
// constant time (an upper-case stored hash never matches). Throws
// std::invalid_argument when `salt_hex` is not hexadecimal.
bool verify_password(std::string_view password, std::string_view hash_hex, std::string_view salt_hex);

// Spends the time of one verification against a fixed hash, so a login for
// an unknown user name takes as long as one with a wrong password.
void verify_dummy_password(std::string_view password);

// Password verifications run by this process so far, dummy ones included:
// what a login costs, counted rather than timed.
std::uint64_t password_checks_run();

// SHA-256 hex of the key: how keys are stored and looked up.
std::string hash_api_key(std::string_view key);

// "zirn_" + the first four characters of `org_id` + "_" + 43 URL-safe
// Base64 characters of 32 random bytes.
std::string make_api_key(std::string_view org_id);
// The stored prefix of a key: its first 16 characters.
std::string key_prefix(std::string_view key);
// "user_" + 16 lower-case hex digits of 8 random bytes.
std::string make_user_id();
// 43 URL-safe Base64 characters of 32 random bytes.
std::string make_session_token();

}  // namespace zirn::enterprise
