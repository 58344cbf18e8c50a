/*
 * Checks Tally against a fresh count: each case counts START, applies its changes, and must then
 * match a count of the texts it should leave, or apply must report false when it can't apply
 * exactly. Tallies are compared through Seen, by token text, because ids depend on the order
 * tokens were met. A last test checks that ranks() puts tokens met after the count in code-point
 * order among the counted ones.
 */
#include "ranking/term_graph_tally.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/text.h"

namespace zirn::term_graph {
namespace {

// Lowercases and splits on whitespace, so every word is one token.
Tokenizer lower_words() {
  return [](std::string_view text) { return split_whitespace(to_lower(text)); };
}

// Everything the tally counts, by token text (its ids depend on history).
struct Seen {
  std::uint64_t windows = 0;
  std::size_t documents = 0;
  std::map<std::string, std::uint32_t> terms;
  std::map<std::pair<std::string, std::string>, std::uint32_t> pairs;
  bool operator==(const Seen&) const = default;
};

Seen seen(const Tally& tally) {
  Seen out;
  out.windows = tally.total_windows();
  out.documents = tally.documents();
  // Tokens at zero windows are skipped: a token that left keeps its id, so otherwise a tally that
  // saw it once would differ from a fresh count.
  for (TokenId id = 0; id < tally.vocabulary_size(); ++id) {
    if (tally.term_windows(id) > 0) out.terms[tally.token(id)] = tally.term_windows(id);
  }
  tally.for_each_pair([&](TokenId a, TokenId b, std::uint32_t windows) {
    std::string first = tally.token(a), second = tally.token(b);
    // Pairs are keyed by text in text order, since the smaller id need not be the smaller text.
    if (second < first) std::swap(first, second);
    out.pairs[{first, second}] = windows;
  });
  return out;
}

Tally count(const std::map<std::string, std::string>& docs) {
  std::vector<DocText> list;
  // The map gives the documents in doc id order.
  for (const auto& [id, text] : docs) list.push_back({id, text});
  return Tally::count(std::move(list), lower_words(), CountOptions{});
}

const std::map<std::string, std::string> START = {
    {"a", "alpha beta gamma delta alpha beta epsilon zeta eta theta"},
    {"b", "beta gamma beta gamma iota"},
    {"c", "kappa"},
};

struct Case {
  const char* name;
  std::vector<DocChange> changes;
  std::map<std::string, std::string> after;
};

// "same text, old text unknown" passes because the text is the one counted; "remove an id never
// counted" has nothing to take away; the last case shows changes applied in order within one
// batch.
TEST(TallyTest, ChangesLeaveWhatACountOfTheResultGives) {
  const Case cases[] = {
      {"add", {{"d", std::nullopt, "alpha omega beta omega nu"}},
       {{"a", START.at("a")}, {"b", START.at("b")}, {"c", "kappa"}, {"d", "alpha omega beta omega nu"}}},
      {"remove", {{"b", "beta gamma beta gamma iota", std::nullopt}}, {{"a", START.at("a")}, {"c", "kappa"}}},
      {"replace", {{"a", START.at("a"), "alpha rho sigma"}}, {{"a", "alpha rho sigma"}, {"b", START.at("b")}, {"c", "kappa"}}},
      {"same text again", {{"c", "kappa", "kappa"}}, START},
      {"same text, old text unknown", {{"c", std::nullopt, "kappa"}}, START},
      {"remove an id never counted", {{"zz", std::nullopt, std::nullopt}}, START},
      {"remove every document",
       {{"a", START.at("a"), std::nullopt}, {"b", START.at("b"), std::nullopt}, {"c", "kappa", std::nullopt}},
       {}},
      {"remove then add the same id in one batch",
       {{"b", START.at("b"), std::nullopt}, {"b", START.at("b"), "iota iota new words here"}},
       {{"a", START.at("a")}, {"b", "iota iota new words here"}, {"c", "kappa"}}},
  };
  for (const Case& c : cases) {
    Tally tally = count(START);
    ASSERT_TRUE(tally.apply(c.changes, lower_words())) << c.name;
    EXPECT_EQ(seen(tally), seen(count(c.after))) << c.name;
  }
}

// Each case fails on its first change: "a" counted other text than "alpha beta", and "b" was
// counted but its old text is not given.
TEST(TallyTest, AChangeItCantApplyExactlyIsReported) {
  const Case cases[] = {
      {"old text not the one counted", {{"a", "alpha beta", std::nullopt}}, {}},
      {"old text unknown", {{"b", std::nullopt, "other words"}}, {}},
      {"old text unknown, removed", {{"b", std::nullopt, std::nullopt}}, {}},
  };
  for (const Case& c : cases) {
    Tally tally = count(START);
    EXPECT_FALSE(tally.apply(c.changes, lower_words())) << c.name;
  }
}

TEST(TallyTest, TokensMetLaterRankInCodePointOrder) {
  Tally tally = count({{"a", "mango kiwi"}});
  // "apple", "zebra" and "lemon" are met after the count, so their ids come after the counted
  // "kiwi" and "mango".
  ASSERT_TRUE(tally.apply({{"b", std::nullopt, "apple zebra lemon"}}, lower_words()));
  const std::vector<TokenId> rank = tally.ranks();
  std::vector<std::string> ordered(rank.size());
  // rank maps id to place; this inverts it, so ordered[0] is the first token in code-point order.
  for (TokenId id = 0; id < rank.size(); ++id) ordered[rank[id]] = tally.token(id);
  EXPECT_EQ(ordered, (std::vector<std::string>{"apple", "kiwi", "lemon", "mango", "zebra"}));
}

}  // namespace
}  // namespace zirn::term_graph
