#include "server/search_pipeline.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <unordered_set>

#include "common/clock.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "ranking/term_widener.h"
#include "server/confidence_rating.h"
#include "server/ray_retrieval.h"
#include "server/reranker.h"
#include "server/retrieval_cache.h"
#include "server/services.h"

namespace zirn {

namespace {

constexpr std::int64_t RERANK_MIN_POOL = 200;
constexpr std::int64_t HEURISTIC_POOL_FACTOR = 3;
constexpr std::int64_t HEURISTIC_POOL_CAP = 100;
constexpr std::size_t RERANK_TEXT_CHARS = 2000;
constexpr std::size_t CONFIDENCE_HEAD_SCORES = 20;
constexpr double FILENAME_EXACT_BOOST = 12.0;
constexpr double FILENAME_PARTIAL_BOOST = 6.0;
constexpr std::size_t RESULT_TEXT_CHARS = 1000;

struct Candidate {
  std::string doc_id;
  double score = 0.0;
};

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > INT64_MAX - b) return INT64_MAX;
  return a + b;
}

// Highest first; NaN after every number.
bool ranks_before(double a, double b) {
  if (std::isnan(a)) return false;
  if (std::isnan(b)) return true;
  return a > b;
}

void sort_by_score(std::vector<Candidate>& candidates) {
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return ranks_before(a.score, b.score); });
}

std::vector<std::string> ids_of(const std::vector<Candidate>& candidates) {
  std::vector<std::string> ids;
  ids.reserve(candidates.size());
  for (const Candidate& candidate : candidates) ids.push_back(candidate.doc_id);
  return ids;
}

// `widening`: the terms the widener added to `text` (the core index weighs
// them below the query's own words).
std::vector<Candidate> retrieve_candidates(const Services& services, std::string_view text, std::string_view widening,
                                           int pool) {
  std::vector<Candidate> candidates;
  if (ray_engine_ready(services.ray_engine)) {
    std::string widened(text);
    if (!widening.empty()) widened.append(" ").append(widening);
    for (auto& [doc_id, score] : ray_retrieve(*services.ray_engine, widened, pool))
      candidates.push_back({std::move(doc_id), score});
    return candidates;
  }
  auto retrieve_core = [&] {
    RetrievalCache::Hits hits;
    for (auto& hit : engine::retrieve(text, pool, false, nullptr, widening))
      hits.emplace_back(std::move(hit.doc_id), hit.score);
    return hits;
  };
  RetrievalCache::Hits hits = services.retrieval_cache
                                  ? services.retrieval_cache->get(text, pool, retrieve_core, widening)
                                  : retrieve_core();
  candidates.reserve(hits.size());
  for (auto& [doc_id, score] : hits) candidates.push_back({std::move(doc_id), score});
  return candidates;
}

// Weights by source authority (from `rows`, the candidates' stored rows);
// drops candidates whose chunk is gone.
void apply_authority(const ChunkRowCache::Rows& rows, std::vector<Candidate>& candidates) {
  bool weighted = false;
  std::vector<Candidate> kept;
  kept.reserve(candidates.size());
  for (Candidate& candidate : candidates) {
    auto found = rows.find(candidate.doc_id);
    if (found == rows.end()) continue;
    const double weight = found->second->authority_weight;
    if (weight != 1.0) {
      candidate.score *= weight;
      weighted = true;
    }
    kept.push_back(std::move(candidate));
  }
  candidates = std::move(kept);
  if (weighted) sort_by_score(candidates);
}

bool apply_remembered(CorpusKeeper& keeper, const std::string& lookup, std::vector<Candidate>& candidates) {
  RecallResult recalled = keeper.recall(lookup);
  if (recalled.doc_ids.empty()) return false;
  const double boost = remembered_boost(recalled.hit_count);
  std::unordered_set<std::string> ids(recalled.doc_ids.begin(), recalled.doc_ids.end());
  for (Candidate& candidate : candidates) {
    if (ids.count(candidate.doc_id)) candidate.score *= boost;
  }
  return true;
}

std::string rerank(const Services& services, const ChunkRowCache::Rows& rows, std::string_view q,
                   std::vector<Candidate>& candidates) {
  std::vector<RerankPair> pairs;
  pairs.reserve(candidates.size());
  for (const Candidate& candidate : candidates) {
    auto row = rows.find(candidate.doc_id);
    std::string text = row == rows.end() ? "" : cut_code_points(row->second->text, RERANK_TEXT_CHARS);
    pairs.emplace_back(std::string(q), std::move(text));
  }
  std::vector<double> scores = services.reranker->predict(pairs, RERANKER_BATCH_SIZE);
  if (scores.size() != candidates.size()) throw std::runtime_error("reranker returned a wrong number of scores");
  for (std::size_t idx = 0; idx < candidates.size(); ++idx) candidates[idx].score = scores[idx];
  sort_by_score(candidates);
  std::vector<double> head;
  for (std::size_t idx = 0; idx < candidates.size() && idx < CONFIDENCE_HEAD_SCORES; ++idx)
    head.push_back(candidates[idx].score);
  return compute_confidence_reranker(head);
}

