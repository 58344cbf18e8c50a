#include "ranking/wave_index.h"

#include <atomic>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "engine/engine.h"
#include "engine/parallel.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zirn {
namespace {

constexpr double NORM_GUARD = 1e-12;
// Rows a build thread makes between two looks at build_cancelled().
constexpr std::size_t CANCEL_POLL_ROWS = 1024;

struct QueryCacheEntry {
  std::uint64_t tables_serial = 0;
  std::vector<std::string> tokens;
  SpectralFingerprint fp;
};

// The one-entry query cache: replaced whole, read whole.
std::mutex cache_mutex;
std::shared_ptr<const QueryCacheEntry> cache_entry;  // GUARDED_BY(cache_mutex)
std::atomic<std::uint64_t> fingerprints_made{0};

std::shared_ptr<const QueryCacheEntry> cached() {
  std::lock_guard<std::mutex> lock(cache_mutex);
  return cache_entry;
}

void store(std::shared_ptr<const QueryCacheEntry> entry) {
  std::lock_guard<std::mutex> lock(cache_mutex);
  cache_entry = std::move(entry);
}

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

bool same_tokens(const std::vector<std::string>& cached_tokens, std::span<const std::string> tokens) {
  return std::equal(cached_tokens.begin(), cached_tokens.end(), tokens.begin(), tokens.end());
}

DocTokens resolve(const WaveTables& tables, std::span<const std::string> tokens) {
  DocTokens doc;
  doc.token_count = tokens.size();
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
  RowNorms norms;
  for (float value : power) norms.power_sum += value;
  norms.phase_norm = phase_norm(phases);
  return norms;
}


// Rows scored side by side: their sums are independent chains, so they
// overlap in the pipeline while each row still adds its terms in bin order
// (the same value as one row at a time).
constexpr std::size_t ROW_GROUP = 4;

// sqrt(max(0, power[i])) of one row, in double.
void row_roots(std::span<const float> power, double* roots) {
#if defined(__SSE2__)
  const __m128d zero = _mm_setzero_pd();
  for (std::size_t i = 0; i < POWER_BINS; i += 2) {
    // max(x, 0) gives 0 for NaN, as std::max(0.0, x) does.
    const __m128d value = _mm_cvtps_pd(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&power[i]))));
    _mm_storeu_pd(roots + i, _mm_sqrt_pd(_mm_max_pd(value, zero)));
  }
#else
  for (std::size_t i = 0; i < POWER_BINS; ++i) roots[i] = std::sqrt(std::max(0.0, static_cast<double>(power[i])));
#endif
}

void prefetch_row(const WaveIndex& index, std::size_t row) {
  const float* power = index.power(row).data();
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
  const double phase_denom = query_norm * row_norm;
  return phase_denom > NORM_GUARD ? std::abs(dot) / phase_denom : 0.0;
}

// Similarities of up to ROW_GROUP rows (checked in range) into out[0 .. rows).
void score_group(const QuerySimilarity& query, const WaveIndex& index, std::span<const std::int64_t> rows,
                 double* out) {
  const std::span<const double> query_root = query.roots();
  std::array<std::array<double, POWER_BINS>, ROW_GROUP> row_root;
  std::array<std::span<const float>, ROW_GROUP> power;
  const std::size_t group = rows.size();
  for (std::size_t r = 0; r < group; ++r) {
    power[r] = index.power(static_cast<std::size_t>(rows[r]));
    row_roots(power[r], row_root[r].data());
  }
  std::array<double, ROW_GROUP> cross{};
  for (std::size_t i = 0; i < POWER_BINS; ++i)
    for (std::size_t r = 0; r < group; ++r) cross[r] += query_root[i] * row_root[r][i];
  for (std::size_t r = 0; r < group; ++r) {
    const auto row = static_cast<std::size_t>(rows[r]);
    const RowNorms& norms = index.norms(row);
    const double denom = std::sqrt(query.power_sum() * norms.power_sum);
    const double csd = denom > NORM_GUARD ? cross[r] / denom : 0.0;
    const double coherence = phase_coherence(query.query(), query.phase_norm(), index.phases(row), norms.phase_norm);
    out[r] = csd * ((1.0 - PHASE_MIX) + PHASE_MIX * coherence);
  }
}
}  // namespace

void FingerprintRows::push_back(const SpectralFingerprint& fp) {
  powers.insert(powers.end(), fp.power.begin(), fp.power.end());
  phases.insert(phases.end(), fp.phases.begin(), fp.phases.end());
  norms.push_back(row_norms_of(fp.power, fp.phases));
}

std::span<const float> WaveIndex::power(std::size_t row) const {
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
  const DocTokensFn tokens_of = [docs](std::size_t index, DocTokens& doc) { doc = docs[index]; };
  return build_wave_index(docs.size(), tokens_of, std::move(tables), threads);
}

