#pragma once
// Fine scoring: the first stage's BM25 score lifted by query-level signals,
// each a value in [0, 1] times its weight (FineScoreWeights):
//   density        query-term occurrences per document token, full at 1 in 10
//   compound       share of neighbouring query-term pairs that stand within
//                  COMPOUND_WINDOW tokens of each other in the document
//   phrase         1 when the whole query (stop words included) stands in
//                  the document as written, in order and contiguous
//   title          share of the query terms in the document's title or
//                  heading: files are titled by their names, so the first
//                  line of the text counts too when it is short enough to
//                  be a heading (a paper's or note's title); a chunk's
//                  context line is not its first line (tokenizer.h)
//   filename_exact 1 when a file name in the query is the title, or its
//                  last path component
//   filename_sub   otherwise 1 when a file name in the query (or its name
//                  without extension, 3+ characters) is part of the title
//   all_present    1 when a query of 2+ terms has all of them in the document
//   absence_penalty  share of the query terms missing from the document
// score = boosted * (1 - min(1, absence_penalty weight * missing share)),
// boosted = bm25 * (1 + sum of weight * signal). ScoreSignals holds each
// part in score units: base_score + density + compound + phrase + title +
// filename + all_present - absence_penalty = score.
// Terms added by query widening (neighbours from the term graph) reach
// documents through BM25 alone, at WIDENED_TERM_WEIGHT of a query word's
// weight: density counts their occurrences, every other signal counts the
// user's own words only. So do the query's words as a chunk's context line
// carries them (tokenizer.h), at CONTEXT_TERM_WEIGHT: a chunk that only
// carries a word there misses it for every other signal, and ranks below
// one whose text holds it.
// Two tiers: density, all_present and absence come from the first stage's
// counts and are computed for every candidate; title, file names, compound
// and phrase read the document itself and are added for the best hits of
// the first tier only (add_document_signals).

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/doc_table.h"
#include "engine/engine.h"
#include "engine/first_stage.h"
#include "engine/generation.h"

namespace zirn::engine {

constexpr std::size_t COMPOUND_WINDOW = 3;
// A widening term's BM25 weight relative to a query word of the same idf.
constexpr float WIDENED_TERM_WEIGHT = 0.25F;
// A query word's BM25 weight where a context line carries it, relative to
// where a text holds it.
constexpr float CONTEXT_TERM_WEIGHT = 0.25F;

// A query as the scoring sees it.
struct QueryPlan {
  std::vector<std::optional<TermId>> token_ids;  // every token, text order (phrase)
  std::vector<QueryTerm> terms;                  // distinct scoring terms ("slots")
  std::size_t own_terms = 0;                     // terms[0, own_terms): the user's words; then context, widening
  std::vector<std::string> filenames;            // lower-cased file names named in the query
};

// Scoring terms: the distinct tokens that are not stop words and that some
// live document holds, in query order (at most MAX_QUERY_TERMS); a query of
// stop words only scores with them. A query with other words, none of them
// held (or none of its words longer than one letter held), has no terms of
// its own: its stop words and one-letter tokens don't stand in for them,
// and its widening is not taken either.
// Then, while slots remain, the context tokens of its words that are not
// stop words, where some context line carries them, at CONTEXT_TERM_WEIGHT
// of the word's weight (a word only context lines carry counts as held);
// then the tokens of `widening` that are neither stop words nor already
// terms, at WIDENED_TERM_WEIGHT.
QueryPlan plan_query(const Generation& gen, const std::vector<std::string>& tokens, std::string_view query_text,
                     const std::vector<std::string>& widening = {});

struct FineScored {
  DocIndex doc = 0;
  double score = 0;
  double penalty_share = 0;  // min(1, weight * missing share)
  std::uint32_t term_mask = 0;  // the candidate's query terms
  std::uint32_t tf_sum = 0;     // and their summed tf
  ScoreSignals signals;
};

// Weights with negative or non-finite values set to 0.
FineScoreWeights sanitize(const FineScoreWeights& weights);

// The first tier (density, all_present, absence) for one candidate.
FineScored score_candidate(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                           const Candidate& candidate);
// Just the scores of score_candidate, into scores[i] for candidates[i].
void first_tier_scores(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                       std::span<const Candidate> candidates, std::vector<double>& scores);
// The same for each candidate.
std::vector<FineScored> score_candidates(const Generation& gen, const QueryPlan& plan,
                                         const FineScoreWeights& weights, std::span<const Candidate> candidates);

// What a document's own text gives the second tier for a query's own
// words: the own-word slots of its title and heading, its file-name
// matches and its proximity. They are the same in every ranking of one
// query (a narrow pass and the whole pool's after it), so each document is
// read once per query.
struct DocumentReading {
  bool titled = false;   // title_slots and the file-name matches are known
  bool scanned = false;  // compound and phrase are known
  bool file_exact = false;
  bool file_sub = false;
  bool phrase = false;
  std::uint32_t title_slots = 0;
  double compound = 0;
};
using DocumentReadings = DocTable<DocumentReading>;

// Adds the second tier (title, file names, compound, phrase) to one hit.
void add_document_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                          FineScored& hit);
// Its two parts, in this order (the proximity scan reads the whole text):
// title and file names, then compound and phrase.
// With `readings`, what a document's text gave before is taken from there.
void add_title_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights, FineScored& hit,
                       DocumentReadings* readings = nullptr);
void add_proximity_signals(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                           FineScored& hit, DocumentReadings* readings = nullptr);
// score_candidate(...).score.
double first_tier_score(const Generation& gen, const QueryPlan& plan, const FineScoreWeights& weights,
                        const Candidate& candidate);

// Bounds, exact up to rounding (callers add a small relative margin):
// The first tier of a candidate that holds at most `held` of the query
// terms is at most its BM25 score times this (non-decreasing in `held`).
double first_tier_factor(const QueryPlan& plan, const FineScoreWeights& weights,
                         std::size_t held = MAX_QUERY_TERMS);
// The first tier of a candidate that holds query term `slot` is at least
// its BM25 score times this.
double first_tier_least(const QueryPlan& plan, const FineScoreWeights& weights, std::size_t slot);
// add_document_signals adds at most this to `hit.score` (a first-tier hit):
// a signal can only count the query terms the document holds (a title's and
// a heading's words are indexed with the document).
double second_tier_ceiling(const QueryPlan& plan, const FineScoreWeights& weights, const FineScored& hit);
// The part of it that add_proximity_signals may add.
double proximity_ceiling(const QueryPlan& plan, const FineScoreWeights& weights, const FineScored& hit);

}  // namespace zirn::engine
