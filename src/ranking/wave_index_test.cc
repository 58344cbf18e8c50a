/*
 * Tests the wave index. They check that built and appended rows match fingerprints made one at a
 * time, that statistics come out in key order, and that the pair and batch similarity forms agree.
 * Batch scoring must give the same bits as plain double sums, for ordinary rows and for zero,
 * negative and non-finite ones. Rescoring must bound its bonus, check its input and cache the
 * query fingerprint by tokens and map. similarity_by_sums and by_sums give the reference values,
 * and the query cache is process-wide, so one test's calls can warm it for the next.
 */
#include "ranking/wave_index.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace zirn {
namespace {

using Tokens = std::vector<std::string>;

// Four stems, each with its own weight; any other token ("x", "zzz", "unseen", "nope") has no
// frequency and leaves a row's powers unchanged.
IdfList sample_idf() { return {{"wave", 1.2}, {"index", 0.8}, {"rare", 3.0}, {"term", 1.6}}; }

std::shared_ptr<const WaveIndex> sample_index() {
  // Document 1 ("rare", "term") is reused as a query later, so its self-similarity gives close to
  // the full bonus.
  return build_wave_index({{"wave", "index", "term"}, {"rare", "term"}, {"index", "index", "wave", "rare"}},
                          sample_idf());
}

TEST(WaveIndexBuild, RowsMatchSingleFingerprintsAndAppendsFollow) {
  // Row 1 is an empty document, row 3 holds only an unknown token, and row 2 mixes an unknown
  // token with a known stem.
  const std::vector<Tokens> docs = {{"wave", "index", "term"}, {}, {"x", "rare"}, {"zzz"}};
  auto index = build_wave_index(docs, sample_idf());
  ASSERT_EQ(index->rows(), 4u);
  for (std::size_t row = 0; row < docs.size(); ++row) {
    // Each stored row is compared with a fingerprint made alone under the same tables;
    // EXPECT_FLOAT_EQ allows a difference of a few ulps.
    const SpectralFingerprint one = fingerprint(build_signal(*index->tables, docs[row]));
    const SpectralFingerprint stored = index->fingerprint_of(row);
    for (std::size_t j = 0; j < POWER_BINS; ++j) EXPECT_FLOAT_EQ(stored.power[j], one.power[j]) << row;
  }
  for (float p : index->power(1)) EXPECT_EQ(p, 0.0f);  // empty document
  for (float p : index->power(3)) EXPECT_EQ(p, 0.0f);  // no known stem

  // Each append returns a new state, so `index` keeps its 4 rows; "unseen" has no frequency, so
  // row 5 is all zero.
  auto more = add_doc_to_wave_index(*add_doc_to_wave_index(*index, Tokens{"rare"}), Tokens{"unseen"});
  EXPECT_EQ(index->rows(), 4u);  // the old state is unchanged
  ASSERT_EQ(more->rows(), 6u);
  EXPECT_EQ(more->built_rows(), 4u);
  const SpectralFingerprint appended = fingerprint(build_signal(*index->tables, Tokens{"rare"}));
  // The appended row must equal its lone fingerprint exactly, not within ulps.
  EXPECT_EQ(more->fingerprint_of(4).power, appended.power);
  for (float p : more->power(5)) EXPECT_EQ(p, 0.0f);
}

TEST(WaveIndexBuild, StatisticsInKeyOrder) {
  EXPECT_EQ(dumps(wave_stats_of(nullptr)), R"({"indexed": false})");
  auto index = build_wave_index({{"wave"}, {"index"}, {"term"}}, sample_idf());
  index = add_doc_to_wave_index(*add_doc_to_wave_index(*index, Tokens{"wave"}), Tokens{});
  // The 5 rows are 3 built plus 2 appended, one of them empty; bytes_per_doc = 64 powers x 4 bytes
  // + 4 phases x 8 bytes = 288, and 5 x 288 = 1440.
  EXPECT_EQ(dumps(wave_stats_of(index.get())),
            R"({"indexed": true, "n_docs": 5, "n_frequencies": 4, "bytes_per_doc": 288, "total_bytes": 1440, )"
            R"("signal_length": 256, "power_bins": 64, "phase_bands": 4})");
  // No documents: the previous map stays for later appends.
  auto empty = build_wave_index({}, sample_idf(), index->tables);
  // With no documents and the previous tables passed in, the map keeps its 4 frequencies.
  EXPECT_EQ(wave_stats_of(empty.get())["n_docs"], 0);
  EXPECT_EQ(wave_stats_of(empty.get())["n_frequencies"], 4);
  // With no previous tables the empty build has an empty map; an empty idf also gives none, even
  // with a document.
  auto fresh = build_wave_index({}, sample_idf());
  EXPECT_EQ(wave_stats_of(fresh.get())["n_frequencies"], 0);
  auto no_idf = build_wave_index({{"wave"}}, {});
  EXPECT_EQ(wave_stats_of(no_idf.get())["n_frequencies"], 0);
}

TEST(SpectralScore, SelfZeroAndPhaselessCases) {
  auto index = sample_index();
  const SpectralFingerprint a = index->fingerprint_of(0);
  // Equal powers give a coefficient of 1 and equal phases a coherence of 1, so the product is 1 up
  // to float rounding.
  EXPECT_NEAR(spectral_score(a.power, a.phases, a.power, a.phases), 1.0, 1e-5);

  SpectralFingerprint no_phase = a;
  // Zero phases make the phase denominator fall below 1e-12, so the coherence is 0 and only the 1
  // - PHASE_MIX share of the power coefficient remains.
  no_phase.phases = {};
  const SpectralFingerprint b = index->fingerprint_of(2);
  const double with_phase = spectral_score(a.power, a.phases, b.power, b.phases);
  const double without = spectral_score(a.power, a.phases, b.power, no_phase.phases);
  const double csd_only = spectral_score(a.power, no_phase.phases, b.power, no_phase.phases) / (1 - PHASE_MIX);
  EXPECT_NEAR(without, (1 - PHASE_MIX) * csd_only, 1e-12);
  // Coherence lies in [0, 1], so the phases can only raise the score, and never above 1.
  EXPECT_GE(with_phase, without);
  EXPECT_LE(with_phase, 1.0 + 1e-9);

  const SpectralFingerprint zero;
  // An all-zero power row makes the power denominator 0, so the score is exactly 0 whatever the
  // phases.
  EXPECT_EQ(spectral_score(zero.power, zero.phases, a.power, a.phases), 0.0);

  // The batch form agrees with the pair form, row by row.
  const std::vector<std::int64_t> rows = {0, 1, 2, 1};
  // Row 1 appears twice; repeats are scored again, not dropped.
  const std::vector<double> batch = spectral_score_batch(a, *index, rows);
  ASSERT_EQ(batch.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const SpectralFingerprint row = index->fingerprint_of(static_cast<std::size_t>(rows[k]));
    EXPECT_NEAR(batch[k], spectral_score(a.power, a.phases, row.power, row.phases), 1e-9);
  }
  EXPECT_TRUE(spectral_score_batch(a, *index, {}).empty());
  // Rows are scored in groups; each row's value is exactly its value alone,
  // whatever its place in the batch (groups of one, full and partial).
  const std::vector<std::int64_t> many = {2, 0, 1, 2, 2, 1, 0, 0, 1, 2, 1};
  const std::vector<double> grouped = spectral_score_batch(a, *index, many);
  for (std::size_t k = 0; k < many.size(); ++k)
    EXPECT_EQ(grouped[k], spectral_score_batch(a, *index, std::span(many).subspan(k, 1))[0]) << k;
  // Row 3 is past the 3-row index and sits last, so the throw comes after earlier rows were
  // already scored.
  const std::vector<std::int64_t> late_bad = {0, 1, 2, 1, 0, 3};
  EXPECT_THROW(spectral_score_batch(a, *index, late_bad), std::out_of_range);
}

// The similarity as two fingerprints give it when every sum is taken on
// the spot, in bin order, in double.
double similarity_by_sums(const SpectralFingerprint& query, const SpectralFingerprint& row) {
  // Every sum runs in bin order in double, the order RowNorms promises for its power sum.
  double cross = 0, sum_q = 0, sum_r = 0;
  for (std::size_t i = 0; i < POWER_BINS; ++i) {
    // std::max(0.0, x) returns 0.0 for a negative or NaN x, so such a bin adds nothing to `cross`,
    // while its raw value still goes into the sums below.
    cross += std::sqrt(std::max(0.0, static_cast<double>(query.power[i]))) *
             std::sqrt(std::max(0.0, static_cast<double>(row.power[i])));
    sum_q += query.power[i];
    sum_r += row.power[i];
  }
  // A NaN sum makes `denom` NaN and the comparison false, so csd is 0; an infinite power gives inf
  // / inf = NaN instead.
  const double denom = std::sqrt(sum_q * sum_r);
  // With every power at 1e-30, the product of the sums is far below 1e-24, so csd is 0.
  const double csd = denom > 1e-12 ? cross / denom : 0.0;
  std::complex<double> dot;
  double norm_q = 0, norm_r = 0;
  for (std::size_t j = 0; j < PHASE_BANDS; ++j) {
    dot += std::complex<double>(query.phases[j]) * std::conj(std::complex<double>(row.phases[j]));
    norm_q += std::norm(std::complex<double>(query.phases[j]));
    norm_r += std::norm(std::complex<double>(row.phases[j]));
  }
  const double phase_denom = std::sqrt(norm_q) * std::sqrt(norm_r);
  // The same 1e-12 cut-off applies to the phase norms: zero or tiny phases give a coherence of 0.
  const double coherence = phase_denom > 1e-12 ? std::abs(dot) / phase_denom : 0.0;
  return csd * ((1.0 - PHASE_MIX) + PHASE_MIX * coherence);
}

// Same bits, NaN included.
void expect_same_bits(const std::vector<double>& got, const std::vector<double>& want, const std::string& what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t k = 0; k < got.size(); ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(got[k]), std::bit_cast<std::uint64_t>(want[k]))
        << what << " row " << k << ": " << got[k] << " vs " << want[k];
}

