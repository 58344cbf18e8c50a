#pragma once
// Digests, key derivation and secure randomness through OpenSSL.

#include <cstddef>
#include <string>
#include <string_view>

namespace zirn {

std::string sha256_hex(std::string_view data);   // 64 lower-case hex characters
std::string sha256_raw(std::string_view data);   // 32 bytes
std::string md5_hex(std::string_view data);      // 32 lower-case hex characters
std::string hmac_sha256_hex(std::string_view key, std::string_view data);
// PBKDF2-HMAC-SHA-256; returns `key_length` raw bytes.
std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations,
                          std::size_t key_length = 32);
std::string to_hex(std::string_view bytes);
// Cryptographically secure random bytes (RAND_bytes); throws on RNG failure.
std::string random_bytes(std::size_t count);
std::string random_hex(std::size_t byte_count);
// URL-safe base64 without padding of `byte_count` random bytes (token_urlsafe).
std::string random_token_urlsafe(std::size_t byte_count);
// Comparison in time independent of where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace zirn
