/*
 * Tests the field filters, the phrase and OR boosts and boost_ceiling through parse_query, so the
 * filters and groups are those real queries produce. Corpus answers ChunkLookup and TextLookup
 * from fixed tables and counts its calls. The tests therefore check both the resulting order and
 * scores and how often each lookup was asked. Expected scores are worked from the boost factors.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>

#include "ranking/query_grammar.h"

namespace zirn {
namespace {

HitList hits(std::initializer_list<std::pair<const char*, double>> items) {
  HitList list;
  // Only doc_id and score matter here; the other two fields are left empty.
  for (const auto& [id, score] : items) list.push_back({id, score, std::nullopt, {}});
  return list;
}

std::vector<std::string> ids(const HitList& list) {
  std::vector<std::string> out;
  for (const auto& hit : list) out.push_back(hit.doc_id);
  return out;
}

// Lookups over a fixed table that count their calls.
struct Corpus {
  // An entry holding nullopt and an absent key both read as no chunk or no text.
  std::map<std::string, std::optional<ChunkFields>> chunks;
  std::map<std::string, std::optional<std::string>> texts;
  int chunk_calls = 0;
  int text_calls = 0;

  ChunkLookup chunk_lookup() {
    // The lambda captures this, so the Corpus must outlive the returned lookup and must not move
    // while it is in use.
    return [this](std::string_view id) -> std::optional<ChunkFields> {
      ++chunk_calls;
      auto found = chunks.find(std::string(id));
      return found == chunks.end() ? std::nullopt : found->second;
    };
  }
  TextLookup text_lookup() {
    return [this](std::string_view id) -> std::optional<std::string> {
      ++text_calls;
      auto found = texts.find(std::string(id));
      return found == texts.end() ? std::nullopt : found->second;
    };
  }
};

ChunkFields chunk(std::string title, std::string source_file, std::string source_name) {
  ChunkFields fields;
  fields.title = std::move(title);
  fields.source_file = std::move(source_file);
  fields.source_name = std::move(source_name);
  return fields;
}

TEST(FieldFilters, KeepHitsWhoseChunkHoldsEveryFilter) {
  Corpus corpus;
  corpus.chunks["a"] = chunk("Annual Report 2023", "/docs/a.pdf", "Finance PDF");
  corpus.chunks["b"] = chunk("Annual Report 2023", "/docs/b.txt", "notes");
  corpus.chunks["c"] = chunk("Quarterly", "/docs/c.pdf", "pdfs");
  corpus.chunks["empty"] = ChunkFields{};
  HitList results = hits({{"a", 3}, {"b", 2}, {"c", 1}, {"gone", 0.5}, {"empty", 0.1}});
  // a passes both filters. b fails type:pdf and has no listed_by. c fails the title filter. gone
  // has no chunk, and empty has an empty title. Every hit is looked up, hence five calls.
  const ParsedQuery parsed = parse_query("title:\"annual report\" type:pdf");

  apply_field_filters(results, parsed, corpus.chunk_lookup());
  EXPECT_EQ(ids(results), std::vector<std::string>{"a"});
  EXPECT_EQ(results[0].score, 3);
  EXPECT_EQ(corpus.chunk_calls, 5);
}

// A file two sources list carries the name of the one that read it last:
// "type:" holds for any source that lists it. The list reads the store, so
// only a "type:" filter the row's own name fails asks for it.
TEST(FieldFilters, TypeFilterHoldsForEverySourceListingTheFile) {
  // The row's own source name is "docs", and the listed names add "field-notes". type:FIELD
  // lower-cases to field and holds through field-notes. type:docs holds on the own name without
  // asking. tag:x fails on missing tags without asking.
  ChunkFields shared = chunk("birds.txt", "/docs/notes/birds.txt", "docs");
  int asked = 0;
  shared.listed_by = [&asked] {
    ++asked;
    return std::vector<std::string>{"Docs", "field-notes"};
  };
  struct Case {
    const char* query;
    bool kept;
    bool lists_asked;
  };
  for (const Case& c : {Case{"type:notes", true, true}, Case{"type:docs", true, false}, Case{"type:FIELD", true, true},
                        Case{"type:notes type:docs", true, true}, Case{"type:plans", false, true},
                        Case{"type:notes type:plans", false, true}, Case{"source:birds title:birds", true, false},
                        Case{"tag:x", false, false}}) {
    // Reset so that each case counts only its own listed_by calls.
    asked = 0;
    EXPECT_EQ(passes_field_filters(shared, parse_query(c.query)), c.kept) << c.query;
    EXPECT_EQ(asked > 0, c.lists_asked) << c.query;
  }
}

TEST(FieldFilters, TagFilterDependsOnTheKindOfTagsValue) {
  Corpus corpus;
  ChunkFields listed;
  listed.tags_kind = ChunkFields::TagsKind::other;  // e.g. a JSON list
  ChunkFields text_tags;
  text_tags.tags_kind = ChunkFields::TagsKind::text;
  text_tags.tags_text = "Draft, Legal";
  ChunkFields other_text = text_tags;
  other_text.tags_text = "final";
  // tag:legal keeps list, because non-text tags always hold, and text, whose tags lower-case to
  // "draft, legal". It drops other and none, whose tags are missing.
  corpus.chunks = {{"list", listed}, {"text", text_tags}, {"other", other_text}, {"none", ChunkFields{}}};
  HitList results = hits({{"list", 4}, {"text", 3}, {"other", 2}, {"none", 1}});

  apply_field_filters(results, parse_query("tag:legal"), corpus.chunk_lookup());
  EXPECT_EQ(ids(results), (std::vector<std::string>{"list", "text"}));
}

TEST(FieldFilters, LeaveTheListAloneWithoutWorkToDo) {
  Corpus corpus;
  HitList results = hits({{"a", 1}, {"b", 2}});
  apply_field_filters(results, parse_query("no filters"), corpus.chunk_lookup());
  // With no lookup given, the list stays as it is even though a filter is present.
  apply_field_filters(results, parse_query("title:x"));
  EXPECT_EQ(ids(results), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(corpus.chunk_calls, 0);

  HitList empty;
  apply_field_filters(empty, parse_query("title:x"), corpus.chunk_lookup());
  EXPECT_TRUE(empty.empty());
}

TEST(FieldFilters, LookupFailureLeavesResultsUnchanged) {
  HitList results = hits({{"a", 1}, {"b", 2}});
  const ChunkLookup failing = [](std::string_view id) -> std::optional<ChunkFields> {
    // This throws after a was already looked up, so any partly built result must not reach
    // results.
    if (id == "b") throw std::runtime_error("lookup failed");
    return ChunkFields{};
  };
  EXPECT_THROW(apply_field_filters(results, parse_query("title:x"), failing), std::runtime_error);
  EXPECT_EQ(ids(results), (std::vector<std::string>{"a", "b"}));
}

TEST(PhraseBoost, BoostsOnceAndResortsStably) {
  Corpus corpus;
  corpus.texts = {{"a", "Neural networks and deep networks"},
                  {"b", "a network of nets"},
                  {"c", "nothing here"},
                  {"d", std::nullopt},
                  {"e", "NEURAL NETWORKS only"}};
  HitList results = hits({{"c", 3.0}, {"d", 2.5}, {"a", 2.0}, {"b", 1.0}, {"e", 1.0}});
  // d has no text and keeps 2.5, so it sits between c and the boosted b and e. b stays ahead of e
  // at their 2.0 tie because the sort is stable. Each hit causes exactly one text lookup.
  const ParsedQuery parsed = parse_query("\"Neural Networks\" \"net\"");

  apply_phrase_boost(results, parsed, corpus.text_lookup());
  // a: 4.0 (two phrases, boosted once); b: 2.0 (net inside network); e: 2.0.
  EXPECT_EQ(ids(results), (std::vector<std::string>{"a", "c", "d", "b", "e"}));
  EXPECT_DOUBLE_EQ(results[0].score, 4.0);
  EXPECT_DOUBLE_EQ(results[3].score, 2.0);
  EXPECT_DOUBLE_EQ(results[4].score, 2.0);
  EXPECT_EQ(corpus.text_calls, 5);
}

TEST(PhraseBoost, WithoutPhrasesOrLookupNothingMoves) {
  Corpus corpus;
  // The list starts out of score order, so any sort that ran would show in the result.
  HitList results = hits({{"low", 1.0}, {"high", 5.0}});
  apply_phrase_boost(results, parse_query("plain words"), corpus.text_lookup());
  apply_phrase_boost(results, parse_query("\"a phrase\""));
  apply_or_boost(results, parse_query("plain"), corpus.text_lookup());
  apply_or_boost(results, parse_query("(a OR b)"));
  EXPECT_EQ(ids(results), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(corpus.text_calls, 0);
}

TEST(OrBoost, WorkedExample) {
  Corpus corpus;
  corpus.texts = {{"A", "GPU clusters and TPU pods"}, {"B", "a gpu only"}, {"C", "no alternative"}};
  HitList results = hits({{"A", 1.0}, {"B", 1.2}, {"C", 1.5}});
  // A holds both alternatives: 1.0 × 1.1 × 1.3 = 1.43. B holds one: 1.2 × 1.3 = 1.56. C holds none
  // and keeps 1.5, which places it between them.
  apply_or_boost(results, parse_query("(gpu OR tpu)"), corpus.text_lookup());
  EXPECT_EQ(ids(results), (std::vector<std::string>{"B", "C", "A"}));
  EXPECT_DOUBLE_EQ(results[0].score, 1.2 * 1.3);
  EXPECT_DOUBLE_EQ(results[2].score, 1.0 * (1.1 * 1.3));
}

TEST(OrBoost, GroupsCompoundAndAlternativesMatchAsSubstrings) {
  Corpus corpus;
  corpus.texts = {{"x", "machine learning on gpu and cpu with rust"}};
  HitList results = hits({{"x", 1.0}});
  // go is not a substring of this text, so the second group matches only rust.
  apply_or_boost(results, parse_query("(machine learning OR gpu OR cpu) (rust OR go)"), corpus.text_lookup());
  // Three alternatives of the first group, one of the second.
  EXPECT_DOUBLE_EQ(results[0].score, (1.2 * 1.3) * 1.3);
}

// Retrieve skips hits whose ceiling cannot reach the top: no hit is boosted
// beyond boost_ceiling, and a hit holding the phrase and every alternative
// reaches it.
TEST(BoostCeiling, BoundsPhraseAndOrBoostsTogether) {
  Corpus corpus;
  corpus.texts = {{"all", "exact phrase here with gpu and tpu and rust and go"},
                  {"some", "exact phrase and gpu"},
                  {"none", "nothing at all"}};
  // In the first query every alternative occurs in all, including c inside exact, so all reaches
  // the ceiling 2.0 × 1.43 × 1.56 = 4.4616. The 1e-12 slack covers rounding between the two orders
  // of multiplication.
  for (const char* query : {"\"exact phrase\" (gpu OR tpu) (rust OR go OR c)", "(gpu OR tpu)", "\"exact phrase\"", "plain"}) {
    const ParsedQuery parsed = parse_query(query);
    HitList results = hits({{"all", 1.0}, {"some", 1.0}, {"none", 1.0}});
    apply_phrase_boost(results, parsed, corpus.text_lookup());
    apply_or_boost(results, parsed, corpus.text_lookup());
    for (const auto& hit : results) EXPECT_LE(hit.score, boost_ceiling(parsed) * (1 + 1e-12)) << query << " " << hit.doc_id;
  }
  // Here all holds the phrase and both alternatives of each group, giving 2.0 × 1.43 × 1.43.
  const ParsedQuery parsed = parse_query("\"exact phrase\" (gpu OR tpu) (rust OR go)");
  HitList results = hits({{"all", 1.0}});
  apply_phrase_boost(results, parsed, corpus.text_lookup());
  apply_or_boost(results, parsed, corpus.text_lookup());
  EXPECT_DOUBLE_EQ(results[0].score, boost_ceiling(parsed));
  EXPECT_EQ(boost_ceiling(parse_query("plain")), 1.0);
}

}  // namespace
}  // namespace zirn