std::shared_ptr<const WaveIndex> build_wave_index(std::size_t doc_count, const DocTokensFn& tokens_of,
                                                  std::shared_ptr<const WaveTables> tables, std::size_t threads) {
  auto rows = std::make_shared<FingerprintRows>();
  rows->powers.resize(doc_count * POWER_BINS);
  rows->phases.resize(doc_count * PHASE_BANDS);
  rows->norms.resize(doc_count);
  const std::size_t parts = std::max<std::size_t>(1, std::min(threads, doc_count / 256 + 1));
  engine::parallel_for(parts, [&](std::size_t part) {
    DocTokens tokens;
    std::size_t made = 0;
    for (std::size_t doc = part; doc < doc_count; doc += parts) {
      if (++made % CANCEL_POLL_ROWS == 0 && engine::build_cancelled()) throw engine::BuildCancelled();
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
  if (docs.empty() && previous_tables) tables = std::move(previous_tables);
  else if (docs.empty()) tables = std::make_shared<const WaveTables>();
  else tables = std::make_shared<const WaveTables>(idf);
  std::vector<DocTokens> resolved;
  resolved.reserve(docs.size());
  for (const std::vector<std::string>& doc : docs) resolved.push_back(resolve(*tables, doc));
  return build_wave_index(resolved, std::move(tables));
}

std::shared_ptr<const WaveIndex> add_doc_to_wave_index(const WaveIndex& index, std::span<const std::string> tokens) {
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
  auto appended = index.appended ? std::make_shared<FingerprintRows>(*index.appended)
                                 : std::make_shared<FingerprintRows>();
  for (const DocTokens& doc : docs)
    appended->push_back(fingerprint(signal_of(*index.tables, doc.occurrences, doc.token_count)));
  auto next = std::make_shared<WaveIndex>();
  next->tables = index.tables;
  next->built = index.built;
  next->appended = std::move(appended);
  return next;
}

Json wave_stats_of(const WaveIndex* index) {
  Json stats = Json::object();
  stats["indexed"] = index != nullptr;
  if (!index) return stats;
  stats["n_docs"] = index->rows();
  stats["n_frequencies"] = index->tables->size();
  stats["bytes_per_doc"] = FINGERPRINT_BYTES;
  stats["total_bytes"] = index->rows() * FINGERPRINT_BYTES;
  stats["signal_length"] = SIGNAL_LENGTH;
  stats["power_bins"] = POWER_BINS;
  stats["phase_bands"] = PHASE_BANDS;
  return stats;
}

double spectral_score(std::span<const float> power_a, std::span<const std::complex<float>> phases_a,
                      std::span<const float> power_b, std::span<const std::complex<float>> phases_b) {
  if (power_a.size() != power_b.size() || phases_a.size() != phases_b.size())
    throw std::invalid_argument("fingerprints of different shapes");
  double cross = 0, sum_a = 0, sum_b = 0;
  for (std::size_t i = 0; i < power_a.size(); ++i) {
    cross += std::sqrt(static_cast<double>(power_a[i]) * static_cast<double>(power_b[i]));
    sum_a += power_a[i];
    sum_b += power_b[i];
  }
  const double denom = std::sqrt(sum_a * sum_b);
  if (!(denom >= NORM_GUARD)) return 0.0;
  const double csd = cross / denom;
  std::complex<double> dot;
  for (std::size_t j = 0; j < phases_a.size(); ++j)
    dot += std::complex<double>(phases_a[j]) * std::conj(std::complex<double>(phases_b[j]));
  const double phase_denom = phase_norm(phases_a) * phase_norm(phases_b);
  const double coherence = phase_denom < NORM_GUARD ? 0.0 : std::abs(dot) / phase_denom;
  return csd * ((1.0 - PHASE_MIX) + PHASE_MIX * coherence);
}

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
  for (std::int64_t row : rows)
    if (row < 0 || static_cast<std::uint64_t>(row) >= count)
      throw std::out_of_range("wave row " + std::to_string(row) + " outside the index");
  std::vector<double> out(rows.size(), 0.0);
  for (std::size_t k = 0; k < std::min(rows.size(), ROW_GROUP); ++k) prefetch_row(index, static_cast<std::size_t>(rows[k]));
  for (std::size_t first = 0; first < rows.size(); first += ROW_GROUP) {
    const std::size_t group = std::min(ROW_GROUP, rows.size() - first);
    for (std::size_t k = first + group; k < std::min(rows.size(), first + 2 * ROW_GROUP); ++k)
      prefetch_row(index, static_cast<std::size_t>(rows[k]));
    score_group(similarity, index, rows.subspan(first, group), out.data() + first);
  }
  return out;
}

SpectralFingerprint query_fingerprint(const WaveIndex& index, std::span<const std::string> query_tokens) {
  return make_query_fingerprint(index, query_tokens);
}

std::vector<double> wave_rescore(const WaveIndex& index, const SpectralFingerprint& query,
                                 std::span<const std::int64_t> indices, std::span<const double> scores) {
  if (indices.size() != scores.size()) throw std::invalid_argument("candidate indices and scores differ in length");
  std::vector<double> out(scores.begin(), scores.end());
  if (indices.empty()) return out;
  const std::vector<double> similarity = spectral_score_batch(query, index, indices);
  for (std::size_t i = 0; i < out.size(); ++i)
    if (std::isfinite(similarity[i])) out[i] += WAVE_WEIGHT * similarity[i];
  return out;
}

std::vector<double> wave_rescore(const WaveIndex& index, std::span<const std::string> query_tokens,
                                 std::span<const std::int64_t> indices, std::span<const double> scores) {
  if (indices.size() != scores.size()) throw std::invalid_argument("candidate indices and scores differ in length");
  if (indices.empty()) return {scores.begin(), scores.end()};
  std::shared_ptr<const QueryCacheEntry> entry = cached();
  if (entry && entry->tables_serial == index.tables->serial() && same_tokens(entry->tokens, query_tokens))
    return wave_rescore(index, entry->fp, indices, scores);
  return wave_rescore(index, make_query_fingerprint(index, query_tokens), indices, scores);
}

std::uint64_t query_fingerprints_made() { return fingerprints_made.load(); }

}  // namespace zirn
