/*
 * Checks the digests and key derivation against fixed known outputs, and the random helpers by
 * length, alphabet and uniqueness.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <set>

namespace zirn {
namespace {

TEST(Hash, KnownDigests) {
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(to_hex(sha256_raw("abc")), sha256_hex("abc"));
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(hmac_sha256_hex("key", "The quick brown fox jumps over the lazy dog"),
            "f7bc83f430538424b13298e6aa6fb143ef4d59a14946175997479dbc2d1a3cd8");
  EXPECT_EQ(to_hex(pbkdf2_sha256("password", "salt", 1000)),
            "632c2812e46d4604102ba7618e9d6d7d2f8128f6266b4a03264d2a0460b7dcb3");
  // key_length sets the output size, 16 raw bytes here.
  EXPECT_EQ(pbkdf2_sha256("password", "salt", 1000, 16).size(), 16u);
  EXPECT_EQ(to_hex(std::string("\x00\xff\x10", 3)), "00ff10");
}

TEST(Hash, RandomTokens) {
  // Zero requested bytes gives an empty string.
  EXPECT_EQ(random_bytes(0), "");
  EXPECT_EQ(random_hex(16).size(), 32u);
  std::set<std::string> seen;
  for (std::size_t bytes : {1, 2, 3, 16, 32}) {
    std::string token = random_token_urlsafe(bytes);
    // Expected length is ceil(4n/3): 1 byte gives 2 characters, 2 give 3, 3 give 4.
    EXPECT_EQ(token.size(), (bytes * 4 + 2) / 3) << bytes;
    EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    // One fresh 32-byte token per loop pass; five passes must give five distinct tokens.
    seen.insert(random_token_urlsafe(32));
  }
  EXPECT_EQ(seen.size(), 5u);
}

TEST(Hash, ConstantTimeEqual) {
  EXPECT_TRUE(constant_time_equal("secret", "secret"));
  EXPECT_FALSE(constant_time_equal("secret", "secreT"));
  // Different lengths compare unequal even when one text is a prefix of the other.
  EXPECT_FALSE(constant_time_equal("secret", "secret2"));
  EXPECT_TRUE(constant_time_equal("", ""));
}

}  // namespace
}  // namespace zirn
