/*
 * Stores document fingerprints and scores them against a query for re-ranking. A build turns each
 * document's resolved occurrences into a fingerprint and writes it into flat arrays: 64 power
 * floats, 4 complex bands and precomputed norms per row. Later documents go into a separate
 * appended block that each addition copies, so an existing WaveIndex is never changed. A
 * candidate's score is a normalised cross power term scaled by phase coherence, computed four rows
 * at a time by CPU-specific SIMD versions that keep each row's sum in bin order. wave_rescore adds
 * the weighted score to incoming scores and reuses the last query fingerprint through a one-entry,
 * mutex-guarded cache keyed on table serial and tokens.
 */
#include "ranking/wave_index.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "engine/engine.h"
#include "engine/parallel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace zirn {
namespace {

// Below this a denominator counts as zero, and the ratio it would divide becomes 0 instead of a
// huge or NaN value.
constexpr double NORM_GUARD = 1e-12;
// Rows a build thread makes between two looks at build_cancelled().
constexpr std::size_t CANCEL_POLL_ROWS = 1024;

// A cached query is valid only while tables_serial matches the index's tables, because the same
// tokens map to other rows in another build.
struct QueryCacheEntry {
  std::uint64_t tables_serial = 0;
  std::vector<std::string> tokens;
  SpectralFingerprint fp;
};

// The one-entry query cache: replaced whole, read whole.
std::mutex cache_mutex;
std::shared_ptr<const QueryCacheEntry> cache_entry;  // GUARDED_BY(cache_mutex)
// Counts query fingerprints actually computed: cache misses plus direct query_fingerprint calls.
std::atomic<std::uint64_t> fingerprints_made{0};

// Returns a copy of the pointer, so the caller keeps its entry alive even if store replaces it
// meanwhile.
std::shared_ptr<const QueryCacheEntry> cached() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  return cache_entry;
}

void store(std::shared_ptr<const QueryCacheEntry> entry) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache_entry = std::move(entry);
}

// Computes the fingerprint and makes it the cached entry, dropping whatever query was cached
// before. The owned copy of the tokens lets later calls compare by value.
SpectralFingerprint make_query_fingerprint(const WaveIndex& index, std::span<const std::string> tokens) {
  fingerprints_made.fetch_add(1, std::memory_order_relaxed);
  SpectralFingerprint fp = fingerprint(build_signal(*index.tables, tokens));
  auto entry = std::make_shared<QueryCacheEntry>();
  entry->tables_serial = index.tables->serial();
  entry->tokens.assign(tokens.begin(), tokens.end());
  entry->fp = fp;
  store(std::move(entry));
  return fp;
}

// The four-iterator form also compares lengths, so a prefix of the cached tokens never matches.
bool same_tokens(const std::vector<std::string>& cached_tokens, std::span<const std::string> tokens) {
  return std::equal(cached_tokens.begin(), cached_tokens.end(), tokens.begin(), tokens.end());
}

DocTokens resolve(const WaveTables& tables, std::span<const std::string> tokens) {
  DocTokens doc;
  doc.token_count = tokens.size();
  // Tokens without a row are dropped, but they still count in token_count and keep later tokens'
  // positions; for example, [x, a] gives a at pos 1 of 2.
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    const std::int64_t row = tables.row_of(tokens[pos]);
    if (row >= 0) doc.occurrences.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(pos)});
  }
  return doc;
}

double phase_norm(std::span<const std::complex<float>> phases) {
  double sum = 0;
  for (const std::complex<float>& value : phases) sum += std::norm(std::complex<double>(value));
  return std::sqrt(sum);
}

// The row's own terms of the similarity, each summed as the similarity of
// two fingerprints sums it.
RowNorms row_norms_of(std::span<const float> power, std::span<const std::complex<float>> phases) {
  // power_sum adds the raw values without the clamp used for square roots, the same way
  // QuerySimilarity sums the query.
  RowNorms norms{0.0, 0.0};
  for (float value : power) norms.power_sum += value;
  norms.phase_norm = phase_norm(phases);
  return norms;
}


// Rows scored side by side: their sums are independent chains, so they
// overlap in the pipeline while each row still adds its terms in bin order
// (the same value as one row at a time).
constexpr std::size_t ROW_GROUP = 4;

