// The negation and grammar stages on the core index's search path.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/negation_stage.h"
#include "ranking/query_grammar_stage.h"

namespace zirn {
namespace {

class QueryStagesTest : public ::testing::Test {
 protected:
  // Stages are cleared before indexing, so any retrieval made before register_query_stages gives
  // the engine's plain ranking, which several tests use as their baseline.
  void SetUp() override {
    engine::clear_stages();
    engine::index_corpus({
        {"brain", "Brain notes", "networks of neural cells: neural tissue forms networks, networks everywhere"},
        {"ml", "Machine learning", "neural networks learn representations from data"},
        {"snake", "Reptiles", "the python snake is a large constrictor python"},
        {"web", "Web frameworks", "python web frameworks such as django"},
        {"pears", "Orchard", "green pears and ripe apples"},
        {"apples", "Orchard notes", "green apples and yellow pears"},
        {"report", "Annual report", "python scripts for the annual report"},
    });
  }
  // The index, the stages and the chunk lookup are all reset here, so the lookup set in
  // FieldFiltersAndOrGroups and any corpus indexed inside a test do not carry into the next test's
  // SetUp.
  void TearDown() override {
    engine::clear_stages();
    set_query_grammar_chunk_lookup({});
    engine::reset_index();
  }

  // Every test that uses the stages registers both of them, negation first and grammar second.
  static void register_query_stages() {
    register_negation_stage();
    register_query_grammar_stage();
  }

  // Returns the ids of at most ten hits, in the order retrieve ranks them.
  static std::vector<std::string> ids(std::string_view query) {
    std::vector<std::string> out;
    for (const engine::RetrievalHit& hit : engine::retrieve(query, 10)) out.push_back(hit.doc_id);
    return out;
  }
  // Returns -1 when the document is not among the first ten hits, so an expected score can never
  // match a missing hit.
  static double score_of(std::string_view query, std::string_view doc_id) {
    for (const engine::RetrievalHit& hit : engine::retrieve(query, 10)) {
      if (hit.doc_id == doc_id) return hit.score;
    }
    return -1;
  }
};

// The plain score is read before the stages exist. Only "ml" holds "neural networks" as adjacent
// words ("brain" has "neural cells" and "neural tissue"), so with the stages it ranks first and
// its score is exactly doubled.
TEST_F(QueryStagesTest, PhraseQueryRanksTheExactPhraseFirst) {
  const double plain = score_of("\"neural networks\"", "ml");
  register_query_stages();
  const std::vector<std::string> ranked = ids("\"neural networks\"");
  ASSERT_FALSE(ranked.empty());
  EXPECT_EQ(ranked.front(), "ml");
  EXPECT_DOUBLE_EQ(score_of("\"neural networks\"", "ml"), 2.0 * plain);
}

TEST_F(QueryStagesTest, NegatedWordPushesDocumentsDown) {
  const double plain = score_of("python", "snake");
  register_query_stages();
  const std::vector<std::string> ranked = ids("python -snake");
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked.back(), "snake");
  EXPECT_DOUBLE_EQ(score_of("python -snake", "snake"), plain * 0.1);
}

// Both orchard documents hold "pears", but only "apples" holds the adjacent words "green apples".
// It is ranked below "pears" and keeps less than half of its plain score, so the negated phrase is
// a penalty and is not treated as a phrase boost.
TEST_F(QueryStagesTest, NegatedPhraseIsPenalisedNotBoosted) {
  register_query_stages();
  const std::vector<std::string> ranked = ids("pears -\"green apples\"");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked, (std::vector<std::string>{"pears", "apples"}));
  EXPECT_LT(score_of("pears -\"green apples\"", "apples"), 0.5 * score_of("pears", "apples"));
}

