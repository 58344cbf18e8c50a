#pragma once
// Conversation sessions: one small in-memory context per conversation, so a
// follow-up question ("tell me more", "why is that", a rewording of the last
// question) is recognised and widened with terms of the previous exchange.
//
// SessionManager is safe for concurrent use: one mutex guards the registry
// and its records for the duration of each operation. Lookups hand out
// snapshots, never references into the registry.

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zirn {

class Regex;

struct SessionContext {
  std::string last_query;                    // the last recorded question, as passed
  std::string last_answer;                   // "" when absent or empty
  std::set<std::string> last_query_tokens;   // words of last_query, lower-cased
  std::vector<std::string> topic_tokens;     // <= 5 content words, as typed
  std::vector<std::string> symbols;          // <= 5 distinct code-like terms of the answer
  double created_at = 0.0;                   // seconds since the epoch
  double last_used = 0.0;
};

// The session id in use and a snapshot of its record taken by the call.
struct SessionLookup {
  std::string session_id;
  SessionContext context;
};

// Continuation phrases anywhere in a question / at its start (case-insensitive),
// code-like terms of an answer, and words never taken as topic words.
const Regex& CONTINUATION_RE();
const Regex& CONTINUATION_START_RE();
const Regex& SYMBOL_RE();
const std::set<std::string, std::less<>>& TOPIC_STOP();

class SessionManager {
 public:
  // Client-chosen ids longer than this, or holding characters outside
  // printable ASCII, are not adopted: a fresh id is issued instead.
  static constexpr std::size_t MAX_SESSION_ID_BYTES = 128;
  // The registry never grows past this; the least recently used session goes.
  static constexpr std::size_t DEFAULT_MAX_SESSIONS = 10'000;
  // get_or_create drops idle sessions itself, at most this often (seconds).
  static constexpr double AUTO_CLEANUP_INTERVAL = 60.0;

  using Clock = std::function<double()>;  // seconds since the epoch

  explicit SessionManager(int ttl_seconds = 3600, std::size_t max_sessions = DEFAULT_MAX_SESSIONS,
                          Clock clock = {});

  // The session `session_id` (refreshing its last_used), or a new one: under
  // that id when it is a valid client id, else under 12 random hex characters.
  SessionLookup get_or_create(std::optional<std::string_view> session_id);
  // Whether `query` follows up the session's last recorded question.
  bool is_continuation(std::string_view query, std::string_view session_id) const;
  // `query` with the session's topic words and first symbols in front of it
  // (those it does not already contain); unchanged without a session.
  std::string expand_query(std::string_view session_id, std::string_view query) const;
  // Records one exchange; does nothing for an unknown id. `results` is unused.
  template <typename Results>
  void update(std::string_view session_id, std::string_view query, const Results& /*results*/,
              std::optional<std::string_view> answer) {
    record_exchange(session_id, query, answer);
  }
  void record_exchange(std::string_view session_id, std::string_view query,
                       std::optional<std::string_view> answer);
  // Removes every session idle for longer than the time-to-live.
  void cleanup();

  // A snapshot of the session, without refreshing it.
  std::optional<SessionContext> find(std::string_view session_id) const;
  std::size_t size() const;
  int ttl() const { return ttl_; }

  static bool is_valid_session_id(std::string_view session_id);

 private:
  struct Entry {
    SessionContext context;
    std::list<std::string>::iterator recency;  // position in recency_
  };

  double now() const;
  std::string new_random_id_locked() const;
  SessionContext& create_locked(const std::string& session_id, double created);
  void touch_locked(Entry& entry, double when);
  void cleanup_locked(double when);
  const Entry* find_locked(std::string_view session_id) const;

  const int ttl_;
  const std::size_t max_sessions_;
  const Clock clock_;

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> sessions_;  // GUARDED_BY(mutex_)
  std::list<std::string> recency_;                   // GUARDED_BY(mutex_), most recent first
  double last_auto_cleanup_ = 0.0;                   // GUARDED_BY(mutex_)
};

}  // namespace zirn
