/*
 * Places documents in a low-dimensional space and answers nearest-neighbour queries over it. Each
 * document's spectrum is multiplied by a fixed Gaussian projection matrix to give a SpatialPoint,
 * and build_spatial_index stores these positions together with a neighbour structure (a nanoflann
 * k-d tree, a HashGrid, or none, in which case brute force is used) and per-stem centroids
 * averaged from sampled postings. append_spatial_rows returns a new index that shares the built
 * parts and carries its own copies of the appended positions and of the centroids those rows move.
 * spatial_candidates blends a query's projected spectrum with the IDF-weighted centroid of its
 * tokens, asks the built structure for neighbours, then merges in the appended rows by exact
 * distance.
 */
#include "ranking/spatial_index.h"

#include <nanoflann.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <unordered_set>

#include "engine/parallel.h"

namespace zirn {

// nanoflann over the positions. After the build the points are copied in
// the tree's leaf order and the tree's index array made the identity, so a
// leaf's points are read from consecutive memory; the search visits the same
// points in the same order with the same distances, and `tree_order_` maps
// the results back to document rows.
class KdTree {
  // The k nearest points met so far, as a max-heap on (distance, arrival).
  // It keeps and evicts exactly what nanoflann's sorted-array KNNResultSet
  // would (of equal distances the later arrival is evicted first), in log k
  // steps instead of shifting up to k entries per point.
  struct NearestSet {
    // One kept candidate; arrival counts the points offered since reset and breaks ties between
    // equal distances.
    struct Entry {
      float dist;
      std::uint64_t arrival;
      std::uint32_t slot;
    };
    // Used as the heap's "less": the heap top is the largest distance and, among equal distances,
    // the latest arrival. For entries (4, arrival 0) and (4, arrival 1), the second sits on top
    // and is evicted first.
    static bool farther(const Entry& a, const Entry& b) {
      if (a.dist != b.dist) return a.dist < b.dist;
      return a.arrival < b.arrival;
    }
    std::vector<Entry> entries;
    std::size_t capacity = 0;
    std::uint64_t arrivals = 0;

    void reset(std::size_t k) {
      entries.clear();
      entries.reserve(k);
      capacity = k;
      arrivals = 0;
    }
    bool full() const { return entries.size() == capacity; }
    // Reports the largest float until k points are kept, so the search cannot prune any branch
    // before k candidates exist.
    float worstDist() const {  // nanoflann's name
      return full() && capacity > 0 ? entries.front().dist : std::numeric_limits<float>::max();
    }
    bool addPoint(float dist, std::uint32_t slot) {  // nanoflann's name
      // With k of zero nothing is kept; returning true tells nanoflann to go on searching.
      if (capacity == 0) return true;
      if (full()) {
        // A point only as near as the current farthest is rejected, so among equal distances the
        // earlier arrival stays.
        if (!(dist < entries.front().dist)) return true;  // no nearer than the farthest kept
        std::pop_heap(entries.begin(), entries.end(), farther);
        entries.pop_back();
      }
      entries.push_back({dist, arrivals++, slot});
      std::push_heap(entries.begin(), entries.end(), farther);
      return true;
    }
    // sort_heap with the same ordering leaves entries ascending by distance, then arrival. This
    // breaks the heap shape, which is harmless because reset clears the entries before the next
    // search.
    const std::vector<Entry>& sorted() {
      std::sort_heap(entries.begin(), entries.end(), farther);
      return entries;
    }
  };

 public:
  // cloud_ is declared before tree_, so it is initialised first and the tree is built over the
  // caller's positions; the positions are only read during that build.
  explicit KdTree(const std::vector<float>& positions)
      : cloud_{positions.data(), positions.size() / SPATIAL_DIMS},
        tree_(SPATIAL_DIMS, cloud_, nanoflann::KDTreeSingleIndexAdaptorParams(16)) {
    // vAcc is nanoflann's permutation of points into leaf order, so it is saved as the slot-to-row
    // map before being overwritten.
    tree_order_ = tree_.vAcc;
    leaf_ordered_.resize(positions.size());
    for (std::size_t slot = 0; slot < tree_order_.size(); ++slot)
      std::copy_n(positions.data() + static_cast<std::size_t>(tree_order_[slot]) * SPATIAL_DIMS, SPATIAL_DIMS,
                  leaf_ordered_.data() + slot * SPATIAL_DIMS);
    // With the points copied into leaf order, slot i now holds the point for vAcc[i], so the
    // identity permutation keeps every leaf pointing at the same coordinates.
    for (std::size_t slot = 0; slot < tree_.vAcc.size(); ++slot) tree_.vAcc[slot] = static_cast<std::uint32_t>(slot);
    // From here on the tree reads only leaf_ordered_, so it no longer depends on the positions
    // vector it was built from.
    cloud_.rows = leaf_ordered_.data();
  }
  KdTree(const KdTree&) = delete;
  KdTree& operator=(const KdTree&) = delete;

