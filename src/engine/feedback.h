#pragma once
// Feedback from a query's own best hits: terms frequent in the best few
// documents of a first ranking, rare in the corpus and held by more than one
// of them join the query after the user's words. Together they weigh at
// most `weight` times the user's words, and each at most a query word of
// its idf; like widened terms they count in BM25 and density only, so every
// bound of the scoring holds.

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "engine/fine_score.h"
#include "engine/stage_hooks.h"

namespace zirn::engine {

// How retrieve uses feedback. Off when docs, terms or weight is 0.
struct FeedbackSettings {
  enum class Shape {
    rescore,   // rescore the best `rescored` of the first pool; no new documents
    retrieve,  // a second retrieve with the expanded query
  };
  std::size_t docs = 0;    // best hits read
  std::size_t terms = 0;   // terms added, at most
  double weight = 0;       // the added terms' weight relative to the user's words
  Shape shape = Shape::rescore;
  std::size_t rescored = 300;  // pool entries rescored (Shape::rescore)

  bool on() const { return docs > 0 && terms > 0 && weight > 0; }
};

// The default: read the best 8, add up to 20 terms weighing half the
// query's own words together, rescoring the pool.
inline constexpr FeedbackSettings DEFAULT_FEEDBACK{8, 20, 0.5, FeedbackSettings::Shape::rescore, 300};

// "off", or "SHAPE:DOCS:TERMS:WEIGHT" with SHAPE "rescore" or "retrieve"
// (e.g. "rescore:8:20:0.5"); nullopt when malformed or out of range
// (docs and terms 0..MAX_QUERY_TERMS, weight 0..1).
std::optional<FeedbackSettings> parse_feedback(std::string_view text);

// Thread-safe; the defaults until set.
void set_feedback(const FeedbackSettings& settings);
FeedbackSettings get_feedback();

// Expansion terms from `best` (best first; the first settings.docs are
// read): neither stop words nor terms of `plan`, each held by at least two
// of the documents read, chosen by their share of the documents' tokens
// (weighted by each document's score) times idf. Their weights share
// settings.weight times the own words' weights by that share, each capped
// at bm25_weight(idf). Best first, at most settings.terms, and no more than
// `plan` has slots left for. No word of `excluded` (the query's negated
// words and phrases) is added.
std::vector<QueryTerm> feedback_terms(const Generation& gen, const QueryPlan& plan, std::span<const ScoredDoc> best,
                                      const FeedbackSettings& settings,
                                      std::span<const std::string> excluded = {});

// score_documents for `docs` in ascending order (live ones), the same
// candidates, reading each term's list once from front to back.
std::vector<Candidate> score_sorted_documents(const Generation& gen, std::span<const QueryTerm> terms,
                                              std::span<const DocIndex> docs);

// Adds terms[first..] to `scored` (live documents in ascending order, each
// scored with terms[0, first) as score_documents scores them): the sums go
// on in slot order, so every candidate ends as score_documents would score
// it with all of `terms`. Reads each added term's list once.
void add_sorted_terms(const Generation& gen, std::span<const QueryTerm> terms, std::size_t first,
                      std::span<Candidate> scored);

}  // namespace zirn::engine
