#include "engine/feedback.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_set>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "engine/bm25.h"
#include "engine/engine.h"

namespace zirn::engine {
namespace {

std::mutex settings_mutex;
FeedbackSettings settings_in_force = DEFAULT_FEEDBACK;

// Above this many postings per document asked, a list is galloped.
constexpr std::size_t LINEAR_GAP = 64;

struct Gathered {
  TermId term = 0;
  double share = 0;     // score-weighted sum of tf / length
  std::size_t docs = 0;  // documents read that hold the term
  std::size_t last = 0;  // the last of them, by position in the best
};

// The first position at or after `from` in `items` (sorted by document)
// whose document is not below `doc`; galloping, since the documents asked
// come in ascending order and lie close together.
template <typename T, typename DocOf>
std::size_t seek(std::span<const T> items, std::size_t from, DocIndex doc, DocOf doc_of) {
  std::size_t step = 1;
  std::size_t low = from;
  while (low + step < items.size() && doc_of(items[low + step]) < doc) {
    low += step;
    step *= 2;
  }
  auto first = items.begin() + static_cast<std::ptrdiff_t>(low);
  auto last = items.begin() + static_cast<std::ptrdiff_t>(std::min(low + step + 1, items.size()));
  auto below = [&doc_of](const T& item, DocIndex d) { return doc_of(item) < d; };
  return static_cast<std::size_t>(std::lower_bound(first, last, doc, below) - items.begin());
}

// How many of the eight documents from `at` (ascending) are below `doc`.
inline int below_in_eight(const DocIndex* at, DocIndex doc) {
#ifdef __SSE2__
  // Unsigned order as signed: the top bit flipped.
  const __m128i flip = _mm_set1_epi32(INT32_MIN);
  const __m128i target = _mm_xor_si128(_mm_set1_epi32(static_cast<int>(doc)), flip);
  const __m128i low = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), flip);
  const __m128i high = _mm_xor_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at + 4)), flip);
  const int mask = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(target, low))) |
                   _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpgt_epi32(target, high))) << 4;
  // Sorted, so the lanes below `doc` come first.
  return std::countr_one(static_cast<unsigned>(mask));
#else
  int before = 0;
  for (int j = 0; j < 8; ++j) before += at[j] < doc ? 1 : 0;
  return before;
#endif
}

constexpr auto doc_of_candidate = [](const Candidate& candidate) { return candidate.doc; };
constexpr auto doc_itself = [](DocIndex doc) { return doc; };

}  // namespace

std::vector<Candidate> score_sorted_documents(const Generation& gen, std::span<const QueryTerm> terms,
                                              std::span<const DocIndex> docs) {
  std::vector<Candidate> out;
  out.reserve(docs.size());
  for (DocIndex doc : docs)
    if (gen.is_live(doc)) out.push_back(Candidate{doc, 0, 0, 0});
  add_sorted_terms(gen, terms, 0, out);
  return out;
}

