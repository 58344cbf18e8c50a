/*
 * Builds and queries a proximity index of "anchors". Each stem whose idf is finite and at least
 * min_idf is placed at a fixed 3-D point taken from its MD5 hex digest and scaled by sqrt(1 +
 * idf). Each document keeps its highest-idf distinct stems as anchors, stored column by column in
 * an AnchorSet. build_anchor_set collects the stems from the core index, places them, gathers
 * anchors over parallel slices of the corpus, and then indexes documents by anchor range and by id
 * hash. AnchorIndex::with layers removals and added DocAnchors over a shared set, copying only the
 * change record. anchor_proximity sums idf × weight × exp(−decay × distance) from each query
 * stem's point to the anchors and keeps the best top_k documents.
 */
#include "ranking/ray_anchor_index.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <future>
#include <limits>
#include <thread>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/clock.h"
#include "common/hash.h"
#include "common/text.h"
#include "engine/tokenizer.h"

namespace zirn {
namespace {

// Bytes per anchor: three float coordinates, a 32-bit document index, a float idf.
constexpr double ANCHOR_BYTES = 20.0;
// Upper limit on build workers, whatever the hardware reports.
constexpr std::size_t MAX_BUILD_THREADS = 8;
// Fewest documents a build worker gets before another worker is added.
constexpr std::size_t MIN_DOCS_PER_THREAD = 256;

// Maps '0'–'9' and lowercase 'a'–'f' to 0–15. stem_to_pos feeds it pairs of characters from a
// digest.
int hex_digit(char digit) {
  if (digit >= '0' && digit <= '9') return digit - '0';
  return digit - 'a' + 10;
}

// The qualified stems of one IDF table, numbered in table order.
struct QualifiedStems {
  // Stem to id, where ids are handed out in the order the IDF table yields them. Both idf and
  // positions are indexed by that id.
  std::unordered_map<std::string, std::uint32_t> ids;
  std::vector<double> idf;        // by stem id
  std::vector<float> positions;   // three per stem id
};

// Example: 1000 items with 256 per worker wants 3 workers. The count is clamped to at least 1 and
// at most the smaller of the hardware threads and 8, so fewer than 256 items always gives 1.
std::size_t worker_count(std::size_t items, std::size_t min_per_worker) {
  const std::size_t hardware = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  const std::size_t wanted = items / min_per_worker;
  return std::clamp<std::size_t>(wanted, 1, std::min(hardware, MAX_BUILD_THREADS));
}

// Runs body(begin, end) over `workers` contiguous slices of [0, items) and
// returns the slices' results in order. Every slice is joined before the
// first exception (in slice order) is rethrown.
template <typename Result, typename Body>
std::vector<Result> run_slices(std::size_t items, std::size_t workers, const Body& body) {
  std::vector<Result> results(workers);
  // One worker runs on the calling thread, with no new CpuScope.
  if (workers <= 1) {
    results[0] = body(0, items);
    return results;
  }
  std::vector<std::future<Result>> futures;
  futures.reserve(workers);
  // Each async worker opens a CpuScope on the caller's account, so the work on other threads is
  // counted to the same account.
  CpuAccount* account = CpuScope::current();
  for (std::size_t slice = 0; slice < workers; ++slice) {
    // Slice bounds split the items as evenly as integers allow. For 10 items and 3 workers the
    // slices are [0,3), [3,6) and [6,10).
    const std::size_t begin = items * slice / workers;
    const std::size_t end = items * (slice + 1) / workers;
    // body is captured by reference. It stays alive for the workers because every future is waited
    // on below before the function returns.
    futures.push_back(std::async(std::launch::async, [&body, begin, end, account] {
      const CpuScope cpu(account);
      return body(begin, end);
    }));
  }
  std::exception_ptr failure;
  // Every future is waited on even after one has failed, so no worker is still running when the
  // function leaves. Only the first exception, in slice order, is kept.
  for (std::size_t slice = 0; slice < workers; ++slice) {
    try {
      results[slice] = futures[slice].get();
    } catch (...) {
      if (!failure) failure = std::current_exception();
    }
  }
  if (failure) std::rethrow_exception(failure);
  return results;
}

std::size_t collect_qualified(const CoreIndexView& core, double min_idf, QualifiedStems& out) {
  // Returns what for_each_idf returns; build_anchor_set treats zero as not ready. !(idf >=
  // min_idf) also rejects every stem when min_idf is NaN. A stem seen twice keeps its first id and
  // idf.
  return core.for_each_idf([&out, min_idf](const std::string& stem, double idf) {
    if (!std::isfinite(idf) || !(idf >= min_idf)) return;
    if (out.ids.count(stem) > 0) return;
    out.ids.emplace(stem, static_cast<std::uint32_t>(out.idf.size()));
    out.idf.push_back(idf);
  });
}

void place_qualified(QualifiedStems& stems) {
  // Inverts ids into a vector indexed by id. The pointers refer to map keys, which stay put
  // because the map is not changed while they are used.
  std::vector<const std::string*> by_id(stems.idf.size());
  for (const auto& [stem, id] : stems.ids) by_id[id] = &stem;
  stems.positions.assign(by_id.size() * 3, 0.0f);
  const std::size_t workers = worker_count(by_id.size(), 16384);
  // Each id writes only its own three floats, so the slices never touch the same element. The int
  // result is only there because run_slices needs a result type.
  run_slices<int>(by_id.size(), workers, [&](std::size_t begin, std::size_t end) {
    for (std::size_t id = begin; id < end; ++id) {
      const AnchorPoint point = stem_to_pos(*by_id[id], stems.idf[id]);
      std::copy(point.begin(), point.end(), stems.positions.begin() + 3 * id);
    }
    return 0;
  });
}

// One entry per anchor in each column. Index i of every vector describes the same anchor.
struct SliceAnchors {
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> z;
  std::vector<std::int32_t> doc_idx;
  std::vector<float> idf;
};

// What a document's anchors come from: its title, a blank and its own text
// (a chunk's context line names what other chunks hold), into `out`.
void anchor_text(const engine::SnapshotDoc& doc, std::string& out) {
  out = doc.title;
  out += ' ';
  out += std::string_view(doc.text).substr(engine::own_text_start(doc.text));
}

// Anchors of documents [begin, end), grouped by document in index order.
SliceAnchors collect_anchors(const engine::CorpusSnapshot& corpus, const CoreIndexView& core,
                             const QualifiedStems& stems, std::size_t keep_per_doc,
                             std::size_t begin, std::size_t end) {
  SliceAnchors out;
  // seen_in records the last document in which each stem was collected, so de-duplication needs no
  // clearing between documents. NEVER is the start value because no document index equals it.
  constexpr std::size_t NEVER = std::numeric_limits<std::size_t>::max();
  std::vector<std::size_t> seen_in(stems.idf.size(), NEVER);
  std::vector<std::uint32_t> collected;
  std::string combined;
  for (std::size_t doc = begin; doc < end; ++doc) {
    anchor_text(corpus[doc], combined);
    const std::vector<std::string> tokens = core.tokenize(strip(combined));
    collected.clear();
    for (const std::string& token : tokens) {
      const auto found = stems.ids.find(token);
      if (found == stems.ids.end() || seen_in[found->second] == doc) continue;
      seen_in[found->second] = doc;
      collected.push_back(found->second);
    }
    // Sorts by idf, highest first. The stable sort keeps first-occurrence order among equal idf.
    // With keep_per_doc 2 and idfs [3, 5, 3], the anchors kept are the 5 and the first 3.
    std::stable_sort(collected.begin(), collected.end(),
                     [&stems](std::uint32_t left, std::uint32_t right) {
                       return stems.idf[left] > stems.idf[right];
                     });
    const std::size_t kept = std::min(collected.size(), keep_per_doc);
    for (std::size_t rank = 0; rank < kept; ++rank) {
      const std::uint32_t id = collected[rank];
      out.x.push_back(stems.positions[3 * id]);
      out.y.push_back(stems.positions[3 * id + 1]);
      out.z.push_back(stems.positions[3 * id + 2]);
      // The document index is the corpus-wide one, not local to the slice, so the slices can be
      // joined as they are.
      out.doc_idx.push_back(static_cast<std::int32_t>(doc));
      out.idf.push_back(static_cast<float>(stems.idf[id]));
    }
  }
  return out;
}

// Collisions between ids are resolved by find_doc, which compares the full id.
std::uint64_t id_hash(std::string_view doc_id) { return std::hash<std::string_view>{}(doc_id); }

// doc_begin and by_id_hash of a set whose anchors and ids are in place.
void index_documents(AnchorSet& set) {
  // Counting pass followed by a prefix sum. Example with 3 documents and doc_idx [0,0,2]: the
  // counts are [0,2,0,1] and the sums [0,2,2,3], so document d owns anchors [doc_begin[d],
  // doc_begin[d+1]). This holds only if doc_idx is grouped by document in ascending order.
  set.doc_begin.assign(set.n_docs() + 1, 0);
  for (const std::int32_t doc : set.doc_idx) ++set.doc_begin[static_cast<std::size_t>(doc) + 1];
  for (std::size_t doc = 0; doc < set.n_docs(); ++doc) set.doc_begin[doc + 1] += set.doc_begin[doc];
  set.by_id_hash.clear();
  set.by_id_hash.reserve(set.n_docs());
  for (std::size_t doc = 0; doc < set.n_docs(); ++doc)
    set.by_id_hash.emplace_back(id_hash(set.doc_ids[doc]), static_cast<std::uint32_t>(doc));
  // Sorting by (hash, index) lets find_doc binary-search, and equal hashes end up in index order.
  std::sort(set.by_id_hash.begin(), set.by_id_hash.end());
}

}  // namespace

std::optional<std::uint32_t> AnchorSet::find_doc(std::string_view doc_id) const {
  const std::uint64_t hash = id_hash(doc_id);
  // Pairing the hash with index 0 lands on the first entry with that hash. The loop then checks
  // every entry that shares it.
  auto at = std::lower_bound(by_id_hash.begin(), by_id_hash.end(), std::make_pair(hash, std::uint32_t{0}));
  // A snapshot names each id once; when two ids share a hash, the later document wins.
  std::optional<std::uint32_t> found;
  for (; at != by_id_hash.end() && at->first == hash; ++at)
    if (doc_ids[at->second] == doc_id) found = at->second;
  return found;
}

// Picks one document's anchors the way collect_anchors does, but asks core.idf_of for the idf of
// its distinct tokens instead of using a prebuilt table. A stem with no idf is skipped. A negative
// anchors_per_doc keeps none.
DocAnchors document_anchors(const engine::SnapshotDoc& doc, const CoreIndexView& core, int anchors_per_doc,
                            double min_idf) {
  DocAnchors out;
  out.doc_id = doc.doc_id;
  std::string combined;
  anchor_text(doc, combined);
  std::vector<std::string> distinct;
  std::unordered_set<std::string> seen;
  for (std::string& token : core.tokenize(strip(combined)))
    if (seen.insert(token).second) distinct.push_back(std::move(token));
  const std::vector<std::optional<double>> idf = core.idf_of(distinct);
  std::vector<std::pair<double, std::size_t>> qualified;  // (idf, position in distinct)
  for (std::size_t at = 0; at < distinct.size() && at < idf.size(); ++at) {
    if (idf[at] && std::isfinite(*idf[at]) && *idf[at] >= min_idf) qualified.emplace_back(*idf[at], at);
  }
  std::stable_sort(qualified.begin(), qualified.end(),
                   [](const auto& left, const auto& right) { return left.first > right.first; });
  const std::size_t keep = std::min(qualified.size(), static_cast<std::size_t>(std::max(anchors_per_doc, 0)));
  for (std::size_t rank = 0; rank < keep; ++rank) {
    const auto& [stem_idf, at] = qualified[rank];
    out.points.push_back(stem_to_pos(distinct[at], stem_idf));
    out.idf.push_back(static_cast<float>(stem_idf));
  }
  return out;
}

std::size_t AnchorIndex::n_anchors() const {
  // Anchors of the built set, less those of dead built documents, plus those of the live added
  // ones.
  return set->n_anchors() - changes->dead_built_anchors + changes->live_added_anchors;
}

std::size_t AnchorIndex::n_docs() const {
  return set->n_docs() - changes->dead_built.size() + changes->live_added.size();
}

const std::string& AnchorIndex::doc_id(std::size_t index) const {
  // Indices below the built count are built documents. Higher indices are positions in
  // changes->added, including entries that a later add has replaced.
  return index < set->n_docs() ? set->doc_ids[index] : changes->added[index - set->n_docs()]->doc_id;
}

bool AnchorIndex::live(std::size_t index) const {
  // An added entry is live only while live_added maps its id to this exact position, so an entry
  // replaced by a later add of the same id reads as not live.
  if (index < set->n_docs()) return changes->dead_built.count(static_cast<std::uint32_t>(index)) == 0;
  const std::size_t position = index - set->n_docs();
  if (position >= changes->added.size()) return false;
  const auto found = changes->live_added.find(changes->added[position]->doc_id);
  return found != changes->live_added.end() && found->second == position;
}

AnchorIndex AnchorIndex::with(const std::vector<std::string>& removed,
                              const std::vector<std::shared_ptr<const DocAnchors>>& added) const {
  // The change record is copied and this index is left as it was. Both indexes share the same
  // built set.
  auto next = std::make_shared<AnchorChanges>(*changes);
  // drop removes a live added document first. Otherwise it marks the built document as dead, once,
  // and counts its anchors from doc_begin. An unknown id does nothing.
  auto drop = [&](std::string_view doc_id) {
    if (auto found = next->live_added.find(doc_id); found != next->live_added.end()) {
      next->live_added_anchors -= next->added[found->second]->points.size();
      next->live_added.erase(found);
      return;
    }
    const std::optional<std::uint32_t> doc = set->find_doc(doc_id);
    if (!doc || next->dead_built.count(*doc) > 0) return;
    const std::uint32_t count = set->doc_begin[*doc + 1] - set->doc_begin[*doc];
    next->dead_built.emplace(*doc, count);
    next->dead_built_anchors += count;
  };
  for (const std::string& doc_id : removed) drop(doc_id);
  for (const std::shared_ptr<const DocAnchors>& doc : added) {
    // Dropping the id before adding it makes each add replace any earlier version, whether built
    // or added. Earlier entries stay in added, no longer referenced by live_added.
    drop(doc->doc_id);
    next->live_added.emplace(doc->doc_id, static_cast<std::uint32_t>(next->added.size()));
    next->live_added_anchors += doc->points.size();
    next->added.push_back(doc);
  }
  return AnchorIndex{set, std::move(next)};
}

// Uses the first three bytes of the hex digest, one per axis. Each byte is divided by 255 and
// scaled by sqrt(max(0, 1 + idf)). With idf 3 the spread is 2, so a byte of 255 gives a coordinate
// of 2. An idf of −1 or less puts every stem at the origin.
AnchorPoint stem_to_pos(std::string_view stem, double idf) {
  const std::string digest = md5_hex(stem);
  const double spread = std::sqrt(std::max(0.0, 1.0 + idf));
  const float spread32 = static_cast<float>(spread);
  AnchorPoint point{};
  for (std::size_t axis = 0; axis < 3; ++axis) {
    const int byte = hex_digit(digest[2 * axis]) * 16 + hex_digit(digest[2 * axis + 1]);
    const float base = static_cast<float>(byte / 255.0);
    point[axis] = base * spread32;
  }
  return point;
}

AnchorBuild build_anchor_set(const engine::CorpusSnapshot& corpus, const CoreIndexView& core,
                             int anchors_per_doc, double min_idf) {
  const Stopwatch clock;
  AnchorBuild build;
  QualifiedStems stems;
  // When the IDF table yields nothing, the default build is returned with n_docs still unset.
  if (collect_qualified(core, min_idf, stems) == 0) return build;  // not ready

  build.n_docs = corpus.size();
  // The table had entries but none passed the filter.
  if (stems.idf.empty()) {
    build.outcome = AnchorBuildOutcome::no_qualified_stems;
    return build;
  }
  place_qualified(stems);

  // A negative anchors_per_doc keeps no anchors, which ends in no_anchors below.
  const std::size_t keep_per_doc = static_cast<std::size_t>(std::max(anchors_per_doc, 0));
  const std::vector<SliceAnchors> slices = run_slices<SliceAnchors>(
      corpus.size(), worker_count(corpus.size(), MIN_DOCS_PER_THREAD),
      [&](std::size_t begin, std::size_t end) {
        return collect_anchors(corpus, core, stems, keep_per_doc, begin, end);
      });

  auto set = std::make_shared<AnchorSet>();
  // Joining the slices in slice order keeps anchors grouped by ascending document index, as
  // index_documents needs.
  for (const SliceAnchors& slice : slices) {
    set->x.insert(set->x.end(), slice.x.begin(), slice.x.end());
    set->y.insert(set->y.end(), slice.y.begin(), slice.y.end());
    set->z.insert(set->z.end(), slice.z.begin(), slice.z.end());
    set->doc_idx.insert(set->doc_idx.end(), slice.doc_idx.begin(), slice.doc_idx.end());
    set->idf.insert(set->idf.end(), slice.idf.begin(), slice.idf.end());
  }
  if (set->doc_idx.empty()) {
    build.outcome = AnchorBuildOutcome::no_anchors;
    return build;
  }
  set->doc_ids.reserve(corpus.size());
  // doc_ids follow corpus order, so each doc_idx value indexes into it.
  for (const engine::SnapshotDoc& doc : corpus) set->doc_ids.push_back(doc.doc_id);
  index_documents(*set);
  // Example: 1,048,576 anchors at 20 bytes each gives a memory_mb of 20.
  set->memory_mb = static_cast<double>(set->n_anchors()) * ANCHOR_BYTES / 1048576.0;
  set->build_time_ms = clock.elapsed_ms();
  build.outcome = AnchorBuildOutcome::built;
  build.set = std::move(set);
  return build;
}

namespace {

// exp(x) for x in lanes, Cephes style: x = n ln2 + r with |r| <= ln2 / 2,
// a degree-6 polynomial for exp(r), times 2^n. Exact at 0. Inputs are
// clamped to [-87, 88] so 2^n stays a normal float.
#if defined(__SSE2__)
inline __m128 exp_lanes(__m128 x) {
  x = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-87.0f)), _mm_set1_ps(88.0f));
  // n is x·log2(e), rounded to the nearest integer. The clamp keeps n within [−126, 127].
  const __m128i n = _mm_cvtps_epi32(_mm_mul_ps(x, _mm_set1_ps(1.44269504088896341f)));
  const __m128 n_float = _mm_cvtepi32_ps(n);
  // ln 2 is taken off in a high part and a low part, so r keeps precision when n is large.
  __m128 r = _mm_sub_ps(x, _mm_mul_ps(n_float, _mm_set1_ps(0.693359375f)));
  r = _mm_sub_ps(r, _mm_mul_ps(n_float, _mm_set1_ps(-2.12194440e-4f)));
  __m128 poly = _mm_set1_ps(1.9875691500e-4f);
  poly = _mm_add_ps(_mm_mul_ps(poly, r), _mm_set1_ps(1.3981999507e-3f));
  poly = _mm_add_ps(_mm_mul_ps(poly, r), _mm_set1_ps(8.3334519073e-3f));
  poly = _mm_add_ps(_mm_mul_ps(poly, r), _mm_set1_ps(4.1665795894e-2f));
  poly = _mm_add_ps(_mm_mul_ps(poly, r), _mm_set1_ps(1.6666665459e-1f));
  poly = _mm_add_ps(_mm_mul_ps(poly, r), _mm_set1_ps(5.0000001201e-1f));
  // Gives 1 + r + r²·P(r), the polynomial approximation of exp(r).
  poly = _mm_add_ps(_mm_add_ps(_mm_mul_ps(poly, _mm_mul_ps(r, r)), r), _mm_set1_ps(1.0f));
  // Builds the float 2^n directly by putting n + 127 into the exponent bits.
  const __m128i scale = _mm_slli_epi32(_mm_add_epi32(n, _mm_set1_epi32(127)), 23);
  return _mm_mul_ps(poly, _mm_castsi128_ps(scale));
}