  // The k nearest, nearest first; equal distances in the order the search met them.
  std::vector<std::int32_t> nearest(const SpatialPoint& point, std::size_t k) const {
    // Reused per thread so repeated searches keep their buffer, and concurrent searches on one
    // tree never share a result set.
    thread_local NearestSet found;
    found.reset(k);
    tree_.findNeighbors(found, point.data(), nanoflann::SearchParams());
    std::vector<std::int32_t> out;
    out.reserve(found.entries.size());
    // Slots are translated back to document rows through tree_order_.
    for (const NearestSet::Entry& entry : found.sorted()) out.push_back(static_cast<std::int32_t>(tree_order_[entry.slot]));
    return out;
  }

 private:
  struct Cloud {
    const float* rows = nullptr;
    std::size_t count = 0;
    std::size_t kdtree_get_point_count() const { return count; }
    float kdtree_get_pt(std::size_t idx, std::size_t dim) const { return rows[idx * SPATIAL_DIMS + dim]; }
    template <class Box>
    bool kdtree_get_bbox(Box&) const { return false; }
  };
  using Tree = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<float, Cloud>, Cloud,
                                                   static_cast<int>(SPATIAL_DIMS), std::uint32_t>;
  Cloud cloud_;
  Tree tree_;
  std::vector<std::uint32_t> tree_order_;  // tree slot -> document row
  std::vector<float> leaf_ordered_;        // positions by tree slot
};

namespace {

// projection is row-major, bins by SPATIAL_DIMS; every bin adds its power times that bin's row to
// the output.
SpatialPoint project(std::span<const float> spectrum, const std::vector<float>& projection) {
  SpatialPoint out{};
  for (std::size_t bin = 0; bin < spectrum.size(); ++bin)
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) out[dim] += spectrum[bin] * projection[bin * SPATIAL_DIMS + dim];
  return out;
}

std::optional<SpatialPoint> token_centroid(const SpatialIndex& index, std::span<const std::string> tokens,
                                           const std::function<std::optional<double>(const std::string&)>& idf) {
  std::unordered_set<std::string> seen;
  std::vector<std::pair<float, SpatialPoint>> kept;
  for (const std::string& stem : tokens) {
    // Repeated stems count once.
    if (!seen.insert(stem).second) continue;
    std::optional<SpatialPoint> centroid = index.centroid(stem);
    if (!centroid) continue;
    const double weight = idf(stem).value_or(1.0);
    // A stem with no IDF weighs 1.0; weights below IDF_FLOOR, NaN or infinite ones are skipped.
    if (!(weight >= IDF_FLOOR) || !std::isfinite(weight)) continue;
    kept.emplace_back(static_cast<float>(weight), *centroid);
  }
  if (kept.empty()) return std::nullopt;
  float total = 0;
  for (const auto& [weight, point] : kept) total += weight;
  SpatialPoint out{};
  for (const auto& [weight, point] : kept)
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) out[dim] += (weight / total) * point[dim];
  return out;
}

std::vector<std::int32_t> brute_force(const std::vector<float>& positions, const SpatialPoint& point, std::size_t k) {
  const std::size_t rows = positions.size() / SPATIAL_DIMS;
  std::vector<std::int32_t> out;
  // When every row is wanted, all rows are returned in row order without computing any distances.
  if (k >= rows) {
    for (std::size_t i = 0; i < rows; ++i) out.push_back(static_cast<std::int32_t>(i));
    return out;
  }
  std::vector<std::pair<float, std::int32_t>> dists(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    float dist = 0;
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) {
      const float diff = positions[i * SPATIAL_DIMS + dim] - point[dim];
      dist += diff * diff;
    }
    // NaN distances become infinity, so rows with NaN coordinates sort last instead of breaking
    // the ordering.
    dists[i] = {std::isnan(dist) ? std::numeric_limits<float>::infinity() : dist, static_cast<std::int32_t>(i)};
  }
  // Only partitions: the first k hold the k smallest distances, in no particular order.
  std::nth_element(dists.begin(), dists.begin() + static_cast<std::ptrdiff_t>(k), dists.end());
  for (std::size_t i = 0; i < k; ++i) out.push_back(dists[i].second);
  return out;
}

}  // namespace

