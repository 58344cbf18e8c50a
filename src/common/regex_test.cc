/*
 * Checks that Regex follows Python re behaviour: empty-match stepping in finditer, the shape
 * findall takes from the group count, sub with templates and callbacks, split with groups and
 * maxsplit, anchors, escapes and flags over UTF-8, group positions, errors, the backtracking
 * limit, regex_escape, and one Regex shared across threads. Most tests are tables of pattern,
 * subject and expected spans or strings, and print the pattern on failure.
 */
#include "common/regex.h"

#include <gtest/gtest.h>

#include <thread>

namespace zirn {
namespace {

using Spans = std::vector<std::pair<std::size_t, std::size_t>>;

// Collects the byte span of each match finditer returns, in order.
Spans spans_of(const Regex& regex, std::string_view subject) {
  Spans out;
  for (const auto& match : regex.finditer(subject)) out.emplace_back(match.start(), match.end());
  return out;
}

TEST(Regex, FinditerHandlesEmptyMatchesLikePython) {
  struct Case {
    std::string_view pattern, subject;
    Spans want;  // byte offsets
  };
  // Example: \w* on "ab cd" gives (0,2). An empty match at 2 is then allowed because the last
  // match was not empty. Then come (3,5) and the empty match at the end, (5,5).
  const Case cases[] = {
      {R"(\w*)", "ab cd", {{0, 2}, {2, 2}, {3, 5}, {5, 5}}},
      {"|a", "a", {{0, 0}, {0, 1}, {1, 1}}},
      {"x*", "axbxx", {{0, 0}, {1, 2}, {2, 2}, {3, 5}, {5, 5}}},
      {"", "h\xC3\xA9llo", {{0, 0}, {1, 1}, {3, 3}, {4, 4}, {5, 5}, {6, 6}}},  // steps whole code points
      {R"(\b)", "a b", {{0, 0}, {1, 1}, {2, 2}, {3, 3}}},
      {R"(\d+)", "a1b22c333", {{1, 2}, {3, 5}, {6, 9}}},
  };
  for (const Case& c : cases) EXPECT_EQ(spans_of(Regex(c.pattern), c.subject), c.want) << c.pattern;
}

TEST(Regex, FindallShapesFollowGroupCount) {
  EXPECT_EQ(Regex(R"(\d+)").findall("a1b22"), (std::vector<std::string>{"1", "22"}));
  EXPECT_EQ(Regex("(a)|b").findall("ab"), (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(Regex(R"((\w)(\d))").findall("a1 b2"), (std::vector<std::string>{"a\x1f" "1", "b\x1f" "2"}));
}

TEST(Regex, SubExpandsTemplates) {
  struct Case {
    std::string_view pattern, replacement, subject, want;
    std::size_t count;
  };
  // "x*" on "abxd" matches empty at 0 and 1, then "x" at (2,3), then empty at 3 and 4. The empty
  // match right after the "x" is why "--" appears.
  const Case cases[] = {
      {"x*", "-", "abxd", "-a-b--d-", 0},
      {R"((\w+)@(\w+))", R"(\2 at \1)", "joe@site ann@web", "site at joe web at ann", 0},
      {R"((?P<w>\w+))", R"(<\g<w>>)", "a b", "<a> <b>", 0},
      {R"((\w+))", R"(<\g<1>\g<0>>)", "ab", "<abab>", 0},
      {"(a)|b", R"([\1])", "ab", "[a][]", 0},
      {"a", R"(\n\\)", "bab", "b\n\\b", 0},
      {R"(\d)", "#", "a1b2c3", "a#b#c3", 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Regex(c.pattern).sub(c.replacement, c.subject, c.count), c.want) << c.pattern;
  }
  // The pattern has one group, so \2 is out of range and throws.
  EXPECT_THROW(Regex("(a)").sub(R"(\2)", "a"), std::invalid_argument);
  EXPECT_THROW(Regex("(a)").sub(R"(\g<nope>)", "a"), std::invalid_argument);
  // Exercises the callback overload of sub, which gets each Match.
  auto upper = [](const Regex::Match& m) { return "<" + m.str() + ">"; };
  EXPECT_EQ(Regex(R"(\d+)").sub(upper, "a12b3"), "a<12>b<3>");
}

TEST(Regex, SplitIncludesGroupsAndHonoursMaxsplit) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Regex(R"((,)\s*)").split("a, b,c"), (V{"a", ",", "b", ",", "c"}));
  EXPECT_EQ(Regex(R"(\s+)").split("a b  c", 1), (V{"a", "b  c"}));
  EXPECT_EQ(Regex("x*").split("axbc"), (V{"", "a", "", "b", "c", ""}));
  EXPECT_EQ(Regex("(a)|b").split("cbdae"), (V{"c", "", "d", "a", "e"}));  // unmatched group -> ""
}

TEST(Regex, PythonSemanticsOfAnchorsAndClasses) {
  EXPECT_TRUE(Regex("a$").search("a\n"));
  EXPECT_FALSE(Regex(R"(a\Z)").search("a\n"));  // Python's \Z is the absolute end
  EXPECT_TRUE(Regex(R"(a\Z)").search("xa"));
  // The Python escapes are turned into \x{...} before compiling.
  EXPECT_TRUE(Regex(R"(\u00e9)").fullmatch("\xC3\xA9"));
  EXPECT_TRUE(Regex(R"(\U0001F600)").fullmatch("\xF0\x9F\x98\x80"));
  // \Q...\E is left untouched, so the \Z inside stays literal.
  EXPECT_TRUE(Regex(R"(\Q\Z\E)").fullmatch("\\Z"));
  // UCP makes \w match letters and digits beyond ASCII.
  EXPECT_EQ(Regex(R"(\w+)").findall("h\xC3\xA9llo w\xC3\xB6rld_1 \xD9\xA3"),
            (std::vector<std::string>{"h\xC3\xA9llo", "w\xC3\xB6rld_1", "\xD9\xA3"}));
  EXPECT_EQ(Regex("stra\xC3\x9F" "e", Regex::kIgnoreCase).findall("STRASSE Stra\xC3\x9F" "e STRA\xE1\xBA\x9E" "E"),
            (std::vector<std::string>{"Stra\xC3\x9F" "e", "STRA\xE1\xBA\x9E" "E"}));
  EXPECT_FALSE(Regex("a.b").search("a\nb"));
  EXPECT_TRUE(Regex("a.b", Regex::kDotAll).search("a\nb"));
  EXPECT_EQ(Regex("^x", Regex::kMultiline).findall("x\nx").size(), 2u);
  EXPECT_TRUE(Regex("a b # comment", Regex::kVerbose).fullmatch("ab"));
}

TEST(Regex, MatchAndSearchPositionsAndGroups) {
  Regex regex(R"((?P<key>\w+)=(\d+)?)");
  // The search starts at byte 1 and finds the match at 2. The optional group 2 did not take part.
  auto match = regex.search("  k=", 1);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->start(), 2u);
  EXPECT_EQ(match->str(1), "k");
  EXPECT_FALSE(match->has(2));
  EXPECT_EQ(match->start(2), std::string::npos);
  EXPECT_EQ(match->named_index("key"), 1);
  EXPECT_FALSE(match->named_index("nope"));
  EXPECT_EQ(match->group_count(), 2);
  // match is anchored at pos 0, where there is a space.
  EXPECT_FALSE(regex.match("  k=1"));
  EXPECT_TRUE(regex.match("  k=1", 2));
  EXPECT_FALSE(regex.fullmatch("k=1 "));
  // A pos of 10 is past the end of the subject, so it is no match rather than an error.
  EXPECT_FALSE(regex.search("k=1", 10));
}

TEST(Regex, BadPatternThrowsAndInvalidUtf8NeverMatchesAcrossIt) {
  EXPECT_THROW(Regex("(unclosed"), std::invalid_argument);
  // The invalid byte can't be matched, so it splits the run of \w into two matches.
  EXPECT_EQ(Regex(R"(\w+)").findall("ab\xff" "cd"), (std::vector<std::string>{"ab", "cd"}));
}

TEST(Regex, CatastrophicBacktrackingCountsAsNoMatch) {
  // Nested quantifiers on 40 'a's followed by 'b' backtrack until the match limit stops them,
  // which counts as no match.
  Regex regex("(a+)+$");
  std::string subject(40, 'a');
  subject += 'b';
  EXPECT_FALSE(regex.search(subject));
}

TEST(Regex, EscapeMakesLiterals) {
  const std::string text = "a.b*c (d) \xC3\xA9_1-2#[x]\\$^";
  EXPECT_TRUE(Regex(regex_escape(text)).fullmatch(text));
  // Verbose mode would drop unescaped spaces and everything after "#", so this shows both were
  // escaped.
  EXPECT_TRUE(Regex(regex_escape(text), Regex::kVerbose).fullmatch(text));
  EXPECT_EQ(regex_escape("a.b"), "a\\.b");
}

TEST(Regex, SharedBetweenThreads) {
  Regex regex(R"((\d+)-(\d+))");
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      // Each finditer finds 3 matches, so 4 threads times 500 runs make 6000. Each thread has its
      // own match context.
      for (int i = 0; i < 500; ++i) found += static_cast<int>(regex.finditer("1-2 33-44 x 5-6").size());
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(found.load(), 4 * 500 * 3);
}

}  // namespace
}  // namespace zirn
