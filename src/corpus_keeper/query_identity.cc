// Query identity, token sets and remembered queries.
#include <stdexcept>

#include "common/clock.h"
#include "common/hash.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_text.h"

namespace zirn {

std::string CorpusKeeper::_hash_query(std::string_view query) {
  std::vector<std::string> tokens = engine::_tokenize(query);
  std::set<std::string> unique(tokens.begin(), tokens.end());  // byte order = code-point order
  std::string joined = join(std::vector<std::string>(unique.begin(), unique.end()), " ");
  return sha256_hex(joined).substr(0, 16);
}

std::set<std::string> CorpusKeeper::_query_token_set(std::string_view query) {
  const auto& stop_words = engine::STOP();
  std::set<std::string> tokens;
  for (std::string& token : engine::_tokenize(query)) {
    if (stop_words.contains(token) || code_point_count(token) <= 1) continue;
    tokens.insert(std::move(token));
  }
  return tokens;
}

std::string CorpusKeeper::_encode_tokens(const std::set<std::string>& tokens) {
  return join(std::vector<std::string>(tokens.begin(), tokens.end()), "|");
}

std::set<std::string> CorpusKeeper::_decode_tokens(std::string_view encoded) {
  if (encoded.empty()) return {};
  std::vector<std::string> pieces = split(encoded, "|");
  return {pieces.begin(), pieces.end()};
}

// One upsert: two first remembers of a query can't collide on the key.
void CorpusKeeper::remember(const std::string& query, const std::vector<std::string>& top_doc_ids,
                            const std::string& confidence, const std::optional<std::string>& retrieved_at) {
  std::string identity = _hash_query(query);
  std::string now = utc_now_iso();
  std::string ids = json_string_list(top_doc_ids);
  std::optional<WritersLock> writing = lock_for_own_write();
  if (!writing) return;
  // No restore takes up files while the lock is held: the ids name the
  // chunks of the corpus in force, or the corpus changed and they may not.
  if (retrieved_at && *retrieved_at != _corpus_version()) return;
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  db_.prepare(
         "INSERT INTO remembered (query_hash, query_text, top_doc_ids, confidence, hit_count, last_used) "
         "VALUES (?, ?, ?, ?, 1, ?) "
         "ON CONFLICT(query_hash) DO UPDATE SET hit_count = hit_count + 1, last_used = excluded.last_used, "
         "top_doc_ids = excluded.top_doc_ids, confidence = excluded.confidence")
      .bind(1, identity)
      .bind(2, query)
      .bind(3, ids)
      .bind(4, confidence)
      .bind(5, now)
      .run();
  tx.commit();
}

RecallResult CorpusKeeper::recall(const std::string& query) { return recall(query, row_cache_.version()); }

RecallResult CorpusKeeper::recall(const std::string& query, std::uint64_t version) {
  if (std::optional<RecallResult> kept = row_cache_.recalled(version, query)) return std::move(*kept);
  RecallResult recalled;
  {
    // Begun after the version was read: at least as new as it.
    ReadPool::Lease lease = readers_.acquire();
    Statement& st = lease.statement("SELECT top_doc_ids, hit_count FROM remembered WHERE query_hash = ?");
    st.bind(1, _hash_query(query));
    if (st.step()) {
      std::optional<std::vector<std::string>> ids = decode_string_list(st.column_text(0));
      if (!ids) throw std::runtime_error("remembered ids are not a JSON list");
      recalled = {std::move(*ids), st.column_int(1)};
    }
  }
  row_cache_.keep_recalled(version, query, recalled);
  return recalled;
}

}  // namespace zirn