// cross[r] = sum over the bins, in bin order, of query_root[i] *
// sqrt(max(0, power[r][i])) in double, for ROW_GROUP rows side by side (a
// lane per row: each lane adds its terms as one row alone would).
// max(x, 0) gives 0 for NaN, as std::max(0.0, x) does.
#if defined(__x86_64__)
__attribute__((target("default"))) void group_cross(const double* query_root,
                                                    const std::array<const float*, ROW_GROUP>& power, double* cross) {
  // GCC picks one of these target versions at run time by the CPU. In every version each lane does
  // the same conversion, clamp, square root, multiply and add per bin, in bin order, as the scalar
  // loop does for one row.
  const __m128d zero = _mm_setzero_pd();
  __m128d acc01 = zero, acc23 = zero;  // rows 0 and 1, rows 2 and 3
  const auto add = [&](__m128d& acc, __m128 two_rows, double root) {
    const __m128d value = _mm_max_pd(_mm_cvtps_pd(two_rows), zero);
    acc = _mm_add_pd(acc, _mm_mul_pd(_mm_set1_pd(root), _mm_sqrt_pd(value)));
  };
  // POWER_BINS (64) is a multiple of 4, so each step takes four bins from every row and no tail is
  // left.
  for (std::size_t i = 0; i < POWER_BINS; i += 4) {
    const __m128 a = _mm_loadu_ps(power[0] + i), b = _mm_loadu_ps(power[1] + i);
    const __m128 c = _mm_loadu_ps(power[2] + i), d = _mm_loadu_ps(power[3] + i);
    // unpacklo(a, b) gives a0 b0 a1 b1. Its low half feeds bin i of rows 0 and 1, and movehl
    // brings a1 b1 down for bin i + 1. The high unpack does the same for bins i + 2 and i + 3.
    const __m128 ab_lo = _mm_unpacklo_ps(a, b), ab_hi = _mm_unpackhi_ps(a, b);
    const __m128 cd_lo = _mm_unpacklo_ps(c, d), cd_hi = _mm_unpackhi_ps(c, d);
    add(acc01, ab_lo, query_root[i]);
    add(acc23, cd_lo, query_root[i]);
    add(acc01, _mm_movehl_ps(ab_lo, ab_lo), query_root[i + 1]);
    add(acc23, _mm_movehl_ps(cd_lo, cd_lo), query_root[i + 1]);
    add(acc01, ab_hi, query_root[i + 2]);
    add(acc23, cd_hi, query_root[i + 2]);
    add(acc01, _mm_movehl_ps(ab_hi, ab_hi), query_root[i + 3]);
    add(acc23, _mm_movehl_ps(cd_hi, cd_hi), query_root[i + 3]);
  }
  _mm_storeu_pd(cross, acc01);
  _mm_storeu_pd(cross + 2, acc23);
}

// No FMA here: a fused multiply-add would round differently.
__attribute__((target("avx"))) void group_cross(const double* query_root,
                                                const std::array<const float*, ROW_GROUP>& power, double* cross) {
  const __m256d zero = _mm256_setzero_pd();
  __m256d acc = zero;
  for (std::size_t i = 0; i < POWER_BINS; i += 4) {
    __m128 a = _mm_loadu_ps(power[0] + i), b = _mm_loadu_ps(power[1] + i);
    __m128 c = _mm_loadu_ps(power[2] + i), d = _mm_loadu_ps(power[3] + i);
    _MM_TRANSPOSE4_PS(a, b, c, d);  // now bin i + k of the four rows each
    const __m128 bins[4] = {a, b, c, d};
    for (std::size_t k = 0; k < 4; ++k) {
      const __m256d value = _mm256_max_pd(_mm256_cvtps_pd(bins[k]), zero);
      // One broadcast root multiplies the four rows' roots of the same bin. Each lane then adds
      // bins i to i + 3 in order.
      acc = _mm256_add_pd(acc, _mm256_mul_pd(_mm256_broadcast_sd(query_root + i + k), _mm256_sqrt_pd(value)));
    }
  }
  _mm256_storeu_pd(cross, acc);
}

