/*
 * Drives read_toml_bytes and toml_nesting_depth with TOML snippets. It checks exact lines for key
 * order and value rendering, acceptance of many valid constructs, leap seconds and year zero,
 * nullopt or plain text for invalid input, and refusal of nesting past MAX_TOML_NESTING by
 * brackets, headers or dotted keys. read_toml itself runs only in the fallback test, on FileMaker
 * files.
 */
#include "ingest/readers/toml_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// Input, and the exact text expected with the tag "toml".
struct Case {
  std::string_view toml;
  std::string_view text;
};

TEST(TomlReader, KeysInDocumentOrder) {
  // Lines keep document order: z comes before a, and the two b tables come out in the order they
  // appear. apple.skin joins apple.type ahead of orange because both keys fill one table. The
  // empty string b yields no line, and 1e16 renders as 1e+16.
  const Case cases[] = {
      {"name = \"demo\"\nversion = 2\n[limits]\ndepth = 3\n", "name: demo\nversion: 2\nlimits: .depth: 3"},
      {"[[items]]\nid = 1\n[[items]]\nid = 2\n", "items: [0] .id: 1\nitems: [1] .id: 2"},
      {"tags = [\"x\", \"y\"]\n", "tags: [0] x\ntags: [1] y"},
      {"a = \"  x\"\nb = \"\"\n", "a:   x"},
      {"z = 1\na = 2\n[b.c]\nx = 1\n[b]\ny = 2\n", "z: 1\na: 2\nb: .c: .x: 1\nb: .y: 2"},
      {"apple.type = \"fruit\"\norange.type = \"fruit\"\napple.skin = \"thin\"\n",
       "apple: .type: fruit\napple: .skin: thin\norange: .type: fruit"},
      {"inline = {x = 1, y = {z = \"w\"}}\narr = [[1, 2], [\"a\"]]\n",
       "inline: .x: 1\ninline: .y: .z: w\narr: [0] [0] 1\narr: [0] [1] 2\narr: [1] [0] a"},
      {"f1 = 1.0\nf2 = 1e16\nf3 = 0.00001\nf4 = inf\nf5 = nan\nf6 = -0.0\ni = 0xff\no = 0o17\nb = 0b101\nt = true\n",
       "f1: 1.0\nf2: 1e+16\nf3: 1e-05\nf4: inf\nf5: nan\nf6: -0.0\ni: 255\no: 15\nb: 5\nt: True"},
      {"a = 1979-05-27T07:32:00Z\nb = 1979-05-27T00:32:00.999999-07:00\nc = 1979-05-27T07:32:00\n"
       "d = 1979-05-27\ne = 07:32:00\nf = 00:32:00.5\n",
       "a: 1979-05-27 07:32:00+00:00\nb: 1979-05-27 00:32:00.999999-07:00\nc: 1979-05-27 07:32:00\n"
       "d: 1979-05-27\ne: 07:32:00\nf: 00:32:00.500000"},
      {"", ""},
      {"# only a comment\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_toml_bytes(c.toml, ReaderLimits{}), (ReadResult{std::string(c.text), "toml"})) << c.toml;
  }
}

// Valid TOML 1.0 documents, one construct each: every one is read as TOML,
// never given up to the plain-text reading.
TEST(TomlReader, ReadsEveryTomlConstruct) {
  // Each must come back present, tagged "toml" and non-empty. They cover CRLF, empty, numeric and
  // quoted keys, multi-line strings ending in extra quotes, every date-time form, integer limits
  // and bases, nested and inline tables, a UTF-8 mark, and a final comment with no line end.
  const std::string_view documents[] = {
      "a = 1\r\nb = 2\r\n",
      "\"\" = 1\n",
      "3.14159 = \"pi\"\n",
      "site.\"google.com\" = true\n",
      "[ j . \"k\" . 'l' ]\nx = 1\n",
      "mixed = [1, \"a\", 2.0, {x = 1}]\n",
      "s = \"\\U0001F600 \\u00e9\"\n",
      "s = \"\"\"\nRoses\\\n   are red\"\"\"\n",
      "s = \"\"\"\"This,\" she said, \"is just a pointless statement.\"\"\"\"\n",
      "s = '''I [dw]on't need \\d{2} apples'''\n",
      "s = ''''That,' she said, 'is still pointless.''''\n",
      "odt = 1979-05-27 07:32:00Z\n",
      "odt = 1979-05-27t07:32:00z\n",
      "odt = 1979-05-27T00:32:00.999999-07:30\n",
      "ldt = 1979-05-27T00:32:00.999999999\n",
      "lt = 00:32:00.123456789\n",
      "d = 2024-02-29\n",
      "i = +99\nj = -17\nk = 1_000\nl = 9223372036854775807\nm = -9223372036854775808\n",
      "f = +1.0\ng = 5e+22\nh = 1e06\ni = -2E-2\nj = 224_617.445_991_228\nk = +inf\nl = -nan\nm = +0.0\n",
      "bin = 0b1101_0101\noct = 0o755\nhex = 0xDEAD_beef\n",
      "arr = [\n  1,\n  2, # comment\n]\n",
      "x = [ [ 1, 2 ], [\"a\", \"b\"] ]\n",
      "[x.y.z.w]\na = 1\n[x]\nb = 2\n",
      "[fruit]\napple.color = \"red\"\n[fruit.apple.texture]\nsmooth = true\n",
      "[[fruits]]\nname = \"apple\"\n[fruits.physical]\ncolor = \"red\"\n[[fruits.varieties]]\nname = \"red delicious\"\n",
      "a.b.c = 1\na.d = 2\n",
      "tbl = { }\nname = { first = \"Tom\", last = \"Preston-Werner\" }\n",
      "a = 1 # comment\n#comment\twith a tab\n",
      "key = \"value\"",
      "\xEF\xBB\xBF" "a = 1\n",
      "a = \"tab\tin string\"\nb = 'literal\ttab'\n",
      "a\t=\t1\n\tb = 2\n",
      "a = \"\"\"\\\n\n  x\"\"\"\n",
      "a = \"\\b\\t\\n\\f\\r\\\"\\\\\"\n",
      "a = \"\"\"x\"\"\"\"\"\n",
      "'quoted \"key\"' = 1\n1234 = 1\n-_ = 2\n",
      "c = \"\\u0000 nul\"\n",
      "first = 0001-01-01\nlast = 9999-12-31T23:59:59Z\n",
      "true = 1\nfalse = 2\ninf = 3\nnan = 4\n-1 = 5\n",
      "[[fruits]]\nname = \"apple\"\nphysical.color = \"red\"\n[[fruits]]\nname = \"plum\"\n",
      "[[a]]\n[a.b]\nx = 1\n[[a]]\n[a.b]\nx = 2\n",
      "fruit . color = \"yellow\"\npoint = { x = 1, y.z = 2 }\n",
      "[\"a]b\"]\nx = 1\n[[ arr ]]\ny = 2\n",
      "a = 1 # a comment without a line end",
      "a = 1979-05-27T07:32:00-00:00\nb = 1979-05-27T07:32:00.5+05:45\n",
      "a = 1_000.5\nb = 1.7976931348623157e308\nc = 5e-324\nd = 0e0\n",
      "a = \"\"\"\nline one \\  \n  line two\"\"\"\n",
  };
  for (const std::string_view toml : documents) {
    const std::optional<ReadResult> result = read_toml_bytes(toml, ReaderLimits{});
    ASSERT_TRUE(result.has_value()) << toml;
    EXPECT_EQ(result->tag, "toml") << toml;
    EXPECT_FALSE(result->text.empty()) << toml;
  }
}

// RFC 3339, which TOML's dates and times follow, has a year 0000 and a
// leap second 60.
TEST(TomlReader, LeapSecondAndYearZeroAreDatesToo) {
  // Each value reaches an edge the converters allow: second 60 in time_text, year 0, and its 29
  // February, since leap_year(0) holds.
  const Case cases[] = {
      {"t = 23:59:60\n", "t: 23:59:60"},
      {"t = 1990-12-31T23:59:60Z\n", "t: 1990-12-31 23:59:60+00:00"},
      {"d = 0000-01-01\n", "d: 0000-01-01"},
      {"d = 0000-02-29\n", "d: 0000-02-29"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_toml_bytes(c.toml, ReaderLimits{}), (ReadResult{std::string(c.text), "toml"})) << c.toml;
  }
}

TEST(TomlReader, FallsBackToPlainText) {
  // Each fails at a different point: an unclosed array, a duplicate key, 2024-02-30 and 0001-02-29
  // past their month's days, second 61 over 60, a missing value, and a Latin-1 byte refused before
  // parsing.
  const std::string_view plain[] = {
      "a = [1\n", "a = 1\na = 2\n", "d = 2024-02-30\n", "t = 07:32:61\n", "d = 0001-02-29\n",
      "broken = \n", "a = \"caf\xE9\"\n",
  };
  for (const std::string_view toml : plain) EXPECT_EQ(read_toml_bytes(toml, ReaderLimits{}), std::nullopt) << toml;
  FileMaker files;
  // The fallback tag is the suffix as written, so CONFIG.TOML gives "TOML". The Latin-1 file is
  // decoded by _read_text, so E9 becomes C3 A9.
  EXPECT_EQ(read_toml(files.make("CONFIG.TOML", "broken =\n")), (ReadResult{"broken =\n", "TOML"}));
  EXPECT_EQ(read_toml(files.make("latin.toml", "a = \"caf\xE9\"\n")), (ReadResult{"a = \"caf\xC3\xA9\"\n", "toml"}));
  EXPECT_EQ(read_toml(files.path("missing.toml")), (ReadResult{"", "read_error"}));
}

TEST(TomlReader, DeepNestingIsRefusedBeforeParsing) {
  // 100000 nested brackets are refused by the scan before the recursive parser sees them.
  const std::string deep = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_EQ(read_toml_bytes(deep, ReaderLimits{}), std::nullopt);
  // Brackets inside strings and comments do not count: the keys s and l
  // stand one level below the root.
  const std::string quoted = "s = \"" + std::string(500, '[') + "\"\n# " + std::string(500, '{') +
                             "\nl = '''" + std::string(500, '[') + "'''\n";
  // Depth 1: the brackets and braces sit inside strings and a comment, which the scan skips.
  EXPECT_EQ(toml_nesting_depth(quoted), 1u);
  EXPECT_EQ(read_toml_bytes(quoted, ReaderLimits{}).value().tag, "toml");
  // a at 1, its items at 2, the items of [1] and b at 3, the item of [2] at 4.
  EXPECT_EQ(toml_nesting_depth("a = [[1], {b = [2]}]\n[t]\n"), 4u);
}

// Table headers and dotted keys nest as deeply as brackets do (the parser's
// tables free themselves recursively), one level per key segment.
TEST(TomlReader, KeyAndHeaderNestingCountsPerSegment) {
  struct Case {
    std::string toml;
    std::size_t depth;
  };
  // [[a.b]] puts its table at 2 + 1 = 3 and c at 4. In t = {a.b = {c = [1.5, 2.5]}}, a.b lands at
  // 3, c at 4 and the items at 5; the dots in 1.5 are read in value mode, not as segments.
  const Case cases[] = {
      {"a.b.c = 1\n", 3},
      {"[a.b]\nc.d = 1\n", 4},
      {"[[a.b]]\nc = 1\n", 4},
      {"[ a . \"b.c\" ]\nx = 1\n", 3},
      {"t = {a.b = {c = [1.5, 2.5]}}\n", 5},
      {"x = 1.25\ny = [1.0, 2.0, 3.0]\n", 2},
      {"a = [\n  {b.c = 1},\n  2,\n]\nd = 1\n", 4},
      {"'a.b' = 1  # c.d.e\n", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(toml_nesting_depth(c.toml), c.depth) << c.toml;
  // 100001 segments, used as a dotted key, a header and a key inside an inline table; each must
  // exceed the limit and give nullopt.
  std::string dotted = "a";
  for (int level = 0; level < 100000; ++level) dotted += ".a";
  for (const std::string& deep : {dotted + " = 1\n", "[" + dotted + "]\nx = 1\n", "t = {" + dotted + " = 1}\n"}) {
    EXPECT_GT(toml_nesting_depth(deep), MAX_TOML_NESTING) << deep.substr(0, 20);
    EXPECT_EQ(read_toml_bytes(deep, ReaderLimits{}), std::nullopt) << deep.substr(0, 20);
  }
}

// A dotted key or table header that runs through an empty array (found by
// fuzzing: the parser read the last element of the empty array, a crash
// from 28 bytes) is no TOML; the file is read as plain text.
TEST(TomlReader, KeysThroughAnEmptyArrayAreNotToml) {
  // Each case makes c an empty array and then names a key or header through c, and each must give
  // nullopt.
  const std::string_view cases[] = {
      "[ab]\nc= []\nc.d = 1\n[[\x05" "1\"]}\n\n",
      "c = []\nc.d = 1\n",
      "c = [ ]\n[c.d]\nx = 1\n",
      "c = [\n]\n[[c.d]]\n",
      "t = {c = [], c.d = 1}\n",
  };
  for (const std::string_view toml : cases) EXPECT_EQ(read_toml_bytes(toml, ReaderLimits{}), std::nullopt) << toml;
  // An array of tables still takes keys through its last table.
  EXPECT_EQ(read_toml_bytes("[[c]]\n[c.d]\nx = 1\n", ReaderLimits{}), (ReadResult{"c: [0] .d: .x: 1", "toml"}));
}

}  // namespace
}  // namespace zirn::readers
