// The negation library's self-test: worked examples of parsing and penalty.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "common/pyfmt.h"
#include "common/text.h"
#include "ranking/negation.h"

namespace zirn {
namespace {

// Formats a list Python-style for failure messages, each item in single quotes; {"pears", "plums"}
// gives ['pears', 'plums'].
std::string show(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx > 0) out += ", ";
    out += "'" + items[idx] + "'";
  }
  return out + "]";
}

// On failure this throws std::runtime_error naming the check with the expected and actual values,
// so the first failed expectation ends the whole self-test.
void expect(bool holds, const std::string& what, const std::string& expected, const std::string& got) {
  if (holds) return;
  throw std::runtime_error(what + ": expected " + expected + ", got " + got);
}

void expect_terms(const std::vector<std::string>& got, const std::vector<std::string>& want,
                  const std::string& what) {
  // The vectors must be equal in order as well as content.
  expect(got == want, what, show(want), show(got));
}

void check_basic_not() {
  // Upper-case NOT before a word removes both words from the query and negates the word.
  const NegationResult result = parse_negation("apples NOT pears");
  expect(result.clean_query == "apples", "clean query", "'apples'", "'" + result.clean_query + "'");
  expect_terms(result.negated, {"pears"}, "negated terms");
}

void check_hyphen() {
  NegationResult result = parse_negation("fruit salad -pears -plums");
  // Sorted first, so the check does not depend on the order in which the hyphen terms come out.
  std::sort(result.negated.begin(), result.negated.end());
  expect_terms(result.negated, {"pears", "plums"}, "negated terms (sorted)");
  expect(result.clean_query == "fruit salad", "clean query", "'fruit salad'",
         "'" + result.clean_query + "'");
}

void check_quoted() {
  const NegationResult result = parse_negation("apple recipes -\"green pears\"");
  // Compared after stripping, so blanks left where the phrase was removed cannot fail the check.
  const std::string clean(strip(result.clean_query));
  expect(clean == "apple recipes", "clean query", "'apple recipes'", "'" + clean + "'");
  expect_terms(result.negated, {"green pears"}, "negated terms");
}

void check_lowercase_not() {
  // Lowercase "not" is ordinary text. No term may be negated, and the word must still be in the
  // clean query, looked for case-insensitively among its whitespace-split words.
  const NegationResult result = parse_negation("whether or not to peel apples");
  expect_terms(result.negated, {}, "negated terms");
  const std::vector<std::string> words = split_whitespace(to_lower(result.clean_query));
  const bool has_not = std::find(words.begin(), words.end(), "not") != words.end();
  expect(has_not, "clean query", "the word 'not'", "'" + result.clean_query + "'");
}

// Builds one engaged count map per text, counting whitespace-separated words as they stand, in the
// shape the list form of apply_negation_penalty reads.
std::vector<std::optional<TokenCounts>> count_tokens(const std::vector<std::string>& texts) {
  std::vector<std::optional<TokenCounts>> counts;
  for (const std::string& text : texts) {
    TokenCounts map;
    for (const std::string& word : split_whitespace(text)) ++map[word];
    counts.emplace_back(std::move(map));
  }
  return counts;
}

void check_penalty() {
  // Documents 0 and 2 hold "pears" and document 1 does not. Only document 0's drop below 10.0 and
  // document 1's unchanged 10.0 are checked.
  const std::vector<std::string> texts = {"apples pears tart", "apples only guide",
                                          "apples plums pears pie"};
  const auto counts = count_tokens(texts);
  const std::vector<ScoredCandidate> candidates = {{0, 10.0}, {1, 10.0}, {2, 10.0}};
  const auto result = apply_negation_penalty(candidates, {"pears"}, texts, &counts);
  expect(result[0].score < 10.0, "score of document 0", "below 10.0", py_repr(result[0].score));
  expect(result[1].score == 10.0, "score of document 1", "10.0", py_repr(result[1].score));
}

void check_compounding() {
  const std::vector<std::string> texts = {"apples plums pears pie"};
  const auto counts = count_tokens(texts);
  // Both terms are in the one document, so its 10.0 is multiplied by the per-term factor twice.
  // The check wants a result within 0.001 of 0.1.
  const auto result = apply_negation_penalty({{0, 10.0}}, {"pears", "plums"}, texts, &counts);
  expect(std::fabs(result[0].score - 0.1) < 0.001, "compounded score", "about 0.1",
         py_repr(result[0].score));
}

}  // namespace

// Runs the checks in table order and prints a PASS line after each one returns. A failing check's
// exception leaves this function, so the closing line appears only when every check passes.
void run_negation_self_test(std::ostream& out) {
  struct Check {
    const char* name;
    void (*run)();
  };
  // Table order is the printed order, and the tests compare the report text exactly.
  static constexpr Check kChecks[] = {
      {"basic NOT parsing", check_basic_not},
      {"hyphen negation", check_hyphen},
      {"quoted phrase negation", check_quoted},
      {"lowercase 'not' preserved", check_lowercase_not},
      {"penalty application", check_penalty},
      {"compounding penalty", check_compounding},
  };
  out << "Negation handler \u2014 self-test\n\n" << std::flush;
  for (const Check& check : kChecks) {
    check.run();
    // Each line is flushed, so a report cut short by an exception still shows every check that
    // passed.
    out << "  PASS: " << check.name << "\n" << std::flush;
  }
  out << "\n  All self-tests passed.\n" << std::flush;
}

}  // namespace zirn