// Square roots of two bins at once; the adds stay one bin at a time.
// (GCC 12's AVX-512 header trips -Wuninitialized on its own placeholders.)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
__attribute__((target("avx512f"))) void group_cross(const double* query_root,
                                                    const std::array<const float*, ROW_GROUP>& power, double* cross) {
  const __m512d zero = _mm512_setzero_pd();
  __m256d acc = _mm256_setzero_pd();
  for (std::size_t i = 0; i < POWER_BINS; i += 4) {
    __m128 a = _mm_loadu_ps(power[0] + i), b = _mm_loadu_ps(power[1] + i);
    __m128 c = _mm_loadu_ps(power[2] + i), d = _mm_loadu_ps(power[3] + i);
    _MM_TRANSPOSE4_PS(a, b, c, d);
    // Packs bins i and i + 1 of the four rows into eight lanes, then bins i + 2 and i + 3.
    const __m256 pairs[2] = {_mm256_set_m128(b, a), _mm256_set_m128(d, c)};
    for (std::size_t k = 0; k < 2; ++k) {
      const __m512d value = _mm512_max_pd(_mm512_cvtps_pd(pairs[k]), zero);
      const __m512d root = _mm512_insertf64x4(_mm512_castpd256_pd512(_mm256_broadcast_sd(query_root + i + 2 * k)),
                                              _mm256_broadcast_sd(query_root + i + 2 * k + 1), 1);
      const __m512d term = _mm512_mul_pd(root, _mm512_sqrt_pd(value));
      // The low half (bin i + 2k) is added before the high half (bin i + 2k + 1), which keeps bin
      // order per row.
      acc = _mm256_add_pd(acc, _mm512_castpd512_pd256(term));
      acc = _mm256_add_pd(acc, _mm512_extractf64x4_pd(term, 1));
    }
  }
  _mm256_storeu_pd(cross, acc);
}
#pragma GCC diagnostic pop
#else
void group_cross(const double* query_root, const std::array<const float*, ROW_GROUP>& power, double* cross) {
  for (std::size_t r = 0; r < ROW_GROUP; ++r) {
    double sum = 0;
    for (std::size_t i = 0; i < POWER_BINS; ++i)
      sum += query_root[i] * std::sqrt(std::max(0.0, static_cast<double>(power[r][i])));
    cross[r] = sum;
  }
}
#endif

void prefetch_row(const WaveIndex& index, std::size_t row) {
  const float* power = index.power(row).data();
  // A power row is 64 floats, 256 bytes, so four prefetches at 64-byte steps cover it. The phase
  // bands (32 bytes) and the norms get one each.
  for (std::size_t line = 0; line < POWER_BINS * sizeof(float); line += 64)
    __builtin_prefetch(reinterpret_cast<const char*>(power) + line);
  __builtin_prefetch(index.phases(row).data());
  __builtin_prefetch(&index.norms(row));
}

double phase_coherence(const SpectralFingerprint& query, double query_norm, std::span<const std::complex<float>> phases,
                       double row_norm) {
  std::complex<double> dot;
  for (std::size_t j = 0; j < PHASE_BANDS; ++j)
    dot += std::complex<double>(query.phases[j]) * std::conj(std::complex<double>(phases[j]));
  // By Cauchy-Schwarz |dot| is at most query_norm * row_norm, so the result lies in [0, 1] up to
  // rounding. A common phase rotation of all bands leaves it unchanged.
  const double phase_denom = query_norm * row_norm;
  return phase_denom > NORM_GUARD ? std::abs(dot) / phase_denom : 0.0;
}

// Similarities of up to ROW_GROUP rows (checked in range) into out[0 .. rows).
void score_group(const QuerySimilarity& query, const WaveIndex& index, std::span<const std::int64_t> rows,
                 double* out) {
  const std::size_t group = rows.size();
  // A short group repeats its first row in the lanes it leaves free.
  std::array<const float*, ROW_GROUP> power;
  // Every lane reads a real row this way. The loop below writes only out[0 .. group), so the
  // padded lanes' sums are discarded; rows must hold at least one entry.
  for (std::size_t r = 0; r < ROW_GROUP; ++r)
    power[r] = index.power(static_cast<std::size_t>(rows[r < group ? r : 0])).data();
  std::array<double, ROW_GROUP> cross;
  group_cross(query.roots().data(), power, cross.data());
  for (std::size_t r = 0; r < group; ++r) {
    const auto row = static_cast<std::size_t>(rows[r]);
    const RowNorms& norms = index.norms(row);
    const double denom = std::sqrt(query.power_sum() * norms.power_sum);
    // For example, csd 0.8 and coherence 0.5 give 0.8 * (0.3 + 0.7 * 0.5) = 0.52. Zero coherence
    // still keeps 30 percent of csd.
    const double csd = denom > NORM_GUARD ? cross[r] / denom : 0.0;
    const double coherence = phase_coherence(query.query(), query.phase_norm(), index.phases(row), norms.phase_norm);
    out[r] = csd * ((1.0 - PHASE_MIX) + PHASE_MIX * coherence);
  }
}
}  // namespace

