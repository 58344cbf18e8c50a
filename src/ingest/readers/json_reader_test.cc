/*
 * Checks the JSON reader end to end: bytes or files go in through read_json_bytes or read_json,
 * and a ReadResult comes out whose text is the labelled lines and whose tag is "json" or
 * "json_error: ..." with the parser's message. The table tests feed Case pairs through one helper
 * that uses default ReaderLimits. The last test drives _flatten_json directly with a DataTree
 * whose nodes are shared, so it can reach the walk's node and depth budgets without a large input.
 */
#include "ingest/readers/json_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// One input and the exact text expected from it; in the failure table the second field is the
// expected tag instead.
struct Case {
  std::string_view json;
  std::string_view text;
};

ReadResult read_json_text(std::string_view json) { return read_json_bytes(json, ReaderLimits{}); }

// The line shapes every key-value reader shares.
TEST(JsonReader, LineShapes) {
  // A nested object adds ".key: " after its parent's label and a list adds "[i] ", so {"a": [{"b":
  // 1}]} gives "a: [0] .b: 1". Empty containers, empty strings and blank-only strings give no
  // line, which is why "e: None" is the only line of the eighth case.
  const Case cases[] = {
      {R"({"a": 1, "b": "x"})", "a: 1\nb: x"},
      {R"({"a": {"b": 1}})", "a: .b: 1"},
      {R"({"a": [1, 2]})", "a: [0] 1\na: [1] 2"},
      {R"({"a": [{"b": 1}, [2]]})", "a: [0] .b: 1\na: [1] [0] 2"},
      {R"(["x", {"b": true}])", "[0] x\n[1] .b: True"},
      {R"("hello")", "hello"},
      {R"({"k": {"": {"": "v"}}})", "k: .: .: v"},
      {R"({"a": {}, "b": [], "c": "", "d": " ", "e": null})", "e: None"},
      {R"({"a": "   x"})", "a:    x"},  // the value keeps its blanks
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_json_text(c.json), (ReadResult{std::string(c.text), "json"})) << c.json;
  }
}

TEST(JsonReader, Values) {
  // The exact-integer rule keeps all 23 digits of the long number, while -0.0 and the underflowing
  // -1e-400 stay doubles and print as -0.0.
  const Case cases[] = {
      {"null", "None"},
      {"true", "True"},
      {R"("   ")", ""},
      {"{}", ""},
      {"[]", ""},
      {R"({"a": 1, "b": 2, "a": 3})", "a: 3\nb: 2"},  // first position, last value
      {"[1.0, 1e2, 1e16, 0.00001, 2.5e-7, 123.456]", "[0] 1.0\n[1] 100.0\n[2] 1e+16\n[3] 1e-05\n[4] 2.5e-07\n[5] 123.456"},
      {"[12345678901234567890123, -0, -0.0, 1E400, -1e-400]",
       "[0] 12345678901234567890123\n[1] 0\n[2] -0.0\n[3] inf\n[4] -0.0"},
      {"[NaN, Infinity, -Infinity]", "[0] nan\n[1] inf\n[2] -inf"},
      {R"(["\ud83d\ude00", "\u00e9\/\t", "\ud800x"])", "[0] \xF0\x9F\x98\x80\n[1] \xC3\xA9/\t\n[2] \xEF\xBF\xBDx"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_json_text(c.json), (ReadResult{std::string(c.text), "json"})) << c.json;
  }
}

