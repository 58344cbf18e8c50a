/*
 * Wraps OpenSSL's one-shot digest, HMAC, PBKDF2 and RAND_bytes calls, returning raw bytes or
 * lower-case hex. A failing OpenSSL call becomes std::runtime_error. SHA-256 is fetched from the
 * provider once and reused for plain digests. Tokens are built by hand as unpadded URL-safe base64
 * over random bytes.
 */
#include "common/hash.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <stdexcept>

namespace zirn {
namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  // EVP_MAX_MD_SIZE covers every digest, and `length` says how many bytes were actually written.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), out, &length, md, nullptr) != 1) {
    throw std::runtime_error("digest failed");
  }
  return std::string(reinterpret_cast<const char*>(out), length);
}

}  // namespace

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    // The high nibble comes first: byte 0x1f gives "1f".
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 0x0F]);
  }
  return out;
}

namespace {

// SHA-256 fetched from the provider once: EVP_sha256() would make every
// digest look the algorithm up again (under the library's locks).
const EVP_MD* sha256_md() {
  // Fetched once in a thread-safe static initializer; if the fetch fails, the built-in
  // EVP_sha256() is used instead.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return fetched != nullptr ? fetched : EVP_sha256();
  }();
  return md;
}

}  // namespace

std::string sha256_raw(std::string_view data) { return digest(sha256_md(), data); }

std::string sha256_hex(std::string_view data) { return to_hex(sha256_raw(data)); }

std::string md5_hex(std::string_view data) { return to_hex(digest(EVP_md5(), data)); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The key length is passed as int, as HMAC requires.
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), out, &length) == nullptr) {
    throw std::runtime_error("HMAC failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(out), length));
}

std::string pbkdf2_sha256(std::string_view password, std::string_view salt, int iterations, std::size_t key_length) {
  // The buffer is sized first and filled in place with exactly key_length bytes.
  std::string out(key_length, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        iterations, EVP_sha256(), static_cast<int>(key_length),
                        reinterpret_cast<unsigned char*>(out.data())) != 1) {
    throw std::runtime_error("PBKDF2 failed");
  }
  return out;
}

std::string random_bytes(std::size_t count) {
  std::string out(count, '\0');
  // Zero bytes returns "" without calling the generator.
  if (count == 0) return out;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1) {
    throw std::runtime_error("secure random generator failed");
  }
  return out;
}

std::string random_hex(std::size_t byte_count) { return to_hex(random_bytes(byte_count)); }

std::string random_token_urlsafe(std::size_t byte_count) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes = random_bytes(byte_count);
  std::string out;
  out.reserve((byte_count * 4 + 2) / 3);
  std::size_t i = 0;
  // Each full group of 3 bytes (24 bits) becomes 4 characters of 6 bits each.
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                     static_cast<unsigned char>(bytes[i + 2]);
    out.push_back(kAlphabet[(value >> 18) & 63]);
    out.push_back(kAlphabet[(value >> 12) & 63]);
    out.push_back(kAlphabet[(value >> 6) & 63]);
    out.push_back(kAlphabet[value & 63]);
  }
  // One leftover byte yields 2 characters and two yield 3, with no padding. For 16 bytes: 5 groups
  // give 20 characters plus 2, which is 22, matching (16*4+2)/3.
  std::size_t left = bytes.size() - i;
  if (left == 1) {
    unsigned value = static_cast<unsigned char>(bytes[i]) << 16;
    out.push_back(kAlphabet[(value >> 18) & 63]);
    out.push_back(kAlphabet[(value >> 12) & 63]);
  } else if (left == 2) {
    unsigned value = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(value >> 18) & 63]);
    out.push_back(kAlphabet[(value >> 12) & 63]);
    out.push_back(kAlphabet[(value >> 6) & 63]);
  }
  return out;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    // Still touch `a` so the time depends on the input's length only.
    CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  // CRYPTO_memcmp reads every byte instead of stopping at the first difference.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace zirn