void add_sorted_terms(const Generation& gen, std::span<const QueryTerm> terms, std::size_t first,
                      std::span<Candidate> scored) {
  const std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  thread_local std::vector<float> norms;
  thread_local std::vector<float> contributions;  // of the slot in hand
  norms.resize(scored.size());
  for (std::size_t i = 0; i < scored.size(); ++i) norms[i] = gen.doc_norm(scored[i].doc);
  for (std::size_t slot = first; slot < slots; ++slot) {
    contributions.assign(scored.size(), 0.0F);
    const QueryTerm& term = terms[slot];
    auto hold = [&](std::size_t i, TermFreq tf) {
      contributions[i] = bm25_contribution(term.weight, tf, norms[i]);
      scored[i].term_mask |= 1u << slot;
      scored[i].tf_sum += tf;
    };
    for (const PostingSpan& list : {gen.base_postings(term.term), gen.added_postings_of(term.term)}) {
      if (list.empty()) continue;
      if (list.size() <= scored.size()) {
        // A short list: step through it, seeking each of its documents.
        std::size_t i = 0;
        for (std::size_t at = 0; at < list.size() && i < scored.size(); ++at) {
          const DocIndex doc = list.docs[at];
          i = seek(std::span<const Candidate>(scored), i, doc, doc_of_candidate);
          if (i < scored.size() && scored[i].doc == doc) hold(i, list.tfs[at]);
        }
        continue;
      }
      const DocIndex* begin = list.docs.data();
      const DocIndex* end = begin + list.docs.size();
      const DocIndex* at = begin;
      if (list.size() <= LINEAR_GAP * scored.size()) {
        // Documents asked lie a few postings apart: skipping runs of eight
        // costs less than the mispredicted branches of a search.
        for (std::size_t i = 0; i < scored.size() && at != end; ++i) {
          const DocIndex doc = scored[i].doc;
          while (end - at >= 8 && at[7] < doc) at += 8;
          if (end - at >= 8) {
            at += below_in_eight(at, doc);
          } else {
            while (at != end && *at < doc) ++at;
          }
          if (at != end && *at == doc) hold(i, list.tfs[static_cast<std::size_t>(at - begin)]);
        }
        continue;
      }
      for (std::size_t i = 0; i < scored.size() && at != end; ++i) {
        at = begin + seek(list.docs, static_cast<std::size_t>(at - begin), scored[i].doc, doc_itself);
        if (at != end && *at == scored[i].doc) hold(i, list.tfs[static_cast<std::size_t>(at - begin)]);
      }
    }
    // Added after the slots before it, as the first stage adds.
    for (std::size_t i = 0; i < scored.size(); ++i) scored[i].bm25 += contributions[i];
  }
}

std::optional<FeedbackSettings> parse_feedback(std::string_view text) {
  FeedbackSettings settings;
  if (text == "off") return settings;
  std::vector<std::string_view> parts;
  for (std::size_t at = 0;;) {
    std::size_t colon = text.find(':', at);
    parts.push_back(text.substr(at, colon == std::string_view::npos ? std::string_view::npos : colon - at));
    if (colon == std::string_view::npos) break;
    at = colon + 1;
  }
  if (parts.size() != 4) return std::nullopt;
  if (parts[0] == "retrieve") settings.shape = FeedbackSettings::Shape::retrieve;
  else if (parts[0] != "rescore") return std::nullopt;
  auto whole = [](std::string_view part, std::size_t& out) {
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), out);
    return error == std::errc() && end == part.data() + part.size() && out <= MAX_QUERY_TERMS;
  };
  if (!whole(parts[1], settings.docs) || !whole(parts[2], settings.terms)) return std::nullopt;
  std::string weight(parts[3]);
  char* end = nullptr;
  settings.weight = std::strtod(weight.c_str(), &end);
  if (weight.empty() || end != weight.c_str() + weight.size() || !(settings.weight >= 0 && settings.weight <= 1))
    return std::nullopt;
  return settings;
}

void set_feedback(const FeedbackSettings& settings) {
  std::lock_guard lock(settings_mutex);
  settings_in_force = settings;
}

FeedbackSettings get_feedback() {
  std::lock_guard lock(settings_mutex);
  return settings_in_force;
}

