// Search outside enterprise mode and in it (the ray engine's fusion over
// the core index): what a search finds, how its pages count, and that a
// change reaches every structure a search reads at once.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/files.h"
#include "engine/generation.h"
#include "engine/tokenizer.h"
#include "ingest/chunker.h"
#include "ranking/ray_engine.h"
#include "ranking/spatial_index.h"
#include "ranking/spatial_stage.h"
#include "ranking/stages.h"
#include "ranking/wave_index.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_index.h"
#include "ranking/wormhole_stage.h"
#include "server/search_pipeline.h"
#include "server/server_test_util.h"

namespace zirn {
namespace {

using testing_server::make_chunk;
using testing_server::ServerTest;
using testing_server::wait_until;

// A query for a URL: every byte but letters and digits percent-coded.
std::string url_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char ch : text) {
    if (std::isalnum(ch)) {
      out += static_cast<char>(ch);
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  return out;
}

class SearchModesTest : public ServerTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool enterprise() const { return GetParam(); }

  // Services in the mode under test, `chunks` stored and indexed (in
  // enterprise mode the ray engine built over them).
  void start_with(const std::vector<ChunkRecord>& chunks) {
    register_ranking_stages();
    with_ray_engine = enterprise();
    start_services();
    add(chunks);
    keeper().settle_index();
    if (enterprise()) {
      ASSERT_TRUE(services().ray_engine);
      ASSERT_TRUE(wait_until([&] { return services().ray_engine->enabled(); }));
    } else {
      ASSERT_FALSE(services().ray_engine);
    }
  }
  static std::vector<std::string> ids(const SearchOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& result : outcome.results) out.push_back(result.chunk_id);
    return out;
  }
};