std::vector<double> by_sums(const SpectralFingerprint& query, const WaveIndex& index,
                            std::span<const std::int64_t> rows) {
  std::vector<double> out;
  for (std::int64_t row : rows) out.push_back(similarity_by_sums(query, index.fingerprint_of(static_cast<std::size_t>(row))));
  return out;
}

TEST(SpectralScoreBatch, RowsBuiltWholeOrAppendedScoreAsTheirSums) {
  const std::vector<Tokens> docs = {{"wave", "index", "term"}, {"rare", "term"}, {}, {"index", "index", "wave", "rare"},
                                    {"term"}, {"rare", "x", "wave", "wave"}, {"zzz"}, {"index", "rare"}};
  // `whole` holds all 8 rows built; `grown` holds 2 built, then 2 appended in one copy, then 4
  // appended one by one, so both storage parts are read.
  auto whole = build_wave_index(docs, sample_idf());
  // The first two built, two appended in one copy, then one at a time.
  auto grown = build_wave_index(std::vector<Tokens>(docs.begin(), docs.begin() + 2), sample_idf());
  grown = add_docs_to_wave_index(*grown, std::span(docs).subspan(2, 2));
  for (std::size_t d = 4; d < docs.size(); ++d) grown = add_doc_to_wave_index(*grown, docs[d]);
  ASSERT_EQ(grown->rows(), docs.size());
  ASSERT_EQ(grown->built_rows(), 2u);

  // Unordered, repeated rows from both the built and the appended parts.
  const std::vector<std::int64_t> rows = {7, 0, 1, 2, 3, 4, 5, 6, 3, 0};
  for (const Tokens& query : {Tokens{"rare", "term"}, Tokens{"wave"}, Tokens{"index", "x", "wave"}}) {
    // One fingerprint made under `whole`'s tables is used on both indexes; they come from the same
    // idf.
    const SpectralFingerprint fp = fingerprint(build_signal(*whole->tables, query));
    const std::vector<double> want = by_sums(fp, *whole, rows);
    expect_same_bits(spectral_score_batch(fp, *whole, rows), want, "built whole");
    expect_same_bits(spectral_score_batch(fp, *grown, rows), want, "appended");
  }
}

