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
#include "ranking/query_grammar.h"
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
// With a field filter, which may read each document, hits are counted up to
// past the deepest page a search can ask for.
constexpr std::size_t FILTERED_COUNT_LIMIT = 10100;

std::atomic<bool> narrow_asks{true};

struct Candidate {
  std::string doc_id;
  double score = 0.0;
  engine::DocRef ref;          // where the core index holds it, when it ranked it
  ChunkRowCache::Row row;      // its stored chunk; null until read, or when gone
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

// Gives each candidate its stored row (null when its chunk is gone).
void read_rows(CorpusKeeper& keeper, std::uint64_t version, std::vector<Candidate>& candidates) {
  std::vector<std::string_view> ids;
  ids.reserve(candidates.size());
  for (const Candidate& candidate : candidates) ids.emplace_back(candidate.doc_id);
  std::vector<ChunkRowCache::Row> rows = keeper.cached_rows_in_order(ids, version);
  for (std::size_t idx = 0; idx < candidates.size(); ++idx) candidates[idx].row = std::move(rows[idx]);
}

// Candidates best first, how many hits the query has, and what retrieving
// them cost.
struct Retrieved {
  std::vector<Candidate> candidates;
  std::size_t matched = 0;
  double ranked_ms = 0.0;
};

// How many hits a query has, from a retrieve that asked for `asked` and got
// `got`: fewer than asked are all of them; the core index's own count is
// exact below its limit when its search depth reaches that; otherwise the
// core index counts them (without ranking them).
std::size_t hit_count(std::string_view text, std::string_view widening, std::size_t got, std::size_t asked,
                      std::size_t matched) {
  if (got < asked) return got;
  if (matched < engine::MATCH_COUNT_LIMIT &&
      static_cast<std::size_t>(engine::_effective_search_depth()) >= engine::MATCH_COUNT_LIMIT)
    return std::max(matched, got);
  return std::max(got, engine::count_matches(text, widening, FILTERED_COUNT_LIMIT));
}

// The core index's hits (through the retrieval cache when there is one).
// `widening`: the terms the widener added to `text` (the core index weighs
// them below the query's own words); `version`: the store's, as the search
// read it before retrieving.
Retrieved retrieve_candidates(const Services& services, std::string_view text, std::string_view widening, int pool,
                              std::uint64_t version) {
  Retrieved out;
  auto retrieve_core = [&] {
    RetrievalCache::Retrieval got;
    std::size_t matched = 0;
    for (auto& hit : engine::retrieve(text, pool, false, nullptr, widening, &matched))
      got.hits.push_back({std::move(hit.doc_id), hit.score, hit.ref});
    got.matched = hit_count(text, widening, got.hits.size(), static_cast<std::size_t>(std::max(pool, 0)), matched);
    return got;
  };
  Stopwatch clock;
  RetrievalCache::Retrieval got;
  if (services.retrieval_cache) {
    // Filters that read stored rows keep what the store says at `version`.
    std::optional<std::uint64_t> store_version;
    if (filters_read_store(parse_query(text))) store_version = version;
    got = services.retrieval_cache->get(text, pool, retrieve_core, widening, store_version);
  } else {
    got = retrieve_core();
  }
  out.ranked_ms = clock.elapsed_ms();
  out.candidates.reserve(got.hits.size());
  for (auto& hit : got.hits) out.candidates.push_back({std::move(hit.doc_id), hit.score, hit.ref, nullptr});
  out.matched = got.matched;
  return out;
}

// In enterprise mode the ray engine's fusion orders the first `window`
// candidates (the core index's, best first) by their fused scores; the
// rest keep their places, so the pages of one query still agree.
void fuse_window(RayEngine& ray, std::string_view q, std::vector<Candidate>& candidates, std::size_t window,
                 double ranked_ms) {
  const std::size_t count = std::min(window, candidates.size());
  std::vector<RayCandidate> head;
  head.reserve(count);
  for (std::size_t idx = 0; idx < count; ++idx) head.push_back({candidates[idx].doc_id, candidates[idx].score});
  const std::vector<RayPlace> places = ray_fuse(ray, q, head, ranked_ms);
  std::vector<Candidate> fused;
  fused.reserve(count);
  for (const RayPlace& place : places) {
    fused.push_back(std::move(candidates[place.at]));
    fused.back().score = place.score;
  }
  std::move(fused.begin(), fused.end(), candidates.begin());
}

// The first `window` candidates sorted by score; the rest keep their places.
void sort_window(std::vector<Candidate>& candidates, std::size_t window) {
  const auto end = candidates.begin() + static_cast<std::ptrdiff_t>(std::min(window, candidates.size()));
  std::stable_sort(candidates.begin(), end,
                   [](const Candidate& a, const Candidate& b) { return ranks_before(a.score, b.score); });
}

// Weights by source authority (from the candidates' stored rows) and
// re-sorts the window when a weight in it differs from 1; drops candidates
// whose chunk is gone.
void apply_authority(std::vector<Candidate>& candidates, std::size_t window) {
  bool weighted = false;
  std::erase_if(candidates, [](const Candidate& candidate) { return !candidate.row; });
  for (std::size_t idx = 0; idx < candidates.size(); ++idx) {
    Candidate& candidate = candidates[idx];
    const double weight = candidate.row->authority_weight;
    if (weight == 1.0) continue;
    candidate.score *= weight;
    weighted = weighted || idx < window;
  }
  if (weighted) sort_window(candidates, window);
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

// The scores the confidence is rated on: the head of the window.
std::vector<double> confidence_head(const std::vector<Candidate>& candidates, std::size_t window) {
  std::vector<double> head;
  const std::size_t count = std::min({candidates.size(), window, CONFIDENCE_HEAD_SCORES});
  for (std::size_t idx = 0; idx < count; ++idx) head.push_back(candidates[idx].score);
  return head;
}

// Reranks the window; the candidates after it keep their places and scores.
std::string rerank(const Services& services, std::string_view q, std::vector<Candidate>& candidates,
                   std::size_t window) {
  const std::size_t count = std::min(window, candidates.size());
  std::vector<RerankPair> pairs;
  pairs.reserve(count);
  for (std::size_t idx = 0; idx < count; ++idx) {
    const Candidate& candidate = candidates[idx];
    std::string text = candidate.row ? cut_code_points(candidate.row->text, RERANK_TEXT_CHARS) : "";
    pairs.emplace_back(std::string(q), std::move(text));
  }
  std::vector<double> scores = services.reranker->predict(pairs, RERANKER_BATCH_SIZE);
  if (scores.size() != count) throw std::runtime_error("reranker returned a wrong number of scores");
  for (std::size_t idx = 0; idx < count; ++idx) candidates[idx].score = scores[idx];
  sort_window(candidates, window);
  return compute_confidence_reranker(confidence_head(candidates, window));
}

bool ends_with_path(std::string_view title, std::string_view name) {
  if (title.size() <= name.size()) return false;
  return title.substr(title.size() - name.size()) == name && title[title.size() - name.size() - 1] == '/';
}

void apply_filename_boost(std::vector<std::string> names, std::vector<Candidate>& candidates, std::size_t window) {
  if (names.empty()) return;
  for (std::string& name : names) name = to_lower(name);
  for (Candidate& candidate : candidates) {
    std::string title = engine::get_doc_title(candidate.doc_id, candidate.ref);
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
  sort_window(candidates, window);
}

// The page from the rows the candidates were weighted by.
std::vector<SearchResult> build_page(std::vector<Candidate>& candidates, std::int64_t top_k, std::int64_t offset) {
  std::vector<SearchResult> results;
  const auto total = static_cast<std::int64_t>(candidates.size());
  if (offset >= total || top_k <= 0) return results;
  const std::int64_t end = std::min(total, saturating_add(offset, top_k));
  results.reserve(static_cast<std::size_t>(end - offset));
  for (std::int64_t idx = offset; idx < end; ++idx) {
    Candidate& candidate = candidates[static_cast<std::size_t>(idx)];
    if (!candidate.row) continue;
    const WeightedChunkRow& row = *candidate.row;
    SearchResult result;
    result.title = engine::get_doc_title(candidate.doc_id, candidate.ref);
    result.chunk_id = std::move(candidate.doc_id);
    result.text = cut_code_points(row.text, RESULT_TEXT_CHARS);
    result.score = std::isfinite(candidate.score) ? py_round(candidate.score, 4) : 0.0;
    result.source = row.source_file;
    result.line = row.line;
    results.push_back(std::move(result));
  }
  return results;
}

// The candidates after the authority weights, each with its row, and how
// many the whole pool holds.
struct Ranked {
  std::vector<Candidate> candidates;
  std::int64_t total = 0;
};

// Which candidates the steps after retrieval may reorder: `window` (the
// first page's pool) for authority weights, the reranker and file names;
// `fused` of them for the ray engine's fusion.
struct Windows {
  std::size_t window = 0;
  std::size_t fused = 0;
};

Ranked rank_pool(const Services& services, std::string_view q, std::string_view widening, std::int64_t pool,
                 const Windows& windows, std::uint64_t version) {
  const std::size_t window = windows.window;
  Ranked out;
  Retrieved got =
      retrieve_candidates(services, q, widening, static_cast<int>(std::min<std::int64_t>(pool, INT_MAX)), version);
  out.candidates = std::move(got.candidates);
  if (ray_engine_ready(services.ray_engine) && !out.candidates.empty())
    fuse_window(*services.ray_engine, q, out.candidates, windows.fused, got.ranked_ms);
  // One read of the candidates' rows serves the weights, the reranker and the page.
  std::size_t gone = 0;
  if (!out.candidates.empty()) {
    read_rows(*services.source_mgr, version, out.candidates);
    gone = static_cast<std::size_t>(
        std::count_if(out.candidates.begin(), out.candidates.end(), [](const Candidate& c) { return !c.row; }));
    apply_authority(out.candidates, window);
  }
  out.total = static_cast<std::int64_t>(got.matched - std::min(gone, got.matched));
  return out;
}

// Whether the best `needed` hits may stand for a pool of `pool`: when
// nothing after the core index can lift a hit left out above them. The
// reranker ranks by its own scores, a file name in the query adds to some
// hits, and an authority weight above 1 raises some; a weight below 1 only
// lowers a hit, which rank_fewer checks. The ray engine's fusion reorders
// only hits within the best `needed`. The core index's first hits are those
// of a larger pool only within the search depth.
bool may_ask_fewer(const Services& services, const std::vector<std::string>& file_names, std::int64_t pool,
                   std::uint64_t version) {
  if (!narrow_asks.load(std::memory_order_relaxed)) return false;
  if (services.reranker_available || !file_names.empty()) return false;
  if (pool > static_cast<std::int64_t>(engine::MATCH_COUNT_LIMIT)) return false;
  if (static_cast<std::size_t>(engine::_effective_search_depth()) < engine::MATCH_COUNT_LIMIT) return false;
  return services.source_mgr->authority_ceiling(version) <= 1.0;
}

// The first `needed` hits of a pool of `pool` from a retrieve of `needed`
// (the core index gives a larger pool's first hits, and counts the rest);
// nothing when that can't be told: a hit without a stored chunk (the pool
// would have the next one in its place), or a hit weighted below the best
// score left out when the window re-sorted reaches past the hits kept.
std::optional<Ranked> rank_fewer(const Services& services, std::string_view q, std::string_view widening,
                                 std::int64_t needed, const Windows& windows, std::uint64_t version) {
  const std::size_t window = windows.window;
  Retrieved got = retrieve_candidates(services, q, widening, static_cast<int>(needed), version);
  Ranked out;
  out.total = static_cast<std::int64_t>(got.matched);
  out.candidates = std::move(got.candidates);
  if (out.candidates.empty()) return out;
  read_rows(*services.source_mgr, version, out.candidates);
  for (const Candidate& candidate : out.candidates) {
    if (!candidate.row) return std::nullopt;
  }
  // Every hit left out scores at most this before its weight (at most 1),
  // and stands after every hit kept in the core index's order; the fusion
  // only lifts hits kept.
  const double left_out_best = out.candidates.back().score;
  const bool every_match = static_cast<std::int64_t>(out.candidates.size()) < needed;
  if (ray_engine_ready(services.ray_engine))
    fuse_window(*services.ray_engine, q, out.candidates, windows.fused, got.ranked_ms);
  apply_authority(out.candidates, window);
  if (every_match || out.candidates.size() >= window) return out;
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
  // The candidates the steps after retrieval may reorder: the first page's
  // pool, whatever the offset, so that the pages of one query agree.
  const auto window = static_cast<std::size_t>(candidate_pool_size(top_k, 0, services.reranker_available));
  const std::int64_t needed = std::max(saturating_add(std::max<std::int64_t>(top_k, 0), std::max<std::int64_t>(offset, 0)),
                                       static_cast<std::int64_t>(CONFIDENCE_HEAD_SCORES));
  // The fusion's: the first page and the confidence's head, which the
  // narrow ask retrieves on every page.
  const Windows windows{
      window, std::min(window, static_cast<std::size_t>(std::max<std::int64_t>(top_k, CONFIDENCE_HEAD_SCORES)))};
  // One read of the database's version serves every stored read below; a
  // memory past its expiry leaves before anything is retrieved.
  std::uint64_t version = services.source_mgr->data_version();
  if (services.source_mgr->sweep_due_memories(version)) version = services.source_mgr->data_version();
  std::optional<Ranked> ranked;
  if (needed < pool && may_ask_fewer(services, file_names, pool, version))
    ranked = rank_fewer(services, q, widening, needed, windows, version);
  if (!ranked) ranked = rank_pool(services, q, widening, pool, windows, version);
  std::vector<Candidate>& candidates = ranked->candidates;
  if (candidates.empty()) {
    outcome.latency_ms = clock.elapsed_ms();
    return outcome;
  }

  const std::string lookup = original_q && !original_q->empty() ? *original_q : std::string(q);
  outcome.remembered = apply_remembered(*services.source_mgr, lookup, version, candidates);
  if (services.reranker_available && services.reranker) {
    outcome.confidence = rerank(services, q, candidates, window);
  } else {
    outcome.confidence = compute_confidence_heuristic(confidence_head(candidates, window));
  }
  apply_filename_boost(file_names, candidates, window);
  outcome.results = build_page(candidates, top_k, offset);
  outcome.total_results = ranked->total;
  outcome.latency_ms = clock.elapsed_ms();
  return outcome;
}

void set_narrow_asks(bool on) { narrow_asks.store(on); }

}  // namespace zirn
