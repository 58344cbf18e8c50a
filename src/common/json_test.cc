/*
 * Tests of dumps against the output of Python's json.dumps: float forms, integer range,
 * separators, indent layout, escapes at every word alignment, and repair of invalid UTF-8. They
 * also cover parse_json refusing bad or overly deep input, keeping key order, and reproducing its
 * input through dumps.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace zirn {
namespace {

TEST(Dumps, FloatsUseShortestRoundTripForm) {
  struct Case {
    double value;
    const char* want;
  };
  // Python's repr switches to exponent form when the decimal exponent is below -4 or 16 and above,
  // which is why 0.0001 and 1e15 stay plain while 1e-05 and 1e16 do not. 5e-324 is the smallest
  // subnormal.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.1, "0.1"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {123456789012345678.0, "1.2345678901234568e+17"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {1.0 / 3, "0.3333333333333333"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e22, "1e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {12345.678, "12345.678"},
  };
  for (const Case& c : cases) EXPECT_EQ(dumps(Json(c.value)), c.want) << c.want;
}

TEST(Dumps, NonFiniteNumbersBecomeNull) {
  // NaN and infinity become null while the integer in the same array stays 2.
  Json value = Json::array({std::numeric_limits<double>::infinity(), std::nan(""), 2});
  EXPECT_EQ(dumps(value), "[null, null, 2]");
}

TEST(Dumps, IntegersStayIntegers) {
  // The extremes of int64 and uint64 check that both integer kinds are printed without any pass
  // through double.
  Json value = Json::array({0, -5, std::int64_t{9223372036854775807}, std::uint64_t{18446744073709551615u}});
  EXPECT_EQ(dumps(value), "[0, -5, 9223372036854775807, 18446744073709551615]");
}

TEST(Dumps, CompactUsesPythonSeparatorsAndKeepsKeyOrder) {
  Json value = Json::object();
  value["z"] = Json::array({1, 2, Json{{"b", nullptr}}});
  value["c"] = Json::object();
  value["d"] = Json::array();
  value["e"] = "x";
  value["a"] = true;
  EXPECT_EQ(dumps(value), R"({"z": [1, 2, {"b": null}], "c": {}, "d": [], "e": "x", "a": true})");
}

TEST(Dumps, IndentMatchesPythonLayout) {
  Json value = Json::object();
  value["a"] = Json::array({1, 2, Json{{"b", nullptr}}});
  value["c"] = Json::object();
  value["d"] = Json::array();
  value["e"] = "x";
  EXPECT_EQ(dumps(value, 2),
            "{\n  \"a\": [\n    1,\n    2,\n    {\n      \"b\": null\n    }\n  ],\n"
            "  \"c\": {},\n  \"d\": [],\n  \"e\": \"x\"\n}");
  Json flat = Json::object();
  flat["a"] = Json::array();
  flat["b"] = Json::array({1});
  // Indent 0 still breaks lines but adds no spaces, and empty containers stay "[]" and "{}" even
  // when indented.
  EXPECT_EQ(dumps(flat, 0), "{\n\"a\": [],\n\"b\": [\n1\n]\n}");
  EXPECT_EQ(dumps(Json::object(), 2), "{}");
  EXPECT_EQ(dumps(Json::array(), 2), "[]");
}

TEST(Dumps, StringsAreEscapedAsciiWithUtf16Units) {
  // Covers two-, four- and three-byte UTF-8, U+2028 and DEL, all escaped. The second part includes
  // a NUL, which is why the length is given, and shows that "/" is left as it is.
  std::string text = "\xC3\xA9\xF0\x9F\x98\x80\xE2\x80\xA8\x7F";
  text += std::string("\0\x1f\"\\/\n\r\t\b\f", 10);
  EXPECT_EQ(dumps(Json(text)), R"("\u00e9\ud83d\ude00\u2028\u007f\u0000\u001f\"\\/\n\r\t\b\f")");
}

// Plain runs are scanned eight bytes at a time: every byte that needs an
// escape is found wherever it falls in a word.
TEST(Dumps, EscapesEveryByteAtEveryAlignment) {
  struct Piece {
    const char* text;
    const char* escaped;
  };
  // The index range 0 to 10 below must match the number of pieces. Mixing the eight-byte piece
  // with odd-length ones moves each escapable byte to every position within a word.
  const Piece pieces[] = {{"abcdefgh", "abcdefgh"}, {"x", "x"},        {" ~", " ~"},
                          {"\"", "\\\""},          {"\\", "\\\\"},   {"\n", "\\n"},
                          {"\x01", "\\u0001"},      {"\x1f", "\\u001f"}, {"\x7f", "\\u007f"},
                          {"\xC3\xA9", "\\u00e9"},  {"\xF0\x9F\x98\x80", "\\ud83d\\ude00"}};
  // A fixed seed makes a failing round reproducible; the round number is printed on failure.
  std::mt19937 random(11);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    std::string want = "\"";
    const int count = std::uniform_int_distribution<int>(0, 14)(random);
    for (int idx = 0; idx < count; ++idx) {
      const Piece& piece = pieces[std::uniform_int_distribution<int>(0, 10)(random)];
      text += piece.text;
      want += piece.escaped;
    }
    want += '"';
    ASSERT_EQ(dumps(Json(text)), want) << round;
  }
}

TEST(Dumps, InvalidUtf8IsRepairedNotThrown) {
  EXPECT_EQ(dumps(Json(std::string("a\xff" "b"))), R"("a\ufffdb")");
  // A three-byte sequence cut after two bytes becomes a single U+FFFD.
  EXPECT_EQ(dumps(Json(std::string("\xe2\x82"))), R"("\ufffd")");
}

TEST(ParseJson, ReturnsNulloptOnBadInputAndKeepsOrder) {
  EXPECT_FALSE(parse_json("{"));
  EXPECT_FALSE(parse_json(""));
  EXPECT_FALSE(parse_json("[1,]"));
  // Trailing text after a complete value is refused, not ignored.
  EXPECT_FALSE(parse_json("{\"a\": 1} trailing"));
  auto parsed = parse_json(R"({"b": 1, "a": [2.5, "x"]})");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(dumps(*parsed), R"({"b": 1, "a": [2.5, "x"]})");
}

// Builds depth opening strings followed by depth closing strings. With open "{\"a\":" and close
// "}", it gives objects nested through the key a.
std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (std::size_t level = 0; level < depth; ++level) text += open;
  for (std::size_t level = 0; level < depth; ++level) text += close;
  return text;
}

// Copies and dumps recurse per level: deeper documents are refused before
// parsing, so no thread's stack can be run out by a request body.
TEST(ParseJson, RefusesNestingDeeperThanTheLimit) {
  struct Case {
    std::string text;
    bool exceeds;
  };
  // "[" plus MAX_JSON_DEPTH - 1 nested objects reaches exactly the limit and is allowed. The
  // 50000-deep case shows refusal happens before the parser recurses.
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH), false},
      {nested(MAX_JSON_DEPTH + 1), true},
      {nested(50000, "{\"a\":", "}"), true},
      {"[" + nested(MAX_JSON_DEPTH - 1, "{\"k\":", "}") + "]", false},
      {"[\"" + std::string(5000, '[') + "\"]", false},           // brackets inside a string don't count
      {"[\"\\\"" + std::string(5000, '{') + "\"]", false},       // nor after an escaped quote
      {std::string(MAX_JSON_DEPTH + 1, '['), true},                  // unbalanced still counts
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_nesting_exceeds(c.text), c.exceeds) << c.text.substr(0, 40);
    if (c.exceeds) {
      EXPECT_FALSE(parse_json(c.text)) << c.text.substr(0, 40);
    }
  }
  // A document exactly at the limit must parse, copy and dump without running out of stack.
  auto deepest = parse_json(nested(MAX_JSON_DEPTH));
  ASSERT_TRUE(deepest);
  Json copy = *deepest;  // recursion the limit keeps safe
  EXPECT_EQ(dumps(copy), nested(MAX_JSON_DEPTH));
}

TEST(ParseJson, RoundTripsThroughDumps) {
  const char* texts[] = {R"({"k": "\u00e9\ud83d\ude00", "n": 1e-05, "m": -0.0, "l": [true, false, null]})",
                         R"([1.0, 100.0, 1e+16, 0.30000000000000004])"};
  for (const char* text : texts) {
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << text;
    EXPECT_EQ(dumps(*parsed), text);
  }
}

}  // namespace
}  // namespace zirn
