/*
 * Checks account rows field by field and returns the first problem found as a message; any row
 * text quoted back goes through shown(). user_problem checks role, id, stored name, hash and salt
 * in that order. username_problem puts the trimming check in front of stored_username_problem.
 */
#include "enterprise/account_rules.h"

#include "common/text.h"
#include "enterprise/credentials.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

namespace {

constexpr std::size_t SHA256_HEX_CHARS = 64;
constexpr std::string_view USER_ID_PREFIX = "user_";
constexpr std::size_t USER_ID_HEX_CHARS = 16;

// Needs exactly `size` characters, each 0-9 or a-f. Upper-case hex fails even at the right length.
bool is_lower_hex(std::string_view text, std::size_t size) {
  if (text.size() != size) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "('viewer', 'editor', 'admin')"
std::string role_list() {
  std::string list = "(";
  for (std::size_t idx = 0; idx < ROLES.size(); ++idx) {
    if (idx > 0) list += ", ";
    list += "'" + std::string(ROLES[idx]) + "'";
  }
  return list + ")";
}

// Every piece of row text quoted in a message goes through this first.
std::string shown(std::string_view text) { return strip_control(cut_code_points(text, 64)); }

bool is_control(char32_t code_point) {
  // Covers C0 below 0x20, DEL and C1 up to 0x9f. Tab and newline are below 0x20, so they count as
  // control characters too.
  if (code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f)) return true;
  if (code_point == 0x2028 || code_point == 0x2029) return true;  // line and paragraph separators
  // Bidirectional marks, embeddings, overrides and isolates: they reorder
  // what is shown around them.
  return code_point == 0x200e || code_point == 0x200f || (code_point >= 0x202a && code_point <= 0x202e) ||
         (code_point >= 0x2066 && code_point <= 0x2069) || code_point == 0x061c;
}

// Zero-width space, non-joiner and joiner, word joiner and the byte-order mark. A name may hold
// them, but they don't make it visible.
bool is_zero_width(char32_t code_point) {
  return (code_point >= 0x200b && code_point <= 0x200d) || code_point == 0x2060 || code_point == 0xfeff;
}

}  // namespace

std::optional<std::string> role_problem(std::string_view role) {
  if (is_role(role)) return std::nullopt;
  return "Invalid role: " + shown(role) + ". Must be one of " + role_list();
}

std::optional<std::string> org_problem(std::string_view org_id) {
  if (is_valid_org_id(org_id)) return std::nullopt;
  return "Invalid organization id: use 1 to 64 letters, digits, '_' or '-'";
}

std::optional<std::string> username_problem(std::string_view username) {
  if (!is_valid_utf8(username)) return "A username must be valid UTF-8";
  // If strip changes the size, the name has blanks at one end or both: " a" strips from 2 bytes to
  // 1.
  if (strip(username).size() != username.size()) return "A username must not begin or end with blanks";
  return stored_username_problem(username);
}

std::optional<std::string> stored_username_problem(std::string_view username) {
  if (!is_valid_utf8(username)) return "A username must be valid UTF-8";
  // A name of only blanks strips to empty and is refused here, before the code-point loop.
  if (strip(username).empty()) return "A user needs a username";
  bool visible = false;
  for (char32_t code_point : to_u32(username)) {
    if (is_control(code_point)) return "A username must not hold control characters";
    if (!is_zero_width(code_point)) visible = true;
  }
  if (!visible) return "A user needs a username";
  return std::nullopt;
}

std::optional<std::string> user_problem(const UserRow& user) {
  if (auto problem = role_problem(user.role)) return problem;
  // The id must be "user_" followed by exactly 16 lower-case hex digits, 21 characters in all.
  // starts_with is tested first, so the substr after the prefix stays in range.
  if (!user.user_id.starts_with(USER_ID_PREFIX) ||
      !is_lower_hex(std::string_view(user.user_id).substr(USER_ID_PREFIX.size()), USER_ID_HEX_CHARS)) {
    return "Invalid user id '" + shown(user.user_id) + "'";
  }
  if (auto problem = stored_username_problem(user.username)) return problem;
  if (!is_lower_hex(user.password_hash, SHA256_HEX_CHARS)) {
    return "The password hash of '" + shown(user.username) + "' is not 64 lower-case hex digits";
  }
  // Each salt byte is two hex digits, so the expected length is twice SALT_BYTES.
  if (!is_lower_hex(user.salt, SALT_BYTES * 2)) {
    return "The salt of '" + shown(user.username) + "' is not 64 lower-case hex digits";
  }
  return std::nullopt;
}

std::optional<std::string> api_key_problem(const ApiKeyRow& key) {
  if (!is_lower_hex(key.key_hash, SHA256_HEX_CHARS)) return "A key hash is not 64 lower-case hex digits";
  if (key.key_prefix.size() != KEY_PREFIX_CHARS || !key.key_prefix.starts_with("zirn_")) {
    return "The key prefix '" + shown(key.key_prefix) + "' is not one this server makes";
  }
  // The optional is tested for presence, not content, so any permissions value, even an empty
  // string, refuses the key.
  if (key.permissions) return "Key permissions are not supported: a key acts with its user's role";
  // revoked is held as an integer, so any value other than 0 or 1 is refused rather than taken as
  // true.
  if (key.revoked != 0 && key.revoked != 1) return "The key '" + shown(key.key_prefix) + "' is neither active nor revoked";
  return std::nullopt;
}

}  // namespace zirn::enterprise
