// Author-year rewriting against citation metadata stored in a real corpus.db.

#include "server/academic_citations.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "corpus_keeper/corpus_keeper.h"

namespace zirn {
namespace {

// Each test gets a fresh temporary directory whose data folder backs a real corpus keeper, so
// stored citations never carry over between tests.
class AcademicCitationsTest : public ::testing::Test {
 protected:
  TempDir dir_{"zirn-cite-"};
  CorpusKeeper keeper_{(dir_.path() / "data").string()};
};

TEST(LabelSourceFile, SplitsOnlyATrailingLineNumber) {
  struct Case {
    const char* label;
    const char* file;
  };
  // Only a trailing colon followed by digits is split off. A colon inside the name, a URL scheme,
  // a drive letter or an empty trailing part ("a.txt:") keeps the whole label.
  for (const Case& c : {Case{"docs/a.pdf:12", "docs/a.pdf"}, Case{"docs/a.pdf", "docs/a.pdf"},
                        Case{"C:\\x\\a.pdf:3", "C:\\x\\a.pdf"}, Case{"C:\\x\\a.pdf", "C:\\x\\a.pdf"},
                        Case{"https://example.org/paper", "https://example.org/paper"},
                        Case{"https://example.org/paper:7", "https://example.org/paper"},
                        Case{"notes:draft.txt", "notes:draft.txt"}, Case{"a.txt:", "a.txt:"}})
    EXPECT_EQ(label_source_file(c.label), c.file) << c.label;
}

// A web page's citation is found under its URL, with or without a line.
TEST_F(AcademicCitationsTest, UrlLabelsFindTheirCitation) {
  keeper_.store_citations({{"https://example.org/paper", {{"author", "Ada Varga"}, {"year", "2020"}}}});
  for (const std::string label : {"https://example.org/paper", "https://example.org/paper:3"}) {
    const std::string out = apply_academic_citations(keeper_, "See [1].", {label});
    EXPECT_TRUE(out.starts_with("See [Varga, 2020].\n\nReferences:\n")) << label << ": " << out;
  }
}

TEST_F(AcademicCitationsTest, UnchangedWithoutLabelsOrMetadata) {
  EXPECT_EQ(apply_academic_citations(keeper_, "See [1].", {}), "See [1].");
  // A label whose file has no stored metadata leaves the answer unchanged, just as an empty label
  // list does.
  EXPECT_EQ(apply_academic_citations(keeper_, "See [1].", {"a.pdf:3"}), "See [1].");
}

TEST_F(AcademicCitationsTest, MetadataOfOneLabelRewritesAllMarkers) {
  keeper_.store_citations({{"papers/b.pdf", {{"author", "Ada Varga and Obi Okafor"}, {"year", "2021"},
                                             {"title", "Trees"}}}});
  // Only label 2 has metadata, yet every labelled marker changes. Labels without metadata become
  // file name plus line. [7] has no label and stays as it is. The page comes from the second chunk
  // text, because chunk texts run parallel to labels.
  const std::string out =
      apply_academic_citations(keeper_, "One [1], two [2], three [3], seven [7].",
                               {"notes/a.txt:4", "papers/b.pdf:9", "notes/c.txt"}, {"", "[Page 5]\ntext"});
  EXPECT_EQ(out,
            "One [a.txt:4], two [Varga & Okafor, 2021, p.5], three [c.txt], seven [7].\n\nReferences:\n"
            "  [Varga & Okafor, 2021] Varga, A., Okafor, O. (2021) Trees.\n");
}

}  // namespace
}  // namespace zirn
