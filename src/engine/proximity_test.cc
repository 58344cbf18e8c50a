// The byte scan of proximity against a plain reading of the token ids.

#include "engine/proximity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "engine/varint.h"

namespace zirn::engine {
namespace {

// Ids of one to five coded bytes, some sharing their first byte (300 and
// 428; 5 and 16389), some equal to another's last byte (2 ends 300).
const std::vector<TermId> VOCABULARY = {0, 2, 5, 127, 128, 300, 428, 16383, 16384, 16389, (1u << 21) + 7, (1u << 28) + 3};

Proximity plain(const QueryPlan& plan, const std::vector<TermId>& text) {
  Proximity out;
  const std::size_t slots = plan.own_terms;
  if (slots >= 2) {
    std::size_t close = 0;
    for (std::size_t slot = 0; slot + 1 < slots; ++slot) {
      bool near = false;
      for (std::size_t i = 0; i < text.size() && !near; ++i)
        for (std::size_t j = 0; j < text.size() && !near; ++j)
          near = text[i] == plan.terms[slot].term && text[j] == plan.terms[slot + 1].term &&
                 (i > j ? i - j : j - i) <= COMPOUND_WINDOW;
      close += near;
    }
    out.compound = static_cast<double>(close) / static_cast<double>(slots - 1);
  }
  const auto& phrase = plan.token_ids;
  if (phrase.size() < 2) return out;
  for (const auto& id : phrase)
    if (!id) return out;
  for (std::size_t start = 0; start + phrase.size() <= text.size() && !out.phrase; ++start) {
    std::size_t same = 0;
    while (same < phrase.size() && text[start + same] == *phrase[same]) ++same;
    out.phrase = same == phrase.size();
  }
  return out;
}

std::string describe(const QueryPlan& plan, const std::vector<TermId>& text) {
  std::string out = "slots:";
  for (std::size_t slot = 0; slot < plan.own_terms; ++slot) out += " " + std::to_string(plan.terms[slot].term);
  out += " phrase:";
  for (const auto& id : plan.token_ids) out += id ? " " + std::to_string(*id) : std::string(" ?");
  out += " text:";
  for (TermId id : text) out += " " + std::to_string(id);
  return out;
}

// Every block reader this machine runs gives the plain reading's result.
void expect_plain_reading(const QueryPlan& plan, const std::vector<TermId>& title, const std::vector<TermId>& text) {
  std::vector<std::uint8_t> bytes;
  put_varint(bytes, static_cast<std::uint32_t>(title.size()));
  for (TermId id : title) put_varint(bytes, id);
  const std::size_t text_begin = bytes.size();
  for (TermId id : text) put_varint(bytes, id);

  const Proximity want = plain(plan, text);
  for (auto blocks : {ProximityBlocks::scalar, ProximityBlocks::sse2, ProximityBlocks::avx2}) {
    if (!proximity_blocks_run(blocks)) continue;
    const Proximity got = scan_proximity(plan, bytes, text_begin, blocks);
    ASSERT_EQ(got.compound, want.compound) << "reader " << static_cast<int>(blocks) << " " << describe(plan, text);
    ASSERT_EQ(got.phrase, want.phrase) << "reader " << static_cast<int>(blocks) << " " << describe(plan, text);
  }
  const Proximity got = scan_proximity(plan, bytes, text_begin);
  ASSERT_EQ(got.compound, want.compound) << describe(plan, text);
  ASSERT_EQ(got.phrase, want.phrase) << describe(plan, text);
}

// Random texts (after a random title, as documents are coded) and queries:
// own words of 1-4 distinct ids, phrases of 1-5 tokens that often come from
// the text itself, repeat their own start, or hold an unknown token.
TEST(Proximity, TheByteScanMatchesAPlainReadingOfTheTokens) {
  std::mt19937 random(20261214);
  auto pick = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
  auto word = [&] { return VOCABULARY[pick(VOCABULARY.size())]; };
  for (int round = 0; round < 20000; ++round) {
    std::vector<TermId> title(pick(4)), text(pick(round % 10 == 0 ? 200 : 40));
    for (TermId& id : title) id = word();
    for (TermId& id : text) id = pick(3) == 0 ? VOCABULARY[pick(3)] : word();

    QueryPlan plan;
    const std::size_t own = 1 + pick(4);
    while (plan.terms.size() < own) {
      TermId id = word();
      bool known = false;
      for (const QueryTerm& term : plan.terms) known = known || term.term == id;
      if (!known) plan.terms.push_back(QueryTerm{id, 1});
    }
    plan.own_terms = own;
    const std::size_t phrase_size = 1 + pick(5);
    const std::size_t from = text.empty() ? 0 : pick(text.size());
    const int kind = static_cast<int>(pick(4));
    for (std::size_t i = 0; i < phrase_size; ++i) {
      if (kind == 0 && from + i < text.size()) plan.token_ids.push_back(text[from + i]);
      else if (kind == 1) plan.token_ids.push_back(plan.terms[i % 2 % own].term);
      else plan.token_ids.push_back(word());
    }
    if (pick(20) == 0) plan.token_ids[pick(phrase_size)] = std::nullopt;
    if (kind == 1 && !text.empty()) {  // plant the repeating phrase after a false start
      std::size_t at = pick(text.size());
      for (std::size_t i = 0; i < phrase_size && at + i + 1 < text.size(); ++i)
        if (plan.token_ids[i]) text[at + i + 1] = *plan.token_ids[i];
      if (plan.token_ids[0]) text[at] = *plan.token_ids[0];
    }

    expect_plain_reading(plan, title, text);
    if (HasFatalFailure()) return;
  }
}

// Tokens of one to five bytes stood at every offset of the 16- and 32-byte
// blocks (the text's start moved by the title, its end by the filler): the
// phrase's anchor at a block start, texts that end at and just past a
// block's end, and query ids that stand only as the tails of other tokens
// (300 ends in 2's byte, 428 in 3's) where a block begins.
TEST(Proximity, TokensAtEveryBlockOffsetAreReadWhole) {
  struct Case {
    std::vector<TermId> query, planted;
  };
  const std::vector<Case> cases = {
      {{300, 16384}, {300, 16384}},
      {{16389, 2}, {16389, 2}},
      {{(1u << 28) + 3, 128, (1u << 21) + 7}, {(1u << 28) + 3, 128, (1u << 21) + 7}},
      {{0, 300, 5}, {0, 300, 5}},
      {{2, 5}, {300, 5, 428}},
      {{3, 2}, {428, 300}},
  };
  for (const Case& c : cases) {
    QueryPlan plan;
    for (TermId id : c.query) {
      plan.terms.push_back(QueryTerm{id, 1});
      plan.token_ids.push_back(id);
    }
    plan.own_terms = plan.terms.size();
    for (TermId filler : {TermId{1}, TermId{16383}})
      for (std::size_t title = 0; title < 3; ++title)
        for (std::size_t lead = 0; lead < 70; ++lead)
          for (std::size_t after : {0, 1, 5}) {
            std::vector<TermId> text(lead, filler);
            text.insert(text.end(), c.planted.begin(), c.planted.end());
            text.insert(text.end(), after, filler);
            expect_plain_reading(plan, std::vector<TermId>(title, 127), text);
            if (HasFatalFailure()) return;
          }
  }
}

}  // namespace
}  // namespace zirn::engine
