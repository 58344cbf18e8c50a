#pragma once
// The in-memory login sessions opened by password logins: token -> the
// session's user and its end. Lost when the process ends.
//
// Thread-safety: every member may be called from any thread; one mutex
// guards the table. Expired sessions leave on lookup and in a sweep that
// runs with each new session, so the table holds only live ones and those
// expired since the last login.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "enterprise/credentials.h"

namespace zirn::enterprise {

struct LoginSession {
  UserInfo user;
  double expires = 0.0;  // epoch seconds; void from then on
};

class LoginSessions {
 public:
  using Clock = std::function<double()>;  // epoch seconds
  explicit LoginSessions(Clock now = {});

  // Opens a session of SESSION_TTL seconds for `user`; returns its token.
  std::string create(const UserInfo& user);
  // How many times clear() ran.
  std::uint64_t clears() const;
  // create(), unless clear() ran since clears() was `clears_seen` (the
  // accounts `user` was checked against were replaced meanwhile): nullopt.
  std::optional<std::string> create_unless_cleared(const UserInfo& user, std::uint64_t clears_seen);
  // The live session of `token`; an expired one is removed.
  std::optional<LoginSession> get(const std::string& token);
  // Ends one session; false when there was none.
  bool remove(const std::string& token);
  // Ends every session of a user (deleted, demoted or restored away).
  void remove_user(const std::string& user_id);
  void clear();
  std::size_t size() const;

 private:
  double now() const;
  void sweep_locked(double now);  // REQUIRES: mutex_ held

  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, LoginSession> sessions_;  // GUARDED_BY(mutex_)
  std::uint64_t clears_ = 0;                                 // GUARDED_BY(mutex_)
};

}  // namespace zirn::enterprise
