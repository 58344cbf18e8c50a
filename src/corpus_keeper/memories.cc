// Agent memories: storing, supersession, recall and reading one.
#include <stdexcept>
#include <unordered_map>

#include "common/clock.h"
#include "common/hash.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "common/restore_journal.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"

namespace zirn {
namespace {

// A candidate is superseded only when its token Jaccard score reaches this value. For example, 7
// shared tokens out of 20 distinct in either set gives 7/20 = 0.35, which just qualifies.
constexpr double SUPERSEDE_THRESHOLD = 0.35;

std::optional<std::string> optional_text(const Statement& st, int column) { return st.column_optional_text(column); }

std::set<std::string> as_set(const std::vector<std::string>& items) { return {items.begin(), items.end()}; }

// True when any of the row's tags is among the wanted ones. An empty `have` never matches.
bool shares_any(const std::set<std::string>& wanted, const std::vector<std::string>& have) {
  for (const std::string& tag : have) {
    if (wanted.contains(tag)) return true;
  }
  return false;
}

// Intersection over union of the two sets. Two empty sets give 0 instead of dividing by zero.
// Example: {a,b,c} and {b,c,d} share 2 of 4 distinct tokens, scoring 0.5.
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::size_t shared = 0;
  for (const std::string& token : a) shared += b.contains(token) ? 1 : 0;
  std::size_t either = a.size() + b.size() - shared;
  return either == 0 ? 0.0 : static_cast<double>(shared) / static_cast<double>(either);
}

// The stored UTC form of a caller's expiry time; throws when unparsable.
std::optional<std::string> normalise_expiry(const std::optional<std::string>& expires_at) {
  if (!expires_at) return std::nullopt;
  std::optional<double> instant = parse_iso8601(*expires_at);
  // Thrown before any lock is taken or row written, so a rejected expiry stores nothing.
  if (!instant) throw std::invalid_argument("expires_at is not an ISO 8601 date or time: " + *expires_at);
  // Re-emitted from the parsed instant, so an offset such as +02:00 is stored as the same moment
  // in UTC.
  return iso_from_epoch(*instant);
}

}  // namespace

std::string CorpusKeeper::memory_id_of(std::string_view text) {
  // The id depends only on the lowercased text with whitespace runs collapsed to single spaces.
  // "Hello   World" and " hello world " hash alike, so storing the same text again overwrites the
  // same row. The id is the first 16 hex digits of the SHA-256.
  return sha256_hex(join(split_whitespace(to_lower(text)), " ")).substr(0, 16);
}

// Expired when its time has passed; texts that don't parse (rows stored
// before expiry times were checked) compare as text, as the sweep does.
bool CorpusKeeper::memory_expired(const std::optional<std::string>& expires_at, const std::string& now) const {
  // A memory without an expiry never expires.
  if (!expires_at) return false;
  std::optional<double> expiry = parse_iso8601(*expires_at);
  std::optional<double> current = parse_iso8601(now);
  if (expiry && current) return *expiry < *current;
  // Reached when either text fails to parse: the two strings are compared lexicographically.
  return *expires_at < now;
}

std::optional<std::string> CorpusKeeper::_find_superseded_memory(const std::string& text,
                                                                 const std::vector<std::string>& tags,
                                                                 const std::string& query_tokens) {
  // Finds the live memory this text replaces. The candidate must not be superseded yet, must share
  // a tag and must not carry this text's own id. The winner has the highest Jaccard score at or
  // above SUPERSEDE_THRESHOLD. Untagged or token-less text supersedes nothing.
  if (tags.empty()) return std::nullopt;
  std::set<std::string> new_tokens = _decode_tokens(query_tokens);
  if (new_tokens.empty()) return std::nullopt;
  std::set<std::string> wanted = as_set(tags);
  std::string own_id = memory_id_of(text);
  std::optional<std::string> best_id;
  double best_score = 0.0;
  Statement st = db_.prepare("SELECT memory_id, tags, query_tokens FROM memories WHERE superseded_by IS NULL");
  while (st.step()) {
    std::string id = st.column_text(0);
    // Skips the row a re-store of the same text would overwrite, so a memory never supersedes
    // itself.
    if (id == own_id) continue;
    std::optional<std::vector<std::string>> row_tags = decode_string_list(optional_text(st, 1));
    // Rows whose tags don't decode as a JSON list are passed over, like rows without a shared tag.
    if (!row_tags || !shares_any(wanted, *row_tags)) continue;
    std::set<std::string> tokens = _decode_tokens(st.column_text(2));
    if (tokens.empty()) continue;
    double score = jaccard(new_tokens, tokens);
    // The comparison is strict, so on equal scores the first row the query yields is kept.
    if (score > best_score && score >= SUPERSEDE_THRESHOLD) {
      best_score = score;
      best_id = std::move(id);
    }
  }
  return best_id;
}