LegacyNormal::LegacyNormal(std::uint32_t seed) : words_(seed) {}

double LegacyNormal::uniform() {
  const std::uint32_t a = static_cast<std::uint32_t>(words_()) >> 5;
  const std::uint32_t b = static_cast<std::uint32_t>(words_()) >> 6;
  // A 27-bit draw scaled by 2^26 plus a 26-bit draw gives a 53-bit integer; dividing by 2^53
  // yields a double in [0, 1).
  return (a * 67108864.0 + b) / 9007199254740992.0;
}

// Polar Box–Muller: each accepted pair yields two normal values, one returned now and one cached
// for the next call.
double LegacyNormal::next() {
  if (cached_) {
    const double value = *cached_;
    cached_.reset();
    return value;
  }
  double x1 = 0, x2 = 0, r2 = 0;
  do {
    x1 = 2.0 * uniform() - 1.0;
    x2 = 2.0 * uniform() - 1.0;
    r2 = x1 * x1 + x2 * x2;
  } while (r2 >= 1.0 || r2 == 0.0);
  const double factor = std::sqrt(-2.0 * std::log(r2) / r2);
  cached_ = factor * x1;
  return factor * x2;
}

std::vector<float> spatial_projection(std::size_t bins) {
  // The seed is a constant, so every call draws from the same starting state.
  LegacyNormal normal(42);
  // Entries are scaled by 1/sqrt(SPATIAL_DIMS), so a projected row's squared length stays on the
  // scale of the spectrum's.
  const double scale = 1.0 / std::sqrt(static_cast<double>(SPATIAL_DIMS));
  std::vector<float> out(bins * SPATIAL_DIMS);
  for (float& value : out) value = static_cast<float>(normal.next());
  for (float& value : out) value = static_cast<float>(value * scale);
  return out;
}

SpatialIndex::~SpatialIndex() = default;

SpatialPoint SpatialIndex::position(std::size_t row) const {
  SpatialPoint out{};
  // Rows below n_docs come from the built positions, later rows from the appended block at offset
  // row - n_docs.
  const std::vector<float>& rows_of = row < n_docs ? *positions : *appended;
  const std::size_t at = row < n_docs ? row : row - n_docs;
  std::copy_n(rows_of.begin() + static_cast<std::ptrdiff_t>(at * SPATIAL_DIMS), SPATIAL_DIMS, out.begin());
  return out;
}

std::size_t SpatialIndex::centroid_count() const {
  std::size_t count = term_centroids->size();
  if (moved_centroids)
    for (const auto& [stem, moved] : *moved_centroids) count += term_centroids->count(stem) == 0;
  return count;
}

std::optional<SpatialPoint> SpatialIndex::centroid(std::string_view stem) const {
  if (moved_centroids) {
    // A moved entry takes precedence over the built centroid, and it holds a sum and a count so
    // that appends can keep adding to it.
    if (auto moved = moved_centroids->find(stem); moved != moved_centroids->end()) {
      if (moved->second.count == 0) return std::nullopt;
      SpatialPoint out = moved->second.sum;
      for (float& value : out) value /= static_cast<float>(moved->second.count);
      return out;
    }
  }
  auto found = term_centroids->find(stem);
  if (found == term_centroids->end()) return std::nullopt;
  return found->second;
}

