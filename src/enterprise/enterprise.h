#pragma once
// The enterprise layer of one server process: the store, the login
// sessions, the per-address limits, and whether the first run succeeded.
// Created once at load; shared by the request layer and the admin routes.
//
// Thread-safety: every member is safe from any thread.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string_view>

#include "common/write_gate.h"
#include "enterprise/client_address.h"
#include "enterprise/enterprise_db.h"
#include "enterprise/login_sessions.h"
#include "enterprise/rate_limiter.h"

namespace zirn::enterprise {

// Failed logins per client address and user name in LOGIN_WINDOW_SECONDS
// before 429, and per client address over all the names it tries (so
// throwaway names neither flush a user's lock-out nor buy more guesses).
// Each attempt is counted before its password is checked (a success gives
// its counts back), so parallel guesses can't slip past the count; the user
// name keeps one user's lock-out from locking out others behind the same
// address.
inline constexpr std::size_t LOGIN_FAILURES_ALLOWED = 10;
inline constexpr std::size_t LOGIN_FAILURES_PER_ADDRESS = 30;
inline constexpr double LOGIN_WINDOW_SECONDS = 300;
// Audit rows of unauthenticated requests and failed logins per client
// address (an IPv6 address by its /64) per minute, and of each action over
// all addresses, since an attacker may have any number of addresses; beyond
// them such requests are still refused and only counted (the counts are
// written as rows of their own, see EnterpriseDB::count_unwritten_audit).
// The log bounds their share of it besides (AUDIT_SHARE_WITHOUT_LOGIN).
inline constexpr std::size_t UNAUTHORIZED_ROWS_ALLOWED = 30;
inline constexpr std::size_t UNAUTHORIZED_ROWS_ALL_ADDRESSES = 300;
inline constexpr double UNAUTHORIZED_WINDOW_SECONDS = 60;
// The same for each signed-in caller (user): rows past these are counted
// per caller. An admin's changes (writes to admin-only routes) are always
// written one by one.
inline constexpr std::size_t CALLER_ROWS_ALLOWED = 60;
inline constexpr double CALLER_WINDOW_SECONDS = 60;

struct Enterprise {
  explicit Enterprise(const std::filesystem::path& data_dir) : db(data_dir), writers(WriteGate::of_folder(data_dir)) {}

  EnterpriseDB db;
  LoginSessions sessions;
  // Addresses are counted by address_key: an IPv6 client by its /64.
  RateLimiter login_attempts{LOGIN_FAILURES_ALLOWED, LOGIN_WINDOW_SECONDS};  // per address and user name
  RateLimiter login_addresses{LOGIN_FAILURES_PER_ADDRESS, LOGIN_WINDOW_SECONDS};
  RateLimiter unauthorized_rows{UNAUTHORIZED_ROWS_ALLOWED, UNAUTHORIZED_WINDOW_SECONDS};  // per address
  RateLimiter unauthorized_rows_all{UNAUTHORIZED_ROWS_ALL_ADDRESSES, UNAUTHORIZED_WINDOW_SECONDS};  // per action
  RateLimiter caller_rows{CALLER_ROWS_ALLOWED, CALLER_WINDOW_SECONDS};                  // per user id
  // Set when the first run failed: nothing but the exempt routes is served
  // (503), so the first-run route never opens to the network.
  std::atomic<bool> setup_failed{false};
  // Set when other machines reach the server (it listens beyond loopback,
  // or answers to names beyond it): no login with the built-in admin
  // password (a restored store may still hold it).
  std::atomic<bool> default_password_refused{false};
  // Who sent a request: the proxies of ZIRN_TRUSTED_PROXIES forward it.
  // Set before serving.
  ClientAddresses clients;
  std::timed_mutex restore_mutex;  // one restore at a time; another waits for it up to folder_lock_wait
  // The data folder's gate. Requests that write the stores (every method
  // but GET, HEAD, OPTIONS, a backup among them, but for the routes that
  // take passes for their writes alone: questions, ingests, refreshes,
  // logins, commands) pass it together, holding the folder's writers lock
  // (common/restore_journal.h) shared besides, and so do the writers
  // outside requests; a restore passes it alone from copying the previous
  // files until its take-up is over, so no write of this process lands in
  // between. Other processes wait at the writers lock, which the restore
  // holds alone then too.
  WriteGate& writers;
  // Longest a restore waits for another restore of this server, for the
  // folder's restore lock (another process restoring or opening the
  // folder), for the writes in flight and for the folder's writers lock
  // (another process writing), each, before it answers 503 and changes
  // nothing. Set before serving.
  std::chrono::milliseconds folder_lock_wait{10000};
  // Set when a failed restore could not be undone: the next start puts the
  // previous files back, so writes until then are refused (503).
  std::atomic<bool> writes_refused{false};
  // Test seam: called as a restore takes up its files, after each step
  // ("secret.key", "corpus.db", "enterprise.db", "settings"; "undo " and
  // the step as a failed one is undone); a throw fails the restore (or its
  // undo) there. Also called with "asked" each time the restore asked for
  // the gate (new writes wait from then on), with "folder busy" each time it
  // found the folder's writers lock held (the gate let go meanwhile), with
  // "restore lock busy" each time it found the folder's restore lock held
  // by another process, and
  // with "released" once it let go of both before the re-index. Set before
  // serving.
  std::function<void(std::string_view step)> restore_step_hook;
  // Test seam: called once a login's password was checked, before its
  // session opens. Set before serving.
  std::function<void()> login_checked_hook;
};

// Writes an audit row so that no one caller's flood pushes others' rows out
// of the capped log: an admin's change always; a signed-in caller's row
// (`row.user_id` set) while that user is within its rows a minute; any other
// row while its address (an IPv6 one by its /64) and its action over all
// addresses are within their rows a minute. Rows past a limit are counted,
// and the counts written as rows of their own.
inline void write_audit_row(Enterprise& enterprise, const AuditRecord& row, bool admin_change = false) {
  auto anonymous_within = [&] {
    return enterprise.unauthorized_rows.try_acquire(address_key(row.ip)) &&
           enterprise.unauthorized_rows_all.try_acquire(row.action);
  };
  const bool within =
      admin_change || (row.user_id.empty() ? anonymous_within() : enterprise.caller_rows.try_acquire(row.user_id));
  if (within) {
    enterprise.db.log_audit(row);
  } else {
    enterprise.db.count_unwritten_audit(row);
  }
}

}  // namespace zirn::enterprise