// Row i sits at powers[i * 64] and phases[i * 4], with its norms at norms[i].
void FingerprintRows::push_back(const SpectralFingerprint& fp) {
  powers.insert(powers.end(), fp.power.begin(), fp.power.end());
  phases.insert(phases.end(), fp.phases.begin(), fp.phases.end());
  norms.push_back(row_norms_of(fp.power, fp.phases));
}

std::span<const float> WaveIndex::power(std::size_t row) const {
  // Row numbers count built rows first, then appended ones. A row at or past built->size() reads
  // the appended block, which must exist then.
  if (row < built->size()) return {built->powers.data() + row * POWER_BINS, POWER_BINS};
  return {appended->powers.data() + (row - built->size()) * POWER_BINS, POWER_BINS};
}

std::span<const std::complex<float>> WaveIndex::phases(std::size_t row) const {
  if (row < built->size()) return {built->phases.data() + row * PHASE_BANDS, PHASE_BANDS};
  return {appended->phases.data() + (row - built->size()) * PHASE_BANDS, PHASE_BANDS};
}

const RowNorms& WaveIndex::norms(std::size_t row) const {
  if (row < built->size()) return built->norms[row];
  return appended->norms[row - built->size()];
}

SpectralFingerprint WaveIndex::fingerprint_of(std::size_t row) const {
  SpectralFingerprint fp;
  std::span<const float> p = power(row);
  std::span<const std::complex<float>> q = phases(row);
  std::copy(p.begin(), p.end(), fp.power.begin());
  std::copy(q.begin(), q.end(), fp.phases.begin());
  return fp;
}

std::shared_ptr<const WaveIndex> build_wave_index(std::span<const DocTokens> docs,
                                                  std::shared_ptr<const WaveTables> tables, std::size_t threads) {
  // Copies each document into the reusable DocTokens that the builder passes in.
  const DocTokensFn tokens_of = [docs](std::size_t index, DocTokens& doc) { doc = docs[index]; };
  return build_wave_index(docs.size(), tokens_of, std::move(tables), threads);
}

std::shared_ptr<const WaveIndex> build_wave_index(std::size_t doc_count, const DocTokensFn& tokens_of,
                                                  std::shared_ptr<const WaveTables> tables, std::size_t threads) {
  auto rows = std::make_shared<FingerprintRows>();
  // Sized up front so each doc has its own slot: threads write disjoint ranges without locks, and
  // row order equals doc order whatever the thread count.
  rows->powers.resize(doc_count * POWER_BINS);
  rows->phases.resize(doc_count * PHASE_BANDS);
  rows->norms.resize(doc_count);
  // One part per 256 docs plus one, capped by threads and never below 1, even for threads 0. For
  // example, 1000 docs and 8 threads give min(8, 3 + 1) = 4 parts.
  const std::size_t parts = std::max<std::size_t>(1, std::min(threads, doc_count / 256 + 1));
  engine::parallel_for(parts, [&](std::size_t part) {
    DocTokens tokens;
    std::size_t made = 0;
    // Part p takes docs p, p + parts, p + 2 * parts and so on.
    for (std::size_t doc = part; doc < doc_count; doc += parts) {
      // Each part checks cancellation once every 1024 of its own rows and throws BuildCancelled
      // from inside the part.
      if (++made % CANCEL_POLL_ROWS == 0 && engine::build_cancelled()) throw engine::BuildCancelled();
      // The DocTokens is reset before the callback in case the callback appends rather than
      // assigns.
      tokens.occurrences.clear();
      tokens.token_count = 0;
      tokens_of(doc, tokens);
      const SpectralFingerprint fp = fingerprint(signal_of(*tables, tokens.occurrences, tokens.token_count));
      std::copy(fp.power.begin(), fp.power.end(), rows->powers.begin() + static_cast<std::ptrdiff_t>(doc * POWER_BINS));
      std::copy(fp.phases.begin(), fp.phases.end(),
                rows->phases.begin() + static_cast<std::ptrdiff_t>(doc * PHASE_BANDS));
      rows->norms[doc] = row_norms_of(fp.power, fp.phases);
    }
  });
  auto index = std::make_shared<WaveIndex>();
  index->tables = std::move(tables);
  index->built = std::move(rows);
  return index;
}

