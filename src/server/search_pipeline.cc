#include "server/search_pipeline.h"

#include <algorithm>
#include <atomic>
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

std::atomic<bool> narrow_asks{true};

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

// Candidates best first, and the core index's count of matches (`pool`
// when the ray engine answers).
struct Retrieved {
  std::vector<Candidate> candidates;
  std::size_t matched = 0;
};

// `widening`: the terms the widener added to `text` (the core index weighs
// them below the query's own words).
Retrieved retrieve_candidates(const Services& services, std::string_view text, std::string_view widening, int pool) {
  Retrieved out;
  if (ray_engine_ready(services.ray_engine)) {
    std::string widened(text);
    if (!widening.empty()) widened.append(" ").append(widening);
    for (auto& [doc_id, score] : ray_retrieve(*services.ray_engine, widened, pool))
      out.candidates.push_back({std::move(doc_id), score});
    out.matched = static_cast<std::size_t>(pool);
    return out;
  }
  auto retrieve_core = [&] {
    RetrievalCache::Retrieval got;
    for (auto& hit : engine::retrieve(text, pool, false, nullptr, widening, &got.matched))
      got.hits.emplace_back(std::move(hit.doc_id), hit.score);
    return got;
  };
  RetrievalCache::Retrieval got = services.retrieval_cache
                                      ? services.retrieval_cache->get(text, pool, retrieve_core, widening)
                                      : retrieve_core();
  out.candidates.reserve(got.hits.size());
  for (auto& [doc_id, score] : got.hits) out.candidates.push_back({std::move(doc_id), score});
  out.matched = got.matched;
  return out;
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

bool apply_remembered(CorpusKeeper& keeper, const std::string& lookup, std::uint64_t version,
                      std::vector<Candidate>& candidates) {
  RecallResult recalled = keeper.recall(lookup, version);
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

void apply_filename_boost(std::vector<std::string> names, std::vector<Candidate>& candidates) {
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

// The candidates after the authority weights, their rows (one for each)
// and how many the whole pool holds.
struct Ranked {
  std::vector<Candidate> candidates;
  ChunkRowCache::Rows rows;
  std::int64_t total = 0;
};

Ranked rank_pool(const Services& services, std::string_view q, std::string_view widening, std::int64_t pool,
                 std::uint64_t version) {
  Ranked out;
  out.candidates =
      retrieve_candidates(services, q, widening, static_cast<int>(std::min<std::int64_t>(pool, INT_MAX))).candidates;
  // One read of the candidates' rows serves the weights, the reranker and the page.
  if (!out.candidates.empty()) {
    out.rows = services.source_mgr->cached_rows(ids_of(out.candidates), version);
    apply_authority(out.rows, out.candidates);
  }
  out.total = static_cast<std::int64_t>(out.candidates.size());
  return out;
}

// Whether the best `needed` hits may stand for a pool of `pool`: when
// nothing after the core index can lift a hit left out above them. The
// reranker and the ray engine rank by their own scores, a file name in the
// query adds to some hits, and an authority weight above 1 raises some; a
// weight below 1 only lowers a hit, which rank_fewer checks. The core
// index's first hits are those of a larger pool only within the search
// depth.
bool may_ask_fewer(const Services& services, const std::vector<std::string>& file_names, std::int64_t pool,
                   std::uint64_t version) {
  if (!narrow_asks.load(std::memory_order_relaxed)) return false;
  if (services.reranker_available || ray_engine_ready(services.ray_engine) || !file_names.empty()) return false;
  if (pool > static_cast<std::int64_t>(engine::MATCH_COUNT_LIMIT)) return false;
  if (static_cast<std::size_t>(engine::_effective_search_depth()) < engine::MATCH_COUNT_LIMIT) return false;
  return services.source_mgr->authority_ceiling(version) <= 1.0;
}

// The first `needed` hits of a pool of `pool` from a retrieve of `needed`
// (the core index gives a larger pool's first hits, and counts the rest);
// nothing when that can't be told: a hit without a stored chunk (the pool
// would have the next one in its place), or a hit weighted below the best
// score left out.
std::optional<Ranked> rank_fewer(const Services& services, std::string_view q, std::string_view widening,
                                 std::int64_t needed, std::int64_t pool, std::uint64_t version) {
  Retrieved got = retrieve_candidates(services, q, widening, static_cast<int>(needed));
  Ranked out;
  out.total = std::min(pool, static_cast<std::int64_t>(got.matched));
  out.candidates = std::move(got.candidates);
  if (out.candidates.empty()) return out;
  out.rows = services.source_mgr->cached_rows(ids_of(out.candidates), version);
  if (out.rows.size() != out.candidates.size()) return std::nullopt;
  // Every hit left out scores at most this before its weight (at most 1),
  // and stands after every hit kept in the core index's order.
  const double left_out_best = out.candidates.back().score;
  const bool every_match = static_cast<std::int64_t>(out.candidates.size()) < needed;
  apply_authority(out.rows, out.candidates);
  if (every_match) return out;
  if (!std::isfinite(left_out_best) || left_out_best < 0) return std::nullopt;
  if (!(out.candidates.back().score >= left_out_best)) return std::nullopt;
  return out;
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
  const std::vector<std::string> file_names = engine::find_filenames(q);
  const std::int64_t pool = candidate_pool_size(top_k, offset, services.reranker_available);
  const std::int64_t needed = std::max(saturating_add(std::max<std::int64_t>(top_k, 0), std::max<std::int64_t>(offset, 0)),
                                       static_cast<std::int64_t>(CONFIDENCE_HEAD_SCORES));
  // One read of the database's version serves every stored read below.
  const std::uint64_t version = services.source_mgr->data_version();
  std::optional<Ranked> ranked;
  if (needed < pool && may_ask_fewer(services, file_names, pool, version))
    ranked = rank_fewer(services, q, widening, needed, pool, version);
  if (!ranked) ranked = rank_pool(services, q, widening, pool, version);
  std::vector<Candidate>& candidates = ranked->candidates;
  if (candidates.empty()) {
    outcome.latency_ms = clock.elapsed_ms();
    return outcome;
  }

  const std::string lookup = original_q && !original_q->empty() ? *original_q : std::string(q);
  outcome.remembered = apply_remembered(*services.source_mgr, lookup, version, candidates);
  if (services.reranker_available && services.reranker) {
    outcome.confidence = rerank(services, ranked->rows, q, candidates);
  } else {
    outcome.confidence = heuristic_confidence(candidates);
  }
  apply_filename_boost(file_names, candidates);
  outcome.results = build_page(ranked->rows, candidates, top_k, offset);
  outcome.total_results = ranked->total;
  outcome.latency_ms = clock.elapsed_ms();
  return outcome;
}

void set_narrow_asks(bool on) { narrow_asks.store(on); }

}  // namespace zirn