// Contributions of four anchors whose coordinates and idf start at the
// given pointers.
inline void contributions4(const float* x, const float* y, const float* z, const float* idf,
                           const AnchorPoint& query, float weight, float decay, float* out) {
  // Each lane gets idf × weight × exp(−decay × distance). At distance 0 this is exactly idf ×
  // weight.
  const __m128 dx = _mm_sub_ps(_mm_loadu_ps(x), _mm_set1_ps(query[0]));
  const __m128 dy = _mm_sub_ps(_mm_loadu_ps(y), _mm_set1_ps(query[1]));
  const __m128 dz = _mm_sub_ps(_mm_loadu_ps(z), _mm_set1_ps(query[2]));
  const __m128 squares =
      _mm_add_ps(_mm_add_ps(_mm_mul_ps(dx, dx), _mm_mul_ps(dy, dy)), _mm_mul_ps(dz, dz));
  const __m128 distance = _mm_sqrt_ps(squares);
  const __m128 falloff =
      exp_lanes(_mm_mul_ps(_mm_sub_ps(_mm_setzero_ps(), distance), _mm_set1_ps(decay)));
  const __m128 weighted = _mm_mul_ps(_mm_loadu_ps(idf), _mm_set1_ps(weight));
  _mm_storeu_ps(out, _mm_mul_ps(weighted, falloff));
}
#else
inline float exp_lane(float x) {
  x = std::min(std::max(x, -87.0f), 88.0f);
  // nearbyint rounds in the current rounding mode, like _mm_cvtps_epi32 in the SSE2 version.
  const int n = static_cast<int>(std::nearbyint(x * 1.44269504088896341f));
  const float n_float = static_cast<float>(n);
  float r = x - n_float * 0.693359375f;
  r = r - n_float * -2.12194440e-4f;
  float poly = 1.9875691500e-4f;
  poly = poly * r + 1.3981999507e-3f;
  poly = poly * r + 8.3334519073e-3f;
  poly = poly * r + 4.1665795894e-2f;
  poly = poly * r + 1.6666665459e-1f;
  poly = poly * r + 5.0000001201e-1f;
  poly = (poly * (r * r) + r) + 1.0f;
  return std::ldexp(poly, n);
}

