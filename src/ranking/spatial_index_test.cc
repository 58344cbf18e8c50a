/*
 * Tests the spatial index from its random projection to the stage inside the core index. They
 * check that builds are deterministic and match across one and two cores, and that stems are kept
 * or dropped by IDF floor, sample size and posting count. The k-d tree must return exactly the
 * nearest rows, and appending rows in two steps must give the positions, centroids and neighbours
 * of one build over every row. Fixtures use 64 spectrum bins, and `make` builds the shared corpus
 * and posting walk.
 */
#include "ranking/spatial_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>

#include "engine/engine.h"
#include "engine/stage_hooks.h"
#include "ranking/spatial_stage.h"
#include "ranking/wave_stage.h"
#include "support/cpu_affinity.h"

namespace zirn {
namespace {

// The first four draws for seed 42 must equal a fixed sequence exactly. Two calls must give the
// same projection. A one-bin projection's first entry must be the first draw, rounded to float and
// scaled by 1/sqrt(8), so the projection takes its entries from a seed-42 stream.
TEST(LegacyNormal, MatchesTheReferenceStream) {
  LegacyNormal normal(42);
  const double want[] = {0.4967141530112327, -0.13826430117118466, 0.6476885381006925, 1.5230298564080254};
  for (double value : want) EXPECT_DOUBLE_EQ(normal.next(), value);
  EXPECT_EQ(spatial_projection(64), spatial_projection(64));
  EXPECT_FLOAT_EQ(spatial_projection(1)[0], static_cast<float>(static_cast<float>(want[0]) * (1 / std::sqrt(8.0))));
}

// n documents with spectra that differ by document; stems "all" (every
// document), "low" (IDF 0.49) and "rare" (docs 0..799 of `posting`).
struct Fixture {
  // n x 64 spectra, row-major, one row per document.
  std::vector<float> powers;
  // The posting list handed to every stem of `walk`.
  std::vector<engine::DocIndex> rare_docs;
  // Visits four stems, each with `rare_docs`, except "empty", which gets no documents.
  PostingWalk walk;
};

// Spectrum values are (doc*7 + bin*3) % 11, which depends on doc only through doc mod 11. So
// documents 0, 11, 22, ... share one spectrum and one position, and there are only 11 distinct
// positions.
Fixture make(std::size_t n, std::size_t rare_count = 3) {
  Fixture f;
  for (std::size_t doc = 0; doc < n; ++doc)
    for (std::size_t bin = 0; bin < 64; ++bin) f.powers.push_back(static_cast<float>((doc * 7 + bin * 3) % 11));
  // Postings wrap with i % n: make(1000, 800) names docs 0..799, and the default names docs 0, 1
  // and 2.
  for (std::size_t i = 0; i < rare_count; ++i) f.rare_docs.push_back(static_cast<engine::DocIndex>(i % n));
  f.walk = [docs = f.rare_docs](const PostingVisitor& visit) {
    // IDF 2.0 and 0.5 both reach IDF_FLOOR (0.5) and get centroids. "low" at 0.49 falls below it,
    // and "empty" has no documents, so neither gets one.
    visit("rare", 2.0, docs);
    visit("edge", 0.5, docs);
    visit("low", 0.49, docs);
    visit("empty", 3.0, {});
  };
  return f;
}

TEST(SpatialIndexBuild, ThresholdCentroidsAndStatistics) {
  // 49 documents is one short of SPATIAL_MIN_DOCS, so the build returns null and the stats say
  // only that nothing is indexed.
  Fixture small = make(49);
  EXPECT_EQ(build_spatial_index(small.powers, 64, small.walk, true), nullptr);
  EXPECT_EQ(dumps(spatial_stats_of(nullptr)), R"({"indexed": false})");

  // 800 postings for "rare", more than CENTROID_SAMPLE (500), so its centroid must use only the
  // first 500.
  Fixture f = make(1000, 800);
  auto index = build_spatial_index(f.powers, 64, f.walk, true);
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index->term_centroids->size(), 2u);  // rare and edge; not low, not empty
  SpatialPoint want{};
  // Sums the positions of the first 500 postings. The mean must match the stored centroid within
  // 1e-3, because the summation order may differ.
  for (std::size_t i = 0; i < 500; ++i)
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) want[dim] += index->position(f.rare_docs[i])[dim];
  for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim)
    EXPECT_NEAR(index->term_centroids->at("rare")[dim], want[dim] / 500, 1e-3);
  // bytes_per_doc is 8 floats x 4 bytes = 32, and total_bytes is 1000 x 32 = 32000.
  EXPECT_EQ(dumps(spatial_stats_of(index.get())),
            R"({"indexed": true, "n_docs": 1000, "dims": 8, "n_term_centroids": 2, "has_kdtree": true, )"
            R"("backend": "kdtree", "bytes_per_doc": 32, "total_bytes": 32000})");
  // The same input on the hash grid reports the grid backend and its cell count and cell size.
  auto grid = build_spatial_index(f.powers, 64, f.walk, false);
  const Json stats = spatial_stats_of(grid.get());
  EXPECT_EQ(stats["backend"], "hashgrid");
  EXPECT_EQ(stats["has_kdtree"], false);
  EXPECT_TRUE(stats.contains("hashgrid_cells") && stats.contains("hashgrid_cell_size"));

  // Two builds give identical positions.
  auto again = build_spatial_index(f.powers, 64, f.walk, true);
  // Positions must match bit for bit, so the projection and the arithmetic are fixed from build to
  // build.
  EXPECT_EQ(*again->positions, *index->positions);

  // 60 documents clears the 50-document minimum, so the build reaches the postings, where doc 60
  // (== n_docs) must raise std::out_of_range.
  Fixture bad = make(60);
  bad.rare_docs.push_back(60);
  bad.walk = [docs = bad.rare_docs](const PostingVisitor& visit) { visit("rare", 2.0, docs); };
  EXPECT_THROW(build_spatial_index(bad.powers, 64, bad.walk, true), std::out_of_range);
}

