#include "ingest/readers/yaml_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

struct Case {
  std::string_view yaml;
  std::string_view text;
};

// The YAML 1.1 typing of plain scalars.
TEST(YamlReader, ScalarsAreTypedTheYaml11Way) {
  const Case cases[] = {
      {"enabled: yes\ncount: 010\nday: 2024-01-05\n", "enabled: True\ncount: 8\nday: 2024-01-05"},
      {"a: on\nb: Off\nc: TRUE\nd: y\ne: ~\nf: null\ng:\n", "a: True\nb: False\nc: True\nd: y\ne: None\nf: None\ng: None"},
      {"a: 1e5\nb: 1.0e+5\nc: 0x1F\nd: 0b101\ne: 190:20:30\nf: 1:30.5\ng: +12\nh: 09\ni: 1_000\n",
       "a: 1e5\nb: 100000.0\nc: 31\nd: 5\ne: 685230\nf: 90.5\ng: 12\nh: 09\ni: 1000"},
      {"a: .inf\nb: -.INF\nc: .nan\nd: 1.\ne: .5\nf: -0\ng: -0.0\n",
       "a: inf\nb: -inf\nc: nan\nd: 1.0\ne: 0.5\nf: 0\ng: -0.0"},
      {"a: 99999999999999999999999\nb: 0xFFFFFFFFFFFFFFFFFFFF\n",
       "a: 99999999999999999999999\nb: 1208925819614629174706175"},
      {"t1: 2001-12-14t21:59:43.10-05:00\nt2: 2001-12-14 21:59:43.10 -5\nt3: 2001-12-14T21:59:43Z\n"
       "t4: 2001-12-14 21:59:43.000\nt5: 2001-12-14 21:59:43 +23:59\n",
       "t1: 2001-12-14 21:59:43.100000-05:00\nt2: 2001-12-14 21:59:43.100000-05:00\n"
       "t3: 2001-12-14 21:59:43+00:00\nt4: 2001-12-14 21:59:43\nt5: 2001-12-14 21:59:43+23:59"},
      {"x: ! 12\ny: ! '12'\nz: !!str 12\nw: !!float 1\nq: '012'\n", "x: 12\ny: 12\nz: 12\nw: 1.0\nq: 012"},
      {"a: !!binary aGVsbG8=\n", "a: hello"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_yaml_bytes(c.yaml, ReaderLimits{}), (ReadResult{std::string(c.text), "yaml"})) << c.yaml;
  }
}