std::shared_ptr<const WaveIndex> build_wave_index(const std::vector<std::vector<std::string>>& docs,
                                                  const IdfList& idf,
                                                  std::shared_ptr<const WaveTables> previous_tables) {
  std::shared_ptr<const WaveTables> tables;
  // With no docs, the previous tables and their serial carry over, or empty tables are made. Any
  // docs rebuild the frequency map from idf, so resolution and signals use the same tables.
  if (docs.empty() && previous_tables) tables = std::move(previous_tables);
  else if (docs.empty()) tables = std::make_shared<const WaveTables>();
  else tables = std::make_shared<const WaveTables>(idf);
  std::vector<DocTokens> resolved;
  resolved.reserve(docs.size());
  for (const std::vector<std::string>& doc : docs) resolved.push_back(resolve(*tables, doc));
  return build_wave_index(resolved, std::move(tables));
}

std::shared_ptr<const WaveIndex> add_doc_to_wave_index(const WaveIndex& index, std::span<const std::string> tokens) {
  // Copies the tokens into one owned document so the batch path can be reused.
  const std::vector<std::string> doc(tokens.begin(), tokens.end());
  return add_docs_to_wave_index(index, std::span<const std::vector<std::string>>(&doc, 1));
}

std::shared_ptr<const WaveIndex> add_docs_to_wave_index(const WaveIndex& index,
                                                        std::span<const std::vector<std::string>> docs) {
  std::vector<DocTokens> resolved;
  resolved.reserve(docs.size());
  for (const std::vector<std::string>& tokens : docs) resolved.push_back(resolve(*index.tables, tokens));
  return add_resolved_docs_to_wave_index(index, resolved);
}

std::shared_ptr<const WaveIndex> add_resolved_docs_to_wave_index(const WaveIndex& index,
                                                                 std::span<const DocTokens> docs) {
  // Copies the existing appended block instead of extending it, so the old index and its readers
  // stay unchanged. Each call therefore costs time in proportion to all rows appended so far.
  auto appended = index.appended ? std::make_shared<FingerprintRows>(*index.appended)
                                 : std::make_shared<FingerprintRows>();
  for (const DocTokens& doc : docs)
    appended->push_back(fingerprint(signal_of(*index.tables, doc.occurrences, doc.token_count)));
  auto next = std::make_shared<WaveIndex>();
  next->tables = index.tables;
  // Built rows and tables are shared with the old index, not copied.
  next->built = index.built;
  next->appended = std::move(appended);
  return next;
}

Json wave_stats_of(const WaveIndex* index) {
  Json stats = Json::object();
  stats["indexed"] = index != nullptr;
  // A null index reports only indexed = false.
  if (!index) return stats;
  stats["n_docs"] = index->rows();
  stats["n_frequencies"] = index->tables->size();
  stats["bytes_per_doc"] = FINGERPRINT_BYTES;
  // Counts FINGERPRINT_BYTES per row; the stored norms are not included.
  stats["total_bytes"] = index->rows() * FINGERPRINT_BYTES;
  stats["signal_length"] = SIGNAL_LENGTH;
  stats["power_bins"] = POWER_BINS;
  stats["phase_bands"] = PHASE_BANDS;
  return stats;
}

double spectral_score(std::span<const float> power_a, std::span<const std::complex<float>> phases_a,
                      std::span<const float> power_b, std::span<const std::complex<float>> phases_b) {
  // Scores two fingerprints of any equal shape directly, computing every sum on the spot instead
  // of using a prepared QuerySimilarity.
  if (power_a.size() != power_b.size() || phases_a.size() != phases_b.size())
    throw std::invalid_argument("fingerprints of different shapes");
  double cross = 0, sum_a = 0, sum_b = 0;
  for (std::size_t i = 0; i < power_a.size(); ++i) {
    // Each bin adds the geometric mean of the two powers; for example, 4 and 9 add 6.
    cross += std::sqrt(static_cast<double>(power_a[i]) * static_cast<double>(power_b[i]));
    sum_a += power_a[i];
    sum_b += power_b[i];
  }
  const double denom = std::sqrt(sum_a * sum_b);
  // The negated test also returns 0 for a NaN denominator.
  if (!(denom >= NORM_GUARD)) return 0.0;
  const double csd = cross / denom;
  std::complex<double> dot;
  for (std::size_t j = 0; j < phases_a.size(); ++j)
    dot += std::complex<double>(phases_a[j]) * std::conj(std::complex<double>(phases_b[j]));
  const double phase_denom = phase_norm(phases_a) * phase_norm(phases_b);
  const double coherence = phase_denom < NORM_GUARD ? 0.0 : std::abs(dot) / phase_denom;
  return csd * ((1.0 - PHASE_MIX) + PHASE_MIX * coherence);
}