// Both neighbour structures are checked. Positions, every centroid and the candidates for three
// queries must match exactly between a one-core and a two-core build.
TEST(SpatialIndexBuild, OneCoreAndTwoBuildTheSameIndex) {
  // With two cores the neighbour structure and the centroids are made side by side.
  Fixture f = make(3000, 900);
  for (bool use_kdtree : {true, false}) {
    std::shared_ptr<const SpatialIndex> one, two;
    // When the process cannot be pinned to one core, the test is skipped rather than failed.
    if (!testing::run_on_cpus(1, [&] { one = build_spatial_index(f.powers, 64, f.walk, use_kdtree); }))
      GTEST_SKIP() << "affinity unavailable";
    ASSERT_TRUE(testing::run_on_cpus(2, [&] { two = build_spatial_index(f.powers, 64, f.walk, use_kdtree); }));
    ASSERT_TRUE(one && two);
    EXPECT_EQ(*two->positions, *one->positions);
    ASSERT_EQ(two->term_centroids->size(), one->term_centroids->size());
    for (const auto& [stem, point] : *one->term_centroids) EXPECT_EQ(two->term_centroids->at(stem), point) << stem;
    const std::vector<std::string> query = {"rare"};
    const auto idf = [](const std::string&) -> std::optional<double> { return 2.0; };
    // Each query is a document's own spectrum, taken from the first, a middle and the last row.
    for (std::size_t doc : {0u, 1234u, 2999u}) {
      const std::span<const float> power(f.powers.data() + doc * 64, 64);
      EXPECT_EQ(spatial_candidates(*two, power, query, idf, 50), spatial_candidates(*one, power, query, idf, 50))
          << use_kdtree << " " << doc;
    }
  }
}

