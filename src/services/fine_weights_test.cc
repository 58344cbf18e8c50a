// The saved fine-score weights: overrides checked in order, stored maps read.

#include "services/fine_weights.h"

#include <gtest/gtest.h>

#include <limits>

namespace zirn {
namespace {

TEST(FineWeights, OverridesMergeOverTheBuiltInWeightsInKeyOrder) {
  // The three overrides cover text, a boolean and zero, which number_from_json reads as 2.0, 1.0
  // and 0.0.
  WeightMerge merge = merge_weight_overrides(Json::parse(R"({"title": "2", "phrase": true, "density": 0})"));
  ASSERT_EQ(merge.problem, WeightProblem::none);
  Json want = weights_to_json(engine::get_default_weights());
  want["title"] = 2.0;
  want["phrase"] = 1.0;
  want["density"] = 0.0;
  EXPECT_EQ(merge.weights, want);
  // density comes first in the merged map even though the overrides list title first, so key order
  // comes from the built-in map.
  EXPECT_EQ(merge.weights.begin().key(), "density");
}

TEST(FineWeights, TheFirstFailingEntryIsReported) {
  struct Case {
    std::string overrides;
    WeightProblem problem;
    std::string name;
  };
  // The first two cases hold the same two faults in opposite order, showing that only the first
  // entry checked is reported. "-inf" is reported as negative because the sign check runs before
  // the finiteness check.
  const Case cases[] = {
      {R"({"bogus": 1, "phrase": -1})", WeightProblem::unknown_name, "bogus"},
      {R"({"phrase": -1, "bogus": 1})", WeightProblem::negative, "phrase"},
      {R"({"title": null})", WeightProblem::not_a_number, "title"},
      {R"({"title": "heavy"})", WeightProblem::not_a_number, "title"},
      {R"({"title": [1]})", WeightProblem::not_a_number, "title"},
      {R"({"title": "nan"})", WeightProblem::not_a_number, "title"},
      {R"({"title": "inf"})", WeightProblem::not_finite, "title"},
      {R"({"title": "-inf"})", WeightProblem::negative, "title"},
  };
  for (const Case& c : cases) {
    WeightMerge merge = merge_weight_overrides(Json::parse(c.overrides));
    EXPECT_EQ(merge.problem, c.problem) << c.overrides;
    EXPECT_EQ(merge.name, c.name) << c.overrides;
  }
  // JSON text can't spell infinity, but a caller's value can hold it.
  EXPECT_EQ(merge_weight_overrides(Json{{"title", std::numeric_limits<double>::infinity()}}).problem,
            WeightProblem::not_finite);
}

TEST(FineWeights, ValidNamesAreSortedAndQuoted) {
  EXPECT_EQ(valid_weight_names_text(),
            "['absence_penalty', 'all_present', 'compound', 'density', 'filename_exact', 'filename_sub', "
            "'phrase', 'title']");
}

TEST(FineWeights, StoredMapsAreUsableOnlyWhenSound) {
  struct Case {
    std::optional<std::string> stored;
    bool usable;
  };
  // Only the last case, plain non-negative numbers, is usable. A quoted number, an empty object,
  // an array and broken text all fall back to the built-in weights.
  const Case cases[] = {
      {std::nullopt, false},       {"", false},
      {"{broken", false},          {"[]", false},
      {"{}", false},               {R"({"title": -1})", false},
      {R"({"title": "2"})", false}, {R"({"title": 2, "phrase": 0})", true},
  };
  for (const Case& c : cases) EXPECT_EQ(usable_stored_weights(c.stored).has_value(), c.usable) << c.stored.value_or("<none>");
  // title becomes 3, the unknown name is ignored, and phrase keeps its default because "x" is not
  // a number.
  engine::FineScoreWeights weights = weights_from_json(Json::parse(R"({"title": 3, "unknown": 9, "phrase": "x"})"));
  EXPECT_EQ(weights.title, 3.0);
  EXPECT_EQ(weights.phrase, engine::get_default_weights().phrase);
  // A non-object leaves the built-in weights unchanged.
  EXPECT_EQ(weights_to_json(weights_from_json(Json::array())), weights_to_json(engine::get_default_weights()));
}

}  // namespace
}  // namespace zirn
