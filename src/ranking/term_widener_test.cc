#include "ranking/term_widener.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "ranking/term_widener_test_util.h"

namespace zirn {
namespace {

using widener_test::CorpusDb;
using widener_test::whitespace_index;

// Document frequencies for the tests: listed tokens have theirs, every
// other token is common.
TermWidener::DocFreqFn freqs(std::map<std::string, std::size_t> table) {
  return [table = std::move(table)](std::string_view token) -> std::size_t {
    auto found = table.find(std::string(token));
    return found == table.end() ? 100 : found->second;
  };
}

class WidenerTest : public ::testing::Test {
 protected:
  CorpusDb corpus;
  std::unique_ptr<TermWidener> widener;

  // A widener that is ready because the graph already holds edges.
  void make_ready() {
    TermWidener probe(corpus.db, nullptr, whitespace_index());
    corpus.add_edge("seed", "edge", 0.1);
    widener = std::make_unique<TermWidener>(corpus.db, nullptr, whitespace_index());
    ASSERT_TRUE(widener->ready());
  }
};

TEST_F(WidenerTest, ConstructionCreatesTheSchema) {
  TermWidener first(corpus.db, nullptr, whitespace_index());
  EXPECT_FALSE(first.ready());
  EXPECT_FALSE(first._has_data());
  Statement index = corpus.db.prepare(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = 'idx_cooccurrence_term1'");
  ASSERT_TRUE(index.step());
  EXPECT_EQ(index.column_int(0), 1);
  EXPECT_TRUE(corpus.db.has_column("hub_terms", "diversity"));
  // Data written by someone else after construction does not make it ready.
  corpus.add_edge("a", "b", 1.0);
  EXPECT_FALSE(first.ready());
  EXPECT_EQ(first.expand("a", freqs({{"a", 0}})), "a");
  TermWidener second(corpus.db, nullptr, whitespace_index());
  EXPECT_TRUE(second.ready());
}

TEST_F(WidenerTest, QueriesWithoutRareTokensComeBackUnchanged) {
  make_ready();
  EXPECT_EQ(widener->expand("", freqs({})), "");
  EXPECT_EQ(widener->expand("   ", freqs({})), "   ");
  // No rare token: no statement runs at all, so a missing table goes unnoticed.
  corpus.db.exec("ALTER TABLE cooccurrence RENAME TO moved");
  EXPECT_EQ(widener->expand("common words", freqs({})), "common words");
  EXPECT_THROW(widener->expand("rare", freqs({{"rare", 0}})), SqliteError);
}

TEST_F(WidenerTest, RareTokensGainTheirBestNeighbours) {
  make_ready();
  for (const auto& [term, pmi] : std::vector<std::pair<std::string, double>>{
           {"n1", 5}, {"n2", 4}, {"n3", 3}, {"n4", 2}, {"n5", 1}}) {
    corpus.add_edge("rare", term, pmi);
  }
  EXPECT_EQ(widener->expand("Rare thing", freqs({{"rare", 2}})), "Rare thing n1 n2 n3");
  EXPECT_EQ(widener->expand("rare thing", freqs({{"rare", 3}})), "rare thing");
  // Stop words and query tokens are passed over; the next neighbour steps in.
  corpus.add_edge("rare", "the", 9);
  EXPECT_EQ(widener->expand("rare n1", freqs({{"rare", 1}})), "rare n1 n2 n3 n4");
}

// Neighbours of equal pmi come by term, higher first, whatever order the
// rows were stored in: a graph updated in place widens as a rebuilt one.
TEST_F(WidenerTest, EqualPmiNeighboursComeByTermNotByStorageOrder) {
  make_ready();
  for (const char* term : {"n1", "n2", "n3", "n4"}) corpus.add_edge("rare", term, 2.0);
  EXPECT_EQ(widener->expand("rare", freqs({{"rare", 0}})), "rare n4 n3 n2");
  corpus.add_hub("hub", 10, 0.5);
  corpus.add_edge("hub", "lonely", 9.0);
  for (const char* term : {"b1", "b2", "b3", "b4"}) corpus.add_edge("hub", term, 2.0);
  EXPECT_EQ(widener->_hub_bridge("lonely"), (std::vector<std::string>{"b4", "b3", "b2"}));
}

TEST_F(WidenerTest, DirectTermsComeGroupedByTokenInByteOrder) {
  make_ready();
  corpus.add_edge("zeta", "zz", 1);
  corpus.add_edge("alpha", "aa", 1);
  EXPECT_EQ(widener->expand("zeta alpha", freqs({{"zeta", 0}, {"alpha", 0}})), "zeta alpha aa zz");
}

TEST_F(WidenerTest, EveryAddedTermIsNewToTheWidenedQuery) {
  make_ready();
  // rcu and grace share both neighbours; grace is also a neighbour of rcu.
  corpus.add_edge("rcu", "grace", 9);
  corpus.add_edge("rcu", "latency", 3);
  corpus.add_edge("rcu", "sync", 2);
  corpus.add_edge("grace", "latency", 4);
  corpus.add_edge("grace", "sync", 3);
  corpus.add_edge("grace", "period", 1);
  const std::string widened = widener->expand("rcu grace", freqs({{"rcu", 1}, {"grace", 2}}));
  EXPECT_EQ(widened, "rcu grace latency sync period");
  const std::vector<std::string> words = split_whitespace(widened);
  EXPECT_EQ(std::set<std::string>(words.begin(), words.end()).size(), words.size()) << widened;
}

TEST_F(WidenerTest, BridgingOnlyWhenNoRareTokenHasNeighbours) {
  make_ready();
  corpus.add_hub("hub", 10, 0.5);
  corpus.add_hub("hub2", 10, 0.4);
  corpus.add_edge("hub", "lonely", 2.0);
  corpus.add_edge("hub", "far1", 4.0);
  corpus.add_edge("hub", "far2", 3.0);
  corpus.add_edge("hub2", "lonely", 1.0);
  corpus.add_edge("hub2", "far1", 8.0);  // offered by both hubs
  corpus.add_edge("hub2", "of", 6.0);    // a stop word, dropped by expand
  corpus.add_edge("hub2", "far3", 3.0);  // ties with far2 on score

  EXPECT_EQ(widener->_hub_bridge("lonely"), (std::vector<std::string>{"far1", "of", "far3"}));
  const std::set<std::string> exclude = {"far1"};
  EXPECT_EQ(widener->_hub_bridge("lonely", &exclude), (std::vector<std::string>{"of", "far3", "far2"}));
  EXPECT_EQ(widener->expand("lonely", freqs({{"lonely", 0}})), "lonely far1 far3");
  // Repeated, the token is bridged again and can only add what is new.
  EXPECT_EQ(widener->expand("lonely lonely", freqs({{"lonely", 0}})), "lonely lonely far1 far3 far2");
  // One rare token with a direct neighbour: no bridging for the other.
  corpus.add_edge("other", "direct", 1.0);
  EXPECT_EQ(widener->expand("lonely other", freqs({{"lonely", 0}, {"other", 0}})), "lonely other direct");
}

TEST_F(WidenerTest, OnlyThePositivePartIsWidened) {
  make_ready();
  corpus.add_edge("python", "snake", 3.0);
  corpus.add_edge("python", "django", 2.0);
  corpus.add_edge("zoo", "animals", 5.0);
  corpus.add_edge("reptile", "scales", 5.0);
  const auto rare = freqs({{"python", 0}, {"zoo", 0}, {"reptile", 0}, {"snake", 0}});
  // Negated and filtered words gain nothing, and a negated word is never added back.
  EXPECT_EQ(widener->expand("python -snake title:zoo NOT reptile", rare),
            "python -snake title:zoo NOT reptile django");
  EXPECT_EQ(widener->expand("python -\"snake\"", rare), "python -\"snake\" django");
  // A query of negations only has no positive part, in any spelling.
  for (const char* query : {"-python", "NOT python", "!python", "NOT python -zoo", "-\"python\" NOT zoo"}) {
    EXPECT_EQ(widener->expand(query, rare), query);
  }
  // Nothing is appended after a trailing operator or field prefix.
  for (const char* query : {"python NOT", "python -", "python !", "python title:", "python tag :  "}) {
    EXPECT_EQ(widener->expand(query, rare), query);
  }
}

TEST_F(WidenerTest, ManyRareTokensNeedFewParameters) {
  make_ready();
  corpus.add_edge("t7", "seven", 1.0);
  // Repeats are bound once; distinct tokens beyond SQLite's parameter limit
  // are looked up in several statements.
  std::string repeated;
  for (int idx = 0; idx < 40000; ++idx) repeated += "t7 ";
  const auto all_rare = [](std::string_view) -> std::size_t { return 0; };
  const std::string widened = widener->expand(repeated, all_rare);
  EXPECT_EQ(widened, repeated + " seven");
  std::string distinct = "t7";
  for (int idx = 0; idx < 35000; ++idx) distinct += " u" + std::to_string(idx);
  EXPECT_EQ(widener->expand(distinct, all_rare), distinct + " seven");
}

TEST_F(WidenerTest, HubListing) {
  TermWidener listing(corpus.db, nullptr, whitespace_index());
  for (int idx = 0; idx < 25; ++idx) corpus.add_hub("h" + std::to_string(idx), 5 + idx, 0.123456);
  const std::vector<HubTerm> hubs = listing.get_hub_terms();
  ASSERT_EQ(hubs.size(), 20u);
  EXPECT_EQ(hubs.front(), (HubTerm{"h24", 29, 0.123}));
  EXPECT_EQ(listing.get_hub_terms(3).size(), 3u);
  corpus.db.exec("DROP TABLE hub_terms");
  EXPECT_TRUE(listing.get_hub_terms().empty());
}

}  // namespace
}  // namespace zirn