TEST(YamlReader, KeysAliasesAndMerges) {
  const Case cases[] = {
      {"a: &x {b: 1}\nc: *x\n", "a: .b: 1\nc: .b: 1"},
      {"base: &b {x: 1, y: 2}\nd:\n  <<: *b\n  y: 3\n  z: 4\n", "base: .x: 1\nbase: .y: 2\nd: .x: 1\nd: .y: 3\nd: .z: 4"},
      {"m:\n  <<: [{a: 1, b: 1}, {b: 2, c: 2}]\n  d: 3\n", "m: .b: 1\nm: .c: 2\nm: .a: 1\nm: .d: 3"},
      {"{1: a, true: b, 1.0: c}", "1: c"},  // equal keys, first spelling, last value
      {"x: {a: 1, a: 2, b: 3}\n", "x: .a: 2\nx: .b: 3"},
      {"{=: 1}", "=: 1"},
      {"list:\n- a\n- b: 1\n  c: 2\n- - nested\n", "list: [0] a\nlist: [1] .b: 1\nlist: [1] .c: 2\nlist: [2] [0] nested"},
      {"just a string", "just a string"},
      {"a: |\n  line1\n  line2\n", "a: line1\nline2\n"},
      {"a: \"  padded\"\nb: ''\n", "a:   padded"},
      {"\xEF\xBB\xBF" "a: 1\n", "a: 1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_yaml_bytes(c.yaml, ReaderLimits{}), (ReadResult{std::string(c.text), "yaml"})) << c.yaml;
  }
}

// Documents that are no usable YAML, or load to nothing, read as plain text.
TEST(YamlReader, FallsBackToPlainText) {
  const std::string_view plain[] = {
      "", "# only\n# comments\n", "{}", "[]", "0", "false", "~", "\"\"", "-0.0",
      "a: 1\n---\nb: 2\n",        // two documents
      "a: !Ref x\n",              // an application tag
      "a:\n\tb: 1\n",             // a tab where YAML forbids it
      "a: 2024-02-30\n",          // no such day
      "a: 2001-12-14 21:59:43 +24:00\n",
      "a: &a [*a]\n",             // contains itself
      "a: &a {<<: *a}\n",
      "? [a]\n: 1\n",             // a list as key
      "a: <<\n", "=",             // merge and value tags are keys only
      "a: &x 1\nb: &x 2\n", "a: *nope\n", "a: 0x_\n", "x: [1",
      "a: \xFF\n",                // not UTF-8
  };
  for (const std::string_view yaml : plain) {
    EXPECT_EQ(read_yaml_bytes(yaml, ReaderLimits{}), std::nullopt) << yaml;
  }
  FileMaker files;
  EXPECT_EQ(read_yaml(files.make("x.yml", "{}")), (ReadResult{"{}", "yml"}));
  EXPECT_EQ(read_yaml(files.make("e.YAML", "")), (ReadResult{"", "YAML"}));
  EXPECT_EQ(read_yaml(files.make("latin.yaml", "a: caf\xE9\n")), (ReadResult{"a: caf\xC3\xA9\n", "yaml"}));
  EXPECT_EQ(read_yaml(files.path("missing.yaml")), (ReadResult{"", "read_error"}));
}

// Inside a flow collection that sits in a block collection, a line must
// start with the spaces of the block's indentation plus one; a tab may follow
// them, and blank and comment lines are free. A flow collection at the root
// needs no indentation.
TEST(YamlReader, TabsInFlowCollectionsWhereYamlAllowsThem) {
  const std::string_view refused[] = {
      "a: [x,\n\ty]\n",
      "a: [x,\n\t]\n",
      "- [\n\tfoo,\n foo\n ]\n",
      "a: {b: 1,\n\tc: 2}\n",
      "a:\n  b: [x, [y,\n\tz]]\n",
      "a:\n  b: [x,\n \ty]\n",  // one space is not the three b's value needs
      "a: [x,\r\n\ty]\r\n",
  };
  for (const std::string_view yaml : refused) {
    EXPECT_EQ(read_yaml_bytes(yaml, ReaderLimits{}), std::nullopt) << yaml;
  }
  const Case loaded[] = {
      {"a: [x,\n \ty]\n", "a: [0] x\na: [1] y"},
      {"a: [x,\ty]\n", "a: [0] x\na: [1] y"},
      {"a: [x,\n\t\n  y]\n", "a: [0] x\na: [1] y"},
      {"a: [x,\n\t# note\n  y]\n", "a: [0] x\na: [1] y"},
      {"- [\n\t\n foo\n ]\n", "[0] [0] foo"},
      {"[x,\n\ty]\n", "[0] x\n[1] y"},
      {"a:\n  b: [x,\n   \ty]\n", "a: .b: [0] x\na: .b: [1] y"},
      {"a: \"x\ty\"\nb: [1]\n", "a: x\ty\nb: [0] 1"},
  };
  for (const Case& c : loaded) {
    EXPECT_EQ(read_yaml_bytes(c.yaml, ReaderLimits{}), (ReadResult{std::string(c.text), "yaml"})) << c.yaml;
  }
}

// Aliases can multiply a small file into an enormous tree; the load stops.
TEST(YamlReader, AliasBombsAreStopped) {
  std::string laughs = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    const char previous = static_cast<char>(level - 1);
    laughs += std::string(1, level) + ": &" + level + " [";
    for (int i = 0; i < 9; ++i) laughs += std::string(i ? ", *" : "*") + previous;
    laughs += "]\n";
  }
  EXPECT_EQ(read_yaml_bytes(laughs, ReaderLimits{}), std::nullopt);

  std::string merges = "base: &m {";
  for (int i = 0; i < 1000; ++i) merges += (i ? ", k" : "k") + std::to_string(i) + ": v";
  merges += "}\nall: [";
  for (int i = 0; i < 2000; ++i) merges += std::string(i ? ", " : "") + "{<<: [*m, *m]}";
  merges += "]\n";
  EXPECT_EQ(read_yaml_bytes(merges, ReaderLimits{}), std::nullopt);

  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  EXPECT_EQ(read_yaml_bytes(deep, ReaderLimits{}), std::nullopt);
}

}  // namespace
}  // namespace zirn::readers
