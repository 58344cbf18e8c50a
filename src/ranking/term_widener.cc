// Term widener: schema, readiness, widening and the hub listing.
#include "ranking/term_widener.h"

#include <algorithm>
#include <map>

#include "common/pyfmt.h"
#include "common/regex.h"
#include "common/sqlite.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "ranking/negation.h"
#include "ranking/negation_stage.h"
#include "ranking/query_grammar.h"

namespace zirn {
namespace {

// Rare tokens are bound into one IN list at most this many at a time: 1200 rare tokens make
// batches of 500, 500 and 200.
constexpr std::size_t MAX_IN_PARAMS = 500;
// Caps the hubs hub_bridge_locked reads for a token, beside the SQL LIMIT 3.
constexpr std::size_t HUBS_PER_TOKEN = 3;
constexpr std::size_t BRIDGE_TERMS = 3;
constexpr double BRIDGE_WEIGHT = 0.5;

// SQLite primary result codes that get_hub_terms treats as "no hubs".
bool is_operational(int code) {
  // The low byte of an extended result code is its primary code, so extended codes fall under
  // their primary case.
  switch (code & 0xFF) {
    case 1:   // SQLITE_ERROR (missing table, ...)
    case 4:   // SQLITE_ABORT
    case 5:   // SQLITE_BUSY
    case 6:   // SQLITE_LOCKED
    case 8:   // SQLITE_READONLY
    case 9:   // SQLITE_INTERRUPT
    case 10:  // SQLITE_IOERR
    case 13:  // SQLITE_FULL
    case 14:  // SQLITE_CANTOPEN
    case 17:  // SQLITE_SCHEMA
      return true;
    default:
      return false;
  }
}

const Regex& TRAILING_FIELD_PREFIX() {
  // Matches a field prefix such as "title:" at the very end, with only whitespace after the colon.
  static const Regex pattern(R"(\b(?:title|source|tag|type)\s*:\s*$)");
  return pattern;
}

// Appending after a trailing operator would negate the added terms or make
// one of them a filter value.
bool ends_with_operator(std::string_view query) {
  const std::vector<std::string> words = split_whitespace(query);
  if (words.empty()) return false;
  const std::string& last = words.back();
  // "cats NOT" or "cats -" ends with an operator; "cats title: " is caught by the pattern below.
  if (last == "NOT" || last == "-" || last == "!") return true;
  return TRAILING_FIELD_PREFIX().search(query).has_value();
}

// The words a query searches for (negations and field filters taken out,
// as the core index's retrieval takes them), and the negated terms.
NegationResult positive_part(std::string_view query) {
  // A query of negations only has none: it is searched for its negated
  // words, but nothing is looked for beside what the user excluded.
  NegationResult parsed = split_query_negation(query);
  // Field filters are replaced by a space, not removed, so the words on either side stay apart.
  parsed.clean_query = FIELD().sub(" ", parsed.clean_query);
  return parsed;
}

}  // namespace

TermWidener::TermWidener(Database& db, std::mutex* write_mutex, WidenerIndexView index)
    : db_(db), write_mutex_(write_mutex), index_(std::move(index)) {
  const std::string path = db.path().string();
  // An in-memory database is private to its connection, so only a file database gets a read pool.
  if (!path.empty() && path != ":memory:") readers_ = std::make_unique<ReadPool>(db.path());
  {
    auto lock = lock_writes();
    Transaction tx(db_);
    create_schema(db_);
    tx.commit();
  }
  // The release store pairs with the acquire load in ready().
  ready_.store(_has_data(), std::memory_order_release);
}

void TermWidener::create_schema(Database& db) {
  db.exec(
      "CREATE TABLE IF NOT EXISTS cooccurrence (term1 TEXT NOT NULL, term2 TEXT NOT NULL, "
      "pmi REAL NOT NULL, PRIMARY KEY (term1, term2))");
  // A graph written in turns may have left the index under its other name.
  Statement alt_index =
      db.prepare("SELECT 1 FROM sqlite_master WHERE type = 'index' AND tbl_name = 'cooccurrence' AND name = ?");
  alt_index.bind(1, std::string(TERM1_INDEX_ALT));
  // When the alternate-named index exists, the index under its usual name is not made too, so the
  // table keeps one term1 index.
  if (!alt_index.step()) {
    db.exec("CREATE INDEX IF NOT EXISTS " + std::string(TERM1_INDEX) + " ON cooccurrence (term1)");
  }
  db.exec(
      "CREATE TABLE IF NOT EXISTS hub_terms (term TEXT PRIMARY KEY, degree INTEGER NOT NULL, "
      "diversity REAL NOT NULL)");
}

bool TermWidener::_has_data() {
  std::shared_lock graph(graph_mutex_);
  Statement count = db_.prepare("SELECT COUNT(*) FROM cooccurrence");
  return count.step() && count.column_int(0) > 0;
}

std::unique_lock<std::mutex> TermWidener::lock_writes() {
  // Without a write mutex the returned lock owns nothing.
  if (write_mutex_ == nullptr) return {};
  return std::unique_lock(*write_mutex_);
}

std::vector<std::string> TermWidener::tokenize(std::string_view text) const {
  return index_.tokenize ? index_.tokenize(text) : engine::_tokenize(text);
}

bool TermWidener::is_stop(std::string_view token) const {
  if (index_.is_stop) return index_.is_stop(token);
  return engine::STOP().contains(std::string(token));
}

std::string TermWidener::expand(std::string_view query, const DocFreqFn& doc_freq) {
  const std::string original(query);
  // Checked on the raw query, before negations and filters are taken out.
  if (!ready() || ends_with_operator(query)) return original;

  const NegationResult positive = positive_part(query);
  const std::vector<std::string> tokens = tokenize(positive.clean_query);
  // A query of negations and filters only has no positive tokens and stays as it is.
  if (tokens.empty()) return original;

  DocFreqFn freq = doc_freq;
  if (!freq) {
    // The generation is taken once, so every token of the query is judged against the same
    // document frequencies.
    freq = [generation = engine::current_generation()](std::string_view token) {
      return generation->doc_freq(token);
    };
  }
  std::vector<std::string> rare;
  for (const std::string& token : tokens) {
    // Rare means a document frequency below RARE_DOC_FREQ: 2 is rare, 3 is not. Duplicates stay in
    // rare.
    if (freq(token) < RARE_DOC_FREQ) rare.push_back(token);
  }
  if (rare.empty()) return original;

  // Query tokens are never added; neither is anything the query negates.
  std::set<std::string> excluded(tokens.begin(), tokens.end());
  for (const std::string& term : positive.negated) {
    for (std::string& token : tokenize(term)) excluded.insert(std::move(token));
  }

  // A term is added once, and never when it would search for a query token
  // again: checked in the form the widened query is tokenised into.
  std::set<std::string> taken;
  // A term is tokenised as the widened query will be: a term that splits into several tokens is
  // rejected if any of them is excluded or taken, and takes them all.
  const auto fresh = [&](const std::string& term) {
    const std::vector<std::string> searched = tokenize(term);
    if (searched.empty()) return false;
    for (const std::string& token : searched)
      if (excluded.contains(token) || taken.contains(token)) return false;
    taken.insert(searched.begin(), searched.end());
    return true;
  };

  // Held across both the neighbour lookups and the bridge, so both read the same graph.
  std::shared_lock graph(graph_mutex_);
  std::set<std::string> distinct(rare.begin(), rare.end());
  const std::vector<std::string> sorted_rare(distinct.begin(), distinct.end());
  std::vector<std::string> added;
  std::map<std::string, std::size_t, std::less<>> taken_per_token;
  for (std::size_t begin = 0; begin < sorted_rare.size(); begin += MAX_IN_PARAMS) {
    const std::size_t count = std::min(MAX_IN_PARAMS, sorted_rare.size() - begin);
    std::optional<ReadPool::Lease> lease;
    Statement rows = read_connection(lease).prepare("SELECT term1, term2, pmi FROM cooccurrence WHERE term1 IN (" +
                                 sql_placeholders(count) + ") ORDER BY term1, pmi DESC, term2 DESC");
    for (std::size_t idx = 0; idx < count; ++idx) {
      rows.bind(static_cast<int>(idx + 1), sorted_rare[begin + idx]);
    }
    while (rows.step()) {
      std::size_t& taken = taken_per_token[rows.column_text(0)];
      // Once a rare token has added TERMS_PER_TOKEN terms its further rows are skipped; rejected
      // rows don't count toward it.
      if (taken >= TERMS_PER_TOKEN) continue;
      std::string term2 = rows.column_text(1);
      if (is_stop(term2) || excluded.contains(term2) || !fresh(term2)) continue;
      added.push_back(std::move(term2));
      ++taken;
    }
  }

  // Hub bridges are tried only when no rare token added a direct neighbour.
  if (added.empty()) {
    std::set<std::string> seen = excluded;
    for (const std::string& token : rare) {
      // Runs over rare in query order, duplicates included; seen keeps a bridge term from being
      // added twice.
      for (std::string& term : hub_bridge_locked(token, seen)) {
        if (is_stop(term) || seen.contains(term) || !fresh(term)) continue;
        seen.insert(term);
        added.push_back(std::move(term));
      }
    }
  }
  if (added.empty()) return original;
  // For example "qux" with neighbours "a" and "b" becomes "qux a b".
  return original + " " + join(added, " ");
}

std::vector<std::string> TermWidener::_hub_bridge(std::string_view token,
                                                  const std::set<std::string>* exclude) {
  static const std::set<std::string> kNothing;
  std::shared_lock graph(graph_mutex_);
  // A null exclude is read as the empty set.
  return hub_bridge_locked(token, exclude != nullptr ? *exclude : kNothing);
}

Database& TermWidener::read_connection(std::optional<ReadPool::Lease>& lease) {
  if (!readers_) return db_;
  lease.emplace(readers_->acquire());
  // The connection stays leased while the caller's lease lives; the reference must not outlive it.
  return **lease;
}

// REQUIRES: graph_mutex_ held (shared).
std::vector<std::string> TermWidener::hub_bridge_locked(std::string_view token,
                                                        const std::set<std::string>& exclude) {
  std::optional<ReadPool::Lease> lease;
  Database& db = read_connection(lease);
  std::vector<std::string> hubs;
  {
    // Hubs that have the token as a neighbour, best degree times diversity first.
    Statement find = db.prepare(
        "SELECT h.term FROM hub_terms h JOIN cooccurrence c ON c.term1 = h.term AND c.term2 = ? "
        "ORDER BY h.degree * h.diversity DESC LIMIT 3");
    find.bind(1, token);
    while (find.step() && hubs.size() < HUBS_PER_TOKEN) hubs.push_back(find.column_text(0));
  }
  std::vector<std::pair<double, std::string>> candidates;
  for (const std::string& hub : hubs) {
    Statement next = db.prepare(
        "SELECT term2, pmi FROM cooccurrence WHERE term1 = ? AND term2 != ? ORDER BY pmi DESC, term2 DESC "
        "LIMIT 3");
    next.bind(1, hub).bind(2, token);
    while (next.step()) {
      std::string term = next.column_text(0);
      // Each hub's top three neighbours other than the token, scored at BRIDGE_WEIGHT times their
      // pmi: pmi 4.0 scores 2.0. A term reached through two hubs appears twice.
      if (!exclude.contains(term)) candidates.emplace_back(BRIDGE_WEIGHT * next.column_double(1), std::move(term));
    }
  }
  // Best score first; equal scores: the term that sorts higher first.
  std::sort(candidates.begin(), candidates.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second > b.second;
  });
  std::vector<std::string> taken;
  // Keeps the first BRIDGE_TERMS distinct terms in score order; later copies of a term are
  // dropped.
  for (auto& [score, term] : candidates) {
    if (taken.size() == BRIDGE_TERMS) break;
    if (std::find(taken.begin(), taken.end(), term) == taken.end()) taken.push_back(std::move(term));
  }
  return taken;
}

std::vector<HubTerm> TermWidener::get_hub_terms(int limit) {
  std::shared_lock graph(graph_mutex_);
  std::vector<HubTerm> hubs;
  try {
    Statement rows =
        db_.prepare("SELECT term, degree, diversity FROM hub_terms ORDER BY degree * diversity DESC LIMIT ?");
    // limit is bound as a parameter; the rows come ordered as in hub_bridge_locked.
    rows.bind(1, limit);
    while (rows.step()) {
      hubs.push_back({rows.column_text(0), rows.column_int(1), py_round(rows.column_double(2), 3)});
    }
  } catch (const SqliteError& error) {
    // Operational errors, such as a missing table or a busy database, give an empty list; any
    // other error reaches the caller.
    if (!is_operational(error.code())) throw;
    return {};
  }
  return hubs;
}

}  // namespace zirn
