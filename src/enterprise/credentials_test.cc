#include "enterprise/credentials.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <stdexcept>

#include "common/hash.h"
#include "enterprise/login_sessions.h"
#include "enterprise/rate_limiter.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {
namespace {

std::string bytes_0_to_31() {
  std::string salt;
  for (int value = 0; value < 32; ++value) salt.push_back(static_cast<char>(value));
  return salt;
}

TEST(Credentials, PasswordHashesMatchKnownVectors) {
  struct Case {
    std::string password;
    std::string salt;
    int iterations;
    std::string derived_hex;  // the first 32 bytes
  };
  const Case cases[] = {
      // 260,000 iterations, as stored.
      {"correct horse", bytes_0_to_31(), PASSWORD_ITERATIONS,
       "dadf9681f184a3a0f04751d759c2ac67de27395f5839f6448ef787b6f8bc84fb"},
      {"", bytes_0_to_31(), PASSWORD_ITERATIONS, "14050c1afbe3435024daa77827324ff9f84e90c517897d0ded5bd0edaf47d45d"},
      // RFC 7914 section 11 (PBKDF2-HMAC-SHA-256): a 32-byte key is the
      // first half of the 64-byte vectors.
      {"passwd", "salt", 1, "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {"Password", "NaCl", 80000, "4ddcd8f60b98be21830cee5ef22701f9641a4418d04c0414aeff08876b34ab56"},
  };
  for (const Case& c : cases) {
    auto [hash, salt_hex] = hash_password(c.password, c.salt, c.iterations);
    EXPECT_EQ(hash, c.derived_hex) << c.password;
    EXPECT_EQ(salt_hex, to_hex(c.salt)) << c.password;
  }
}

TEST(Credentials, VerificationNeedsTheExactPasswordAndSalt) {
  auto [hash, salt] = hash_password("s3cret");
  auto [other_hash, other_salt] = hash_password("s3cret");
  EXPECT_NE(salt, other_salt);  // fresh salts
  EXPECT_NE(hash, other_hash);
  EXPECT_EQ(hash.size(), 64u);
  EXPECT_EQ(salt.size(), 64u);

  EXPECT_TRUE(verify_password("s3cret", hash, salt));
  EXPECT_FALSE(verify_password("s3cret ", hash, salt));
  EXPECT_FALSE(verify_password("S3cret", hash, salt));
  EXPECT_FALSE(verify_password("s3cret", hash, other_salt));  // another user's salt
  std::string upper = hash;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_password("s3cret", upper, salt));
  EXPECT_THROW(verify_password("s3cret", hash, "zz"), std::invalid_argument);

  auto [empty_hash, empty_salt] = hash_password("");
  EXPECT_TRUE(verify_password("", empty_hash, empty_salt));
}

TEST(Credentials, KeyAndIdentifierForms) {
  EXPECT_EQ(hash_api_key("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  const std::string key = make_api_key("default");
  EXPECT_EQ(key.size(), 53u);
  EXPECT_EQ(key.substr(0, 10), "zirn_defa_");
  EXPECT_EQ(key_prefix(key), key.substr(0, 16));
  EXPECT_EQ(key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 10),
            std::string::npos);
  // A short organisation id stands whole; the prefix reaches further into the random part.
  const std::string short_key = make_api_key("ab");
  EXPECT_EQ(short_key.substr(0, 8), "zirn_ab_");
  EXPECT_EQ(short_key.size(), 8u + 43u);

  std::set<std::string> ids;
  for (int idx = 0; idx < 50; ++idx) ids.insert(make_user_id());
  EXPECT_EQ(ids.size(), 50u);
  const std::string id = *ids.begin();
  EXPECT_EQ(id.size(), 21u);
  EXPECT_EQ(id.substr(0, 5), "user_");
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef", 5), std::string::npos);
  EXPECT_EQ(make_session_token().size(), 43u);
}

TEST(LoginSessions, ExpireAfterTheirLifetimeAndLeaveTheTable) {
  double now = 1000.0;
  LoginSessions sessions([&now] { return now; });
  const UserInfo alice{"user_a", "default", "alice", "editor"};
  const std::string token = sessions.create(alice);
  const std::string second = sessions.create(alice);
  EXPECT_NE(token, second);
  EXPECT_FALSE(sessions.get("never-issued"));
  EXPECT_EQ(sessions.size(), 2u);

  now += SESSION_TTL - 1;
  auto live = sessions.get(token);
  ASSERT_TRUE(live);
  EXPECT_EQ(live->user.username, "alice");
  EXPECT_DOUBLE_EQ(live->expires, 1000.0 + SESSION_TTL);

  now = 1000.0 + SESSION_TTL;  // at the end it is void, and removed
  EXPECT_FALSE(sessions.get(token));
  EXPECT_FALSE(sessions.get(token));
  EXPECT_EQ(sessions.size(), 1u);
  // The next login sweeps the rest of the expired ones.
  sessions.create(UserInfo{"user_b", "default", "bob", "viewer"});
  EXPECT_EQ(sessions.size(), 1u);
}

TEST(LoginSessions, LogoutAndUserRemovalEndOnlyTheirSessions) {
  LoginSessions sessions;
  const std::string first = sessions.create({"user_a", "default", "alice", "admin"});
  const std::string second = sessions.create({"user_a", "default", "alice", "admin"});
  const std::string other = sessions.create({"user_b", "default", "bob", "viewer"});
  EXPECT_TRUE(sessions.remove(first));
  EXPECT_FALSE(sessions.remove(first));
  EXPECT_TRUE(sessions.get(second));
  sessions.remove_user("user_a");
  EXPECT_FALSE(sessions.get(second));
  EXPECT_TRUE(sessions.get(other));
}

TEST(RateLimiter, CountsPerKeyInWindows) {
  double now = 0.0;
  RateLimiter limiter(3, 60, [&now] { return now; });
  for (int idx = 0; idx < 3; ++idx) EXPECT_TRUE(limiter.try_acquire("10.0.0.1"));
  EXPECT_TRUE(limiter.exhausted("10.0.0.1"));
  EXPECT_FALSE(limiter.try_acquire("10.0.0.1"));
  EXPECT_TRUE(limiter.try_acquire("10.0.0.2"));  // another address has its own window
  now = 60;
  EXPECT_FALSE(limiter.exhausted("10.0.0.1"));
  EXPECT_TRUE(limiter.try_acquire("10.0.0.1"));
}

TEST(RateLimiter, ReleaseGivesBackOnlyWhatTheRunningWindowCounted) {
  double now = 0.0;
  RateLimiter limiter(2, 60, [&now] { return now; });
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_TRUE(limiter.try_acquire("a"));
  limiter.release("a");
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_FALSE(limiter.try_acquire("a"));
  limiter.release("never-seen");
  now = 61;
  limiter.release("a");  // the window it counted in is over
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_TRUE(limiter.try_acquire("a"));
  EXPECT_FALSE(limiter.try_acquire("a"));
}

// A full table never forgets a lock-out before its window ends: filling the
// table with throwaway keys must not hand a locked key fresh attempts. It
// makes room from ended windows first, then from running ones with events
// left (oldest first); when every running window is exhausted a new key is
// refused, and the table never grows past its bound.
TEST(RateLimiter, AFullTableNeverForgetsALockOut) {
  double now = 0.0;
  RateLimiter limiter(2, 60, [&now] { return now; }, 3);
  auto lock_out = [&](const std::string& key) {
    while (limiter.try_acquire(key)) {
    }
  };
  lock_out("admin");
  now = 1;
  EXPECT_TRUE(limiter.try_acquire("half-used"));
  now = 2;
  lock_out("other");
  // Full: the running window with an event left gives way, the lock-outs stay.
  EXPECT_TRUE(limiter.try_acquire("throwaway-0"));
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_FALSE(limiter.exhausted("half-used"));
  // A table full of lock-outs refuses newcomers rather than free a lock-out.
  EXPECT_TRUE(limiter.try_acquire("throwaway-0"));
  for (int idx = 1; idx <= 20; ++idx) {
    EXPECT_FALSE(limiter.try_acquire("throwaway-" + std::to_string(idx))) << idx;
  }
  EXPECT_EQ(limiter.size(), 3u);
  EXPECT_TRUE(limiter.exhausted("admin"));
  EXPECT_FALSE(limiter.try_acquire("admin"));
  // Once the first lock-out's window ends, its room goes to a newcomer.
  now = 60;
  EXPECT_TRUE(limiter.try_acquire("newcomer"));
  EXPECT_TRUE(limiter.exhausted("other"));
  EXPECT_EQ(limiter.size(), 3u);
}

}  // namespace
}  // namespace zirn::enterprise
