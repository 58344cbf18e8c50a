/*
 * Fills a DocTable far past its first 1024 slots, so growth must rehash every entry. It checks
 * that each value reads back as written, that a repeated find_or_add reports no new entry, and
 * that absent documents give null.
 */
#include "engine/doc_table.h"

#include <gtest/gtest.h>

#include <vector>

namespace zirn::engine {
namespace {

TEST(DocTable, KeepsEveryEntryAcrossGrowth) {
  DocTable<double> known;
  EXPECT_TRUE(known.empty());
  EXPECT_EQ(known.find(7), nullptr);
  // Neighbouring documents, far ones and ones a power of two apart.
  std::vector<DocIndex> docs;
  for (DocIndex doc = 0; doc < 1500; ++doc) docs.push_back(doc);
  for (DocIndex doc = 1; doc < 3000; ++doc) docs.push_back(doc << 20);
  // The largest key short of the table's empty-slot marker.
  docs.push_back(~DocIndex{0} - 1);
  for (DocIndex doc : docs) {
    auto [value, fresh] = known.find_or_add(doc);
    ASSERT_TRUE(fresh) << doc;
    EXPECT_EQ(*value, 0.0);
    *value = doc * 0.5;
  }
  for (DocIndex doc : docs) {
    const double* value = known.find(doc);
    ASSERT_NE(value, nullptr) << doc;
    EXPECT_EQ(*value, doc * 0.5);
    EXPECT_FALSE(known.find_or_add(doc).second);
  }
  EXPECT_EQ(known.find(1501), nullptr);
}

}  // namespace
}  // namespace zirn::engine