// Table check of parse_query_negation alone. Operators inside quotes and after a field name stay
// in the clean query. A query made only of negations returns its operands with no negated terms.
// Negated terms come back lowercased, for example "Vitamin" becomes "vitamin" and "B c" becomes "b
// c". A leading "-5" stays as text, but after NOT it becomes the negated term "-5".
TEST(QueryNegation, PhrasesAndFieldFiltersStayWhole) {
  struct Case {
    const char* query;
    const char* clean;
    std::vector<std::string> negated;
  };
  const Case cases[] = {
      {"\"git commit --amend\"", "\"git commit --amend\"", {}},
      {"\"rm -rf !x\" danger -safe", "\"rm -rf !x\" danger", {"safe"}},
      {"title:-draft report -old", "title:-draft report", {"old"}},
      {"source:\"a -b\" x NOT y", "source:\"a -b\" x", {"y"}},
      // The negation library's own phrase forms still negate.
      {"apples -\"green pears\" NOT \"red plums\"", "apples", {"green pears", "red plums"}},
      // Negations only: searched as typed, less every operator.
      {"NOT \"x y\"", "\"x y\"", {}},
      {"NOT zorbliquent", "zorbliquent", {}},
      {"-zorbliquent", "zorbliquent", {}},
      {"NOT NOT x", "x", {}},
      {"NOT -x", "x", {}},
      {"-x   NOT \"y  NOT z\"", "x \"y  NOT z\"", {}},
      {"!-\"A b\" -title:x", "\"A b\" title:x", {}},
      {"plain -words !here", "plain", {"words", "here"}},
      {"-5 degrees \"a  b\"", "-5 degrees \"a  b\"", {}},
      // Repeated operators are one negation; a number after them stays.
      {"library NOT -vitamin", "library", {"vitamin"}},
      {"library --Vitamin !-x -!y", "library", {"vitamin", "x", "y"}},
      {"library NOT NOT -vitamin", "library", {"vitamin"}},
      {"a NOT -\"B c\" d", "a d", {"b c"}},
      {"a !-\"B c\" d", "a d", {"b c"}},
      {"x NOT -5 --7", "x --7", {"-5"}},
      // Our own key marks typed by the user are text like any other.
      {"NOT a -b\uE000", "a b\uE000", {}},
      {"x -y \uE0000\uE001 \"\uE0000\uE001\"", "x \uE0000\uE001 \"\uE0000\uE001\"", {"y"}},
      {"x -\"\uE000 Z\" -title:\uE0001\uE001", "x", {"\uE000 z", "title:\uE0001\uE001"}},
  };
  // Each failure message carries the row's query, so a failing row can be found in the table.
  for (const Case& c : cases) {
    const NegationResult result = parse_query_negation(c.query);
    EXPECT_EQ(result.clean_query, c.clean) << c.query;
    EXPECT_EQ(result.negated, c.negated) << c.query;
  }
}

// A lone NOT is the operator, as "-" is: the query searches what the
// hyphen's does, score for score, and its "not" is no search word.
TEST_F(QueryStagesTest, LoneNotSearchesWhatALoneHyphenDoes) {
  // The expected counts below are those of these three documents. "python" is in two of them,
  // "the" and "the tests" are only in "plain", and both "phrase" and "prose" hold the word "not".
  engine::index_corpus({
      {"plain", "Scripts", "python scripts run the tests"},
      {"phrase", "Reptiles", "this is not python but a snake"},
      {"prose", "Advice", "do not panic"},
  });
  register_query_stages();
  struct Case {
    const char* operand;
    std::size_t want_hits;
  };
  // If "NOT" were searched as a word, "phrase" and "prose" would turn up as hits. "zorbliquent" is
  // in no document, so it must give zero hits in both forms.
  const Case cases[] = {{"zorbliquent", 0}, {"python", 2}, {"the", 1}, {"\"the tests\"", 1}};
  for (const Case& c : cases) {
    const std::string with_not = std::string("NOT ") + c.operand;
    const std::string with_hyphen = std::string("-") + c.operand;
    const std::vector<engine::RetrievalHit> got = engine::retrieve(with_not, 10);
    const std::vector<engine::RetrievalHit> want = engine::retrieve(with_hyphen, 10);
    // The expected count is checked against the hyphen form. The NOT form then has to match that
    // result hit by hit, by id and by exact score.
    EXPECT_EQ(want.size(), c.want_hits) << with_hyphen;
    ASSERT_EQ(got.size(), want.size()) << with_not;
    for (std::size_t at = 0; at < got.size(); ++at) {
      EXPECT_EQ(got[at].doc_id, want[at].doc_id) << with_not << " #" << at;
      EXPECT_DOUBLE_EQ(got[at].score, want[at].score) << with_not << " #" << at;
    }
  }
}

