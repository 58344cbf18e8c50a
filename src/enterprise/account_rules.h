#pragma once
// What an account row may hold: the rules the store applies to every
// organisation, user and key it writes, and a restore to every row a backup
// brings (the same functions, so a restored store holds nothing the store
// would refuse). Each returns why a row can't be written, or nullopt; the
// message is the one the writer refuses with. Pure; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zirn::enterprise {

struct UserRow {
  std::string user_id;
  std::string org_id;
  std::string username;
  std::string password_hash;
  std::string salt;
  std::string role;
};

struct ApiKeyRow {
  std::string key_hash;
  std::string key_prefix;
  std::string org_id;
  std::string user_id;
  std::optional<std::string> permissions;
  std::int64_t revoked = 0;
};

// Not on the role ladder.
std::optional<std::string> role_problem(std::string_view role);
// An organisation id off its form (is_valid_org_id).
std::optional<std::string> org_problem(std::string_view org_id);
// A user name that is not what create_user stores: empty or blank,
// with blanks at its ends (names are trimmed), invalid UTF-8, or holding a
// control character (C0, DEL, C1), a line or paragraph separator or a
// bidirectional control; a name of nothing but zero-width characters counts
// as blank.
std::optional<std::string> username_problem(std::string_view username);
// What a stored name may be: username_problem but for the blanks at its
// ends, which an earlier version kept (the name still signs in, given as
// stored). New names meet username_problem.
std::optional<std::string> stored_username_problem(std::string_view username);
// A user id off its form ("user_" + 16 lower-case hex digits), a name
// stored_username_problem refuses, a role off the ladder, or a password hash or salt that is not 64
// lower-case hex digits (what hash_password makes; a salt of another form
// fails every login of the user).
std::optional<std::string> user_problem(const UserRow& user);
// A key hash that is not a SHA-256 in lower-case hex, a prefix off its
// form ("zirn_" and KEY_PREFIX_CHARS characters), permissions (nothing
// enforces them), or a revoked flag other than 0 or 1.
std::optional<std::string> api_key_problem(const ApiKeyRow& key);

}  // namespace zirn::enterprise