inline void contributions4(const float* x, const float* y, const float* z, const float* idf,
                           const AnchorPoint& query, float weight, float decay, float* out) {
  for (int lane = 0; lane < 4; ++lane) {
    const float dx = x[lane] - query[0];
    const float dy = y[lane] - query[1];
    const float dz = z[lane] - query[2];
    const float distance = std::sqrt(dx * dx + dy * dy + dz * dz);
    out[lane] = (idf[lane] * weight) * exp_lane(-distance * decay);
  }
}
#endif

// Adds every anchor's contribution for one query stem to `scores`.
void add_stem_contributions(const AnchorSet& set, const AnchorPoint& query, float weight,
                            float decay, std::vector<double>& scores) {
  const std::size_t count = set.n_anchors();
  // Example: 10 anchors run as two groups of four, and the last 2 go through the padded block.
  const std::size_t whole = count - count % 4;
  float contribution[4];
  for (std::size_t anchor = 0; anchor < whole; anchor += 4) {
    contributions4(&set.x[anchor], &set.y[anchor], &set.z[anchor], &set.idf[anchor], query,
                   weight, decay, contribution);
    for (std::size_t lane = 0; lane < 4; ++lane) {
      scores[static_cast<std::size_t>(set.doc_idx[anchor + lane])] +=
          static_cast<double>(contribution[lane]);
    }
  }
  if (whole == count) return;
  // The last few anchors go through the same code, padded with zeros.
  float x[4] = {}, y[4] = {}, z[4] = {}, idf[4] = {};
  for (std::size_t anchor = whole; anchor < count; ++anchor) {
    x[anchor - whole] = set.x[anchor];
    y[anchor - whole] = set.y[anchor];
    z[anchor - whole] = set.z[anchor];
    idf[anchor - whole] = set.idf[anchor];
  }
  contributions4(x, y, z, idf, query, weight, decay, contribution);
  for (std::size_t anchor = whole; anchor < count; ++anchor) {
    scores[static_cast<std::size_t>(set.doc_idx[anchor])] +=
        static_cast<double>(contribution[anchor - whole]);
  }
}