TEST(SpectralScoreBatch, ZeroNegativeAndNonFiniteRowsScoreAsTheirSums) {
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  constexpr float inf = std::numeric_limits<float>::infinity();
  auto base = sample_index();
  const SpectralFingerprint real = base->fingerprint_of(0);
  // Eight copies of a real row, each then given one odd value, so each case is tested in
  // isolation.
  std::vector<SpectralFingerprint> odd(8, real);
  odd[0] = SpectralFingerprint{};  // all zeros
  odd[1].power[5] = nan;
  odd[2].power[63] = inf;
  odd[3].power[0] = -2.0f;
  odd[4].phases[1] = {nan, 0.0f};
  odd[5].phases = {};  // power without phase
  odd[6].power = {};   // phase without power
  // All powers tiny: they sum to about 6.4e-29, below the denominator cut-off.
  odd[7].power.fill(1e-30f);
  auto rows = std::make_shared<FingerprintRows>();
  for (const SpectralFingerprint& fp : odd) rows->push_back(fp);
  // The index is made by hand with an empty built part and all odd rows appended, so row k is
  // odd[k].
  WaveIndex index;
  index.tables = base->tables;
  index.built = std::make_shared<FingerprintRows>();
  index.appended = rows;

  std::vector<std::int64_t> all(odd.size());
  for (std::size_t k = 0; k < all.size(); ++k) all[k] = static_cast<std::int64_t>(k);
  // Zeroing bin 63 meets odd[2]'s infinite bin with a zero query value, a case the real query does
  // not cover.
  SpectralFingerprint zero_bins = real;
  zero_bins.power[2] = 0.0f;
  zero_bins.power[63] = 0.0f;
  // The query side is odd as well: real, zero-binned, with a NaN bin, and all zero.
  for (const SpectralFingerprint& query : {real, zero_bins, odd[1], odd[0]})
    expect_same_bits(spectral_score_batch(query, index, all), by_sums(query, index, all), "odd rows");
}

