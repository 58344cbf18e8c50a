// File citations and the short author form.
#include <gtest/gtest.h>

#include "ingest/citations.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;

// "Last, First" and "First Last" both give the surname; two authors are joined with " & ", and
// three or more give "et al.". A tab separates like a space, while uppercase "AND" is not a
// separator, so "Smith AND Doe" yields its last word. "and" inside a word such as Anderson does
// not split it, and an empty name between two "and"s is skipped.
TEST(AuthorShort, Forms) {
  struct Case { const char* author; const char* want; };
  const Case cases[] = {
      {"", ""},
      {"Smith, John", "Smith"},
      {"John Smith", "Smith"},
      {"Smith, John and Doe, Jane", "Smith & Doe"},
      {"Smith, J. and Doe, J. and Roe, R.", "Smith et al."},
      {"Ada Lovelace and\tCharles Babbage", "Lovelace & Babbage"},
      {"Smith AND Doe", "Doe"},
      {"Anderson, Sandy", "Anderson"},
      {"   ", ""},
      {"M\xC3\xBCller, Hans and  and Doe", "M\xC3\xBCller & Doe"},
  };
  for (const Case& c : cases) EXPECT_EQ(author_short(c.author), c.want) << c.author;
}

// a.pdf's booktitle fills journal and its author_short is derived; its "arxiv" key is not
// "arxiv_id", so that column stays empty. b.pdf's given author_short wins over its author. Empty
// metadata still stores a row of empty strings.
TEST_F(KeeperTest, StoreCitationsFillsColumnsFromEitherForm) {
  keeper().store_citations({});
  EXPECT_EQ(query_int("SELECT COUNT(*) FROM file_citations"), 0);
  keeper().store_citations({
      {"/papers/a.pdf", {{"key", "smith2020"}, {"type", "article"}, {"author", "Smith, John and Doe, Jane"},
                         {"year", "2020"}, {"title", "On Things"}, {"booktitle", "Proc. X"}, {"doi", "10.1/x"},
                         {"arxiv", "2001.1"}, {"pages", "1--2"}}},
      {"/papers/b.pdf", {{"author_short", "Given"}, {"author", "Ignored Name"}}},
      {"/papers/empty.pdf", {}},
  });
  std::optional<StoredCitation> a = keeper().get_citation("/papers/a.pdf");
  ASSERT_TRUE(a);
  EXPECT_EQ(dumps(a->to_json()),
            R"({"author": "Smith, John and Doe, Jane", "author_short": "Smith & Doe", "year": "2020", )"
            R"("title": "On Things", "doi": "10.1/x", "arxiv_id": "", "journal": "Proc. X", "pages": "1--2", )"
            R"("bibtex_key": "smith2020"})");
  EXPECT_EQ(keeper().get_citation("/papers/b.pdf")->author_short, "Given");
  EXPECT_EQ(dumps(keeper().get_citation("/papers/empty.pdf")->to_json()),
            R"({"author": "", "author_short": "", "year": "", "title": "", "doi": "", "arxiv_id": "", )"
            R"("journal": "", "pages": "", "bibtex_key": ""})");
  EXPECT_EQ(query_text("SELECT raw_bibtex FROM file_citations WHERE source_file = '/papers/a.pdf'"), "");

  // Storing a.pdf again with only a year replaces the whole row, so its author becomes empty.
  keeper().store_citations({{"/papers/a.pdf", {{"year", "2021"}}}});
  EXPECT_EQ(keeper().get_citation("/papers/a.pdf")->author, "");
  EXPECT_FALSE(keeper().get_citation("/papers/none.pdf"));

  // Four requested names, one duplicate and one without a row, yield two entries.
  auto batch = keeper().get_citations_batch({"/papers/a.pdf", "/papers/a.pdf", "/papers/none.pdf", "/papers/b.pdf"});
  EXPECT_EQ(batch.size(), 2u);
  EXPECT_EQ(batch.at("/papers/a.pdf").year, "2021");
  EXPECT_TRUE(keeper().get_citations_batch({}).empty());
}

}  // namespace
}  // namespace zirn
