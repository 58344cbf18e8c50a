/*
 * Tracks short conversational context per session so a follow-up query can be recognised and
 * widened with terms from the previous exchange. One mutex guards a map of entries and a recency
 * list. Each entry holds its own list iterator, so a lookup moves it to the front and the back is
 * evicted when the table is full. Idle entries past the TTL are swept periodically from
 * get_or_create or on demand. A session id comes from get_or_create; record_exchange then stores
 * the last query, its topic words and the answer's code symbols, which is_continuation and
 * expand_query read on the next query.
 */
#include "ranking/sessions.h"

#include <algorithm>

#include "common/clock.h"
#include "common/hash.h"
#include "common/regex.h"
#include "common/text.h"

namespace zirn {
namespace {

constexpr std::size_t MAX_TOPIC_TOKENS = 5;
constexpr std::size_t MAX_SYMBOLS = 5;
constexpr std::size_t SYMBOLS_ADDED = 3;

// Keeps, in original case, up to 5 words longer than 3 code points whose lowercase form is not a
// topic stop word; "what about the Parser config" yields Parser and config.
std::vector<std::string> topic_words(std::string_view query) {
  std::vector<std::string> topics;
  for (std::string& word : split_whitespace(query)) {
    if (topics.size() == MAX_TOPIC_TOKENS) break;
    if (code_point_count(word) <= 3 || TOPIC_STOP().contains(to_lower(word))) continue;
    topics.push_back(std::move(word));
  }
  return topics;
}

std::vector<std::string> code_symbols(std::string_view answer) {
  std::vector<std::string> symbols;
  // Group 1 is a backticked span and group 2 a CamelCase word of at least two capitalised parts;
  // repeats are skipped and at most 5 distinct symbols are kept, in order of appearance.
  for (const Regex::Match& match : SYMBOL_RE().finditer(answer)) {
    std::string symbol = match.has(1) ? match.str(1) : match.str(2);
    if (symbol.empty() || std::find(symbols.begin(), symbols.end(), symbol) != symbols.end()) continue;
    symbols.push_back(std::move(symbol));
    if (symbols.size() == MAX_SYMBOLS) break;
  }
  return symbols;
}

bool shares_most_words(const std::vector<std::string>& words, const std::set<std::string>& previous) {
  const std::set<std::string> current(words.begin(), words.end());
  if (current.empty()) return false;
  std::size_t overlap = 0;
  for (const std::string& word : current) overlap += previous.contains(word) ? 1 : 0;
  const std::size_t smaller = std::min(current.size(), previous.size());
  // Overlap counts distinct current words found in the previous set, divided by the smaller set,
  // and must exceed half: 3 of 4 shared words passes, 2 of 4 does not.
  return smaller > 0 && static_cast<double>(overlap) / static_cast<double>(smaller) > 0.5;
}

bool contained_in(std::string_view lowered_query, std::string_view term) {
  // A substring test, so a term found inside a longer word of the query counts as already present.
  return lowered_query.find(to_lower(term)) != std::string_view::npos;
}

// "why", "how" and the same with punctuation around them ("why?", "how,",
// "(why"), as a writer ends or opens the word; not "why's" or "however".
bool asks_why_or_how(std::string_view lowered_word) {
  static const Regex pattern(R"(\p{P}*(?:why|how)\p{P}*)");
  return pattern.fullmatch(lowered_word).has_value();
}

}  // namespace

const Regex& CONTINUATION_RE() {
  static const Regex pattern(
      "(?:tell me more|elaborate|explain further|go on|continue|what else|anything else|"
      "more details|expand on)",
      Regex::kIgnoreCase);
  return pattern;
}

const Regex& CONTINUATION_START_RE() {
  static const Regex pattern("^(?:what about|how about|and the |and what|but what|what if)",
                             Regex::kIgnoreCase);
  return pattern;
}

const Regex& SYMBOL_RE() {
  static const Regex pattern(R"(`([^`]+)`|(?<!\w)([A-Z][a-z]+(?:[A-Z][a-z]+)+)(?!\w))");
  return pattern;
}

const std::set<std::string, std::less<>>& TOPIC_STOP() {
  static const std::set<std::string, std::less<>> words = {
      "what", "about", "more", "tell", "from", "with",  "that",  "this",  "have",
      "does", "they",  "them", "there", "their", "which", "where", "when"};
  return words;
}

// max_sessions is raised to at least 1 so a new session always has room after one eviction.
SessionManager::SessionManager(int ttl_seconds, std::size_t max_sessions, Clock clock)
    : ttl_(ttl_seconds), max_sessions_(std::max<std::size_t>(max_sessions, 1)), clock_(std::move(clock)) {
  // Starting the timer at construction puts the first automatic sweep AUTO_CLEANUP_INTERVAL
  // seconds later.
  last_auto_cleanup_ = now();
}

// An injected clock, when set, replaces wall-clock epoch seconds.
double SessionManager::now() const { return clock_ ? clock_() : now_epoch_seconds(); }

bool SessionManager::is_valid_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > MAX_SESSION_ID_BYTES) return false;
  return std::all_of(session_id.begin(), session_id.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Only printable ASCII bytes 0x20 to 0x7E are accepted, in 1 to MAX_SESSION_ID_BYTES bytes.
    return byte >= 0x20 && byte < 0x7F;
  });
}