std::vector<QueryTerm> feedback_terms(const Generation& gen, const QueryPlan& plan, std::span<const ScoredDoc> best,
                                      const FeedbackSettings& settings, std::span<const std::string> excluded) {
  if (!settings.on() || plan.terms.size() >= MAX_QUERY_TERMS) return {};
  best = best.first(std::min(best.size(), settings.docs));
  double total = 0;
  for (const ScoredDoc& hit : best) total += std::max(0.0, hit.score);
  if (best.size() < 2 || !(total > 0)) return {};

  // Each distinct term of the documents read, in a table probed by term.
  thread_local std::vector<TermId> tokens;
  thread_local std::vector<std::size_t> starts;
  tokens.clear();
  starts.clear();
  for (const ScoredDoc& hit : best) {
    starts.push_back(tokens.size());
    gen.append_token_ids(hit.doc, true, tokens);
  }
  starts.push_back(tokens.size());
  std::size_t capacity = 16;
  while (capacity < 2 * tokens.size()) capacity *= 2;
  thread_local std::vector<std::uint32_t> table;  // 1 + index into gathered; 0 is free
  thread_local std::vector<Gathered> gathered;
  table.assign(capacity, 0);
  gathered.clear();
  const int shift = 32 - std::countr_zero(capacity);
  for (std::size_t read = 0; read < best.size(); ++read) {
    const std::size_t count = starts[read + 1] - starts[read];
    if (count == 0) continue;
    const double each = std::max(0.0, best[read].score) / total / static_cast<double>(count);
    for (std::size_t at = starts[read]; at < starts[read + 1]; ++at) {
      const TermId term = tokens[at];
      std::size_t probe = (term * 0x9E3779B1u) >> shift;
      while (table[probe] != 0 && gathered[table[probe] - 1].term != term) probe = (probe + 1) & (capacity - 1);
      if (table[probe] == 0) {
        gathered.push_back(Gathered{term});
        table[probe] = static_cast<std::uint32_t>(gathered.size());
      }
      Gathered& g = gathered[table[probe] - 1];
      if (g.docs == 0 || g.last != read) ++g.docs;
      g.last = read;
      g.share += each;
    }
  }

  struct Ranked {
    TermId term;
    double share;
    double value;
  };
  const auto& stop = STOP();
  std::unordered_set<std::string> unwanted;
  for (const std::string& text : excluded)
    for (std::string& token : _tokenize(text)) unwanted.insert(std::move(token));
  std::vector<Ranked> ranked;
  for (const Gathered& g : gathered) {
    const TermId term = g.term;
    if (g.docs < 2 || term >= gen.term_count() || gen.df[term] == 0) continue;
    auto known = [&](const QueryTerm& q) { return q.term == term; };
    if (std::find_if(plan.terms.begin(), plan.terms.end(), known) != plan.terms.end()) continue;
    ranked.push_back({term, g.share, g.share * gen.idf(term)});
  }
  const std::size_t count = std::min(settings.terms, MAX_QUERY_TERMS - plan.terms.size());
  auto before = [](const Ranked& a, const Ranked& b) {
    if (a.value != b.value) return a.value > b.value;
    return a.term < b.term;
  };
  auto wanted = [&](const Ranked& r) {
    const std::string& text = gen.term_text(r.term);
    return !stop.count(text) && (unwanted.empty() || !unwanted.count(text));
  };
  // The best `count` that are wanted. Stop words weigh little (a low idf),
  // so the best few are taken in rounds, and only they looked up.
  std::size_t kept = 0;
  for (auto next = ranked.begin(); kept < count && next != ranked.end();) {
    const auto round = std::min(static_cast<std::ptrdiff_t>(count - kept), ranked.end() - next);
    std::partial_sort(next, next + round, ranked.end(), before);
    for (const auto end = next + round; next != end; ++next)
      if (wanted(*next)) ranked[kept++] = *next;
  }
  ranked.resize(kept);
  // The added terms weigh `weight` times the query's own words together,
  // in proportion to their shares; none more than a query word of its idf.
  double own = 0;
  for (std::size_t slot = 0; slot < plan.own_terms; ++slot) own += plan.terms[slot].weight;
  double shares = 0;
  for (const Ranked& r : ranked) shares += r.share;
  std::vector<QueryTerm> out;
  for (const Ranked& r : ranked) {
    const double full = bm25_weight(gen.idf(r.term));
    out.push_back(QueryTerm{r.term, static_cast<float>(std::min(full, settings.weight * own * r.share / shares))});
  }
  return out;
}

}  // namespace zirn::engine
