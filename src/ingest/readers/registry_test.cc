/*
 * Checks the registry's fixed data and its suffix helpers. The first test confirms each set's
 * size, that no suffix is in two category sets, that the union holds exactly those entries, and
 * that lookup is case-sensitive. The second runs a table of paths through suffix_of and
 * suffix_tag, covering hidden names, trailing dots and slashes, dotted directories and several
 * dots.
 */
#include "ingest/readers/registry.h"

#include <gtest/gtest.h>

#include <set>

namespace zirn::readers {
namespace {

TEST(Registry, SuffixSetsHaveTheirSizesAndAreDisjoint) {
  EXPECT_EQ(TEXT_EXTENSIONS.size(), 49u);
  EXPECT_EQ(DOCUMENT_EXTENSIONS.size(), 15u);
  EXPECT_EQ(IMAGE_EXTENSIONS.size(), 8u);
  EXPECT_EQ(ARCHIVE_EXTENSIONS.size(), 1u);
  EXPECT_EQ(ALL_EXTENSIONS.size(), 73u);
  std::set<std::string_view> all;
  // insert returns false on a repeat, so a suffix shared by two sets fails here.
  for (const SuffixSet* set : {&TEXT_EXTENSIONS, &DOCUMENT_EXTENSIONS, &IMAGE_EXTENSIONS, &ARCHIVE_EXTENSIONS}) {
    for (const std::string_view suffix : *set) {
      EXPECT_TRUE(all.insert(suffix).second) << suffix << " is in two sets";
      EXPECT_TRUE(ALL_EXTENSIONS.contains(suffix)) << suffix;
    }
  }
  // 73 distinct entries, each found in ALL_EXTENSIONS, show that the union is exactly the four
  // sets.
  EXPECT_EQ(all.size(), 73u);
  EXPECT_TRUE(ALL_EXTENSIONS.contains(".ppt"));
  EXPECT_FALSE(ALL_EXTENSIONS.contains(".gz"));
  EXPECT_FALSE(ALL_EXTENSIONS.contains(".PDF"));  // callers lower-case first
}

TEST(Registry, SuffixOfAPath) {
  struct Case {
    std::string_view path;
    std::string_view suffix;  // lower-cased, with the dot
    std::string_view tag;     // as written, without the dot
  };
  // Because both helpers share raw_suffix, every row with an empty suffix also expects an empty
  // tag.
  const Case cases[] = {
      {"REPORT.PDF", ".pdf", "PDF"},
      {"prod.env", ".env", "env"},
      {".env", "", ""},
      {".gitignore", "", ""},
      {"x.gitignore", ".gitignore", "gitignore"},
      {"backup.tar.gz", ".gz", "gz"},
      {"Makefile", "", ""},
      {"report.", "", ""},
      {"..", "", ""},
      {"/data/v1.2/notes", "", ""},
      {"/data/v1.2/README.MD", ".md", "MD"},
      {"dir/sub.d/", ".d", "d"},
      {"dir/file.txt/", ".txt", "txt"},
      {"ÜBER.TXT", ".txt", "TXT"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(suffix_of(c.path), c.suffix) << c.path;
    EXPECT_EQ(suffix_tag(c.path), c.tag) << c.path;
  }
}

}  // namespace
}  // namespace zirn::readers
