#include "ingest/readers/toml_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

struct Case {
  std::string_view toml;
  std::string_view text;
};

TEST(TomlReader, KeysInDocumentOrder) {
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

TEST(TomlReader, FallsBackToPlainText) {
  const std::string_view plain[] = {
      "a = [1\n", "a = 1\na = 2\n", "d = 2024-02-30\n", "t = 07:32:60\n", "broken = \n", "a = \"caf\xE9\"\n",
  };
  for (const std::string_view toml : plain) EXPECT_EQ(read_toml_bytes(toml, ReaderLimits{}), std::nullopt) << toml;
  FileMaker files;
  EXPECT_EQ(read_toml(files.make("CONFIG.TOML", "broken =\n")), (ReadResult{"broken =\n", "TOML"}));
  EXPECT_EQ(read_toml(files.make("latin.toml", "a = \"caf\xE9\"\n")), (ReadResult{"a = \"caf\xC3\xA9\"\n", "toml"}));
  EXPECT_EQ(read_toml(files.path("missing.toml")), (ReadResult{"", "read_error"}));
}

TEST(TomlReader, DeepNestingIsRefusedBeforeParsing) {
  const std::string deep = "x = " + std::string(100000, '[') + std::string(100000, ']') + "\n";
  EXPECT_EQ(read_toml_bytes(deep, ReaderLimits{}), std::nullopt);
  // Brackets inside strings and comments do not count.
  const std::string quoted = "s = \"" + std::string(500, '[') + "\"\n# " + std::string(500, '{') +
                             "\nl = '''" + std::string(500, '[') + "'''\n";
  EXPECT_EQ(toml_nesting_depth(quoted), 0u);
  EXPECT_EQ(read_toml_bytes(quoted, ReaderLimits{}).value().tag, "toml");
  EXPECT_EQ(toml_nesting_depth("a = [[1], {b = [2]}]\n[t]\n"), 3u);
}

}  // namespace
}  // namespace zirn::readers