// Drops non-finite scores. When top_k covers every document, any nonzero score is kept, negative
// ones included; otherwise only positive scores are kept. Ties go to the lower index. The result
// is in document order, not score order, and top_k 0 returns nothing.
std::vector<DocScore> select_documents(const std::vector<double>& scores, std::size_t top_k) {
  std::vector<DocScore> kept;
  const bool keep_all = top_k >= scores.size();
  for (std::size_t doc = 0; doc < scores.size(); ++doc) {
    const double score = scores[doc];
    if (!std::isfinite(score)) continue;
    if (keep_all ? score != 0.0 : score > 0.0) {
      kept.push_back(DocScore{static_cast<std::int32_t>(doc), score});
    }
  }
  if (keep_all || kept.size() <= top_k) return kept;
  const auto better = [](const DocScore& left, const DocScore& right) {
    if (left.score != right.score) return left.score > right.score;
    return left.doc_index < right.doc_index;
  };
  std::nth_element(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(top_k), kept.end(),
                   better);
  kept.resize(top_k);
  std::sort(kept.begin(), kept.end(), [](const DocScore& left, const DocScore& right) {
    return left.doc_index < right.doc_index;
  });
  return kept;
}

}  // namespace

std::vector<DocScore> anchor_proximity(const AnchorSet& set,
                                       const std::vector<std::string>& query_stems,
                                       const std::unordered_map<std::string, double>& query_idf,
                                       int top_k, double decay) {
  if (set.n_anchors() == 0 || query_stems.empty()) return {};
  std::vector<double> scores(set.n_docs(), 0.0);
  for (const std::string& stem : query_stems) {
    const auto found = query_idf.find(stem);
    // A stem missing from query_idf gets weight 1. The weight both places the query point and
    // scales every contribution.
    const double weight = found == query_idf.end() ? 1.0 : found->second;
    add_stem_contributions(set, stem_to_pos(stem, weight), static_cast<float>(weight),
                           static_cast<float>(decay), scores);
  }
  return select_documents(scores, static_cast<std::size_t>(std::max(top_k, 0)));
}