std::shared_ptr<const SpatialIndex> append_spatial_rows(
    const SpatialIndex& index, std::span<const float> powers,
    const std::function<std::vector<AppendedStem>(std::size_t)>& stems_of) {
  // The spectra must be a whole number of rows of the index's bin width.
  if (index.bins == 0 || powers.size() % index.bins != 0) throw std::invalid_argument("spectra do not form rows");
  const std::size_t count = powers.size() / index.bins;
  auto next = std::make_shared<SpatialIndex>();
  next->n_docs = index.n_docs;
  next->bins = index.bins;
  next->projection = index.projection;
  // The built positions, neighbour structure and centroids are shared, not copied; only the
  // appended rows and moved centroids are new.
  next->positions = index.positions;
  next->tree = index.tree;
  next->grid = index.grid;
  next->term_centroids = index.term_centroids;
  auto appended = std::make_shared<std::vector<float>>();
  appended->reserve((index.appended_rows() + count) * SPATIAL_DIMS);
  // The earlier appended rows and moved sums are copied, so the index passed in is left exactly as
  // it was.
  if (index.appended) *appended = *index.appended;
  auto moved = index.moved_centroids ? std::make_shared<engine::TextMap<CentroidSum>>(*index.moved_centroids)
                                     : std::make_shared<engine::TextMap<CentroidSum>>();
  for (std::size_t row = 0; row < count; ++row) {
    const SpatialPoint point = project(powers.subspan(row * index.bins, index.bins), index.projection);
    appended->insert(appended->end(), point.begin(), point.end());
    for (const AppendedStem& stem : stems_of(row)) {
      // Stems whose IDF is below IDF_FLOOR, NaN or infinite do not move any centroid.
      if (!(stem.idf >= IDF_FLOOR) || !std::isfinite(stem.idf)) continue;
      auto [entry, fresh] = moved->try_emplace(stem.stem);
      CentroidSum& sum = entry->second;
      if (fresh) {
        // The built sample, as a build takes it: the first documents of the
        // stem's postings, up to CENTROID_SAMPLE.
        const std::size_t sample = std::min(stem.base_docs.size(), CENTROID_SAMPLE);
        for (std::size_t at = 0; at < sample; ++at) {
          // Postings that point past the built documents are skipped, so they add nothing to the
          // sum or the count.
          if (stem.base_docs[at] >= index.n_docs) continue;
          const SpatialPoint base = index.position(stem.base_docs[at]);
          for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) sum.sum[dim] += base[dim];
          ++sum.count;
        }
      }
      // Once a sum holds CENTROID_SAMPLE points, appended rows no longer change it. If the sample
      // took 3 built documents, the first appended row makes the count 4, and the centroid becomes
      // the sum of all four divided by 4.
      if (sum.count >= CENTROID_SAMPLE) continue;
      for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) sum.sum[dim] += point[dim];
      ++sum.count;
    }
  }
  next->appended = std::move(appended);
  next->moved_centroids = std::move(moved);
  return next;
}

bool spatial_has_kdtree() { return true; }  // nanoflann is header-only: always there

std::shared_ptr<const SpatialIndex> build_spatial_index(std::span<const float> powers, std::size_t bins,
                                                        const PostingWalk& postings, bool use_kdtree) {
  if (bins == 0 || powers.size() % bins != 0) throw std::invalid_argument("spectra do not form rows");
  const std::size_t n_docs = powers.size() / bins;
  // Below SPATIAL_MIN_DOCS no index is built, and the caller receives a null pointer.
  if (n_docs < SPATIAL_MIN_DOCS) return nullptr;
  auto index = std::make_shared<SpatialIndex>();
  index->n_docs = n_docs;
  index->bins = bins;
  index->projection = spatial_projection(bins);
  auto positions = std::make_shared<std::vector<float>>(n_docs * SPATIAL_DIMS);
  // Rows are independent: projected side by side on the build's threads.
  const std::size_t parts = std::clamp<std::size_t>(n_docs / 65536, 1, engine::build_threads());
  engine::parallel_for(parts, [&](std::size_t part) {
    // Integer bounds n_docs·part/parts tile the rows without gaps or overlap.
    for (std::size_t doc = n_docs * part / parts; doc < n_docs * (part + 1) / parts; ++doc) {
      const SpatialPoint point = project(powers.subspan(doc * bins, bins), index->projection);
      std::copy(point.begin(), point.end(), positions->begin() + static_cast<std::ptrdiff_t>(doc * SPATIAL_DIMS));
    }
  });
  // Set before the neighbour builder runs, because it reads *index->positions.
  index->positions = positions;
  auto make_neighbours = [&] {
    // use_kdtree selects the k-d tree; otherwise a HashGrid is built over the same shared
    // positions.
    if (use_kdtree) index->tree = std::make_shared<const KdTree>(*index->positions);
    else index->grid = std::make_shared<const HashGrid>(index->positions, SPATIAL_DIMS);
  };
  auto centroids = std::make_shared<engine::TextMap<SpatialPoint>>();
  index->term_centroids = centroids;
  auto make_centroids = [&] {
    postings([&](const std::string& stem, double idf, std::span<const engine::DocIndex> docs) {
      // Stems with no postings, or with an IDF below IDF_FLOOR or NaN, get no built centroid.
      if (docs.empty() || !(idf >= IDF_FLOOR)) return;
      const std::size_t sample = std::min(docs.size(), CENTROID_SAMPLE);
      SpatialPoint sum{};
      for (std::size_t i = 0; i < sample; ++i) {
        // A posting past the spectra aborts the build instead of reading outside the positions.
        if (docs[i] >= n_docs) throw std::out_of_range("posting past the spectra");
        for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) sum[dim] += (*positions)[docs[i] * SPATIAL_DIMS + dim];
      }
      for (float& value : sum) value /= static_cast<float>(sample);
      centroids->emplace(stem, sum);
    });
  };
  // Both only read the positions and each writes its own member: with two
  // cores they are made side by side (each is a single-thread pass).
  if (engine::build_threads() < 2) {
    make_neighbours();
    make_centroids();
    return index;
  }
  // Part 0 builds the neighbour structure and part 1 the centroids, at the same time.
  engine::parallel_for(2, [&](std::size_t part) { part == 0 ? make_neighbours() : make_centroids(); });
  return index;
}

