/*
 * Tests the negation library end to end. A table checks how parse_negation splits queries into a
 * clean query and negated terms, and further cases cover unclosed and blank quoted phrases, the
 * two extraction steps on their own, and the shared regex patterns. Both forms of
 * apply_negation_penalty run on one set of documents, and the callback form must give the same
 * results as the list form. The last tests check that the self-test report matches byte for byte,
 * both in-process and from the separate program.
 */
#include "ranking/negation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "common/process.h"
#include "common/regex.h"
#include "common/text.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn {
namespace {

using Words = std::vector<std::string>;

// One query with the clean query and negated terms parse_negation must return for it.
struct NegationCase {
  std::string query;
  std::string clean_query;
  Words negated;
};

// Only upper-case NOT is an operator before a bare word, while any case works before a quoted
// phrase. A query made only of negations comes back whole. A "-" or "!" before a number, alone, or
// inside a word negates nothing. "NOT -pears" negates "-pears" as written.
TEST(ParseNegation, TableOfQueries) {
  const NegationCase cases[] = {
      {"apples NOT pears", "apples", {"pears"}},
      {"apples -pears -q+a", "apples", {"pears", "q+a"}},
      {"apples NOT pears -q+a", "apples", {"pears", "q+a"}},
      {"apples !pears", "apples", {"pears"}},
      {"apples -\"green pears\"", "apples", {"green pears"}},
      {"apples NOT \"green pears\"", "apples", {"green pears"}},
      {"apples NOT \"GREEN Pears\"", "apples", {"green pears"}},
      {"whether or not to peel apples", "whether or not to peel apples", {}},
      {"apples not pears", "apples not pears", {}},
      {"apples Not pears", "apples Not pears", {}},
      {"apples not \"green pears\"", "apples", {"green pears"}},
      {"apples nOt \"green pears\"", "apples", {"green pears"}},
      {"NOT pears", "NOT pears", {}},
      {"-pears", "-pears", {}},
      {"", "", {}},
      {"   ", "   ", {}},
      {"  apples \t\n pears  ", "apples pears", {}},
      {"apples NOT", "apples NOT", {}},
      {"apples NOT NOT pears", "apples", {"pears"}},
      {"apples NOT - pears", "apples - pears", {}},
      {"apples NOT ! pears", "apples ! pears", {}},
      {"apples NOT -pears", "apples", {"-pears"}},
      {"apples NOT !pears", "apples", {"!pears"}},
      {"apples -5 !7 -inf -1.5e3 -.5 -1_000 -nan", "apples -5 !7 -inf -1.5e3 -.5 -1_000 -nan", {}},
      {"apples-pears", "apples-pears", {}},
      {"apples-\"green pears\"", "apples-\"green pears\"", {}},
      {"apples -\"green pears", "apples pears", {}},
      {"apples NOT \"green pears", "apples \"green pears", {}},
      {"apples NOT pears -\"green figs\"", "apples", {"green figs", "pears"}},
      {"apples -pears NOT pears", "apples", {"pears", "pears"}},
      {"-\"  \"", "-\"  \"", {}},
      {"apples - pears", "apples - pears", {}},
      {"apples ! pears", "apples ! pears", {}},
      {"apples -Äpfel", "apples", {"äpfel"}},
      {"a -\"x\"-\"y\"", "a", {"x"}},
      {"NOT \"a b\" c", "c", {"a b"}},
      {"apples !\"Green Pears\"", "apples", {"green pears"}},
  };
  // The query is streamed with each failure, so a failing row names itself.
  for (const NegationCase& c : cases) {
    const NegationResult got = parse_negation(c.query);
    EXPECT_EQ(got.clean_query, c.clean_query) << c.query;
    EXPECT_EQ(got.negated, c.negated) << c.query;
  }
  // A missing query gives the default result, an empty clean query with no terms.
  EXPECT_EQ(parse_negation(std::nullopt), NegationResult{});
}

// An operator whose quoted phrase never closes negates nothing and is
// dropped; when that leaves nothing to search, the query is searched as
// typed, like a query of negations only, instead of as the empty query.
TEST(ParseNegation, UnclosedNegatedPhraseAloneIsSearchedAsTyped) {
  // An unclosed phrase after "-" or "!" is dropped. When nothing else is left to search, the raw
  // text is kept, surrounding blanks included. With "-\"foo bar" the word "bar" remains, so only
  // "bar" is searched.
  const NegationCase cases[] = {
      {"-\"foo", "-\"foo", {}},
      {"!\"foo", "!\"foo", {}},
      {"  -\"foo  ", "  -\"foo  ", {}},
      {"-\"foo -pears", "-\"foo -pears", {}},
      {"-\"foo bar", "bar", {}},
      {"NOT \"foo", "\"foo", {}},
  };
  for (const NegationCase& c : cases) {
    EXPECT_EQ(parse_negation(c.query), (NegationResult{c.clean_query, c.negated})) << c.query;
  }
}

TEST(ParseNegation, BlankNegatedPhraseNegatesNothing) {
  // A blank term would be "found" in every document and divide every score by 10.
  EXPECT_EQ(parse_negation("apples -\"  \""), (NegationResult{"apples", {}}));
  // A tab between the quotes is blank too, and the later "-pears" is still taken.
  EXPECT_EQ(parse_negation("apples NOT \"\t\" -pears"), (NegationResult{"apples", {"pears"}}));
}

TEST(ParseNegation, StepsRunSeparately) {
  // The quoted step leaves blanks where the phrase was ("a   d") and keeps a blank phrase as an
  // empty term. The bare-word step trims the clean query and closes up its gaps.
  EXPECT_EQ(_extract_negated_quoted("a -\"b c\"  d"), (NegationResult{"a   d", {"b c"}}));
  EXPECT_EQ(_extract_negated_quoted("a -\"  \""), (NegationResult{"a ", {""}}));
  EXPECT_EQ(_extract_negated_terms("  a  NOT b -c  "), (NegationResult{"a", {"b", "c"}}));
}

TEST(ParseNegation, UnusedPatternsAreProvided) {
  // An empty pair of quotes is no phrase: the next one starts at its second quote.
  EXPECT_EQ(QUOTED_PHRASE_RE().findall("say \"a b\" and \"\" or \"c\""), (Words{"a b", " or "}));
  // Tokens keep "+", "#", a leading dot, underscores and inner hyphens, but not the trailing "!".
  EXPECT_EQ(TOKEN_SPLIT_RE().findall("C++ and C# vs .NET_x-y!"), (Words{"C++", "and", "C#", "vs", ".NET_x-y"}));
}

// Documents of the worked example, with token counts from splitting at blanks.
struct Documents {
  // Declared before counts, so the texts are set when the constructor body builds one engaged
  // count map per text.
  std::vector<std::string> texts = {"apples pears tart", "apples only guide", "apples plums pears pie"};
  std::vector<std::optional<TokenCounts>> counts;
  Documents() {
    for (const std::string& text : texts) {
      TokenCounts map;
      for (const std::string& word : split_whitespace(text)) ++map[word];
      counts.emplace_back(std::move(map));
    }
  }
};

// Scores alone, in candidate order, for comparing whole lists.
std::vector<double> scores(const std::vector<ScoredCandidate>& list) {
  std::vector<double> out;
  for (const ScoredCandidate& c : list) out.push_back(c.score);
  return out;
}

TEST(NegationPenalty, WorkedExample) {
  const Documents docs;
  const std::vector<ScoredCandidate> candidates = {{0, 10.0}, {1, 10.0}, {2, 10.0}};
  // One "pears" takes documents 0 and 2 from 10.0 to 1.0, a factor of 0.1 per found term. Document
  // 1 has no pears and keeps 10.0.
  EXPECT_EQ(scores(apply_negation_penalty(candidates, {"pears"}, docs.texts, &docs.counts)),
            (std::vector<double>{1.0, 10.0, 1.0}));
  const auto both = apply_negation_penalty(candidates, {"pears", "plums"}, docs.texts, &docs.counts);
  EXPECT_DOUBLE_EQ(both[0].score, 1.0);
  EXPECT_DOUBLE_EQ(both[1].score, 10.0);
  // Document 2 holds both terms, so 10.0 × 0.1 × 0.1 = 0.1. Document 0 holds only pears and gets
  // 1.0.
  EXPECT_NEAR(both[2].score, 0.1, 1e-12);
  // The document index comes through unchanged with the new score.
  EXPECT_EQ(both[2].doc_index, 2u);
}

TEST(NegationPenalty, EdgeCases) {
  const Documents docs;
  // Index 7 is past the three texts, and index 0 starts at a zero score.
  const std::vector<ScoredCandidate> candidates = {{2, 5.0}, {0, 0.0}, {7, 3.0}};
  // Nothing to do: a copy.
  EXPECT_EQ(apply_negation_penalty(candidates, {}, docs.texts, &docs.counts), candidates);
  EXPECT_TRUE(apply_negation_penalty({}, {"pears"}, docs.texts, nullptr).empty());
  // Index past the end reads as empty text; zero stays zero; places are kept.
  const auto result = apply_negation_penalty(candidates, {"pears"}, docs.texts, nullptr);
  // Document 2 holds pears, giving 5.0 × 0.1. Zero times the factor stays 0.0. Document 7 reads as
  // empty text, keeps 3.0, and stays in third place.
  EXPECT_EQ(scores(result), (std::vector<double>{5.0 * 0.1, 0.0, 3.0}));
  // A term listed twice counts twice.
  EXPECT_NEAR(apply_negation_penalty({{0, 10.0}}, {"pears", "pears"}, docs.texts, nullptr)[0].score, 0.1, 1e-12);
  // Blank terms are ignored, never found everywhere.
  EXPECT_EQ(apply_negation_penalty(candidates, {"", "  "}, docs.texts, nullptr), candidates);
}

// The token counts can hold tokens that are not in the text, and a hit there counts.
TEST(NegationPenalty, TokenCountsOnlyAnswerYes) {
  const std::vector<std::string> texts = {"studying cats"};
  std::vector<std::optional<TokenCounts>> counts = {TokenCounts{{"studi", 1}}};
  EXPECT_DOUBLE_EQ(apply_negation_penalty({{0, 1.0}}, {"studi"}, texts, &counts)[0].score, 0.1);
  // "cat" is not in the counts, but it is a substring of "cats", so the text fallback still
  // penalises it.
  EXPECT_DOUBLE_EQ(apply_negation_penalty({{0, 1.0}}, {"cat"}, texts, &counts)[0].score, 0.1);
  std::vector<std::optional<TokenCounts>> absent = {std::nullopt};
  // With no counts for the document only the text decides, and "studying" does not contain
  // "studi".
  EXPECT_DOUBLE_EQ(apply_negation_penalty({{0, 1.0}}, {"studi"}, texts, &absent)[0].score, 1.0);
}

TEST(NegationPenalty, PresenceTests) {
  // Single words match as substrings, not whole words.
  EXPECT_TRUE(_term_in_doc("cat", "a category", nullptr));
  EXPECT_TRUE(_term_in_doc("green pears", "ripe green pears", nullptr));
  // Phrase blanks must match exactly, so a double space in the text is no match, and swapped word
  // order fails too.
  EXPECT_FALSE(_term_in_doc("green pears", "green  pears", nullptr));
  EXPECT_FALSE(_term_in_doc("green pears", "pears green", nullptr));
  // A phrase that is one word after trimming is matched as that word, and the phrase is lowercased
  // first.
  EXPECT_TRUE(_phrase_in_text("  Pears ", "green pears"));
  EXPECT_TRUE(_phrase_in_text("Green Pears", "green pears"));
}

TEST(NegationPenalty, LookupFormMatchesListForm) {
  const Documents docs;
  // Document 9 has neither text nor counts in either form.
  const std::vector<ScoredCandidate> candidates = {{0, 10.0}, {1, 10.0}, {2, 10.0}, {9, 1.0}};
  const Words terms = {"pears", "green pears", "plum", "tart"};
  int text_reads = 0;
  const LowerTextFn lower_text = [&](std::size_t doc) {
    ++text_reads;
    // The texts are already lowercase, so they are returned as they stand, as the callback form
    // requires.
    return doc < docs.texts.size() ? docs.texts[doc] : std::string();
  };
  const HasTokenFn has_token = [&](std::size_t doc, std::string_view token) {
    // Every count map is engaged by the Documents constructor, so dereferencing is fine for any
    // index in range.
    return doc < docs.counts.size() && docs.counts[doc]->contains(std::string(token));
  };
  EXPECT_EQ(apply_negation_penalty(candidates, terms, lower_text, has_token),
            apply_negation_penalty(candidates, terms, docs.texts, &docs.counts));
  // Four candidates allow at most four reads, one per candidate, however many terms need the text.
  EXPECT_LE(text_reads, 4);  // at most one text read per candidate
}

TEST(NegationSelfTest, PrintsEveryGroup) {
  std::ostringstream out;
  run_negation_self_test(out);
  // The exact report, including the dash in the header and the blank lines around the PASS lines.
  EXPECT_EQ(out.str(),
            "Negation handler \u2014 self-test\n\n"
            "  PASS: basic NOT parsing\n"
            "  PASS: hyphen negation\n"
            "  PASS: quoted phrase negation\n"
            "  PASS: lowercase 'not' preserved\n"
            "  PASS: penalty application\n"
            "  PASS: compounding penalty\n"
            "\n  All self-tests passed.\n");
}

TEST(NegationSelfTest, ProgramPrintsTheReport) {
  ProcessOptions options;
  // The program is found under the build directory's bin folder and gets the shared event timeout.
  options.argv = {(testing::binary_dir() / "bin" / "zirn-negation").string()};
  options.timeout_seconds = testing::EVENT_WAIT_SECONDS;
  const ProcessResult result = run_process(options);
  // Asserted first, so a process that never started stops here with its error shown.
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 0) << result.err;
  std::ostringstream expected;
  run_negation_self_test(expected);
  // The program's standard output must equal the report printed in-process.
  EXPECT_EQ(result.out, expected.str());
}

}  // namespace
}  // namespace zirn