INSTANTIATE_TEST_SUITE_P(BothModes, SearchModesTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Enterprise" : "Plain"; });

// A small folder about pumps: one file holds "impeller".
std::vector<ChunkRecord> pump_folder() {
  const char* texts[] = {
      "centrifugal pump curve and head pressure at the rated flow",
      "pump seal leaks after the bearing wears; replace the seal kit",
      "valve seat and valve seal inspection for the water pump",
      "the impeller blades were worn; a new impeller restored the pump head",
      "pump motor wiring, starter relay and overload protection",
      "flow meter calibration for the pump test bench",
      "bearing grease schedule for pump and motor",
      "suction pipe sizing to avoid cavitation at the pump inlet",
      "pressure gauge readings across the pump discharge",
      "maintenance log: pump started, pressure normal, no leaks",
      "water hammer in long discharge lines after the valve closes",
      "motor alignment with laser tools before coupling the pump",
      "why the pump's seal does not leak: the same gasket",
  };
  std::vector<ChunkRecord> chunks;
  for (std::size_t idx = 0; idx < std::size(texts); ++idx)
    chunks.push_back(make_chunk("pump" + std::to_string(idx), texts[idx], "pumps/file" + std::to_string(idx) + ".txt"));
  return chunks;
}

// Words found nowhere find nothing, in any spelling of a query: no hits,
// confidence NONE, nothing more to page to; the stop words around them
// (held by most files) find nothing on their behalf, and neither does a
// lone NOT.
TEST_P(SearchModesTest, WordsFoundNowhereFindNothing) {
  start_with(pump_folder());
  start_http();
  const char* queries[] = {
      "qwzxv vbnmq",            // made-up words
      "zebra",                  // a real word, in no document
      "zebra giraffe okapi",    // several
      "whom whose",             // stop words that no document holds
      "source:nowhere",         // a filter only
      "-qwzxv",                 // a negated word only
      "\"zebra giraffe\"",      // a phrase of words found nowhere
      "zebra -pump",            // found nowhere, and a negated word that is found
      "Why does the zebra always show the same face?",  // stop words that every file holds
      "the zebra's stripes",    // and a one-letter token that one file holds
      "NOT qwzxv",              // a lone NOT, as a lone "-"
  };
  for (const char* q : queries) {
    const SearchOutcome outcome = do_search(services(), q, 10);
    EXPECT_TRUE(outcome.results.empty()) << q << ": " << ::testing::PrintToString(ids(outcome));
    EXPECT_EQ(outcome.confidence, "NONE") << q;
    EXPECT_EQ(outcome.total_results, 0) << q;
    const testing_server::Reply reply = get("/search?top_k=10&q=" + url_encode(q));
    ASSERT_EQ(reply.status, 200) << q;
    EXPECT_TRUE(reply.body["results"].empty()) << q;
    EXPECT_EQ(reply.body["confidence"], "NONE") << q;
    EXPECT_EQ(reply.body["has_more"], false) << q;
    const testing_server::Reply asked = post("/query", Json{{"q", q}, {"top_k", 10}, {"answer", false}});
    ASSERT_EQ(asked.status, 200) << q;
    EXPECT_TRUE(asked.body["results"].empty()) << q;
    EXPECT_EQ(asked.body["confidence"], "NONE") << q;
    EXPECT_EQ(asked.body["keyword_matches"], 0) << q;
  }
}

// Changes committed while a whole rebuild reads its snapshot are found by
// every search from then on: while the ray engine builds its anchors (the
// core index holds them once it is built), and after it, with the anchors a
// build of the stored corpus gives them.
TEST_P(SearchModesTest, ChangesMadeWhileAWholeRebuildReadsAreFoundWhileItRuns) {
  start_with(pump_folder());
  // The changes made during the read wait for a long pause: no background
  // re-index reads the corpus again while the test looks.
  keeper().set_min_reindex_quiet(3600);
  // The ray engine as the server drives it, holding each build once the
  // corpus is read (the engine records changes from then on) until released.
  struct HeldRay : RayIndexBuilder {
    explicit HeldRay(std::shared_ptr<RayEngine> engine) : ray(std::move(engine)) {}
    void build_index(const engine::CorpusSnapshot& corpus) override { ray->build_index(corpus); }
    void build_index_from(const std::function<engine::CorpusSnapshot()>& read) override {
      ray->build_index_from([&] {
        engine::CorpusSnapshot corpus = read();
        ++held;
        while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return corpus;
      });
    }
    void apply_changes(const engine::IndexChanges& changes) override { ray->apply_changes(changes); }
    long long _n_anchors() const override { return static_cast<long long>(ray->n_anchors()); }
    double _build_time_ms() const override { return ray->build_time_ms(); }
    std::shared_ptr<RayEngine> ray;
    std::atomic<int> held{0};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<HeldRay> held;
  if (enterprise()) {
    held = std::make_shared<HeldRay>(services().ray_engine);
    keeper().attach_ray_engine(held);
  }
  std::atomic<int> reads{0};
  keeper()._set_snapshot_read_hook([&] {
    if (reads++ > 0) return;
    keeper().add_chunks("extra", "directory", "/extra",
                        {make_chunk("fresh", "quokka zygomorph river", "extra/fresh.txt")});
    // The folder again, one file edited.
    std::vector<ChunkRecord> folder = pump_folder();
    folder[3].text = "the wallaby chewed the pump hose";
    add(folder);
  });
  auto has = [](const std::vector<std::string>& found, const std::string& id) {
    return std::find(found.begin(), found.end(), id) != found.end();
  };
  auto core_finds = [&](const std::string& q, const std::string& id) {
    std::vector<std::string> found;
    for (const engine::RetrievalHit& hit : engine::retrieve(q, 50)) found.push_back(hit.doc_id);
    return has(found, id);
  };
  auto expect_found = [&] {
    EXPECT_TRUE(has(ids(do_search(services(), "quokka", 10)), "fresh"));   // added
    EXPECT_TRUE(has(ids(do_search(services(), "wallaby", 10)), "pump3"));  // edited
    EXPECT_FALSE(core_finds("impeller", "pump3"));                          // by its old text
  };
  std::thread rebuild([&] { keeper().rebuild_index(); });
  if (held) {
    const bool began = wait_until([&] { return held->held > 0; });
    if (began) {
      SCOPED_TRACE("while the anchors build");
      expect_found();
    }
    held->released = true;
    rebuild.join();
    ASSERT_TRUE(began) << "no anchor build read the corpus as it recorded changes";
  } else {
    rebuild.join();
  }
  EXPECT_EQ(reads, 1);
  expect_found();
  if (!enterprise()) return;
  using Anchors = std::vector<std::pair<AnchorPoint, float>>;
  RayEngine reference;
  reference.build_index(keeper()._get_corpus_dict());
  for (const std::string id : {"fresh", "pump3"}) {
    Anchors served, built;
    services().ray_engine->anchor_index()->for_each_anchor(
        id, [&served](const AnchorPoint& point, float idf) { served.emplace_back(point, idf); });
    reference.anchor_index()->for_each_anchor(
        id, [&built](const AnchorPoint& point, float idf) { built.emplace_back(point, idf); });
    EXPECT_FALSE(served.empty()) << id;
    EXPECT_EQ(served, built) << id;
  }
  EXPECT_EQ(services().ray_engine->n_docs(), engine::current_generation()->N());
}

// Every hit holds a word of the query or of its widening, and the one file
// that holds a word leads: the fusion lifts no document that the core index
// did not find, and moves none past a hit the core index scores clearly
// above it.
TEST_P(SearchModesTest, HitsHoldTheQuerysWordsAndKeepTheCoreRanking) {
  start_with(pump_folder());
  const std::vector<std::string> impeller = ids(do_search(services(), "impeller", 10));
  EXPECT_EQ(impeller, std::vector<std::string>{"pump3"});
  EXPECT_EQ(ids(do_search(services(), "impeller zebra", 10)), std::vector<std::string>{"pump3"});

  for (const std::string q : {"pump seal", "impeller pump", "valve", "pressure flow", "motor bearing", "leaks"}) {
    const SearchOutcome outcome = do_search(services(), q, 10);
    ASSERT_FALSE(outcome.results.empty()) << q;
    std::set<std::string> words;
    for (const std::string& token : engine::_tokenize(outcome.expanded_query.value_or(q))) words.insert(token);
    for (const SearchResult& result : outcome.results) {
      const std::vector<std::string> held = engine::_tokenize(result.text + " " + result.title);
      EXPECT_TRUE(std::any_of(held.begin(), held.end(), [&](const std::string& t) { return words.count(t) > 0; }))
          << q << ": " << result.chunk_id;
    }
    // Against the core index's own ranking of the same query: the same
    // documents, none ahead of one it scores more than the lift's bound above.
    std::string widening;
    if (outcome.expanded_query) widening = outcome.expanded_query->substr(q.size() + 1);
    std::map<std::string, double> core;
    for (const auto& hit : engine::retrieve(q, 30, false, nullptr, widening)) core[hit.doc_id] = hit.score;
    ASSERT_EQ(outcome.total_results, static_cast<std::int64_t>(core.size())) << q;
    for (std::size_t at = 0; at < outcome.results.size(); ++at) {
      ASSERT_EQ(core.count(outcome.results[at].chunk_id), 1u) << q;
      for (std::size_t later = at + 1; later < outcome.results.size(); ++later)
        EXPECT_LE(core[outcome.results[later].chunk_id], core[outcome.results[at].chunk_id] * (1.0 + RAY_MAX_LIFT))
            << q << ": " << outcome.results[later].chunk_id << " behind " << outcome.results[at].chunk_id;
    }
  }
}

// More hits than a page's pool: every page (of GET /search and of POST
// /query) reports the query's whole count, says there is more until the
// last page, and the pages together give each hit once. Past the core index's own count (300) the count is still exact,
// and with a field filter it counts only the documents that pass.
TEST_P(SearchModesTest, PagesCountEveryHitAndReachTheEnd) {
  std::vector<ChunkRecord> chunks;
  std::set<std::string> osprey_kelp;
  std::set<std::string> tide;
  std::set<std::string> reef_kelp;
  for (int idx = 0; idx < 420; ++idx) {
    std::string text = "note " + std::to_string(idx) + " about the shore";
    std::string file = "notes/n" + std::to_string(idx) + ".txt";
    const std::string id = "n" + std::to_string(idx);
    if (idx < 150) text += idx % 3 == 0 ? " osprey kelp" : idx % 3 == 1 ? " osprey" : " kelp forest";
    if (idx >= 150 && idx < 155) text += " an osprey nest";
    if (idx % 4 != 3) text += " tide";
    if (idx < 150 && idx % 3 != 1 && idx % 2 == 0) file = "reef/n" + std::to_string(idx) + ".txt";
    chunks.push_back(make_chunk(id, text, file));
    if (idx < 155) osprey_kelp.insert(id);
    if (idx % 4 != 3) tide.insert(id);
    if (idx < 150 && idx % 3 != 1 && idx % 2 == 0) reef_kelp.insert(id);
  }
  start_with(chunks);
  start_http();
  ASSERT_EQ(osprey_kelp.size(), 155u);
  ASSERT_GT(tide.size(), engine::MATCH_COUNT_LIMIT);

  struct Case {
    std::string q;
    std::int64_t top_k;
    const std::set<std::string>* want;
    bool query_route = false;  // POST /query (search only) in place of GET /search
  };
  const Case cases[] = {{"osprey kelp", 10, &osprey_kelp},
                        {"osprey kelp", 7, &osprey_kelp},
                        {"tide", 100, &tide},
                        {"tide", 20, &tide},
                        {"kelp source:reef", 10, &reef_kelp},
                        {"osprey kelp", 10, &osprey_kelp, true},
                        {"tide", 50, &tide, true}};
  auto page = [&](const Case& c, std::int64_t offset) {
    if (c.query_route)
      return post("/query", Json{{"q", c.q}, {"top_k", c.top_k}, {"offset", offset}, {"answer", false}});
    return get("/search?q=" + url_encode(c.q) + "&top_k=" + std::to_string(c.top_k) + "&offset=" + std::to_string(offset));
  };
  for (const Case& c : cases) {
    const std::string label = (c.query_route ? "/query " : "/search ") + c.q + " / " + std::to_string(c.top_k);
    std::set<std::string> seen;
    std::vector<std::string> first_page;
    std::int64_t offset = 0;
    for (bool more = true; more; offset += c.top_k) {
      const testing_server::Reply reply = page(c, offset);
      ASSERT_EQ(reply.status, 200) << label << ": " << reply.raw.body;
      EXPECT_EQ(reply.body["total_results"], static_cast<std::int64_t>(c.want->size())) << label << " @" << offset;
      more = reply.body["has_more"].get<bool>();
      EXPECT_EQ(more, offset + c.top_k < static_cast<std::int64_t>(c.want->size())) << label << " @" << offset;
      const Json& results = reply.body["results"];
      EXPECT_EQ(static_cast<std::int64_t>(results.size()),
                std::min(c.top_k, static_cast<std::int64_t>(c.want->size()) - offset))
          << label << " @" << offset;
      for (const Json& result : results) {
        const std::string id = result["chunk_id"];
        EXPECT_TRUE(seen.insert(id).second) << label << ": " << id << " twice";
        if (offset == 0) first_page.push_back(id);
      }
      ASSERT_LT(offset, 2000) << label;
    }
    EXPECT_EQ(seen, *c.want) << label;
    // The first page alone is the first page of the walk.
    std::vector<std::string> alone;
    for (const SearchResult& result : do_search(services(), c.q, c.top_k).results) alone.push_back(result.chunk_id);
    EXPECT_EQ(alone, first_page) << label;
  }
}

// A document added (or replaced) between whole rebuilds is in every
// structure a search reads when the call returns: the ray engine's anchors
// (as a build of the corpus as it stands places them), the spatial index
// (found next to its own spectrum) and the block routing index (its block
// holds its words).
TEST_P(SearchModesTest, ChangedDocumentsAreInEveryStageAtOnce) {
  // Enough documents for block routing (eight blocks of 256).
  const char* words[] = {"river", "stone", "bridge", "harbour", "lantern", "meadow", "copper", "signal"};
  std::vector<ChunkRecord> chunks;
  for (int idx = 0; idx < 1900; ++idx) {
    std::string text = std::string(words[idx % 8]) + " " + words[(idx / 8) % 8] + " " + words[(idx / 64) % 8] +
                       " note " + std::to_string(idx % 97);
    chunks.push_back(make_chunk("d" + std::to_string(idx), text, "base/d" + std::to_string(idx) + ".txt"));
  }
  start_with(chunks);
  const std::size_t built = engine::current_generation()->built_doc_count;
  ASSERT_EQ(built, 1900u);

  // The ray engine's anchors of a changed document, and those a build of
  // the stored corpus gives it under the IDF table of that moment.
  using Anchors = std::vector<std::pair<AnchorPoint, float>>;
  auto served_and_built = [&](const std::string& id) {
    std::pair<Anchors, Anchors> out;
    if (!enterprise()) return out;
    RayEngine reference;
    reference.build_index(keeper()._get_corpus_dict());
    services().ray_engine->anchor_index()->for_each_anchor(
        id, [&out](const AnchorPoint& point, float idf) { out.first.emplace_back(point, idf); });
    reference.anchor_index()->for_each_anchor(
        id, [&out](const AnchorPoint& point, float idf) { out.second.emplace_back(point, idf); });
    return out;
  };
  keeper().add_chunks("extra", "directory", "/extra",
                      {make_chunk("fresh", "quokka zygomorph river", "extra/fresh.txt")});
  const auto fresh_anchors = served_and_built("fresh");
  keeper().add_chunks("notes", "directory", "/notes",
                      {make_chunk("d5", "wallaby numbat meadow", "base/d5.txt")});
  const auto replaced_anchors = served_and_built("d5");
  const std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  ASSERT_EQ(gen->built_doc_count, built) << "a whole rebuild ran: this test looks at the road between them";
  if (enterprise()) {
    for (const auto& [id, anchors] : {std::pair{"fresh", fresh_anchors}, std::pair{"d5", replaced_anchors}}) {
      EXPECT_FALSE(anchors.first.empty()) << id;
      EXPECT_EQ(anchors.first, anchors.second) << id;
    }
    EXPECT_EQ(services().ray_engine->n_docs(), gen->N());
  }

  for (const std::string id : {"fresh", "d5"}) {
    const std::optional<engine::DocIndex> doc = gen->doc_index(id);
    ASSERT_TRUE(doc.has_value()) << id;
    ASSERT_GE(*doc, built) << id;

    // Spatial: the document sits at its own spectrum's position.
    const SpatialIndex* spatial = spatial_state(*gen);
    const WaveIndex* wave = wave_state(*gen);
    ASSERT_NE(spatial, nullptr);
    ASSERT_NE(wave, nullptr);
    const auto idf = [&gen](const std::string& stem) { return gen->idf_of(stem); };
    const std::vector<std::int32_t> near = spatial_candidates(*spatial, wave->power(*doc), {}, idf, 3);
    EXPECT_NE(std::find(near.begin(), near.end(), static_cast<std::int32_t>(*doc)), near.end()) << id;

    // Block routing: the block of the document holds its rare words.
    const WormholeIndex* routing = wormhole_state(*gen);
    ASSERT_NE(routing, nullptr);
    EXPECT_EQ(routing->n_docs, gen->doc_count()) << id;
    const std::size_t block = *doc / BLOCK_SIZE;
    ASSERT_LT(block, routing->n_blocks()) << id;
    const std::string rare = engine::_tokenize(id == "fresh" ? "quokka" : "wallaby").front();
    EXPECT_EQ(routing->block_terms[block]->count(rare), 1u) << id;
  }
  EXPECT_EQ(wormhole_stats()["n_docs"], gen->doc_count());
  EXPECT_EQ(spatial_stats()["n_docs"], gen->doc_count());

  // And a search finds the new document first, by its own words.
  EXPECT_EQ(ids(do_search(services(), "quokka", 10)), std::vector<std::string>{"fresh"});
  EXPECT_EQ(ids(do_search(services(), "wallaby meadow", 1)), std::vector<std::string>{"d5"});
}

// A note of 404 lines that names someone once, on line 300 of it: the
// three chunks after the one that holds the name carry it in their context
// lines, the last of them short.
std::string long_note() {
  const char* words[] = {"pump",   "valve",   "seal",   "bearing", "flow",  "pressure", "motor",
                         "gauge",  "pipe",    "inlet",  "outlet",  "gasket", "relay",   "wiring",
                         "coupling", "impeller", "blade", "curve",  "head",  "rated"};
  std::string text;
  for (int line = 0; line < 404; ++line) {
    if (line > 0) text += line % 4 == 0 ? "\n\n" : "\n";
    if (line == 300) {
      text += "the site survey was signed by Quaggard before the pumps were moved";
      continue;
    }
    for (int word = 0; word < 12; ++word) {
      if (word > 0) text += ' ';
      text += words[(line * 7 + word * 3) % std::size(words)];
    }
  }
  return text + "\n";
}

// The text of a chunk without its context line.
std::string_view own_text(std::string_view text) {
  return text.substr(engine::own_text_start(text));
}

// A name a long file holds once is found first where it stands: a chunk
// that only carries it in its context line (a short one too) ranks below,
// and is still found.
TEST_P(SearchModesTest, ANameRanksWhereItStandsAboveTheContextLinesThatCarryIt) {
  const std::filesystem::path file = dir_.path() / "survey.txt";
  write_file_atomic(file, long_note());
  const std::vector<ChunkRecord> chunks = chunk_file(file.string(), "survey");
  std::string holder;
  std::size_t holder_words = 0;
  std::vector<std::string> carriers;
  std::size_t shortest_carrier = SIZE_MAX;
  for (const ChunkRecord& chunk : chunks) {
    const std::size_t words = _estimate_tokens(chunk.text);
    if (own_text(chunk.text).find("Quaggard") != std::string_view::npos) {
      holder = chunk.doc_id;
      holder_words = words;
    } else if (chunk.text.find("Quaggard") != std::string::npos) {
      carriers.push_back(chunk.doc_id);
      shortest_carrier = std::min(shortest_carrier, words);
    }
  }
  ASSERT_FALSE(holder.empty());
  ASSERT_GE(carriers.size(), 3u);
  ASSERT_LT(shortest_carrier, holder_words) << "a short carrier, which BM25's length norm favours";

  start_with(chunks);
  start_http();
  for (const char* q : {"Quaggard", "quaggard", "QUAGGARD?", "signed by Quaggard"}) {
    SCOPED_TRACE(q);
    const SearchOutcome outcome = do_search(services(), q, 10);
    const std::vector<std::string> found = ids(outcome);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front(), holder) << ::testing::PrintToString(found);
    for (const std::string& carrier : carriers)
      EXPECT_NE(std::find(found.begin() + 1, found.end(), carrier), found.end()) << carrier << " not found";
    const testing_server::Reply reply = get("/search?top_k=3&q=" + url_encode(q));
    ASSERT_EQ(reply.status, 200);
    ASSERT_FALSE(reply.body["results"].empty());
    EXPECT_EQ(reply.body["results"][0]["chunk_id"], holder);
  }
}

}  // namespace
}  // namespace zirn
