// Knowledge artifacts: stored answers, their corpus version and reuse.
#include <algorithm>

#include "common/clock.h"
#include "common/hash.h"
#include "common/pyfmt.h"
#include "common/restore_journal.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/generation.h"

namespace zirn {
namespace {

// Row cap for knowledge_artifacts; store_artifact evicts back down to it after each insert.
constexpr std::int64_t MAX_ARTIFACTS = 500;

// Renders a manifest field for the version text: strings as they are, floats through py_repr,
// anything else as its JSON dump. A missing key throws, which makes _corpus_version fail.
std::string manifest_value_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end()) throw std::runtime_error(std::string("source entry has no '") + key + "'");
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_float()) return py_repr(it->get<double>());
  return dumps(*it);
}

// Updates a row's hits; a row replaced or evicted meanwhile is no error.
void count_hit(Database& db, const std::string& identity) {
  // last_used also drives the eviction order in store_artifact.
  db.prepare("UPDATE knowledge_artifacts SET hit_count = hit_count + 1, last_used = ? WHERE query_hash = ?")
      .bind(1, utc_now_iso())
      .bind(2, identity)
      .run();
}

// The columns of one stored artifact. recall_artifact leaves query_tokens empty because it never
// reads them.
struct ArtifactRow {
  std::string query_hash;
  std::string query_text;
  std::string query_tokens;
  std::string answer_text;
  std::string sources_cited;
  std::string corpus_version;
  std::int64_t chunks_processed = 0;
  std::int64_t batches = 0;
  std::int64_t hit_count = 0;
  std::string created_at;
};

KnowledgeArtifact artifact_from(const ArtifactRow& row, bool stale) {
  KnowledgeArtifact artifact;
  artifact.answer_text = row.answer_text;
  artifact.sources_cited = row.sources_cited;
  artifact.corpus_version = row.corpus_version;
  artifact.chunks_processed = row.chunks_processed;
  artifact.batches = row.batches;
  // The hit being served is included, so the reported count is one above the stored value read
  // before count_hit_once ran.
  artifact.hit_count = row.hit_count + 1;
  artifact.created_at = row.created_at;
  artifact.stale = stale;
  return artifact;
}

}  // namespace

// Fingerprints the corpus. The text is the total chunk count, then each manifest source sorted by
// name with its chunk count and ingest time, joined by |, for example 42|a:3:t1|b:5:t2, hashed and
// cut to 16 hex characters. Sorting makes it independent of manifest order, and any change to a
// source's chunks or ingest time gives a new version, which marks older artifacts stale.
std::string CorpusKeeper::_corpus_version() {
  Json entries = manifest_.entries();
  std::vector<std::pair<std::string, const Json*>> sorted;
  for (auto it = entries.begin(); it != entries.end(); ++it) sorted.emplace_back(it.key(), &it.value());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string text = std::to_string(total_chunks()) + "|";
  for (std::size_t i = 0; i < sorted.size(); ++i) {
    if (i > 0) text += "|";
    text += sorted[i].first + ":" + manifest_value_text(*sorted[i].second, "chunks") + ":" +
            manifest_value_text(*sorted[i].second, "ingested_at");
  }
  return sha256_hex(text).substr(0, 16);
}

void CorpusKeeper::store_artifact(const std::string& query, const std::string& answer_text,
                                  const Json& sources_cited, std::int64_t chunks_processed,
                                  std::int64_t batches, const std::optional<std::string>& retrieved_at) {
  std::string identity = _hash_query(query);
  // A given retrieved_at is stored as the version in place of the current one.
  std::string version = retrieved_at ? *retrieved_at : _corpus_version();
  std::string tokens = _encode_tokens(_query_token_set(query));
  std::string now = utc_now_iso();
  std::string sources_text = dumps(sources_cited);
  // Stored once the LLM answered, outside any request's pass.
  std::optional<WritersLock> writing = lock_for_own_write();
  // Without the writers lock the artifact is silently not stored.
  if (!writing) return;
  std::lock_guard lock(write_mutex_);
  // The insert and the eviction commit together.
  Transaction tx(db_);
  // hit_count starts at 0, and created_at and last_used both take the same timestamp.
  db_.prepare(
         "INSERT OR REPLACE INTO knowledge_artifacts (query_hash, query_text, answer_text, sources_cited, "
         "corpus_version, chunks_processed, batches, hit_count, created_at, last_used, query_tokens) "
         "VALUES (?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?)")
      .bind(1, identity)
      .bind(2, query)
      .bind(3, answer_text)
      .bind(4, sources_text)
      .bind(5, version)
      .bind(6, chunks_processed)
      .bind(7, batches)
      .bind(8, now)
      .bind(9, now)
      .bind(10, tokens)
      .run();
  Statement count = db_.prepare("SELECT COUNT(*) FROM knowledge_artifacts");
  std::int64_t rows = count.step() ? count.column_int(0) : 0;
  // Evicts only the excess, least recently used first with fewer hits breaking ties; for example,
  // 503 rows delete 3.
  if (rows > MAX_ARTIFACTS) {
    db_.prepare(
           "DELETE FROM knowledge_artifacts WHERE query_hash IN (  SELECT query_hash FROM knowledge_artifacts "
           "  ORDER BY last_used ASC, hit_count ASC LIMIT ?)")
        .bind(1, rows - MAX_ARTIFACTS)
        .run();
  }
  tx.commit();
}