std::string heuristic_confidence(const std::vector<Candidate>& candidates) {
  std::vector<double> head;
  for (std::size_t idx = 0; idx < candidates.size() && idx < CONFIDENCE_HEAD_SCORES; ++idx)
    head.push_back(candidates[idx].score);
  return compute_confidence_heuristic(head);
}

bool ends_with_path(std::string_view title, std::string_view name) {
  if (title.size() <= name.size()) return false;
  return title.substr(title.size() - name.size()) == name && title[title.size() - name.size() - 1] == '/';
}

void apply_filename_boost(std::string_view q, std::vector<Candidate>& candidates) {
  std::vector<std::string> names = engine::find_filenames(q);
  if (names.empty()) return;
  for (std::string& name : names) name = to_lower(name);
  for (Candidate& candidate : candidates) {
    std::string title = engine::get_doc_title(candidate.doc_id);
    if (title.empty()) continue;
    for (const std::string& name : names) {
      if (title == name || ends_with_path(title, name)) {
        candidate.score += FILENAME_EXACT_BOOST;
        break;
      }
      if (title.find(name) != std::string::npos) {
        candidate.score += FILENAME_PARTIAL_BOOST;
        break;
      }
    }
  }
  sort_by_score(candidates);
}

// The page from `rows`, the rows the candidates were weighted by (every
// candidate has one).
std::vector<SearchResult> build_page(const ChunkRowCache::Rows& rows, const std::vector<Candidate>& candidates,
                                     std::int64_t top_k, std::int64_t offset) {
  std::vector<SearchResult> results;
  const auto total = static_cast<std::int64_t>(candidates.size());
  if (offset >= total || top_k <= 0) return results;
  const std::int64_t end = std::min(total, saturating_add(offset, top_k));
  results.reserve(static_cast<std::size_t>(end - offset));
  for (std::int64_t idx = offset; idx < end; ++idx) {
    const Candidate& candidate = candidates[static_cast<std::size_t>(idx)];
    auto row = rows.find(candidate.doc_id);
    if (row == rows.end()) continue;
    SearchResult result;
    result.chunk_id = candidate.doc_id;
    result.text = cut_code_points(row->second->text, RESULT_TEXT_CHARS);
    result.score = std::isfinite(candidate.score) ? py_round(candidate.score, 4) : 0.0;
    result.source = row->second->source_file;
    result.line = row->second->line;
    result.title = engine::get_doc_title(candidate.doc_id);
    results.push_back(std::move(result));
  }
  return results;
}

}  // namespace

std::int64_t candidate_pool_size(std::int64_t top_k, std::int64_t offset, bool reranker_available) {
  const std::int64_t n = saturating_add(std::max<std::int64_t>(top_k, 0), std::max<std::int64_t>(offset, 0));
  if (reranker_available) return std::max(n, RERANK_MIN_POOL);
  const std::int64_t tripled = n > INT64_MAX / HEURISTIC_POOL_FACTOR ? INT64_MAX : n * HEURISTIC_POOL_FACTOR;
  return std::max(n, std::min(tripled, HEURISTIC_POOL_CAP));
}

double remembered_boost(std::int64_t hit_count) {
  const double hits = static_cast<double>(std::max<std::int64_t>(hit_count, 0));
  return std::min(1.05 + 0.05 * std::log2(hits + 1.0), 1.25);
}

SearchOutcome do_search(const Services& services, std::string_view q, std::int64_t top_k, std::int64_t offset,
                        const std::optional<std::string>& original_q) {
  Stopwatch clock;
  SearchOutcome outcome;
  if (!engine::_indexed()) return outcome;

  // The widener returns the query itself or the query, a blank and the
  // added terms (terms that repeat the query's own count once).
  std::string widening;
  if (services.expander && services.expander->ready()) {
    std::string widened = services.expander->expand(q);
    if (widened != q) {
      const bool appended =
          widened.size() > q.size() && widened.compare(0, q.size(), q) == 0 && widened[q.size()] == ' ';
      widening = appended ? widened.substr(q.size() + 1) : widened;
      outcome.expanded_query = std::move(widened);
    }
  }
  const std::int64_t pool = candidate_pool_size(top_k, offset, services.reranker_available);
  std::vector<Candidate> candidates =
      retrieve_candidates(services, q, widening, static_cast<int>(std::min<std::int64_t>(pool, INT_MAX)));
  // One read of the candidates' rows serves the weights, the reranker and the page.
  ChunkRowCache::Rows rows;
  if (!candidates.empty()) {
    rows = services.source_mgr->cached_rows(ids_of(candidates));
    apply_authority(rows, candidates);
  }
  if (candidates.empty()) {
    outcome.latency_ms = clock.elapsed_ms();
    return outcome;
  }

  const std::string lookup = original_q && !original_q->empty() ? *original_q : std::string(q);
  outcome.remembered = apply_remembered(*services.source_mgr, lookup, candidates);
  if (services.reranker_available && services.reranker) {
    outcome.confidence = rerank(services, rows, q, candidates);
  } else {
    outcome.confidence = heuristic_confidence(candidates);
  }
  apply_filename_boost(q, candidates);
  outcome.results = build_page(rows, candidates, top_k, offset);
  outcome.total_results = static_cast<std::int64_t>(candidates.size());
  outcome.latency_ms = clock.elapsed_ms();
  return outcome;
}

}  // namespace zirn
