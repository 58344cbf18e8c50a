/*
 * Checks parse_query against a table of queries. The expected fields show the order of the take_*
 * steps, how malformed syntax falls through to plain words, the has_structure rule and field-wise
 * equality. Further tests compare the OR scanners with the regular expressions they mirror,
 * including inputs that make the pattern scan the text once per "(".
 */
#include "ranking/query_grammar.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/regex.h"
#include "ranking/or_scan.h"

namespace zirn {
namespace {

using Filters = std::vector<std::pair<std::string, std::string>>;
using Groups = std::vector<std::vector<std::string>>;
using Words = std::vector<std::string>;

struct ParseCase {
  std::string query;
  Words terms;
  Words phrases;
  Filters field_filters;
  Groups or_groups;
  Words negated;
  std::string clean_query;
};

TEST(ParseQuery, TableOfQueries) {
  // "(A OR)" keeps one alternative, because OR needs white space after it. "((a OR b) OR c)"
  // groups up to the first ")", so its inner text is "(a OR b". "x (() y)" yields the group "(()",
  // whose lone alternative "(" becomes the first term. In "(a OR  OR b)" the first separator takes
  // both blanks, leaving "or b".
  const ParseCase cases[] = {
      {"Deep Learning \"Neural Networks\" (GPU OR tpu) title:intro -slow NOT Legacy",
       {"deep", "learning"}, {"Neural Networks"}, {{"title", "intro"}}, {{"gpu", "tpu"}}, {"slow", "legacy"},
       "deep learning neural networks gpu tpu"},
      {"", {}, {}, {}, {}, {}, ""},
      {"   \t ", {}, {}, {}, {}, {}, ""},
      {"a OR b", {"a", "b"}, {}, {}, {}, {}, "a b"},
      {"(A oR B)", {}, {}, {}, {{"a", "b"}}, {}, "a b"},
      {"(single)", {"single"}, {}, {}, {}, {}, "single"},
      {"(A OR)", {"a or"}, {}, {}, {}, {}, "a or"},
      {"(\"a b\" OR c) d", {"c", "d"}, {"a b"}, {}, {}, {}, "c d a b"},
      {"((a OR b) OR c)", {"c)"}, {}, {}, {{"(a", "b"}}, {}, "c) (a b"},
      {"\"see title:foo here\"", {}, {"see   here"}, {{"title", "foo"}}, {}, {}, "see here"},
      {"title : \"x y\" z", {"z"}, {}, {{"title", "x y"}}, {}, {}, "z"},
      {"Title:x subtitle:x tags:y", {"title:x", "subtitle:x", "tags:y"}, {}, {}, {}, {},
       "title:x subtitle:x tags:y"},
      {"x-tag:y", {"x-"}, {}, {{"tag", "y"}}, {}, {}, "x-"},
      {"title:\"\" x", {"x"}, {}, {}, {}, {}, "x"},
      {"tag:a tag:b", {}, {}, {{"tag", "a"}, {"tag", "b"}}, {}, {}, ""},
      {"title:\"Foo bar", {"bar"}, {}, {{"title", "\"foo"}}, {}, {}, "bar"},
      {"title:", {"title:"}, {}, {}, {}, {}, "title:"},
      {"\"unclosed phrase", {"\"unclosed", "phrase"}, {}, {}, {}, {}, "\"unclosed phrase"},
      {"not x", {"x"}, {}, {}, {}, {}, "x"},
      {"NOT-x", {"not-x"}, {}, {}, {}, {}, "not-x"},
      {"NOT NOT x", {"x"}, {}, {}, {}, {"not"}, "x"},
      {"x NOT", {"x"}, {}, {}, {}, {}, "x"},
      {"state-of-the-art", {"state-of-the-art"}, {}, {}, {}, {}, "state-of-the-art"},
      {"x -foo-bar", {"x", "-bar"}, {}, {}, {}, {"foo"}, "x -bar"},
      {"foo -\"bar baz\"", {"foo", "-"}, {"bar baz"}, {}, {}, {}, "foo - bar baz"},
      {"-(a OR b)", {"-"}, {}, {}, {{"a", "b"}}, {}, "- a b"},
      {"a NOT (b OR c)", {"a"}, {}, {}, {{"b", "c"}}, {}, "a b c"},
      {"NOT ÉCOLE -Ärger", {}, {}, {}, {}, {"école", "ärger"}, ""},
      {"foo, bar.", {"foo,", "bar."}, {}, {}, {}, {}, "foo, bar."},
      {"(a\nOR\tb or  c)", {}, {}, {}, {{"a", "b", "c"}}, {}, "a b c"},
      {"x (() y)", {"(", "x", "y)"}, {}, {}, {}, {}, "( x y)"},
      {"(a OR  OR b)", {}, {}, {}, {{"a", "or b"}}, {}, "a or b"},
      {"source:/tmp/report.pdf type:PDF annual", {"annual"}, {},
       {{"source", "/tmp/report.pdf"}, {"type", "pdf"}}, {}, {}, "annual"},
  };
  for (const ParseCase& c : cases) {
    // Field filters are taken before phrases, so "see title:foo here" loses its filter and leaves
    // "see   here". An unclosed quote after title: falls to the bare-value branch. "x -foo-bar"
    // negates foo and keeps -bar, while NOT-x and not x negate nothing.
    const ParsedQuery got = parse_query(c.query);
    EXPECT_EQ(got.terms, c.terms) << c.query;
    EXPECT_EQ(got.phrases, c.phrases) << c.query;
    EXPECT_EQ(got.field_filters, c.field_filters) << c.query;
    EXPECT_EQ(got.or_groups, c.or_groups) << c.query;
    EXPECT_EQ(got.negated, c.negated) << c.query;
    EXPECT_EQ(got.clean_query, c.clean_query) << c.query;
  }
}

TEST(ParseQuery, HasStructureCountsOnlyOperators) {
  // Terms alone do not count, so a one-alternative group and a bare a OR b give no structure.
  EXPECT_TRUE(parse_query("x \"a b\"").has_structure());
  EXPECT_TRUE(parse_query("tag:x").has_structure());
  EXPECT_TRUE(parse_query("(a OR b)").has_structure());
  EXPECT_TRUE(parse_query("x -y").has_structure());
  EXPECT_FALSE(parse_query("plain words (single)").has_structure());
  EXPECT_FALSE(parse_query("a OR b").has_structure());
  EXPECT_FALSE(parse_query("").has_structure());
}

TEST(ParseQuery, RecordsCompareByAllFields) {
  ParsedQuery a;
  ParsedQuery b;
  EXPECT_EQ(a, b);
  // The defaulted operator== compares every field, negated included.
  b.negated.push_back("x");
  EXPECT_NE(a, b);
  EXPECT_EQ(parse_query("x -y"), parse_query("x -y"));
}

// The scanners must find exactly what the patterns find.
TEST(OrScan, GroupsMatchThePattern) {
  const std::string cases[] = {
      "",          "(a OR b)",     "x (() y)",    "((a OR b) OR c)", "(\n)",      "()",
      "(a)(b)",    "((",           "a) (b",       "(é OR ü) ü)",     "( ) ( x )", "(((((x",
      "no groups", ")(", "(a\nb) tail)"};
  for (const std::string& text : cases) {
    // Each span and its inner text must equal what OR_GROUP finds on the same input.
    const std::vector<Regex::Match> want = OR_GROUP().finditer(text);
    const std::vector<OrGroupSpan> got = find_or_groups(text);
    ASSERT_EQ(got.size(), want.size()) << text;
    for (std::size_t idx = 0; idx < got.size(); ++idx) {
      EXPECT_EQ(got[idx].begin, want[idx].start()) << text;
      EXPECT_EQ(got[idx].end, want[idx].end()) << text;
      EXPECT_EQ(got[idx].inner, want[idx].group(1)) << text;
    }
  }
}

TEST(OrScan, SeparatorSplitMatchesThePattern) {
  // The split is case-insensitive like the scanner. The cases include ideographic, no-break, line
  // and paragraph separators, which Python's isspace counts as white space.
  const Regex separator(R"(\s+OR\s+)", Regex::kIgnoreCase);
  const std::string cases[] = {
      "a OR b",       "a or b or c",  "a  OR\tOR b",  " OR a",        "a OR ",       "OR b",
      "a OR",         "aORb",         "a\u3000Or\u00a0b", "a OR OR b", "a oR  b Or\n\nc",
      "x OR y OR z",  "",             "   ",          "a ORb c",      "a\u2028OR\u2029b"};
  for (const std::string& text : cases) {
    // Empty pieces, as from " OR a" or "a OR ", must appear just as the regex split gives them.
    EXPECT_EQ(split_or_separator(text), separator.split(text)) << text;
  }
}

TEST(OrScan, UnclosedParenthesesCostOnePass) {
  // The pattern would rescan the rest of the text from every "(".
  const std::string hostile(20000, '(');
  // 20000 unclosed "(" yield no group and stay one plain word.
  EXPECT_TRUE(find_or_groups(hostile).empty());
  const ParsedQuery parsed = parse_query(hostile);
  EXPECT_TRUE(parsed.or_groups.empty());
  EXPECT_EQ(parsed.terms, Words{hostile});
  const std::string spaces = "a" + std::string(20000, ' ') + "b";
  // A long run of white space with no OR must come back as a single piece.
  EXPECT_EQ(split_or_separator(spaces), Words{spaces});
}

}  // namespace
}  // namespace zirn