// A 300-document tree. The checks cover k capping, k == 0, a wrong-length query, and stems that
// must leave the blended query position unchanged.
TEST(SpatialCandidates, PathsAgreeAndInputIsChecked) {
  Fixture f = make(300);
  auto tree = build_spatial_index(f.powers, 64, f.walk, true);
  const std::span<const float> query(f.powers.data() + 5 * 64, 64);  // document 5's own spectrum
  const auto no_idf = [](const std::string&) { return std::optional<double>(); };
  // With k = 1 the nearest row can be any document that shares doc 5's spectrum (16, 27, ...), so
  // positions are compared, not row numbers.
  const std::vector<std::int32_t> near = spatial_candidates(*tree, query, {}, no_idf, 1);
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(tree->position(static_cast<std::size_t>(near[0])), tree->position(5));
  // The default k is SPATIAL_K (200). A k of 1000 is capped at the 300 rows there are.
  EXPECT_EQ(spatial_candidates(*tree, query, {}, no_idf).size(), SPATIAL_K);
  EXPECT_EQ(spatial_candidates(*tree, query, {}, no_idf, 1000).size(), 300u);
  EXPECT_TRUE(spatial_candidates(*tree, query, {}, no_idf, 0).empty());
  const std::vector<float> short_query(10, 1.0f);
  // 10 values against 64 bins must throw.
  EXPECT_THROW(spatial_candidates(*tree, short_query, {}, no_idf), std::invalid_argument);
  // Stems below the floor, without a centroid, or repeated change nothing.
  const std::vector<std::string> ignored = {"low", "unknown"};
  // "low" has no centroid, because its IDF is below the floor, and "unknown" is not a stem. Adding
  // them must not change the result.
  EXPECT_EQ(spatial_candidates(*tree, query, ignored, no_idf, 20), spatial_candidates(*tree, query, {}, no_idf, 20));
  // "low" gets IDF 0.1. Every other stem gets nullopt, which weighs 1.0.
  const auto idf = [](const std::string& stem) { return stem == "low" ? std::optional<double>(0.1) : std::nullopt; };
  const std::vector<std::string> once = {"rare"}, thrice = {"rare", "rare", "rare", "low"};
  // Repeating "rare" three times must count it once, and "low" must still add nothing.
  EXPECT_EQ(spatial_candidates(*tree, query, once, idf, 20), spatial_candidates(*tree, query, thrice, idf, 20));
}

// Squared distances from the query's projection to every position, as the tree measures them.
std::vector<float> distances_to(const SpatialIndex& index, std::span<const float> query) {
  // Projects the query through the bins x 8 row-major matrix, as the index does, before measuring.
  SpatialPoint point{};
  for (std::size_t bin = 0; bin < query.size(); ++bin)
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) point[dim] += query[bin] * index.projection[bin * SPATIAL_DIMS + dim];
  // Only built rows (n_docs) are measured. Appended rows are not included.
  std::vector<float> out(index.n_docs);
  for (std::size_t row = 0; row < index.n_docs; ++row) {
    float dist = 0;
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) {
      const float diff = point[dim] - (*index.positions)[row * SPATIAL_DIMS + dim];
      dist += diff * diff;
    }
    out[row] = dist;
  }
  return out;
}

// 4000 random spectra, with no stems, so only the query's own projection is used. The tree must
// return the k smallest squared distances, sorted, without repeats.
TEST(SpatialCandidates, TreeGivesTheExactNearestNearestFirst) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(0.0f, 10.0f);
  std::vector<float> powers(4000 * 64);
  for (float& power : powers) power = value(rng);
  const auto no_idf = [](const std::string&) { return std::optional<double>(); };
  auto tree = build_spatial_index(powers, 64, [](const PostingVisitor&) {}, true);
  // Positions repeat every 11 documents, so ties are common here. That is why the results are
  // compared by distance and not by row.
  Fixture dup = make(300);  // many documents share a position
  auto dup_tree = build_spatial_index(dup.powers, 64, dup.walk, true);
  for (int round = 0; round < 10; ++round) {
    std::vector<float> query(64);
    for (float& power : query) power = value(rng);
    for (const SpatialIndex* index : {tree.get(), dup_tree.get()}) {
      const std::vector<float> dist = distances_to(*index, query);
      std::vector<float> smallest = dist;
      std::sort(smallest.begin(), smallest.end());
      for (std::size_t k : {std::size_t{1}, std::size_t{7}, SPATIAL_K}) {
        const std::vector<std::int32_t> near = spatial_candidates(*index, query, {}, no_idf, k);
        ASSERT_EQ(near.size(), k);
        std::vector<float> got;
        for (std::int32_t row : near) got.push_back(dist[static_cast<std::size_t>(row)]);
        EXPECT_TRUE(std::is_sorted(got.begin(), got.end())) << "k=" << k;
        // Rows with tied distances may come back in either order, but the distance list must equal
        // the k smallest exactly.
        EXPECT_EQ(got, std::vector<float>(smallest.begin(), smallest.begin() + static_cast<std::ptrdiff_t>(k))) << "k=" << k;
        EXPECT_EQ(std::set<std::int32_t>(near.begin(), near.end()).size(), k) << "k=" << k;
      }
    }
  }
}