// "NOT x", "-x" and "!x" are one negation wherever they stand and however
// they mix: each query of a row answers what the row's plain query does,
// hit for hit and score for score. A query of negations only searches the
// words its operators stand before.
TEST_F(QueryStagesTest, EverySpellingOfANegationIsOneThing) {
  engine::index_corpus({
      {"v", "Blood", "vitamin levels in the blood"},
      {"i", "Sugar", "insulin and glucose"},
      {"vi", "Both", "vitamin and insulin together"},
      {"lib", "Town", "the library opens daily"},
      {"libv", "Posters", "library cards and vitamin posters"},
      {"gp", "Orchard", "green pears and ripe apples"},
      {"ga", "Orchard notes", "green apples and yellow pears"},
  });
  register_query_stages();
  struct Case {
    const char* same_as;
    std::vector<const char*> queries;
  };
  // Each row's first string is the plain query. Every spelling in its list must answer exactly as
  // that plain query does. The rows cover NOT, "-" and "!" mixed, negations only, a plain word
  // with penalties, operators before an unclosed quote, repeated operators, and text holding
  // U+E000 and U+E001.
  const Case cases[] = {
      {"vitamin insulin",
       {"NOT vitamin -insulin", "-vitamin NOT insulin", "-vitamin -insulin", "NOT vitamin NOT insulin",
        "!vitamin -insulin", "NOT vitamin !insulin", "-vitamin !insulin"}},
      {"zorbliquent library", {"NOT zorbliquent -library", "-zorbliquent NOT library", "!zorbliquent -library"}},
      {"vitamin insulin library",
       {"NOT vitamin -insulin NOT library", "-vitamin NOT insulin -library", "-vitamin -insulin NOT library",
        "NOT vitamin NOT insulin -library"}},
      {"\"green pears\" apples",
       {"NOT \"green pears\" -apples", "-\"green pears\" NOT apples", "-\"green pears\" -apples",
        "NOT \"green pears\" NOT apples", "!\"green pears\" -apples", "-\"green pears\" !apples"}},
      // A word to search: the negations are penalties wherever they stand.
      {"library -vitamin -insulin",
       {"library NOT vitamin -insulin", "NOT vitamin library -insulin", "-vitamin NOT insulin library",
        "NOT vitamin NOT insulin library", "library !vitamin NOT insulin"}},
      // An operator whose phrase never closes negates nothing.
      {"vitamin", {"-\"vitamin", "!\"vitamin", "NOT \"vitamin", "not \"vitamin", "Not \"vitamin"}},
      {"library", {"library -\"vitamin", "library NOT \"vitamin", "library not \"vitamin", "NOT \"vitamin library",
                   "library !\"vitamin", "library NOT NOT \"vitamin", "library NOT -\"vitamin"}},
      {"library cards", {"library -\"vitamin cards", "library NOT \"vitamin cards", "NOT \"vitamin library cards"}},
      // Repeated operators are one negation.
      {"library -vitamin",
       {"library NOT -vitamin", "library --vitamin", "library !-vitamin", "NOT -vitamin library",
        "library NOT NOT -vitamin"}},
      {"apples -\"green pears\" yellow",
       {"apples NOT -\"green pears\" yellow", "apples !-\"green pears\" yellow", "apples --\"green pears\" yellow"}},
      // Text that holds our own key marks (U+E000, U+E001).
      {"vitamin insulin\uE000",
       {"!vitamin !insulin\uE000", "-vitamin -insulin\uE000", "NOT vitamin NOT insulin\uE000",
        "NOT vitamin -insulin\uE000"}},
      {"library -vitamin \uE0000\uE001", {"library NOT vitamin \uE0000\uE001", "library !vitamin \uE0000\uE001"}},
  };
  // The plain query must itself have hits, so a row cannot pass because both sides return nothing.
  // Then each spelling must match it in count, order, ids and exact scores.
  for (const Case& c : cases) {
    const std::vector<engine::RetrievalHit> want = engine::retrieve(c.same_as, 10);
    EXPECT_FALSE(want.empty()) << c.same_as;
    for (const char* query : c.queries) {
      const std::vector<engine::RetrievalHit> got = engine::retrieve(query, 10);
      ASSERT_EQ(got.size(), want.size()) << query << " vs " << c.same_as;
      for (std::size_t at = 0; at < got.size(); ++at) {
        EXPECT_EQ(got[at].doc_id, want[at].doc_id) << query << " #" << at;
        EXPECT_DOUBLE_EQ(got[at].score, want[at].score) << query << " #" << at;
      }
    }
  }
}

// Only "exact" holds the three words in a row. Its score with the phrase is exactly twice its
// score for the same words unquoted, so the "--" inside the quotes does not stop the boost.
TEST_F(QueryStagesTest, PhraseWithFlagsKeepsItsBoost) {
  engine::index_corpus({
      {"exact", "Git notes", "to fix it run git commit --amend now"},
      {"apart", "Git notes", "git commit first, then amend the commit message with git"},
  });
  register_query_stages();
  const std::vector<std::string> ranked = ids("\"git commit --amend\"");
  ASSERT_EQ(ranked.size(), 2u);
  EXPECT_EQ(ranked.front(), "exact");
  EXPECT_DOUBLE_EQ(score_of("\"git commit --amend\"", "exact"), 2.0 * score_of("git commit amend", "exact"));
}

TEST_F(QueryStagesTest, FieldFiltersAndOrGroups) {
  register_query_stages();
  // Of the three python documents, only "report" has "annual" in its title.
  EXPECT_EQ(ids("python title:annual"), std::vector<std::string>{"report"});
  // Without a chunk lookup only the title is known; with one, the other fields too.
  EXPECT_TRUE(ids("python type:code").empty());
  // The lookup gives source_name "code" to "web" alone and "notes" to every other document, so
  // type:code matches "web" once the lookup is set.
  set_query_grammar_chunk_lookup([](std::string_view doc_id) -> std::optional<ChunkFields> {
    ChunkFields fields;
    fields.source_name = doc_id == "web" ? "code" : "notes";
    return fields;
  });
  EXPECT_EQ(ids("python type:code"), std::vector<std::string>{"web"});

  // The group searches its alternatives, and a hit holding one gains 1.3.
  const double plain = score_of("pears ripe yellow", "pears");  // its clean query
  // The baseline is the query with the group's words spelled out. "pears" holds "ripe", so the
  // grouped query scores it 1.3 times that baseline.
  EXPECT_DOUBLE_EQ(score_of("(ripe OR yellow) pears", "pears"), plain * 1.3);
}

}  // namespace
}  // namespace zirn