SessionLookup SessionManager::get_or_create(std::optional<std::string_view> session_id) {
  std::lock_guard lock(mutex_);
  const double when = now();
  std::string id;
  // An invalid id is treated like no id, so the caller gets a fresh random one.
  if (session_id && is_valid_session_id(*session_id)) id = std::string(*session_id);

  auto found = id.empty() ? sessions_.end() : sessions_.find(id);
  SessionLookup lookup;
  if (found != sessions_.end()) {
    touch_locked(found->second, when);
    lookup = {id, found->second.context};
  } else {
    // A valid but unknown id is kept and becomes a new session under that name.
    if (id.empty()) id = new_random_id_locked();
    lookup = {id, create_locked(id, when)};
  }
  // The sweep runs after the lookup, and the entry just used has last_used equal to when, so it is
  // not idle.
  if (when - last_auto_cleanup_ >= AUTO_CLEANUP_INTERVAL) cleanup_locked(when);
  return lookup;
}

bool SessionManager::is_continuation(std::string_view query, std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(session_id);
  // A session with no recorded query cannot be continued.
  if (entry == nullptr || entry->context.last_query.empty()) return false;

  const std::string lowered(strip(to_lower(query)));
  if (CONTINUATION_RE().search(lowered)) return true;
  if (CONTINUATION_START_RE().match(lowered)) return true;
  const std::vector<std::string> words = split_whitespace(lowered);
  // A short question of at most 4 words opening with why or how, such as "why?" or "how so",
  // counts as a follow-up.
  if (!words.empty() && words.size() <= 4 && asks_why_or_how(words.front())) return true;
  if (entry->context.last_query_tokens.empty()) return false;
  // Last check: the query's lowercase words against the previous query's word set.
  return shares_most_words(words, entry->context.last_query_tokens);
}

std::string SessionManager::expand_query(std::string_view session_id, std::string_view query) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(session_id);
  if (entry == nullptr) return std::string(query);

  const std::string lowered = to_lower(query);
  std::vector<std::string> context;
  for (const std::string& topic : entry->context.topic_tokens) {
    // Topic words come first, in stored order, and only those not already in the query.
    if (!contained_in(lowered, topic)) context.push_back(topic);
  }
  const std::vector<std::string>& symbols = entry->context.symbols;
  // Only the first 3 stored symbols are candidates.
  for (std::size_t idx = 0; idx < std::min(SYMBOLS_ADDED, symbols.size()); ++idx) {
    if (!contained_in(lowered, symbols[idx])) context.push_back(symbols[idx]);
  }
  if (context.empty()) return std::string(query);
  // Context terms are prepended: topics Parser and config with "how does it fail" give "Parser
  // config how does it fail".
  return join(context, " ") + " " + std::string(query);
}