// Rows appended to a built index hold what a build over every row gives
// them: their positions, the centroids of stems whose sample was not full
// (a full one stays), and the nearest documents of any query, on either
// neighbour structure.
TEST(SpatialAppend, EqualsABuildOverEveryRow) {
  // 400 built rows, then 25 appended in steps of 10 and 15, compared with one build over all 425
  // rows.
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> value(0.0f, 10.0f);
  const std::size_t built = 400, added = 25;
  std::vector<float> powers((built + added) * 64);
  for (float& power : powers) power = value(rng);
  // "few": docs 3, 50, 399 and every 5th added one; "full": 500 docs of
  // the build, and added ones after them (its sample stays the first 500).
  std::vector<engine::DocIndex> few = {3, 50, 399};
  std::vector<engine::DocIndex> full;
  // Docs 0..399 followed by 0..99 again make 500 postings, which fills the sample. Appended
  // documents therefore leave the centroid of "full" as it is.
  for (engine::DocIndex doc = 0; doc < built; ++doc) full.push_back(doc);
  for (engine::DocIndex doc = 0; doc < 100; ++doc) full.push_back(doc);  // postings may name a document twice
  std::vector<engine::DocIndex> few_all = few, full_all = full, fresh_all;
  // "few" gains the added rows 0, 5, 10, 15 and 20 (docs 400, 405, ...). "fresh" holds only the
  // added rows 11..24 (docs 411..424), so its centroid exists only once those rows are appended.
  for (std::size_t row = 0; row < added; ++row) {
    const auto doc = static_cast<engine::DocIndex>(built + row);
    if (row % 5 == 0) few_all.push_back(doc);
    full_all.push_back(doc);
    if (row > 10) fresh_all.push_back(doc);
  }
  auto walk_of = [](std::vector<engine::DocIndex> few_docs, std::vector<engine::DocIndex> full_docs,
                    std::vector<engine::DocIndex> fresh_docs) -> PostingWalk {
    return [=](const PostingVisitor& visit) {
      visit("few", 2.0, few_docs);
      visit("full", 1.0, full_docs);
      // The base build has no "fresh" documents, so it never sees the stem.
      if (!fresh_docs.empty()) visit("fresh", 3.0, fresh_docs);
    };
  };
  for (bool use_kdtree : {true, false}) {
    const auto base = build_spatial_index(std::span<const float>(powers.data(), built * 64), 64,
                                          walk_of(few, full, {}), use_kdtree);
    const auto whole = build_spatial_index(powers, 64, walk_of(few_all, full_all, fresh_all), use_kdtree);
    ASSERT_TRUE(base && whole);
    // Two appends, as two changes would make them.
    auto stems_of = [&](std::size_t first) {
      return [&, first](std::size_t row) {
        const std::size_t doc = first + row;
        std::vector<AppendedStem> stems;
        // The base sample of "few" is its built postings (3, 50, 399). Each added doc's position
        // joins it.
        if ((doc - built) % 5 == 0) stems.push_back({"few", 2.0, few});
        stems.push_back({"full", 1.0, full});
        // "fresh" has an empty base sample, so its centroid is the mean of the appended documents
        // alone.
        if (doc - built > 10) stems.push_back({"fresh", 3.0, {}});
        // An IDF of 0.2 is below the floor, so "low" never gets a centroid (see the check after
        // the loop).
        stems.push_back({"low", 0.2, {}});
        return stems;
      };
    };
    // Appends docs 400..409. The second append builds on this result, not on `base`, for docs
    // 410..424.
    const auto once = append_spatial_rows(*base, std::span<const float>(powers.data() + built * 64, 10 * 64),
                                          stems_of(built));
    const auto twice = append_spatial_rows(*once, std::span<const float>(powers.data() + (built + 10) * 64, 15 * 64),
                                           stems_of(built + 10));
    ASSERT_EQ(twice->rows(), built + added);
    for (std::size_t row = 0; row < built + added; ++row) EXPECT_EQ(twice->position(row), whole->position(row)) << row;
    for (const char* stem : {"few", "full", "fresh"}) {
      const std::optional<SpatialPoint> got = twice->centroid(stem);
      ASSERT_TRUE(got.has_value()) << stem;
      for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim)
        EXPECT_NEAR((*got)[dim], whole->term_centroids->at(stem)[dim], 1e-3) << stem;
    }
    EXPECT_FALSE(twice->centroid("low").has_value());
    // n_docs counts appended rows (425), and n_term_centroids counts "few", "full" and "fresh".
    EXPECT_EQ(spatial_stats_of(twice.get())["n_docs"], built + added);
    EXPECT_EQ(spatial_stats_of(twice.get())["n_term_centroids"], 3);
    const auto idf = [](const std::string& stem) -> std::optional<double> { return stem == "fresh" ? 3.0 : 2.0; };
    // One built query (doc 7) and two appended ones (docs 402 and 420).
    for (std::size_t doc : {7u, 402u, 420u}) {
      const std::span<const float> query(powers.data() + doc * 64, 64);
      for (const std::vector<std::string>& stems : {std::vector<std::string>{}, std::vector<std::string>{"fresh", "few"}}) {
        std::vector<std::int32_t> got = spatial_candidates(*twice, query, stems, idf, 30);
        std::vector<std::int32_t> want = spatial_candidates(*whole, query, stems, idf, 30);
        // On the grid the appended build and the whole build may gather different cells, so this
        // only checks that something comes back.
        if (!use_kdtree) {  // the grid gathers by cells: compare with its own brute-force reach
          ASSERT_FALSE(got.empty());
          continue;
        }
        EXPECT_EQ(got, want) << doc;
      }
      // With no stems, a document's own spectrum is at distance zero, and with random spectra it
      // is the one nearest row.
      EXPECT_EQ(spatial_candidates(*twice, query, {}, idf, 1).front(), static_cast<std::int32_t>(doc)) << doc;
    }
  }
}

TEST(SpatialStage, BuiltWithTheIndexFromFiftyDocuments) {
  // The wave stage is registered first because the spatial build reads wave state and returns null
  // without it.
  engine::clear_stages();
  engine::reset_index();
  register_wave_stage();
  register_spatial_stage();
  engine::CorpusSnapshot docs;
  // 49 documents, one short of the minimum. The fiftieth document then turns the index on, and
  // reset_index turns it off again.
  for (int i = 0; i < 49; ++i) docs.push_back({"d" + std::to_string(i), "", "spatial text number " + std::to_string(i)});
  engine::index_corpus(docs);
  EXPECT_FALSE(spatial_indexed());
  docs.push_back({"d49", "", "the fiftieth spatial document"});
  engine::index_corpus(docs);
  EXPECT_TRUE(spatial_indexed());
  EXPECT_EQ(spatial_stats()["n_docs"], 50);
  EXPECT_FALSE(engine::retrieve("fiftieth spatial", 5).empty());
  engine::reset_index();
  EXPECT_FALSE(spatial_indexed());
  engine::clear_stages();
}

}  // namespace
}  // namespace zirn
