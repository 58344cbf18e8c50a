#pragma once
// Negation: excluded words and phrases in a query, and the score penalty for
// candidates that still contain them.
//
// Operators: upper-case "NOT" before a word, "-" or "!" glued to the front of
// a word, and all three before a double-quoted phrase ("not" before a phrase
// in any letter case). Lower-case "not" before a bare word is prose, never an
// operator. No query is refused; nothing here throws on user text. Stateless:
// any number of threads may call at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zirn {

class Regex;

// (clean query, negated terms). Terms are lower-case, in the order phrases
// first, then bare words; duplicates are kept.
struct NegationResult {
  std::string clean_query;
  std::vector<std::string> negated;
  bool operator==(const NegationResult&) const = default;
};

// The quoted-negation pattern (case-insensitive): NOT "phrase", -"phrase",
// !"phrase" at the start of the text or after white space.
const Regex& QUOTED_NEGATION_RE();
// Provided for callers; no operation here uses them.
const Regex& QUOTED_PHRASE_RE();  // "([^"]+)"
const Regex& TOKEN_SPLIT_RE();    // [a-z0-9+#._-]+ (case-insensitive)

// The query to search with, free of operators and what they negate, and the
// negated terms. A query that would leave nothing to search comes back
// unchanged with no terms: one made only of negations, or only of an
// operator whose phrase never closes (-"foo); a blank negated phrase (-"  ")
// negates nothing.
NegationResult parse_negation(std::optional<std::string_view> query);
// Step 1: negated quoted phrases; the text with each match deleted.
NegationResult _extract_negated_quoted(std::string_view query);
// Step 2: negated bare words; the kept words joined by single blanks.
NegationResult _extract_negated_terms(std::string_view query);

// ---- penalty ------------------------------------------------------------------

// Factor applied to a candidate's score for every negated term it contains.
constexpr double PENALTY_PER_TERM = 0.1;

struct ScoredCandidate {
  std::size_t doc_index = 0;  // position in the core index's document list
  double score = 0;
  bool operator==(const ScoredCandidate&) const = default;
};

// Token -> occurrences in one document; only the keys matter.
using TokenCounts = std::unordered_map<std::string, std::uint32_t>;

// A new list, same length and order: each candidate's score times
// PENALTY_PER_TERM ^ (number of negated terms present in its document).
// `doc_texts` are lower-cased by the caller; an index past the end reads as
// "". `doc_token_counts` (optional, entries optional) only speeds up yes
// answers for single words. Blank terms are ignored.
std::vector<ScoredCandidate> apply_negation_penalty(
    const std::vector<ScoredCandidate>& candidates, const std::vector<std::string>& negated_terms,
    const std::vector<std::string>& doc_texts,
    const std::vector<std::optional<TokenCounts>>* doc_token_counts = nullptr);

// The same over lookups, for callers whose documents are not in a list:
// `lower_text(doc)` gives the lower-cased text, `has_token(doc, term)` (may be
// empty) answers whether the document holds the token.
using LowerTextFn = std::function<std::string(std::size_t doc_index)>;
using HasTokenFn = std::function<bool(std::size_t doc_index, std::string_view token)>;
std::vector<ScoredCandidate> apply_negation_penalty(const std::vector<ScoredCandidate>& candidates,
                                                    const std::vector<std::string>& negated_terms,
                                                    const LowerTextFn& lower_text,
                                                    const HasTokenFn& has_token = {});

// Whether the negated term is present: a phrase (holds a blank) by
// _phrase_in_text; a word by the token counts, else as a substring.
bool _term_in_doc(std::string_view term, std::string_view text_lower, const TokenCounts* token_counts);
// Whether the phrase (lower-cased here) occurs in the text, words together
// and spaced exactly as written.
bool _phrase_in_text(std::string_view phrase, std::string_view text_lower);

// Runs the worked examples and prints the self-test report to `out`.
// Throws std::runtime_error saying what was expected and what came.
void run_negation_self_test(std::ostream& out);

}  // namespace zirn