TEST(WaveRescore, AddsBoundedBonusPerPositionAndChecksInput) {
  auto index = sample_index();
  const Tokens query = {"rare", "term"};
  // Row 1 twice, at positions 0 and 2, with different base scores.
  const std::vector<std::int64_t> rows = {1, 0, 1};
  const std::vector<double> scores = {1.0, 2.0, 3.0};
  const std::vector<double> out = wave_rescore(*index, query, rows, scores);
  ASSERT_EQ(out.size(), 3u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    EXPECT_GE(out[i], scores[i]);
    // The bonus may pass WAVE_WEIGHT by a little, since rows are stored in float.
    EXPECT_LE(out[i], scores[i] + WAVE_WEIGHT + 1e-5);  // float rows
  }
  EXPECT_NEAR(out[0] - 1.0, out[2] - 3.0, 1e-12);  // the same row twice: same bonus each
  EXPECT_NEAR(out[0] - 1.0, WAVE_WEIGHT, 1e-4);    // the query is document 1 itself

  // Empty lists give an empty result rather than an error.
  EXPECT_EQ(wave_rescore(*index, query, {}, {}), std::vector<double>{});
  const std::vector<std::int64_t> past_end = {0, 3};
  const std::vector<std::int64_t> negative = {-1, 0};
  const std::vector<double> two = {1.0, 1.0};
  EXPECT_THROW(wave_rescore(*index, query, past_end, two), std::out_of_range);
  EXPECT_THROW(wave_rescore(*index, query, negative, two), std::out_of_range);
  // Three indices but two scores: the lengths are checked and throw invalid_argument.
  EXPECT_THROW(wave_rescore(*index, query, rows, two), std::invalid_argument);

  // An empty query or one without known stems adds nothing.
  for (const Tokens& nothing : {Tokens{}, Tokens{"nope"}})
    EXPECT_EQ(wave_rescore(*index, nothing, rows, scores), scores);
}

TEST(WaveRescore, QueryCacheKeysOnTokensAndFrequencyMap) {
  auto index = sample_index();
  const Tokens query = {"wave", "rare"};
  const std::vector<std::int64_t> rows = {0, 1, 2};
  const std::vector<double> scores = {0, 0, 0};
  // This warms the one-entry cache so the rescoring that follows finds the same key.
  query_fingerprint(*index, query);
  std::uint64_t made = query_fingerprints_made();
  const std::vector<double> first = wave_rescore(*index, query, rows, scores);
  EXPECT_EQ(query_fingerprints_made(), made);  // served from the cache
  wave_rescore(*index, Tokens{"rare", "wave"}, rows, scores);
  // The key is the ordered token list, so the same stems in another order are fingerprinted anew.
  EXPECT_EQ(query_fingerprints_made(), made + 1);  // another order is another key

  // A rebuild under another map must not reuse the old fingerprint.
  query_fingerprint(*index, query);
  made = query_fingerprints_made();
  // Same documents but other weights give a new map; the cache key includes the map, so exactly
  // one new fingerprint is made.
  auto rebuilt = build_wave_index({{"wave", "index", "term"}, {"rare", "term"}, {"index", "index", "wave", "rare"}},
                                  IdfList{{"rare", 0.1}, {"wave", 5.0}, {"index", 2.0}, {"term", 0.3}});
  const std::vector<double> after = wave_rescore(*rebuilt, query, rows, scores);
  EXPECT_EQ(query_fingerprints_made(), made + 1);
  const SpectralFingerprint direct = fingerprint(build_signal(*rebuilt->tables, query));
  // The token form and the ready-fingerprint form must give equal results under the new map.
  EXPECT_EQ(after, wave_rescore(*rebuilt, direct, rows, scores));
}

}  // namespace
}  // namespace zirn
