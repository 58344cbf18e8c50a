// Source authority: classification, weights and the summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;
using testing_keeper::chunk;

TEST(SourceAuthority, ClassifiesByParentFolderAndFileName) {
  struct Case { const char* path; const char* category; double weight; };
  const Case cases[] = {
      {"/home/a/contracts/SOW_2024.pdf", "project-sow", 1.25},
      {"/x/SOW/compliance.pdf", "project-sow", 1.25},
      {"/p/Scope_of-Work.docx", "project-sow", 1.25},
      {"/x/Permits/site_plan.pdf", "general", 1.0},
      {"docs/Permits.pdf", "general", 1.0},
      {"/x/Permit/plan.pdf", "project-permit", 1.1},
      {"docs/permit.pdf", "project-permit", 1.1},
      {"/y/Issued_For_Construction/a.pdf", "deliverable", 1.15},
      {"drawings/IFC-rev3.dwg", "deliverable", 1.15},
      {"/z/Templates/invoice.docx", "reference", 0.85},
      {"docs/go-by.pdf", "reference", 0.85},
      {"docs/my_goby.pdf", "general", 1.0},
      {"docs/EPG.3 handbook.pdf", "reference", 0.85},
      {"docs/EPG 3.pdf", "general", 1.0},
      {"/deep/SOW/not-parent/file.txt", "general", 1.0},
      {"memory", "general", 1.0},
      {"https://example.org/permit/index.html", "project-permit", 1.1},
      {"/sow.txt", "project-sow", 1.25},
  };
  for (const Case& c : cases) {
    // classify_source is called without an instance and reads no stored weights.
    auto [category, weight] = CorpusKeeper::classify_source(c.path);
    EXPECT_EQ(category, c.category) << c.path;
    EXPECT_DOUBLE_EQ(weight, c.weight) << c.path;
  }
}

TEST_F(KeeperTest, WeightsMustBeFiniteAndNotNegative) {
  for (double bad : {-0.5, std::nan(""), std::numeric_limits<double>::infinity()}) {
    // Both setters reject each bad weight, so no row is written.
    EXPECT_THROW(keeper().set_authority("/a.pdf", bad, "custom"), std::invalid_argument) << bad;
    EXPECT_THROW(keeper().set_authority_bulk({{"/a.pdf", {"custom", bad}}}), std::invalid_argument) << bad;
  }
  // Zero is a valid weight; an unknown file still reads as 1.0.
  keeper().set_authority("/a.pdf", 0.0, "muted");
  EXPECT_DOUBLE_EQ(keeper().get_authority("/a.pdf"), 0.0);
  EXPECT_DOUBLE_EQ(keeper().get_authority("/none.pdf"), 1.0);
}

TEST_F(KeeperTest, AutoClassifyAddsRowsOnlyForNewFilesAndCountsAll) {
  // With no chunks there is nothing to count.
  EXPECT_TRUE(keeper().auto_classify_all().empty());
  keeper().add_chunks("s", "file", "/s",
                      {chunk("a:0", "x", "/p/SOW/a.pdf"), chunk("b:0", "y", "/p/notes/b.txt"),
                       chunk("c:0", "z", "/p/notes/c.txt")});
  keeper().set_authority("/p/notes/c.txt", 2.0, "custom");
  CategoryCounts counts = keeper().auto_classify_all();
  // c.txt is counted as general by its path even though its stored row says custom.
  EXPECT_EQ(counts, (CategoryCounts{{"project-sow", 1}, {"general", 2}}));
  // A second pass adds nothing and reports the same counts.
  EXPECT_EQ(keeper().auto_classify_all(), counts);
  // The manual weight of 2.0 is not replaced by the pattern weight.
  EXPECT_DOUBLE_EQ(keeper().get_authority("/p/notes/c.txt"), 2.0);
  EXPECT_DOUBLE_EQ(keeper().get_authority("/p/SOW/a.pdf"), 1.25);
  auto batch = keeper().get_authority_batch({"/p/notes/b.txt", "/p/notes/b.txt", "/unknown"});
  // The duplicate b.txt collapses to one key, so two entries remain.
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_DOUBLE_EQ(batch.at("/unknown"), 1.0);
  EXPECT_TRUE(keeper().get_authority_batch({}).empty());
}

// A category with several weights shows one group whole (its lowest
// weight), at the place of its highest: count, weight and examples agree.
TEST_F(KeeperTest, SummaryShowsOneWeightGroupPerCategory) {
  EXPECT_TRUE(keeper().get_authority_summary().empty());
  keeper().set_authority_bulk({{"/a/one.pdf", {"custom", 1.5}},
                               {"/a/uno.pdf", {"custom", 1.5}},
                               {"/b/two.pdf", {"custom", 0.5}},
                               {"/c/three.pdf", {"reference", 0.85}},
                               {"/c/four.pdf", {"reference", 0.85}},
                               {"/c/five.pdf", {"reference", 0.85}},
                               {"/c/six.pdf", {"reference", 0.85}}});
  AuthoritySummary summary = keeper().get_authority_summary();
  ASSERT_EQ(summary.size(), 2u);
  // custom appears first because its highest weight, 1.5, ranks above 0.85. It reports only the
  // 0.5 group.
  EXPECT_EQ(summary[0].first, "custom");
  EXPECT_EQ(summary[0].second.count, 1);
  EXPECT_DOUBLE_EQ(summary[0].second.weight, 0.5);
  EXPECT_EQ(summary[0].second.examples, std::vector<std::string>{"two.pdf"});
  EXPECT_EQ(summary[1].first, "reference");
  EXPECT_EQ(summary[1].second.count, 4);
  // Four reference files give only three examples.
  ASSERT_EQ(summary[1].second.examples.size(), 3u);
  // Examples are base names, with no directory.
  for (const std::string& example : summary[1].second.examples) EXPECT_EQ(example.find('/'), std::string::npos);
}

}  // namespace
}  // namespace zirn
