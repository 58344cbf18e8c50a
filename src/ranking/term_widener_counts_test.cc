/*
 * Checks count_windows against a brute-force recount. plain_count walks every window of every
 * lowercased text with ordered maps and sets. counted_pairs turns the kept per-partition pairs
 * back into token pairs. The two are compared across thread counts, pass sizes and min_windows
 * thresholds, on a fixed-seed corpus whose word frequencies fall off with rank. A second test
 * checks pair_windows on a tiny corpus and that count_windows empties the texts it was handed.
 */
#include "ranking/term_widener_counts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "common/text.h"

namespace zirn::term_graph {
namespace {

// Both count_windows and plain_count use this tokenizer, so both sides count the same tokens.
std::vector<std::string> lower_words(std::string_view text) { return split_whitespace(to_lower(text)); }

// Pairs as (smaller token, larger token) -> windows shared.
using PlainPairs = std::map<std::pair<std::string, std::string>, std::uint32_t>;

struct PlainCounts {
  std::map<std::string, std::uint32_t> term_windows;
  PlainPairs pairs;
  std::uint64_t windows = 0;
};

// Every window of every text, its distinct tokens and all their pairs.
PlainCounts plain_count(const std::vector<std::string>& texts) {
  PlainCounts plain;
  for (const std::string& text : texts) {
    const std::vector<std::string> tokens = lower_words(text);
    // A window starts at every token, so a text of n tokens gives n windows, matching
    // total_windows being the number of tokens; near the end the windows shrink, e.g. for 10
    // tokens the window at start 5 holds tokens 5 to 9.
    for (std::size_t start = 0; start < tokens.size(); ++start) {
      const auto end = static_cast<std::ptrdiff_t>(std::min(tokens.size(), start + WINDOW_SIZE));
      // A set, so a token repeated in a window counts once for it and never pairs with itself; its
      // sorted order puts each pair as (smaller, larger).
      const std::set<std::string> distinct(tokens.begin() + static_cast<std::ptrdiff_t>(start), tokens.begin() + end);
      ++plain.windows;
      for (const std::string& token : distinct) ++plain.term_windows[token];
      for (auto a = distinct.begin(); a != distinct.end(); ++a) {
        for (auto b = std::next(a); b != distinct.end(); ++b) {
          ++plain.pairs[{*a, *b}];
        }
      }
    }
  }
  return plain;
}

PlainPairs counted_pairs(const Counts& counts) {
  PlainPairs pairs;
  for (const std::vector<KeptPair>& partition : counts.partitions) {
    // Counts promises each partition's list sorted by key.
    EXPECT_TRUE(std::is_sorted(partition.begin(), partition.end(),
                               [](const KeptPair& x, const KeptPair& y) { return x.key() < y.key(); }));
    // First is the smaller id and ids are byte-order ranks, so the first token is also the smaller
    // string, matching plain_count's keys.
    for (const KeptPair& pair : partition) pairs[{counts.vocabulary[pair.first], counts.vocabulary[pair.second]}] = pair.count;
  }
  return pairs;
}

std::vector<std::string> random_texts(unsigned seed, int count, int vocabulary) {
  std::mt19937 rng(seed);
  std::vector<double> weights;
  // Weight 1/rank^0.9: rank 1 weighs 1, rank 2 about 0.54, rank 300 about 0.006.
  for (int rank = 1; rank <= vocabulary; ++rank) weights.push_back(1.0 / std::pow(rank, 0.9));
  std::discrete_distribution<int> word(weights.begin(), weights.end());
  // Lengths run from 0, so some texts are empty and give no windows.
  std::uniform_int_distribution<int> length(0, 40);
  std::vector<std::string> texts;
  for (int idx = 0; idx < count; ++idx) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += "t" + std::to_string(word(rng)) + " ";
    texts.push_back(text);
  }
  return texts;
}

// Counting in many passes over groups of partitions, on several threads,
// and dropping rare pairs must give exactly the plain count.
TEST(TermGraphCounts, EveryPassScheduleGivesThePlainCount) {
  const std::vector<std::string> texts = random_texts(5, 400, 300);
  const PlainCounts plain = plain_count(texts);
  // Enough distinct pairs that small pairs_per_pass budgets must split the counting into several
  // passes.
  ASSERT_GT(plain.pairs.size(), 2000u);

  struct Case {
    unsigned threads;
    std::size_t pairs_per_pass;
    std::uint32_t min_windows;
    bool several_passes;
  };
  // pairs_per_pass 0 gives one pass; budgets of 1, 100 or 700 force several; 1 << 30 fits every
  // partition into one group.
  const Case cases[] = {{1, 0, 1, false},  {4, 0, 1, false},   {1, 100, 1, true},
                        {3, 700, 1, true}, {3, 1, 1, true},    {4, 100, 3, true},
                        {2, 0, 3, false},  {3, 1 << 30, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "threads " << c.threads << ", pairs per pass " << c.pairs_per_pass
                                      << ", min windows " << c.min_windows);
    // count_windows empties the texts it tokenises, so each case counts its own copy.
    std::vector<std::string> input = texts;
    // Braced in CountOptions order: threads, min_windows, pairs_per_pass, cancel, every_pair.
    const Counts counts = count_windows(input, lower_words, {c.threads, c.min_windows, c.pairs_per_pass, nullptr, {}});
    EXPECT_EQ(counts.passes > 1, c.several_passes) << counts.passes;
    EXPECT_EQ(counts.total_windows, plain.windows);
    ASSERT_EQ(counts.vocabulary.size(), plain.term_windows.size());
    for (std::size_t id = 0; id < counts.vocabulary.size(); ++id) {
      EXPECT_EQ(counts.term_windows[id], plain.term_windows.at(counts.vocabulary[id])) << counts.vocabulary[id];
    }
    PlainPairs want;
    for (const auto& [pair, count] : plain.pairs) {
      // With min_windows 3, a pair sharing 2 windows must be absent.
      if (count >= c.min_windows) want.emplace(pair, count);
    }
    EXPECT_EQ(counted_pairs(counts), want);
  }
}

TEST(TermGraphCounts, PairWindowsIsZeroForDroppedAndUnseenPairs) {
  // "a b" share 3 windows, "a c" 1, "b d" none.
  std::vector<std::string> texts = {"a b", "a b", "a b", "a c", "d"};
  // min_windows 2 drops "a c" with its 1 window, so it reads 0 like the never-seen "b d".
  const Counts counts = count_windows(texts, lower_words, {2, 2, 0, nullptr, {}});
  // The vocabulary is sorted, so a token's id is its lower_bound position.
  const auto id = [&](std::string_view token) {
    return static_cast<TokenId>(std::lower_bound(counts.vocabulary.begin(), counts.vocabulary.end(), token) -
                                counts.vocabulary.begin());
  };
  EXPECT_EQ(counts.pair_windows(id("a"), id("b")), 3u);
  // The order of the two ids does not matter.
  EXPECT_EQ(counts.pair_windows(id("b"), id("a")), 3u);
  EXPECT_EQ(counts.pair_windows(id("a"), id("c")), 0u);
  EXPECT_EQ(counts.pair_windows(id("b"), id("d")), 0u);
  // Each text was freed once tokenised.
  EXPECT_TRUE(std::all_of(texts.begin(), texts.end(), [](const std::string& text) { return text.empty(); }));
}

}  // namespace
}  // namespace zirn::term_graph
