// Changes through the incremental road (the core index updated at once, the
// whole index, its stages, the ray engine and the term widener's graph
// rebuilt in the background) end where a full re-index of the same store
// ends; and each change is searchable the moment its call returns.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/keeper_test_util.h"
#include "corpus_keeper/neighbours.h"
#include "engine/engine.h"
#include "ranking/spatial_stage.h"
#include "ranking/stages.h"
#include "ranking/term_widener.h"
#include "ranking/wave_index.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_stage.h"
#include "server/server_test_util.h"
#include "server/services.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_server::ServerTest;

// More than 16 blocks of 256 documents, so that block routing restricts scans.
constexpr int BASE_DOCS = 4400;
constexpr int VOCABULARY = 400;

// A pronounceable word for `n`, letters only (so the tokenizer keeps it whole).
std::string word(int n) {
  static const char* const SYLLABLES[] = {"ka", "lo", "mi", "nu", "re", "sa", "to", "vi", "za", "pe"};
  std::string out = "q";
  do {
    out += SYLLABLES[n % 10];
    n /= 10;
  } while (n > 0);
  return out;
}

// A text of `length` words drawn with a skew (a few common words, many
// rare ones) plus the document's own unique word.
std::string text_of(std::mt19937& random, int length, const std::string& unique) {
  std::string text = unique;
  for (int i = 0; i < length; ++i) {
    const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
    text += " " + word(static_cast<int>(u * u * u * VOCABULARY));
  }
  return text;
}

std::string unique_word(const std::string& doc_id) {
  std::string out = "uniq";
  for (char c : doc_id) out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>('a' + (c % 26)) : 'x';
  return out;
}

// Everything a search or the statistics can observe of the indexes.
struct Observed {
  bool indexed = false;
  std::size_t documents = 0;
  std::vector<std::vector<std::pair<std::string, double>>> ranked;
  std::vector<std::vector<std::pair<std::string, double>>> keyword;
  std::string stage_stats;
  std::vector<std::string> widened;
  std::vector<HubTerm> hubs;
  std::vector<std::string> edges;
  bool operator==(const Observed&) const = default;
};

const std::vector<std::string>& queries() {
  static const std::vector<std::string> all = [] {
    std::vector<std::string> list = {word(0) + " " + word(1), word(2) + " " + word(7) + " " + word(40),
                                     word(3), word(150) + " " + word(5), "\"" + word(1) + " " + word(2) + "\"",
                                     word(9) + " -" + word(0), word(399) + " " + word(398)};
    return list;
  }();
  return all;
}

class IncrementalIndexTest : public ServerTest, public ::testing::WithParamInterface<std::string> {
 public:
  CorpusKeeper& store() { return keeper(); }

  bool found(const std::string& query, const std::string& doc_id, int top = 10) {
    for (const engine::RetrievalHit& hit : engine::retrieve(query, top))
      if (hit.doc_id == doc_id) return true;
    return false;
  }

  // A folder file of `paragraphs` paragraphs, each one chunk.
  void write_file(const std::string& name, int paragraphs, int seed = 0) {
    std::mt19937 random(static_cast<unsigned>(std::hash<std::string>{}(name) + seed));
    std::ofstream out(folder_ / name, std::ios::trunc);
    for (int p = 0; p < paragraphs; ++p) out << text_of(random, 40, unique_word(name + std::to_string(p + seed))) << "\n\n";
  }

  fs::path folder_;

 protected:
  void SetUp() override {
    ServerTest::SetUp();
    register_ranking_stages();
    start_services();
    folder_ = dir_.path() / "folder";
    fs::create_directories(folder_);
    std::mt19937 random(7);
    std::vector<ChunkRecord> base;
    for (int i = 0; i < BASE_DOCS; ++i) {
      const std::string id = "base:" + std::to_string(i);
      base.push_back(testing_keeper::chunk(id, text_of(random, 30, unique_word(id)), "/corpus/base" + std::to_string(i / 10)));
    }
    keeper().add_chunks("base", "directory", "/corpus", base);
    for (int i = 0; i < 12; ++i) write_file("note" + std::to_string(i) + ".md", 3);
    ingest_folder();
    keeper().settle_index();
  }

  // The folder as the ingest endpoint stores it: every file chunked, stamped.
  void ingest_folder() {
    keeper().add_chunks("folder", "directory", folder_.string(), testing_server::folder_chunks(folder_, "folder"));
  }