// Prepares the query side once: clamped square roots for the cross term, the raw power sum and the
// phase norm, so each row then costs only its own sums.
QuerySimilarity::QuerySimilarity(const SpectralFingerprint& query) : query_(query) {
  for (std::size_t i = 0; i < POWER_BINS; ++i) {
    root_[i] = std::sqrt(std::max(0.0, static_cast<double>(query.power[i])));
    sum_ += query.power[i];
  }
  phase_norm_ = zirn::phase_norm(query.phases);
}

double QuerySimilarity::operator()(const WaveIndex& index, std::size_t row) const {
  const auto at = static_cast<std::int64_t>(row);
  double out = 0;
  // Scores a single row as a group of one, with the same lanes and rounding as the batch.
  score_group(*this, index, std::span<const std::int64_t>(&at, 1), &out);
  return out;
}

std::vector<double> spectral_score_batch(const SpectralFingerprint& query, const WaveIndex& index,
                                         std::span<const std::int64_t> rows) {
  return spectral_score_batch(QuerySimilarity(query), index, rows);
}

std::vector<double> spectral_score_batch(const QuerySimilarity& similarity, const WaveIndex& index,
                                         std::span<const std::int64_t> rows) {
  const std::size_t count = index.rows();
  // Every row is checked before any is scored, so a bad row throws out_of_range and no partial
  // result is returned.
  for (std::int64_t row : rows)
    if (row < 0 || static_cast<std::uint64_t>(row) >= count)
      throw std::out_of_range("wave row " + std::to_string(row) + " outside the index");
  std::vector<double> out(rows.size(), 0.0);
  // The loop below prefetches the group after the one it scores. For example, with 10 rows it
  // fetches 4 to 7 before scoring 0 to 3, then 8 and 9 before scoring 4 to 7.
  for (std::size_t k = 0; k < std::min(rows.size(), ROW_GROUP); ++k) prefetch_row(index, static_cast<std::size_t>(rows[k]));
  for (std::size_t first = 0; first < rows.size(); first += ROW_GROUP) {
    const std::size_t group = std::min(ROW_GROUP, rows.size() - first);
    for (std::size_t k = first + group; k < std::min(rows.size(), first + 2 * ROW_GROUP); ++k)
      prefetch_row(index, static_cast<std::size_t>(rows[k]));
    // out keeps the input order, and a duplicated row is scored each time it appears.
    score_group(similarity, index, rows.subspan(first, group), out.data() + first);
  }
  return out;
}

SpectralFingerprint query_fingerprint(const WaveIndex& index, std::span<const std::string> query_tokens) {
  // Always computes afresh and replaces the cached entry.
  return make_query_fingerprint(index, query_tokens);
}

std::vector<double> wave_rescore(const WaveIndex& index, const SpectralFingerprint& query,
                                 std::span<const std::int64_t> indices, std::span<const double> scores) {
  if (indices.size() != scores.size()) throw std::invalid_argument("candidate indices and scores differ in length");
  std::vector<double> out(scores.begin(), scores.end());
  // With no candidates the scores come back unchanged and no similarity is computed.
  if (indices.empty()) return out;
  const std::vector<double> similarity = spectral_score_batch(query, index, indices);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::isfinite(similarity[i])) out[i] += WAVE_WEIGHT * similarity[i];
  return out;
}

std::vector<double> wave_rescore(const WaveIndex& index, std::span<const std::string> query_tokens,
                                 std::span<const std::int64_t> indices, std::span<const double> scores) {
  if (indices.size() != scores.size()) throw std::invalid_argument("candidate indices and scores differ in length");
  // Returns before touching the cache, so an empty candidate list never makes a fingerprint.
  if (indices.empty()) return {scores.begin(), scores.end()};
  std::shared_ptr<const QueryCacheEntry> entry = cached();
  // A hit needs the same table serial and the same tokens in the same order. On a miss the new
  // fingerprint replaces the entry, so two alternating queries miss every time.
  if (entry && entry->tables_serial == index.tables->serial() && same_tokens(entry->tokens, query_tokens))
    return wave_rescore(index, entry->fp, indices, scores);
  return wave_rescore(index, make_query_fingerprint(index, query_tokens), indices, scores);
}

std::uint64_t query_fingerprints_made() { return fingerprints_made.load(); }

}  // namespace zirn