std::vector<DocScore> anchor_proximity(const AnchorIndex& index,
                                       const std::vector<std::string>& query_stems,
                                       const std::unordered_map<std::string, double>& query_idf,
                                       int top_k, double decay) {
  // Live added documents are copied into a temporary set. Their doc_idx is built count + position,
  // so they score in the same vector as the built documents. Only the anchor columns are filled,
  // because scoring reads nothing else.
  if (index.n_anchors() == 0 || query_stems.empty()) return {};
  // The added documents' anchors in the layout of a set, numbered after the built ones.
  AnchorSet added;
  const std::size_t built = index.set->n_docs();
  for (std::size_t position = 0; position < index.changes->added.size(); ++position) {
    if (!index.live(built + position)) continue;
    const DocAnchors& doc = *index.changes->added[position];
    for (std::size_t anchor = 0; anchor < doc.points.size(); ++anchor) {
      added.x.push_back(doc.points[anchor][0]);
      added.y.push_back(doc.points[anchor][1]);
      added.z.push_back(doc.points[anchor][2]);
      added.idf.push_back(doc.idf[anchor]);
      added.doc_idx.push_back(static_cast<std::int32_t>(built + position));
    }
  }
  // One score slot for each index that n_indices() reports.
  std::vector<double> scores(index.n_indices(), 0.0);
  for (const std::string& stem : query_stems) {
    const auto found = query_idf.find(stem);
    const double weight = found == query_idf.end() ? 1.0 : found->second;
    const AnchorPoint point = stem_to_pos(stem, weight);
    if (index.set->n_anchors() > 0)
      add_stem_contributions(*index.set, point, static_cast<float>(weight), static_cast<float>(decay), scores);
    if (added.n_anchors() > 0)
      add_stem_contributions(added, point, static_cast<float>(weight), static_cast<float>(decay), scores);
  }
  // Dead built documents are zeroed after scoring. select_documents drops zero scores in both of
  // its modes, so they never come back.
  for (const auto& [doc, count] : index.changes->dead_built) scores[doc] = 0.0;
  return select_documents(scores, static_cast<std::size_t>(std::max(top_k, 0)));
}

}  // namespace zirn
