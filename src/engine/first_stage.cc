/*
 * Runs the first stage of retrieval. It opens the query's posting lists over a DocView, picks
 * MaxScore or exhaustive (term at a time for lifted scans) from k against the total postings, and
 * hands the work to the matching pass. score_documents instead scores a given list of documents
 * directly, looking each term's posting up by binary search.
 */
#include "engine/first_stage.h"

#include <algorithm>
#include <array>

#include "engine/bm25.h"
#include "engine/exhaustive_pass.h"
#include "engine/maxscore_pass.h"
#include "engine/query_lists.h"
#include "engine/term_at_a_time.h"

namespace zirn::engine {
namespace {

// MaxScore pays off while k is small against the postings to walk.
constexpr std::size_t MAXSCORE_MAX_K = 4096;

// Term at a time pays while the lists are short against k: up to
// BY_TERMS_POSTINGS_PER_HIT postings per hit asked, or
// BY_TERMS_POSTINGS_PER_HIT_CACHED while the sums of every document stay
// within the caches (BY_TERMS_CACHED_DOCS). Measured on the benchmark
// corpus at 100k and 1M documents. A filter leaves it no floor.
constexpr std::size_t BY_TERMS_POSTINGS_PER_HIT = 4;
constexpr std::size_t BY_TERMS_POSTINGS_PER_HIT_CACHED = 256;
constexpr std::size_t BY_TERMS_CACHED_DOCS = std::size_t{1} << 19;

// A filter, or fewer than two lists, always keeps MaxScore. Otherwise, with 100k documents (within
// 2^19) and k = 10, term at a time is chosen while the lists hold at most 2560 postings.
Strategy lifted_strategy(const Generation& gen, const ListSet& set, std::size_t k, const DocFilter* filter) {
  if (filter != nullptr || set.cursors.size() < 2) return Strategy::maxscore;
  const std::size_t per_hit =
      gen.doc_count() <= BY_TERMS_CACHED_DOCS ? BY_TERMS_POSTINGS_PER_HIT_CACHED : BY_TERMS_POSTINGS_PER_HIT;
  return set.total_postings <= per_hit * k ? Strategy::exhaustive : Strategy::maxscore;
}

// A document below built_doc_count sits in the base postings; any later one sits in the added
// lists.
PostingSpan list_holding(const Generation& gen, TermId term, DocIndex doc) {
  return doc < gen.built_doc_count ? gen.base_postings(term) : gen.added_postings_of(term);
}

}  // namespace

std::vector<Candidate> first_stage(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                                   Strategy strategy, Order order, const DocFilter* filter) {
  if (k == 0 || terms.empty()) return {};
  DocView view(gen);
  ListSet set = open_lists(gen, terms, view);
  // Terms past MAX_QUERY_TERMS get no slot, since each slot is one bit of term_mask.
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  if (strategy == Strategy::automatic) {
    // With k = 10, MaxScore needs more than 40 postings; at 40 or fewer every match is scored.
    bool small_k = k <= MAXSCORE_MAX_K && k * 4 < set.total_postings;
    strategy = small_k ? Strategy::maxscore : Strategy::exhaustive;
  }
  if (strategy == Strategy::maxscore) return run_maxscore(set, slots, k, view, order, filter);
  return run_exhaustive(set, slots, k, view, order, filter);
}

LiftedScan first_stage_lifted(const Generation& gen, std::span<const QueryTerm> terms, std::size_t k,
                              const LiftedScore& lifted, const DocFilter* filter, std::size_t reach_limit,
                              Strategy strategy) {
  if (k == 0 || terms.empty()) return {};
  DocView view(gen);
  ListSet set = open_lists(gen, terms, view);
  const std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  if (strategy == Strategy::automatic) strategy = lifted_strategy(gen, set, k, filter);
  if (strategy == Strategy::exhaustive) return run_lifted_by_terms(set, slots, k, view, lifted, filter, reach_limit);
  return run_lifted(set, slots, k, view, lifted, filter, reach_limit);
}

std::vector<Candidate> score_documents(const Generation& gen, std::span<const QueryTerm> terms,
                                       std::span<const DocIndex> docs) {
  DocView view(gen);
  std::size_t slots = std::min(terms.size(), MAX_QUERY_TERMS);
  std::vector<Candidate> out;
  out.reserve(docs.size());
  std::array<float, MAX_QUERY_TERMS> contributions{};
  for (DocIndex doc : docs) {
    // Dead documents are dropped, so the result can be shorter than docs.
    if (!gen.is_live(doc)) continue;
    // A live document holding no term is still returned, with bm25 0 and an empty mask.
    Candidate candidate{doc, 0, 0, 0};
    float norm = view.norm(doc);
    for (std::uint32_t slot = 0; slot < slots; ++slot) {
      PostingSpan list = list_holding(gen, terms[slot].term, doc);
      // Relies on each list's docs being sorted by document index.
      auto it = std::lower_bound(list.docs.begin(), list.docs.end(), doc);
      if (it == list.docs.end() || *it != doc) continue;
      TermFreq tf = list.tfs[static_cast<std::size_t>(it - list.docs.begin())];
      contributions[slot] = bm25_contribution(terms[slot].weight, tf, norm);
      candidate.term_mask |= 1u << slot;
      candidate.tf_sum += tf;
    }
    // Summing every slot in query order keeps the float result equal to the passes'. Slots the
    // document lacks hold 0, because clear_slots zeroes the ones just set before the next
    // document.
    candidate.bm25 = canonical_sum(contributions.data(), slots);
    clear_slots(contributions.data(), candidate.term_mask);
    out.push_back(candidate);
  }
  return out;
}

}  // namespace zirn::engine
