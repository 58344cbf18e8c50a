/*
 * Inserts keys that strain the slot prefix check and growth, then finds every key twice and checks
 * that near-misses stay missing.
 */
#include "engine/word_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirn::engine {
namespace {

TEST(WordTable, FindsWhatWasInsertedThroughGrowth) {
  WordTable table;
  std::vector<std::string> keys = {"", "a", "ab", "abcdefgh", "abcdefghi", "abcdefgh\0x", std::string(200, 'z')};
  // Built from a const char*, the literal stops at its NUL, so keys[5] would repeat keys[3].
  // Assigning with a length keeps all 10 bytes.
  keys[5].assign("abcdefgh\0x", 10);  // same first 8 bytes, then a NUL
  // 5007 keys in all force four doublings, from 1024 to 16384 slots, because the table grows once
  // more than half full.
  for (int i = 0; i < 5000; ++i) keys.push_back("word" + std::to_string(i * 7919));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    ASSERT_EQ(table.find(keys[i]), WordTable::MISSING) << i;
    table.insert(keys[i], WordTable::hash(keys[i]), static_cast<std::uint32_t>(i));
  }
  EXPECT_EQ(table.size(), keys.size());
  for (int pass = 0; pass < 2; ++pass)  // the second pass answers short keys from the cache
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(table.find(keys[i]), i) << i;
  // This key matches keys[5] in length and first 8 bytes, so only the arena compare can reject it.
  // "word1" is absent because every number inserted is a multiple of 7919.
  EXPECT_EQ(table.find(std::string_view("abcdefgh\0y", 10)), WordTable::MISSING);
  EXPECT_EQ(table.find("abcdefghj"), WordTable::MISSING);
  EXPECT_EQ(table.find("word1"), WordTable::MISSING);
}

}  // namespace
}  // namespace zirn::engine