  Observed observe() {
    Observed seen;
    std::shared_ptr<const engine::Generation> gen = engine::current_generation();
    seen.indexed = gen->indexed;
    seen.documents = gen->N();
    for (const std::string& query : queries()) {
      std::vector<std::pair<std::string, double>> hits;
      for (const engine::RetrievalHit& hit : engine::retrieve(query, 20)) hits.emplace_back(hit.doc_id, hit.score);
      seen.ranked.push_back(std::move(hits));
      hits.clear();
      for (const engine::KeywordHit& hit : engine::keyword_search(query, 20)) hits.emplace_back(hit.doc_id, hit.score);
      seen.keyword.push_back(std::move(hits));
      seen.widened.push_back(services().expander->expand(query));
    }
    seen.stage_stats = dumps(Json{wave_stats(), spatial_stats(), wormhole_stats()});
    seen.hubs = services().expander->get_hub_terms(50);
    Statement rows = keeper().database().prepare("SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2");
    while (rows.step())
      seen.edges.push_back(rows.column_text(0) + " " + rows.column_text(1) + " " + std::to_string(rows.column_double(2)));
    return seen;
  }

};

struct Step {
  std::string what;
  std::function<void(IncrementalIndexTest&)> run;
  std::vector<std::string> now_found;  // doc ids findable by their unique word at once
  std::vector<std::string> now_gone;   // doc ids no longer findable at once
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

std::vector<ChunkRecord> extra_file(const std::string& name, int chunks, int seed) {
  std::mt19937 random(static_cast<unsigned>(seed));
  std::vector<ChunkRecord> records;
  for (int i = 0; i < chunks; ++i) {
    const std::string id = name + ":" + std::to_string(i);
    records.push_back(testing_keeper::chunk(id, text_of(random, 60, unique_word(id)), "/extra/" + name));
  }
  return records;
}

std::vector<Sequence> sequences() {
  return {
      {"add one file",
       {{"add",
         [](auto& t) {
           std::vector<ChunkRecord> file = extra_file("one", 2, 1);
           // Only common words: block routing restricts their scan, yet a new chunk is never hidden.
           std::string dense;
           for (int i = 0; i < 12; ++i) dense += word(0) + " " + word(1) + " ";
           file.push_back(testing_keeper::chunk("one:dense", dense, "/extra/one"));
           t.store().add_chunks("one", "file", "/extra/one", file);
           EXPECT_TRUE(t.found(word(0) + " " + word(1), "one:dense"));
         },
         {"one:0", "one:1"}, {}}}},
      {"add 100 files",
       {{"add",
         [](auto& t) {
           std::vector<ChunkRecord> all;
           for (int f = 0; f < 100; ++f) {
             std::vector<ChunkRecord> file = extra_file("many" + std::to_string(f), 2, 100 + f);
             all.insert(all.end(), file.begin(), file.end());
           }
           t.store().add_chunks("many", "directory", "/extra", all);
         },
         {"many0:0", "many57:1", "many99:1"}, {}}}},
      {"replace a source with a shorter one",
       {{"add", [](auto& t) { t.store().add_chunks("rep", "file", "/extra/rep", extra_file("rep", 4, 2)); },
         {"rep:3"}, {}},
        {"replace", [](auto& t) { t.store().add_chunks("rep", "file", "/extra/rep", extra_file("rep", 2, 3)); },
         {"rep:0", "rep:1"}, {"rep:3"}}}},
      {"replace built documents",
       {{"re-add base chunks",
         [](auto& t) {
           std::vector<ChunkRecord> changed;
           std::mt19937 random(11);
           for (int i : {5, 6, 7})
             changed.push_back(testing_keeper::chunk("base:" + std::to_string(i), text_of(random, 30, "uniqfresh" + word(i)), "/corpus/base0"));
           t.store().add_chunks("base", "directory", "/corpus", changed);
         },
         {}, {"base:0", "base:9"}}}},
      {"remove a source",
       {{"add", [](auto& t) { t.store().add_chunks("gone", "file", "/extra/gone", extra_file("gone", 3, 4)); },
         {"gone:2"}, {}},
        {"remove", [](auto& t) { t.store().remove_source("gone"); }, {}, {"gone:0", "gone:2"}}}},
      {"refresh a folder with edits",
       {{"edit, add and delete files",
         [](auto& t) {
           t.write_file("note1.md", 2, 50);  // changed
           t.write_file("fresh.md", 2);      // new
           fs::remove(t.folder_ / "note2.md");
           const auto later = fs::last_write_time(t.folder_ / "note1.md") + std::chrono::seconds(5);
           fs::last_write_time(t.folder_ / "note1.md", later);
           RefreshResult result = t.store().refresh_source("folder");
           EXPECT_EQ(result.changed_files + result.new_files + result.deleted_files, 3);
         },
         {}, {}}}},
      {"memories among changes",
       {{"store", [](auto& t) { t.store().store_memory("the memory of " + word(3) + " uniqremembered"); }, {}, {}},
        {"add", [](auto& t) { t.store().add_chunks("mem", "file", "/extra/mem", extra_file("mem", 1, 5)); },
         {"mem:0"}, {}},
        {"forget", [](auto& t) { t.store().delete_memory(CorpusKeeper::memory_id_of("the memory of " + word(3) + " uniqremembered")); },
         {}, {}}}},
      {"remove every source",
       {{"remove", [](auto& t) {
           t.store().remove_source("folder");
           t.store().remove_source("base");
         }, {}, {"base:0"}}}},
  };
}

TEST_P(IncrementalIndexTest, ChangesEndWhereAFullRebuildEnds) {
  const std::vector<Sequence> all = sequences();
  auto sequence = std::find_if(all.begin(), all.end(), [](const Sequence& s) { return s.name == GetParam(); });
  ASSERT_NE(sequence, all.end());
  for (const Step& step : sequence->steps) {
    SCOPED_TRACE(step.what);
    step.run(*this);
    for (const std::string& id : step.now_found) EXPECT_TRUE(found(unique_word(id), id)) << id;
    for (const std::string& id : step.now_gone) EXPECT_FALSE(found(unique_word(id), id)) << id;
  }
  keeper().settle_index();
  EXPECT_FALSE(keeper().index_error()) << *keeper().index_error();
  EXPECT_EQ(engine::changes_since_build(), 0u);
  const Observed incremental = observe();
  keeper().rebuild_index();
  const Observed rebuilt = observe();
  EXPECT_EQ(incremental.indexed, rebuilt.indexed);
  EXPECT_EQ(incremental.documents, rebuilt.documents);
  EXPECT_EQ(incremental.ranked, rebuilt.ranked);
  EXPECT_EQ(incremental.keyword, rebuilt.keyword);
  EXPECT_EQ(incremental.stage_stats, rebuilt.stage_stats);
  EXPECT_EQ(incremental.widened, rebuilt.widened);
  EXPECT_EQ(incremental.hubs, rebuilt.hubs);
  EXPECT_EQ(incremental.edges, rebuilt.edges);
}

// Hits as (doc id, score), best first.
using Ranked = std::vector<std::pair<std::string, double>>;

// The same documents in the same order, with scores equal but for the
// order a float sum was taken in; documents whose scores tie may stand in
// either order (ties go by document position, which changes replace).
::testing::AssertionResult same_ranking(const Ranked& served, const Ranked& rebuilt) {
  auto close = [](double a, double b) { return std::abs(a - b) <= 1e-6 * std::max({1.0, std::abs(a), std::abs(b)}); };
  if (served.size() != rebuilt.size()) return ::testing::AssertionFailure() << served.size() << " hits against " << rebuilt.size();
  for (std::size_t i = 0; i < served.size();) {
    std::size_t end = i + 1;  // a run of tied scores
    while (end < rebuilt.size() && close(rebuilt[end].second, rebuilt[i].second)) ++end;
    std::multiset<std::string> a, b;
    for (std::size_t k = i; k < end; ++k) {
      if (!close(served[k].second, rebuilt[k].second))
        return ::testing::AssertionFailure() << "rank " << k << ": " << served[k].first << " " << served[k].second
                                             << " against " << rebuilt[k].first << " " << rebuilt[k].second;
      a.insert(served[k].first);
      b.insert(rebuilt[k].first);
    }
    // A tie cut by the list's end may hold other members of the tie.
    if (a != b && end < rebuilt.size()) return ::testing::AssertionFailure() << "rank " << i << ": other documents";
    i = end;
  }
  return ::testing::AssertionSuccess();
}

// Queries over the whole vocabulary, common and rare words, one to three words.
std::vector<std::string> drift_queries() {
  std::mt19937 random(99);
  std::vector<std::string> list;
  for (int q = 0; q < 120; ++q) {
    std::string query;
    const int words = 1 + q % 3;
    for (int w = 0; w < words; ++w) {
      const double u = std::uniform_real_distribution<double>(0.0, 1.0)(random);
      query += (w ? " " : "") + word(static_cast<int>(u * u * VOCABULARY));
    }
    list.push_back(query);
  }
  return list;
}

// Between rebuilds (ten one-file adds, a replace and a removal into a
// corpus of 4,400 chunks over a vocabulary of 400 words) the ranking stages
// keep the wave stage's frequency map and the spatial and routing states of
// the last build. The wave map gives each word a frequency by its place in
// the IDF order of the whole vocabulary: a new word shifts every word after
// it, so every document's fingerprint moves; on this small vocabulary by a
// third of a place's worth of frequency per new word. Measured at this
// commit: the top 10 of 95 of 120 queries hold some other document, and the
// mean share of a rebuild's top 10 that the served top 10 holds is 0.85.
// The bound on the time to a whole rebuild is what limits this drift.
constexpr double STAGE_OVERLAP_TOLERANCE = 0.80;

// What the index serves between whole rebuilds, not after one: BM25 alone
// scores as a whole rebuild would; the ranking stages stay within the
// stated drift of it; a new document is in every stage that keeps one row
// per document the moment its call returns.
TEST_F(IncrementalIndexTest, BetweenRebuildsTheServedIndexIsARebuildsWithinTheTolerance) {
  keeper().set_min_reindex_quiet(3600);  // no upkeep runs until the settle below
  keeper().set_exact_within(3600);
  for (int f = 0; f < 10; ++f) {
    keeper().add_chunks("add" + std::to_string(f), "file", "/extra/add" + std::to_string(f),
                        extra_file("add" + std::to_string(f), 2, 200 + f));
  }
  std::vector<ChunkRecord> replaced;
  std::mt19937 random(13);
  for (int i : {20, 21}) replaced.push_back(testing_keeper::chunk("base:" + std::to_string(i), text_of(random, 30, "uniqredone"), "/corpus/base2"));
  keeper().add_chunks("base", "directory", "/corpus", replaced);
  keeper().remove_source("add3");
  ASSERT_GT(engine::changes_since_build(), 0u);

  // Every new document holds its stage rows, and is found by its own word.
  std::shared_ptr<const engine::Generation> gen = engine::current_generation();
  const WaveIndex* wave = wave_state(*gen);
  ASSERT_NE(wave, nullptr);
  EXPECT_EQ(wave->rows(), gen->doc_count());
  for (int f : {0, 9}) {
    const std::string id = "add" + std::to_string(f) + ":1";
    EXPECT_TRUE(found(unique_word(id), id)) << id;
  }

  const std::vector<std::string> all = drift_queries();
  auto observe_all = [&all] {
    std::vector<Ranked> keyword, ranked;
    for (const std::string& query : all) {
      Ranked hits;
      for (const engine::KeywordHit& hit : engine::keyword_search(query, 10)) hits.emplace_back(hit.doc_id, hit.score);
      keyword.push_back(std::move(hits));
      hits.clear();
      for (const engine::RetrievalHit& hit : engine::retrieve(query, 10)) hits.emplace_back(hit.doc_id, hit.score);
      ranked.push_back(std::move(hits));
    }
    return std::pair{keyword, ranked};
  };
  const auto [served_keyword, served_ranked] = observe_all();
  keeper().settle_index();
  ASSERT_EQ(engine::changes_since_build(), 0u);
  const auto [rebuilt_keyword, rebuilt_ranked] = observe_all();

  int differing = 0;
  double shared = 0;  // documents of a rebuild's top 10 that the served top 10 holds
  for (std::size_t q = 0; q < all.size(); ++q) {
    SCOPED_TRACE(all[q]);
    EXPECT_TRUE(same_ranking(served_keyword[q], rebuilt_keyword[q]));
    std::set<std::string> served, rebuilt;
    for (const auto& hit : served_ranked[q]) served.insert(hit.first);
    for (const auto& hit : rebuilt_ranked[q]) rebuilt.insert(hit.first);
    if (served != rebuilt) ++differing;
    for (const std::string& id : rebuilt) shared += served.count(id) ? 1.0 / static_cast<double>(rebuilt.size()) : 0.0;
  }
  const double overlap = shared / static_cast<double>(all.size());
  EXPECT_GE(overlap, STAGE_OVERLAP_TOLERANCE);
  std::cout << "[ drift ] top 10 differing from a whole rebuild's: " << differing << " of " << all.size()
            << ", mean overlap " << overlap << "\n";
}

std::vector<std::string> sequence_names() {
  std::vector<std::string> names;
  for (const Sequence& sequence : sequences()) names.push_back(sequence.name);
  return names;
}

INSTANTIATE_TEST_SUITE_P(Sequences, IncrementalIndexTest, ::testing::ValuesIn(sequence_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name;
                           for (char c : info.param) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
                           return name;
                         });

}  // namespace
}  // namespace zirn