TEST(JsonReader, FailuresCarryTheParsersMessage) {
  // Positions count code points, not bytes: in the last case the two-byte é counts once, so x is
  // reported at char 6, column 7.
  const Case cases[] = {
      {"", "json_error: Expecting value: line 1 column 1 (char 0)"},
      {"  \n ", "json_error: Expecting value: line 2 column 2 (char 4)"},
      {"\xEF\xBB\xBF{}", "json_error: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"},
      {"{\"a\": \"\xFF\"}", "json_error: invalid UTF-8 at byte 7"},
      {"[1,]", "json_error: Expecting value: line 1 column 4 (char 3)"},
      {"{\"a\" 1}", "json_error: Expecting ':' delimiter: line 1 column 6 (char 5)"},
      {"{\"a\":1,}", "json_error: Expecting property name enclosed in double quotes: line 1 column 8 (char 7)"},
      {"01", "json_error: Extra data: line 1 column 2 (char 1)"},
      {"\"\t\"", "json_error: Invalid control character at: line 1 column 2 (char 1)"},
      {"\"\\x\"", "json_error: Invalid \\escape: line 1 column 2 (char 1)"},
      {"\"\\u12\"", "json_error: Invalid \\uXXXX escape: line 1 column 3 (char 2)"},
      {"[\"abc", "json_error: Unterminated string starting at: line 1 column 2 (char 1)"},
      {"{\"é\": x}", "json_error: Expecting value: line 1 column 7 (char 6)"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_json_text(c.json).tag, c.text) << c.json;
}

TEST(JsonReader, LimitsEndAsErrors) {
  const std::string deep = std::string(5000, '[') + std::string(5000, ']');
  // Under default limits the 5000-deep input fails near its thousandth bracket, before any closer
  // is read.
  EXPECT_EQ(read_json_text(deep).tag, "json_error: nesting deeper than 1000 levels: line 1 column 1002 (char 1001)");
  ReaderLimits small;
  // Against a 10-byte text limit this small array fails, and the tag carries no position because
  // it is not a parse failure.
  small.max_text_bytes = 10;
  EXPECT_EQ(read_json_bytes(R"(["12345", "67890"])", small).tag,
            "json_error: text longer than the reader limit of 10 bytes");
}

TEST(JsonReader, ReadsFiles) {
  FileMaker files;
  EXPECT_EQ(read_json(files.make("a.json", R"({"name": "zirn"})")), (ReadResult{"name: zirn", "json"}));
  // Load failures give an errno-style message with the quoted path: errno 2 for a missing file, 21
  // for a directory.
  EXPECT_EQ(read_json(files.path("missing.json")).tag,
            "json_error: [Errno 2] No such file or directory: '" + files.path("missing.json") + "'");
  EXPECT_EQ(read_json(files.dir().string()).tag,
            "json_error: [Errno 21] Is a directory: '" + files.dir().string() + "'");
}

// The walk's own bounds, for trees that stand for far more than they hold.
TEST(FlattenJson, BudgetsEndTheWalk) {
  DataTree tree;
  const DataTree::NodeId leaf = tree.add_scalar("x");
  DataTree::NodeId node = leaf;
  // Each level lists the same child twice, so 31 stored nodes stand for 2^30 leaves; the walk has
  // to count expanded values, not stored nodes, to stop at 1000.
  for (int level = 0; level < 30; ++level) {  // 2^30 leaves through sharing
    const DataTree::NodeId list = tree.add_list();
    tree.append(list, node);
    tree.append(list, node);
    node = list;
  }
  std::vector<std::string> texts{"kept"};
  FlattenBudget budget;
  budget.max_nodes = 1000;
  EXPECT_EQ(_flatten_json(tree, node, texts, {}, budget), "more than 1000 values after expanding aliases");
  // After the failure the first entry of texts is still "kept".
  EXPECT_EQ(texts.front(), "kept");
  budget = FlattenBudget{};
  budget.max_depth = 10;
  // With the default node budget, the 31-level chain runs past the 10-level depth budget.
  EXPECT_EQ(_flatten_json(tree, node, texts, {}, budget), "nesting deeper than 10 levels");
  texts.clear();
  // A lone scalar under the default budget gives one line, the prefix followed by its value, and
  // nullopt means no error.
  EXPECT_EQ(_flatten_json(tree, leaf, texts, "p: "), std::nullopt);
  EXPECT_EQ(texts, std::vector<std::string>{"p: x"});
}

}  // namespace
}  // namespace zirn::readers