std::string CorpusKeeper::store_memory(const std::string& text, const std::optional<std::vector<std::string>>& tags,
                                       const std::optional<std::string>& session_id,
                                       const std::optional<std::string>& source,
                                       const std::optional<std::string>& expires_at) {
  // Writes the memory row, the back-link on any superseded row and a mirror chunk under
  // MEMORY_SOURCE in one transaction, so retrieval can find the memory. The index is updated after
  // the locks are released.
  std::string id = memory_id_of(text);
  std::vector<std::string> tag_list = tags.value_or(std::vector<std::string>{});
  std::string tags_text = json_string_list(tag_list);
  // Parsed before anything is locked or written, so an unparsable expiry throws and leaves the
  // store untouched.
  std::optional<std::string> expiry = normalise_expiry(expires_at);
  std::string now = utc_now_iso();
  std::string tokens = _encode_tokens(_query_token_set(text));
  // The mirror chunk's title holds the first 60 code points of the text, which can be more than 60
  // bytes.
  std::string title = "Memory: " + cut_code_points(text, 60);
  {
    WritersLock writing = lock_for_write();
    std::lock_guard lock(write_mutex_);
    // Searched under the write mutex so two stores can't both supersede one memory.
    std::optional<std::string> superseded = _find_superseded_memory(text, tag_list, tokens);
    Transaction tx(db_);
    // A re-store of the same text replaces the whole row. Columns not listed here, such as
    // recall_count, last_recalled and superseded_by, go back to their defaults.
    db_.prepare(
           "INSERT OR REPLACE INTO memories (memory_id, text, tags, session_id, source, created_at, updated_at, "
           "expires_at, supersedes, query_tokens) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
        .bind(1, id).bind(2, text).bind(3, tags_text).bind(4, session_id).bind(5, source)
        .bind(6, now).bind(7, now).bind(8, expiry).bind(9, superseded).bind(10, tokens)
        .run();
    // The link goes both ways: the new row names what it supersedes, and the old row names its
    // successor and gets a fresh updated_at.
    if (superseded) {
      db_.prepare("UPDATE memories SET superseded_by = ?, updated_at = ? WHERE memory_id = ?")
          .bind(1, id).bind(2, now).bind(3, *superseded)
          .run();
    }
    db_.prepare(
           "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line) "
           "VALUES (?, ?, ?, ?, ?, NULL)")
        .bind(1, id).bind(2, title).bind(3, text).bind(4, MEMORY_SOURCE).bind(5, MEMORY_SOURCE_FILE)
        .run();
    tx.commit();
    // Recounted after the commit, while the write mutex is still held.
    recount_chunks_locked();
  }
  if (whole_index_due()) {
    rebuild_index();  // the last indexing failed: this change retries it whole
  } else {
    // Otherwise only this memory's document is handed to the index.
    apply_index_op({IndexOp::Kind::add, id, text, title});
  }
  return id;
}

std::vector<MemoryHit> CorpusKeeper::recall_memories(const std::string& query, int limit,
                                                     const std::optional<std::vector<std::string>>& tags,
                                                     const std::optional<std::string>& session_id,
                                                     bool include_superseded) {
  // Runs one retrieval over all chunks and keeps the memory hits in score order. Those hits are
  // filtered by supersession, expiry, tags and session. The result holds at most `limit` hits,
  // with scores rounded to four places.
  if (limit <= 0) return {};
  // Due expired memories are swept first, so they are neither returned nor left in the index.
  sweep_due_memories();
  // Fetches three times the limit because document chunks share the retrieval and are dropped
  // below.
  std::vector<engine::RetrievalHit> hits = engine::retrieve(query, 3 * limit);
  std::vector<std::string> memory_ids;
  std::unordered_map<std::string, double> scores;
  for (const engine::RetrievalHit& hit : hits) {
    scores[hit.doc_id] = hit.score;
    if (_is_memory_chunk(hit.doc_id)) memory_ids.push_back(hit.doc_id);
  }
  std::string now = utc_now_iso();
  std::set<std::string> wanted_tags = tags ? as_set(*tags) : std::set<std::string>{};
  std::vector<MemoryHit> out;
  // Only the first 2 × limit memory hits are examined. With limit 10, at most 20 records are read,
  // even if fewer than 10 pass the filters.
  std::size_t inspect = std::min(memory_ids.size(), static_cast<std::size_t>(2 * limit));
  // The recall counts are writes, and the recall a read: while a restore is
  // due (here or in another process), and after one that could not be
  // undone, they are left uncounted rather than hold the recall up.
  std::optional<WritersLock> writing;
  bool counted = true;
  for (std::size_t i = 0; i < inspect && out.size() < static_cast<std::size_t>(limit); ++i) {
    std::optional<MemoryRecord> record = get_memory(memory_ids[i]);
    if (!record) continue;
    if (record->superseded_by && !include_superseded) continue;
    if (memory_expired(record->expires_at, now)) continue;
    if (!wanted_tags.empty() && !shares_any(wanted_tags, record->tags)) continue;
    // An empty session id means no session filter.
    if (session_id && !session_id->empty() && record->session_id != session_id) continue;
    // The writers lock is tried once, at the first hit that passes the filters. If that try fails,
    // counted stays false and no later hit in this recall is counted.
    if (counted && !writing) {
      std::optional<WritersLock> taken = WritersLock::try_for_write(data_dir_);
      counted = taken.has_value();
      if (taken) writing.emplace(std::move(*taken));
    }
    if (counted) {
      std::lock_guard lock(write_mutex_);
      Transaction tx(db_);
      db_.prepare("UPDATE memories SET recall_count = recall_count + 1, last_recalled = ? WHERE memory_id = ?")
          .bind(1, now).bind(2, record->memory_id)
          .run();
      tx.commit();
      // The returned record shows the increment without rereading the row.
      record->recall_count += 1;
    }
    out.push_back({std::move(*record), py_round(scores[memory_ids[i]], 4)});
  }
  return out;
}

// Returns nullopt when no row has this id. Tags that fail to decode become an empty list, and a
// NULL recall count reads as 0.
std::optional<MemoryRecord> CorpusKeeper::get_memory(const std::string& memory_id) {
  // On a reader of its own: a restore's take-up copies into the writer's
  // connection, which no read may hold open meanwhile.
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement(
      "SELECT text, tags, session_id, source, created_at, updated_at, expires_at, supersedes, superseded_by, "
      "recall_count, last_recalled FROM memories WHERE memory_id = ?");
  st.bind(1, memory_id);
  if (!st.step()) return std::nullopt;
  MemoryRecord record;
  record.memory_id = memory_id;
  record.text = st.column_text(0);
  record.tags = decode_string_list(optional_text(st, 1)).value_or(std::vector<std::string>{});
  record.session_id = optional_text(st, 2);
  record.source = optional_text(st, 3);
  record.created_at = st.column_text(4);
  record.updated_at = st.column_text(5);
  record.expires_at = optional_text(st, 6);
  record.supersedes = optional_text(st, 7);
  record.superseded_by = optional_text(st, 8);
  record.recall_count = st.is_null(9) ? 0 : st.column_int(9);
  record.last_recalled = optional_text(st, 10);
  return record;
}

// True only for a chunk stored under the memory source name, so document chunks that rank in a
// recall are excluded.
bool CorpusKeeper::_is_memory_chunk(const std::string& doc_id) {
  ReadPool::Lease lease = readers_.acquire();
  Statement& st = lease.statement("SELECT 1 FROM chunks WHERE doc_id = ? AND source_name = 'agent_memory'");
  st.bind(1, doc_id);
  return st.step();
}

}  // namespace zirn
