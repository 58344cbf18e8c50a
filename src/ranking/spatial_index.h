#pragma once
// The spatial index: every document at an 8-dimensional position, a fixed
// random projection of its wave power spectrum, with a nearest-neighbour
// structure (k-d tree, or the hash grid) and per-stem centroids; the query
// side blends the query's projection with its stems' centroids and returns
// the nearest documents.
//
// A SpatialIndex is immutable and lives in the core index's generation
// (stage "spatial"). Every function here is thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "engine/generation.h"
#include "ranking/hash_grid.h"

namespace zirn {

constexpr std::size_t SPATIAL_DIMS = 8;
constexpr std::size_t SPATIAL_K = 200;
constexpr std::size_t SPATIAL_MIN_DOCS = 50;
constexpr std::size_t CENTROID_SAMPLE = 500;
constexpr float CENTROID_MIX = 0.5f;
constexpr double IDF_FLOOR = 0.5;

using SpatialPoint = std::array<float, SPATIAL_DIMS>;

// Standard normal values exactly as the legacy MT19937 generator of the
// numeric array library gives them: 53-bit doubles, polar method, the second
// value of each pair kept for the next call.
class LegacyNormal {
 public:
  explicit LegacyNormal(std::uint32_t seed);
  double next();
  double uniform();  // [0, 1), 53 bits

 private:
  std::mt19937 words_;  // the reference MT19937 word stream
  std::optional<double> cached_;
};

// The bins x SPATIAL_DIMS projection (seed 42, scaled by 1/sqrt(8)), row-major.
std::vector<float> spatial_projection(std::size_t bins);

class KdTree;  // over the positions (nanoflann), defined in spatial_index.cc

// A term centroid as documents appended since the build move it: the sum
// of the positions of its sample and their count (at most CENTROID_SAMPLE).
struct CentroidSum {
  SpatialPoint sum{};
  std::uint32_t count = 0;
};

struct SpatialIndex final : engine::StageState {
  std::size_t n_docs = 0;  // rows of the build
  std::size_t bins = 0;
  std::vector<float> projection;                        // bins x 8
  std::shared_ptr<const std::vector<float>> positions;  // n_docs x 8
  std::shared_ptr<const KdTree> tree;                   // or null
  std::shared_ptr<const HashGrid> grid;                 // or null
  std::shared_ptr<const engine::TextMap<SpatialPoint>> term_centroids;  // never null
  // Documents appended since the build, rows n_docs, n_docs + 1, ...: their
  // positions (searched whole beside the tree or grid), and the centroids
  // they moved (those of stems whose sample was not full). Null: none.
  std::shared_ptr<const std::vector<float>> appended;
  std::shared_ptr<const engine::TextMap<CentroidSum>> moved_centroids;

  ~SpatialIndex() override;
  SpatialPoint position(std::size_t row) const;  // built or appended row
  std::size_t appended_rows() const { return appended ? appended->size() / SPATIAL_DIMS : 0; }
  std::size_t rows() const { return n_docs + appended_rows(); }
  std::size_t centroid_count() const;
  // The centroid of `stem`, appended documents counted; nullopt: none.
  std::optional<SpatialPoint> centroid(std::string_view stem) const;
};

// Whether builds make a k-d tree (else the hash grid). Fixed for the process.
bool spatial_has_kdtree();

// (stem, IDF, its document indices) for every stem, in the postings' order.
using PostingVisitor = std::function<void(const std::string& stem, double idf, std::span<const engine::DocIndex> docs)>;
using PostingWalk = std::function<void(const PostingVisitor&)>;

// Builds over `powers` (n_docs x bins, row-major). Null when n_docs < 50.
// Throws std::out_of_range for a posting past n_docs, std::invalid_argument
// for a malformed spectrum table.
std::shared_ptr<const SpatialIndex> build_spatial_index(std::span<const float> powers, std::size_t bins,
                                                        const PostingWalk& postings, bool use_kdtree);

// A stem of an appended document: its IDF now and its built sample (the
// base documents that hold it, in postings order).
struct AppendedStem {
  std::string stem;
  double idf = 0.0;
  std::span<const engine::DocIndex> base_docs;
};
// `index` with the documents of rows index.rows(), index.rows() + 1, ...
// appended: `powers` holds their spectra (row-major, `bins` wide), and
// stems_of(i) the distinct stems of the i-th of them. Each gets its
// position, and the centroid of each of its stems whose sample is not full
// takes it in, as a build would. Throws std::invalid_argument for spectra
// that do not form rows of `bins`.
std::shared_ptr<const SpatialIndex> append_spatial_rows(
    const SpatialIndex& index, std::span<const float> powers,
    const std::function<std::vector<AppendedStem>(std::size_t)>& stems_of);

// Up to k documents nearest to the query's position (empty for k == 0),
// the appended documents among them.
// `idf` gives a stem's IDF (nullopt: none, weighs 1.0). Throws
// std::invalid_argument when query_power does not have `bins` values.
std::vector<std::int32_t> spatial_candidates(const SpatialIndex& index, std::span<const float> query_power,
                                             std::span<const std::string> query_tokens,
                                             const std::function<std::optional<double>(const std::string&)>& idf,
                                             std::size_t k = SPATIAL_K);

Json spatial_stats_of(const SpatialIndex* index);

}  // namespace zirn