std::vector<std::int32_t> spatial_candidates(const SpatialIndex& index, std::span<const float> query_power,
                                             std::span<const std::string> query_tokens,
                                             const std::function<std::optional<double>(const std::string&)>& idf,
                                             std::size_t k) {
  // The query spectrum must have exactly the index's bin count, or its projection would not match
  // the documents'.
  if (query_power.size() != index.bins) throw std::invalid_argument("query spectrum of the wrong length");
  const SpatialPoint direct = project(query_power, index.projection);
  SpatialPoint point = direct;
  if (std::optional<SpatialPoint> centroid = token_centroid(index, query_tokens, idf))
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim)
      point[dim] = (1.0f - CENTROID_MIX) * direct[dim] + CENTROID_MIX * (*centroid)[dim];
  // The built structures hold only n_docs rows, so k is capped there; appended rows are handled
  // below.
  const std::size_t actual_k = std::min(k, index.n_docs);
  std::vector<std::int32_t> built;
  if (actual_k > 0) {
    if (index.tree) built = index.tree->nearest(point, actual_k);
    else if (index.grid) built = index.grid->query(point, actual_k);
    else built = brute_force(*index.positions, point, actual_k);
  }
  // Without appended rows, the backend's order is returned as is, and for brute force that order
  // is not sorted by distance.
  if (index.appended_rows() == 0 || k == 0) return built;
  // The appended documents are few: measured one by one against the
  // nearest of the built ones.
  auto distance = [&point](const SpatialPoint& row) {
    float dist = 0;
    for (std::size_t dim = 0; dim < SPATIAL_DIMS; ++dim) dist += (row[dim] - point[dim]) * (row[dim] - point[dim]);
    return std::isnan(dist) ? std::numeric_limits<float>::infinity() : dist;
  };
  std::vector<std::pair<float, std::int32_t>> near;
  near.reserve(built.size() + index.appended_rows());
  for (std::int32_t row : built) near.emplace_back(distance(index.position(static_cast<std::size_t>(row))), row);
  for (std::size_t row = index.n_docs; row < index.rows(); ++row)
    near.emplace_back(distance(index.position(row)), static_cast<std::int32_t>(row));
  const std::size_t keep = std::min(k, near.size());
  // Stable sorting keeps built rows ahead of appended ones at equal distance, and it keeps the
  // backend's order among equal built rows.
  std::stable_sort(near.begin(), near.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::int32_t> out;
  out.reserve(keep);
  for (std::size_t at = 0; at < keep; ++at) out.push_back(near[at].second);
  return out;
}

Json spatial_stats_of(const SpatialIndex* index) {
  Json stats = Json::object();
  stats["indexed"] = index != nullptr;
  if (!index) return stats;
  // rows() includes appended documents, so these sizes cover them too.
  stats["n_docs"] = index->rows();
  stats["dims"] = SPATIAL_DIMS;
  stats["n_term_centroids"] = index->centroid_count();
  stats["has_kdtree"] = index->tree != nullptr;
  stats["backend"] = index->tree ? "kdtree" : index->grid ? "hashgrid" : "bruteforce";
  // Four bytes per float coordinate, counting the positions alone.
  stats["bytes_per_doc"] = SPATIAL_DIMS * 4;
  stats["total_bytes"] = index->rows() * SPATIAL_DIMS * 4;
  if (index->grid) {
    stats["hashgrid_cells"] = index->grid->n_cells();
    stats["hashgrid_cell_size"] = index->grid->cell_size();
  }
  return stats;
}

}  // namespace zirn
