/*
 * Pins the behavior of the shared vocabulary: code-path detection and the strict-majority rule,
 * source labels, citation parsing with saturation, confidence lookup, AnswerForge::_parse_outline
 * and the section pool. Table-driven cases stream their input on failure, so a failing message
 * names its row.
 */
#include "llm/forge_vocabulary.h"

#include <gtest/gtest.h>

#include <limits>

#include "llm/answer_forge.h"

namespace zirn {
namespace {

using Numbers = std::set<std::size_t>;
using Titles = std::vector<std::string>;

// Builds a result with only source, title and line set; std::nullopt leaves a field absent, which
// is not the same as an empty string.
AnswerSource at(std::optional<std::string> source, std::optional<std::string> title = std::nullopt,
                std::optional<std::int64_t> line = std::nullopt) {
  AnswerSource result;
  result.source = std::move(source);
  result.title = std::move(title);
  result.line = line;
  return result;
}

TEST(CodePathTest, ExtensionOfTheLastComponent) {
  struct Case {
    const char* path;
    bool code;
  };
  // Case is folded before the lookup ("src/a.PY", "k/start.S"), a dot in a directory name does not
  // count, and the lone "." of "x." is no extension.
  const Case cases[] = {{"src/a.PY", true},     {"lib/x.Rs", true},      {"k/start.S", true},  {"a/b.tar.cc", true},
                        {"notes.md", false},    {"Makefile", false},     {".bashrc", false},   {"dir.c/readme", false},
                        {"", false},            {"archive.tar.gz", false}, {"..hidden.c", true}, {"x.", false}};
  for (const Case& c : cases) EXPECT_EQ(_is_code_result(c.path), c.code) << c.path;
  EXPECT_EQ(CODE_EXTENSIONS.size(), 53u);
}

TEST(CodePathTest, StrictlyMoreThanHalfIsCodeLike) {
  EXPECT_FALSE(is_code_like({}));
  // Two code paths of four is exactly half and fails, while three of five passes.
  EXPECT_FALSE(is_code_like({at("a.c"), at("b.c"), at("x.md"), at("y.md")}));
  EXPECT_TRUE(is_code_like({at("a.c"), at("b.c"), at("c.c"), at("x.md"), at("y.md")}));
  // No source: the title decides; neither still counts as an entry.
  EXPECT_TRUE(is_code_like({at(std::nullopt, "t.go")}));
  // The entry with neither source nor title counts toward the total, so one code path of two
  // fails.
  EXPECT_FALSE(is_code_like({at(std::nullopt, "t.go"), at(std::nullopt)}));
  EXPECT_EQ(&system_prompt_for({at("a.c")}), &SYSTEM_CODE);
  EXPECT_EQ(&system_prompt_for({at("a.txt")}), &SYSTEM_DOCUMENT);
}

TEST(SourceLabelTest, PathAndLine) {
  EXPECT_EQ(source_label(at("a/b.md", "T", 12)), "a/b.md:12");
  EXPECT_EQ(source_label(at("a/b.md", "T", 0)), "a/b.md");
  EXPECT_EQ(source_label(at("a/b.md")), "a/b.md");
  EXPECT_EQ(source_label(at(std::nullopt, "Title", 3)), "Title:3");
  EXPECT_EQ(source_label(at(std::nullopt)), "unknown");
  EXPECT_EQ(source_label(at("")), "");  // a present key wins whatever its value
}

TEST(CitationPatternTest, FindsBracketedNumbersOnly) {
  struct Case {
    const char* text;
    Numbers numbered;
    Numbers keyword;
  };
  const Case cases[] = {
      {"see [1] and [12]", {1, 12}, {}},
      {"[1, 2] [ 3] [a] [K3] [k4]", {}, {3}},
      {"[03] counts as 3", {3}, {}},
      {"[[5]]", {5}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cited_numbers(CITE_NUM_RE(), c.text), c.numbered) << c.text;
    EXPECT_EQ(cited_numbers(CITE_KW_RE(), c.text), c.keyword) << c.text;
  }
}

TEST(CitationPatternTest, HugeNumbersSaturateInsteadOfFailing) {
  const Numbers got = cited_numbers(CITE_NUM_RE(), "[99999999999999999999999] [2]");
  EXPECT_EQ(got, (Numbers{2, std::numeric_limits<std::size_t>::max()}));
}

TEST(ConfidenceModifierTest, OnlyMediumAndLowAddText) {
  EXPECT_EQ(confidence_modifier("HIGH"), "");
  EXPECT_EQ(confidence_modifier("NONE"), "");
  EXPECT_EQ(confidence_modifier("high"), "");
  EXPECT_EQ(confidence_modifier("MEDIUM").rfind("\nRetrieval confidence is MEDIUM — ", 0), 0u);
  EXPECT_EQ(confidence_modifier("LOW").rfind("\nRetrieval confidence is LOW — ", 0), 0u);
}

TEST(OutlineTest, StripsNumbersThenBulletsAndKeepsSensibleLengths) {
  // Each line is trimmed and loses one leading number marker, then one bullet marker, and blank
  // lines vanish.
  EXPECT_EQ(AnswerForge::_parse_outline("1. Alpha\n2) Beta\n- Gamma\n\n* Delta one\n• Epsilon\nIntroduction"),
            (Titles{"Alpha", "Beta", "Gamma", "Delta one", "Epsilon", "Introduction"}));
  // Bullets are stripped after numbers, so a number behind a bullet survives while a bullet behind
  // a number is removed.
  EXPECT_EQ(AnswerForge::_parse_outline("- 1. Alpha"), Titles{"1. Alpha"});
  EXPECT_EQ(AnswerForge::_parse_outline("1. - Alpha"), Titles{"Alpha"});
  EXPECT_EQ(AnswerForge::_parse_outline("  3.   The **bold** part  \r\n# Heading"),
            (Titles{"The **bold** part", "# Heading"}));
  // Titles keep from 3 to 200 characters, so "ab" and the 201-character line are dropped.
  EXPECT_EQ(AnswerForge::_parse_outline("ab\nabc\n" + std::string(200, 'x') + "\n" + std::string(201, 'y')),
            (Titles{"abc", std::string(200, 'x')}));
  // "ééé" is six bytes in UTF-8 but three characters, so it meets the 3-character minimum.
  EXPECT_EQ(AnswerForge::_parse_outline("1. ééé"), Titles{"ééé"});  // counted in characters
  // Lines that are empty after stripping, such as "1." or "-", give no title.
  EXPECT_TRUE(AnswerForge::_parse_outline("\n  \n1.\n-").empty());
}

TEST(OutlineTest, EmphasisIsNoBullet) {
  struct Case {
    const char* line;
    const char* title;
  };
  for (const Case& c : {Case{"**Bold**", "**Bold**"}, Case{"1. **Bold** title", "**Bold** title"},
                        Case{"- **Bold**", "**Bold**"}, Case{"*Term* list", "*Term* list"},
                        Case{"* Bulleted", "Bulleted"}, Case{"*\tTabbed", "Tabbed"}, Case{"-Dashed", "Dashed"},
                        Case{"•Dotted", "Dotted"}}) {
    EXPECT_EQ(AnswerForge::_parse_outline(c.line), Titles{c.title}) << c.line;
  }
}

TEST(SectionPoolTest, FourWorkersSharedByTheProcess) {
  EXPECT_EQ(SECTION_POOL().size(), 4u);
  // Repeated calls return the same object.
  EXPECT_EQ(&SECTION_POOL(), &SECTION_POOL());
}

}  // namespace
}  // namespace zirn
