// Negation penalty: candidates keep their places; scores shrink per term found.
#include <cmath>

#include "common/text.h"
#include "ranking/negation.h"

namespace zirn {
namespace {

bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// A term holding a space is treated as a phrase; any other term may use token lookups.
bool has_blank(std::string_view term) { return term.find(' ') != std::string_view::npos; }

// The negated terms that can be present somewhere: blank ones are dropped.
std::vector<std::string_view> usable_terms(const std::vector<std::string>& negated_terms) {
  std::vector<std::string_view> terms;
  for (const std::string& term : negated_terms) {
    // Stripping only decides whether to keep a term, and the term is kept unstripped. The views
    // point into negated_terms' strings and last only as long as that vector does.
    if (!strip(term).empty()) terms.emplace_back(term);
  }
  return terms;
}

// Each found term multiplies the score by PENALTY_PER_TERM once, so k found terms give score ×
// PENALTY_PER_TERM^k. A zero score stays zero, and candidates are never re-sorted.
double penalised(double score, int found) {
  // With no term found the score is returned exactly, without calling pow.
  if (found == 0) return score;
  return score * std::pow(PENALTY_PER_TERM, found);
}

}  // namespace

// The phrase is lowercased. If it is one word after splitting, even with blanks around it, that
// bare word is searched. Otherwise the whole lowered phrase, inner blanks as typed, must appear in
// the already-lowercased text.
bool _phrase_in_text(std::string_view phrase, std::string_view text_lower) {
  const std::string lowered = to_lower(phrase);
  const std::vector<std::string> words = split_whitespace(lowered);
  if (words.size() == 1) return contains(text_lower, words.front());
  return contains(text_lower, lowered);
}

// For a single word the token counts can only confirm presence. A miss falls back to a substring
// search, so "cat" still counts in "a category". The term is compared unchanged with lowercased
// text, so only a lowercase term can match there.
bool _term_in_doc(std::string_view term, std::string_view text_lower, const TokenCounts* token_counts) {
  if (has_blank(term)) return _phrase_in_text(term, text_lower);
  if (token_counts != nullptr && !token_counts->empty() &&
      token_counts->contains(std::string(term))) {
    return true;
  }
  return contains(text_lower, term);
}

std::vector<ScoredCandidate> apply_negation_penalty(
    const std::vector<ScoredCandidate>& candidates, const std::vector<std::string>& negated_terms,
    const std::vector<std::string>& doc_texts,
    const std::vector<std::optional<TokenCounts>>* doc_token_counts) {
  const std::vector<std::string_view> terms = usable_terms(negated_terms);
  // With nothing to penalise the candidates are returned as a copy.
  if (terms.empty() || candidates.empty()) return candidates;
  const bool have_counts = doc_token_counts != nullptr && !doc_token_counts->empty();

  std::vector<ScoredCandidate> result;
  result.reserve(candidates.size());
  for (const ScoredCandidate& candidate : candidates) {
    const std::size_t doc = candidate.doc_index;
    // A document index past doc_texts reads as empty text, so only that document's counts, if any,
    // could find a term.
    const std::string_view text = doc < doc_texts.size() ? std::string_view(doc_texts[doc]) : "";
    const TokenCounts* counts = nullptr;
    // Counts are used only when this document has an engaged entry. Otherwise the text alone
    // decides.
    if (have_counts && doc < doc_token_counts->size() && (*doc_token_counts)[doc]) {
      counts = &*(*doc_token_counts)[doc];
    }
    int found = 0;
    // Each listed term is counted, so a duplicate compounds twice.
    for (const std::string_view term : terms) found += _term_in_doc(term, text, counts) ? 1 : 0;
    // Output keeps input order and document indices, and only the scores change.
    result.push_back({doc, penalised(candidate.score, found)});
  }
  return result;
}

// Applies the same penalty with text and token lookups supplied by callbacks. lower_text must
// return lowercased text, because _term_in_doc compares against it directly.
std::vector<ScoredCandidate> apply_negation_penalty(const std::vector<ScoredCandidate>& candidates,
                                                    const std::vector<std::string>& negated_terms,
                                                    const LowerTextFn& lower_text,
                                                    const HasTokenFn& has_token) {
  const std::vector<std::string_view> terms = usable_terms(negated_terms);
  if (terms.empty() || candidates.empty()) return candidates;

  std::vector<ScoredCandidate> result;
  result.reserve(candidates.size());
  for (const ScoredCandidate& candidate : candidates) {
    const std::size_t doc = candidate.doc_index;
    std::optional<std::string> text;  // fetched only when a lookup misses
    int found = 0;
    for (const std::string_view term : terms) {
      // Token lookups are tried only for single words and only when has_token is set. A yes skips
      // the text, and a no falls through to the same text search the list form uses.
      if (!has_blank(term) && has_token && has_token(doc, term)) {
        ++found;
        continue;
      }
      // The text is fetched at most once per candidate, and never when has_token answers every
      // term.
      if (!text) text = lower_text(doc);
      found += _term_in_doc(term, *text, nullptr) ? 1 : 0;
    }
    result.push_back({doc, penalised(candidate.score, found)});
  }
  return result;
}

}  // namespace zirn