void SessionManager::record_exchange(std::string_view session_id, std::string_view query,
                                     std::optional<std::string_view> answer) {
  std::lock_guard lock(mutex_);
  auto found = sessions_.find(std::string(session_id));
  // An unknown or expired session is ignored, so the exchange is not stored.
  if (found == sessions_.end()) return;

  SessionContext& context = found->second.context;
  const bool has_answer = answer && !answer->empty();
  context.last_query = std::string(query);
  // A missing or empty answer clears the stored answer and, below, the symbols.
  context.last_answer = has_answer ? std::string(*answer) : std::string();
  touch_locked(found->second, now());
  const std::vector<std::string> words = split_whitespace(to_lower(query));
  context.last_query_tokens = std::set<std::string>(words.begin(), words.end());
  // Topic words keep the query's case, while the token set above is lowercase.
  context.topic_tokens = topic_words(query);
  context.symbols = has_answer ? code_symbols(*answer) : std::vector<std::string>{};
}

void SessionManager::cleanup() {
  std::lock_guard lock(mutex_);
  cleanup_locked(now());
}

std::optional<SessionContext> SessionManager::find(std::string_view session_id) const {
  std::lock_guard lock(mutex_);
  const Entry* entry = find_locked(session_id);
  if (entry == nullptr) return std::nullopt;
  // Returns a copy, so the caller can keep it after the lock is released.
  return entry->context;
}

std::size_t SessionManager::size() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

// REQUIRES: mutex_ held.
std::string SessionManager::new_random_id_locked() const {
  // The first 12 hex digits of a version-4 UUID are all random bits.
  for (;;) {
    std::string id = random_hex(6);
    // Draws again on a collision so an existing session is never overwritten.
    if (!sessions_.contains(id)) return id;
  }
}

// REQUIRES: mutex_ held. Evicts the least recently used session when full.
SessionContext& SessionManager::create_locked(const std::string& session_id, double created) {
  if (sessions_.size() >= max_sessions_ && !recency_.empty()) {
    // The back of recency_ is the least recently touched session.
    sessions_.erase(recency_.back());
    recency_.pop_back();
  }
  recency_.push_front(session_id);
  Entry& entry = sessions_[session_id];
  entry.context.created_at = created;
  entry.context.last_used = created;
  // The stored iterator stays valid across splices, letting touch_locked and cleanup_locked reach
  // the list node directly.
  entry.recency = recency_.begin();
  return entry.context;
}

// REQUIRES: mutex_ held.
void SessionManager::touch_locked(Entry& entry, double when) {
  entry.context.last_used = when;
  // splice relinks the node to the front without copying it or invalidating the entry's iterator.
  recency_.splice(recency_.begin(), recency_, entry.recency);
}

// REQUIRES: mutex_ held.
void SessionManager::cleanup_locked(double when) {
  // Resetting the timer here means a manual cleanup also postpones the next automatic one.
  last_auto_cleanup_ = when;
  std::vector<std::string> idle;
  for (const auto& [id, entry] : sessions_) {
    // Only entries idle strictly longer than ttl_ seconds are removed.
    if (when - entry.context.last_used > static_cast<double>(ttl_)) idle.push_back(id);
  }
  // Ids are collected first and erased afterwards, since erasing inside the range loop over
  // sessions_ would invalidate it.
  for (const std::string& id : idle) {
    auto found = sessions_.find(id);
    recency_.erase(found->second.recency);
    sessions_.erase(found);
  }
}

// REQUIRES: mutex_ held.
const SessionManager::Entry* SessionManager::find_locked(std::string_view session_id) const {
  auto found = sessions_.find(std::string(session_id));
  // The pointer refers into sessions_ and is usable only while mutex_ is held.
  return found == sessions_.end() ? nullptr : &found->second;
}

}  // namespace zirn
