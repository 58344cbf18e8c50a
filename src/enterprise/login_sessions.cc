/*
 * Keeps password-login sessions in memory as a map from token to user and expiry time, with every
 * access taken under one mutex. Times come from an injected clock when one is given, otherwise
 * from the wall clock. Each new session sweeps out expired entries, and get drops an expired one
 * on sight. clear() bumps a counter that create_unless_cleared compares against.
 */
#include "enterprise/login_sessions.h"

#include "common/clock.h"
#include "enterprise/roles.h"

namespace zirn::enterprise {

LoginSessions::LoginSessions(Clock now) : clock_(std::move(now)) {}

double LoginSessions::now() const { return clock_ ? clock_() : now_epoch_seconds(); }

std::string LoginSessions::create(const UserInfo& user) {
  std::string token = make_session_token();
  // The token and the time are taken before the lock, so the critical section covers only the
  // table.
  const double start = now();
  std::lock_guard lock(mutex_);
  sweep_locked(start);
  sessions_[token] = LoginSession{user, start + SESSION_TTL};
  return token;
}

std::uint64_t LoginSessions::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}

std::optional<std::string> LoginSessions::create_unless_cleared(const UserInfo& user, std::uint64_t clears_seen) {
  std::string token = make_session_token();
  const double start = now();
  std::lock_guard lock(mutex_);
  // The check and the insert happen under the same lock, so a clear() anywhere between the
  // caller's clears() read and this point refuses the login.
  if (clears_ != clears_seen) return std::nullopt;
  sweep_locked(start);
  sessions_[token] = LoginSession{user, start + SESSION_TTL};
  return token;
}

std::optional<LoginSession> LoginSessions::get(const std::string& token) {
  const double at = now();
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(token);
  if (it == sessions_.end()) return std::nullopt;
  // Strictly greater: a session is void at exactly its expiry time, matching the sweep's <= test.
  if (it->second.expires > at) return it->second;
  sessions_.erase(it);
  return std::nullopt;
}

bool LoginSessions::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  return sessions_.erase(token) > 0;
}

void LoginSessions::remove_user(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  std::erase_if(sessions_, [&](const auto& entry) { return entry.second.user.user_id == user_id; });
}

void LoginSessions::clear() {
  std::lock_guard lock(mutex_);
  sessions_.clear();
  ++clears_;
}

std::size_t LoginSessions::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void LoginSessions::sweep_locked(double at) {
  std::erase_if(sessions_, [at](const auto& entry) { return entry.second.expires <= at; });
}

}  // namespace zirn::enterprise