// Records one hit in its own transaction, and is skipped when lock_for_own_write gives no lock.
void CorpusKeeper::count_hit_once(const std::string& identity) {
  std::optional<WritersLock> writing = lock_for_own_write();
  if (!writing) return;
  std::lock_guard lock(write_mutex_);
  Transaction tx(db_);
  count_hit(db_, identity);
  tx.commit();
}

// Looks for an exact match on the query hash first and falls back to similarity search only when
// none is stored. stale flags an answer stored under another corpus version.
std::optional<KnowledgeArtifact> CorpusKeeper::recall_artifact(const std::string& query) {
  std::string identity = _hash_query(query);
  ArtifactRow row;
  bool found = false;
  {
    Statement st = db_.prepare(
        "SELECT answer_text, sources_cited, corpus_version, chunks_processed, batches, hit_count, created_at "
        "FROM knowledge_artifacts WHERE query_hash = ?");
    st.bind(1, identity);
    if (st.step()) {
      found = true;
      row = {identity, query, "", st.column_text(0), st.column_text(1), st.column_text(2),
             st.column_int(3), st.column_int(4), st.column_int(5), st.column_text(6)};
    }
  }
  if (!found) return _find_similar_artifact(query);
  bool stale = row.corpus_version != _corpus_version();
  count_hit_once(identity);
  return artifact_from(row, stale);
}

// Weighted Jaccard over query tokens: each token weighs its idf in the current generation, and the
// score is shared weight over union weight. For example, question {a,b} and stored {b,c} with all
// weights 1 give shared 1, union 3, score 0.333. The best row wins only if it reaches threshold.
std::optional<KnowledgeArtifact> CorpusKeeper::_find_similar_artifact(const std::string& query, double threshold) {
  std::set<std::string> question = _query_token_set(query);
  if (question.empty()) return std::nullopt;
  std::shared_ptr<const engine::Generation> generation = engine::current_generation();
  // Tokens the generation doesn't know take default_weight, which stays 1 when it has no terms.
  double default_weight = 1.0;
  // The largest idf: that of the rarest term (idf falls as df grows).
  if (generation->term_count() > 0) default_weight = engine::bm25_idf(generation->N(), generation->df.min());
  auto weight_of = [&](const std::string& token) {
    std::optional<double> idf = generation->idf_of(token);
    return idf ? *idf : default_weight;
  };

  std::optional<ArtifactRow> best;
  double best_score = 0.0;
  Statement st = db_.prepare(
      "SELECT query_hash, query_text, query_tokens, answer_text, sources_cited, corpus_version, "
      "chunks_processed, batches, hit_count, created_at FROM knowledge_artifacts WHERE query_tokens != ''");
  while (st.step()) {
    std::set<std::string> stored = _decode_tokens(st.column_text(2));
    double shared_weight = 0;
    double union_weight = 0;
    bool any_shared = false;
    for (const std::string& token : stored) {
      double weight = weight_of(token);
      union_weight += weight;
      if (question.contains(token)) {
        shared_weight += weight;
        any_shared = true;
      }
    }
    // Rows sharing no token are skipped before the question's own tokens are added to the union.
    if (!any_shared) continue;
    for (const std::string& token : question) {
      if (!stored.contains(token)) union_weight += weight_of(token);
    }
    // Guards the division, since a zero or negative total can only come from nonpositive weights.
    if (union_weight <= 0) continue;
    double score = shared_weight / union_weight;
    // The strict comparison keeps the first of equal scores, and starting best_score at 0 drops
    // rows that score 0.
    if (score <= best_score) continue;
    best_score = score;
    best = ArtifactRow{st.column_text(0), st.column_text(1), st.column_text(2), st.column_text(3),
                       st.column_text(4), st.column_text(5), st.column_int(6),  st.column_int(7),
                       st.column_int(8),  st.column_text(9)};
  }
  // Checking threshold only on the best is enough, since no lower score could pass it.
  if (!best || best_score < threshold) return std::nullopt;
  bool stale = best->corpus_version != _corpus_version();
  count_hit_once(best->query_hash);
  KnowledgeArtifact artifact = artifact_from(*best, stale);
  artifact.similar = true;
  // Rounded to three decimals, so 0.33333 becomes 0.333. original_query tells the caller which
  // stored question matched.
  artifact.similarity_score = py_round(best_score, 3);
  artifact.original_query = best->query_text;
  return artifact;
}

}  // namespace zirn
