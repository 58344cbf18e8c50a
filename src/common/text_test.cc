/*
 * Tests the UTF-8 and text helpers against Python's behaviour: repairing and validating broken
 * byte sequences, counting and cutting by code points, full case mapping, Python's whitespace set
 * and split rules, and parsing numbers the way float() and int() accept them. Most tests walk a
 * table of inputs and expected outputs, so a new case is one more row. One test instead checks
 * cut_code_points against a reference built by stepping decode_utf8 over randomly joined text.
 */
#include "common/text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace zirn {
namespace {

// Each maximal subpart, a truncated but so far valid prefix, becomes one replacement. Bytes that
// can begin no valid sequence, like the rows marked surrogate and overlong, are replaced one at a
// time, so one row's three bytes give three replacements.
TEST(Utf8, RepairUsesOneReplacementPerMaximalSubpart) {
  struct Case {
    std::string_view input;
    std::string_view want;
  };
  // Expected values: Python's bytes.decode("utf-8", "replace").
  const Case cases[] = {
      {"\xe2\x82", "\xEF\xBF\xBD"},
      {"\xf0\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a\xff" "b", "a\xEF\xBF\xBD" "b"},
      {"\xed\xa0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xc0\xaf", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong
      {"\xf4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98", "\xEF\xBF\xBD"},
      {"\xEF\xBF\xBD ok", "\xEF\xBF\xBD ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(repair_utf8(c.input), c.want);
    // Validity is derived from the table. An input counts as valid exactly when repair leaves it
    // unchanged, so the last row, which already holds a replacement character, must stay valid.
    EXPECT_EQ(is_valid_utf8(c.input), c.input == c.want);
  }
}

TEST(Utf8, CutsAndCountsByCodePoints) {
  // 8 code points in 12 bytes: one two-byte and one four-byte sequence among six ASCII characters,
  // so byte and code-point positions differ after the first character.
  const std::string text = "h\xC3\xA9llo \xF0\x9F\x98\x80!";  // "héllo 😀!"
  EXPECT_EQ(code_point_count(text), 8u);
  // Cutting at 2 keeps the whole two-byte sequence, giving 3 bytes. A count past the end returns
  // the full text, and empty input stays empty.
  EXPECT_EQ(cut_code_points(text, 2), "h\xC3\xA9");
  EXPECT_EQ(cut_code_points(text, 100), text);
  EXPECT_EQ(cut_code_points("", 3), "");
  // Index 6 is the four-byte sequence, after h, é, l, l, o and the space. With no length the
  // substring runs to the end, and a start past the end gives empty rather than failing.
  EXPECT_EQ(substr_code_points(text, 6, 1), "\xF0\x9F\x98\x80");
  EXPECT_EQ(substr_code_points(text, 6), "\xF0\x9F\x98\x80!");
  EXPECT_EQ(substr_code_points(text, 50, 2), "");
  // Valid text must survive the round trip through the 32-bit form byte for byte, while an invalid
  // byte decodes to the replacement code point.
  EXPECT_EQ(to_utf8(to_u32(text)), text);
  EXPECT_EQ(to_u32("\xff").front(), U'\xFFFD');
}

// Long ASCII runs are counted a word at a time: cuts before, inside and
// after multi-byte and invalid sequences agree with a byte-by-byte count.
TEST(Text, CutCodePointsAcrossAsciiRunsAndMultiByteSequences) {
  // The pieces mix a 21-byte ASCII run long enough for the word-at-a-time path, valid two- and
  // four-byte sequences, invalid and truncated bytes, and short ASCII runs. Random joins therefore
  // put cuts at every kind of boundary.
  const std::string pieces[] = {"abcdefghijklmnopqrstu", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xFF", "\xE2\x82", "x", "12345678"};
  // The fixed seed makes all 300 rounds reproducible, so the round and cut printed on failure can
  // be replayed.
  std::mt19937 random(3);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 12)(random);
    for (int idx = 0; idx < count; ++idx) text += pieces[std::uniform_int_distribution<int>(0, 6)(random)];
    // Cuts run to one past the byte length. A code point takes at least one byte, so text.size() +
    // 1 always exceeds the code-point count and the past-the-end case is checked too.
    for (std::size_t cut = 0; cut <= text.size() + 1; ++cut) {
      std::size_t end = 0;
      // The reference end steps decode_utf8 one code point at a time by the byte length it
      // returns, for cut steps or until the text runs out.
      for (std::size_t taken = 0; taken < cut && end < text.size(); ++taken) {
        char32_t cp = 0;
        end += decode_utf8(text, end, cp);
      }
      ASSERT_EQ(cut_code_points(text, cut), text.substr(0, end)) << round << " cut " << cut;
    }
  }
}

// Full mappings can change length and depend on context: one character lowers to two, an uppercase
// letter expands to two, a final sigma lowers differently from an inner one, including before a
// digit, and a titlecase letter maps both ways.
TEST(CaseMapping, MatchesPythonFullMapping) {
  struct Case {
    std::string_view input, lower, upper;
  };
  // Expected values: Python's str.lower() / str.upper().
  const Case cases[] = {
      {"\xC4\xB0", "i\xCC\x87", "\xC4\xB0"},                                  // İ
      {"\xE1\xBA\x9E", "\xC3\x9F", "\xE1\xBA\x9E"},                           // ẞ
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82", "\xCE\xA3\xCE\x91\xCE\xA3"},  // ΣΑΣ -> σας
      {"\xCE\x91\xCE\xA3" "1", "\xCE\xB1\xCF\x82" "1", "\xCE\x91\xCE\xA3" "1"},              // ΑΣ1 -> ας1
      {"Stra\xC3\x9F" "e", "stra\xC3\x9F" "e", "STRASSE"},
      {"\xEF\xAC\x81", "\xEF\xAC\x81", "FI"},                                 // ﬁ
      {"\xC7\x85", "\xC7\x86", "\xC7\x84"},                                   // ǅ
      {"I", "i", "I"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_lower(c.input), c.lower) << c.input;
    EXPECT_EQ(to_upper(c.input), c.upper) << c.input;
  }
  // ascii_lower touches only ASCII letters and leaves multi-byte sequences alone. The next check
  // shows that to_lower repairs invalid bytes before mapping.
  EXPECT_EQ(ascii_lower("ABC\xC3\x89"), "abc\xC3\x89");
  EXPECT_EQ(to_lower("A\xff"), "a\xEF\xBF\xBD");
}

TEST(Whitespace, FollowsPythonIsspace) {
  // The two lists pin down both edges of Python's set, so adding or dropping a code point in
  // is_py_space fails here, and the hex output names the offender.
  for (char32_t cp : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1F, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028,
                      0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(is_py_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  for (char32_t cp : {0x08, 0x200B, 0xFEFF, 0x180E, 0x41}) {
    EXPECT_FALSE(is_py_space(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // " a\u00a0b\u2028c  d\x1ce\u200bf ".split()
  std::vector<std::string> want = {"a", "b", "c", "d", "e\xE2\x80\x8B" "f"};
  // Splitting breaks on that same set, multi-byte separators included. A code point outside it
  // stays inside its word, as the last expected part shows. Runs of separators, and separators at
  // either end, give no empty parts.
  EXPECT_EQ(split_whitespace(" a\xC2\xA0" "b\xE2\x80\xA8" "c  d\x1c" "e\xE2\x80\x8B" "f "), want);
  EXPECT_TRUE(split_whitespace(" \t ").empty());
  EXPECT_EQ(strip("\xE2\x80\x83 x \xE3\x80\x80"), "x");
  EXPECT_EQ(lstrip("  x "), "x ");
  EXPECT_EQ(rstrip("  x \n"), "  x");
  // Only the ends are stripped, so inner dashes stay, and a string made only of stripped
  // characters becomes empty.
  EXPECT_EQ(strip_chars("--x-y--", "-"), "x-y");
  EXPECT_EQ(strip_chars("---", "-"), "");
}

TEST(Split, KeepsEmptyPartsLikePython) {
  // Unlike split_whitespace, split keeps empty parts: n separators give n + 1 parts. Empty input
  // gives one empty part and a lone separator gives two.
  EXPECT_EQ(split("a,,b,", ","), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(split(",", ","), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(split("a<>b", "<>"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  // All three matches, the adjacent pair included, are replaced: 5 characters become 8.
  EXPECT_EQ(replace_all("aXbXX", "X", "yy"), "ayybyyyy");
}

TEST(ParsePyFloat, AcceptsWhatPythonFloatAccepts) {
  struct Case {
    std::string_view text;
    std::optional<double> want;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // Underscores pass only between digits, also in the exponent. Overflow gives infinity and
  // underflow zero instead of failing. Unicode whitespace around the number and non-ASCII decimal
  // digits are accepted; hex is not.
  const Case cases[] = {
      {"1_000.5", 1000.5}, {"1__0", std::nullopt}, {"_1", std::nullopt},  {"1_", std::nullopt},
      {"1_.5", std::nullopt}, {"1e1_0", 1e10},     {" 1.5\n", 1.5},        {".5", 0.5},
      {"5.", 5.0},          {"1.e5", 1e5},         {".e5", std::nullopt},  {"inf", inf},
      {"-Infinity", -inf},  {"infinit", std::nullopt}, {"+1e400", inf},    {"1e-400", 0.0},
      {"\xC2\xA0" "1.5\xE3\x80\x80", 1.5},          {"\xD9\xA1.\xD9\xA5", 1.5},  // Arabic-Indic digits
      {"0x10", std::nullopt}, {"", std::nullopt},  {"  ", std::nullopt},   {"1 2", std::nullopt},
      {"1e", std::nullopt}, {"1e+", std::nullopt}, {"-2.5E-3", -0.0025},
  };
  for (const Case& c : cases) {
    auto got = parse_py_float(c.text);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.text;
    // Values are compared only when both sides parsed. NaN never equals itself under ==, so it is
    // checked separately below, in mixed case.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.text;
    }
  }
  auto nan = parse_py_float("nAn");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
}

TEST(ParsePyInt, AcceptsWhatPythonIntAccepts) {
  struct Case {
    std::string_view text;
    std::optional<long long> want;
  };
  // Leading zeros, signs, underscores, surrounding spaces and non-ASCII digits are accepted, and
  // so is the int64 minimum, whose magnitude exceeds the maximum. One past the maximum is rejected
  // rather than wrapped.
  const Case cases[] = {
      {"007", 7},        {"-0", 0},          {"+5", 5},         {"1_000", 1000},
      {" 12 ", 12},      {"1.0", std::nullopt}, {"--1", std::nullopt}, {"\xD9\xA1\xD9\xA2", 12},
      {"9223372036854775807", 9223372036854775807LL},
      {"-9223372036854775808", std::numeric_limits<long long>::min()},
      {"9223372036854775808", std::nullopt},  // fits Python, not int64
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_py_int(c.text), c.want) << c.text;
}

TEST(StripControl, DropsC0AndC1ButKeepsTab) {
  // Drops C0 controls other than tab, DEL, and a C1 control in its two-byte form. An escape
  // sequence's printable remainder stays, and so do ordinary multi-byte letters.
  EXPECT_EQ(strip_control("a\tb\nc\x1b[31md\x7f\xC2\x85" "e\xC3\xA9"), "a\tbc[31mde\xC3\xA9");
  // Invalid trailing bytes are repaired, not dropped.
  EXPECT_EQ(strip_control("x\xE2\x82"), "x\xEF\xBF\xBD");
}

}  // namespace
}  // namespace zirn
