/*
 * Checks the fingerprint code against plain references. It covers the frequency spread by IDF
 * place with its stable tie order, and zero output for empty or unknown input. It compares the
 * fast composite signal with a term-by-term sum in which unknown tokens still count in n, and
 * checks that kept and computed tone starts give identical bits. It also checks where one tone
 * lands in the power bins and phase bands, and that batch fingerprints equal single ones.
 */
#include "ranking/wave_fingerprint.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace zirn {
namespace {

// Keeps the given order, which the tie cases rely on because equal IDFs keep the map's order.
IdfList idf_of(std::initializer_list<std::pair<const char*, double>> items) {
  IdfList out;
  for (const auto& [stem, value] : items) out.emplace_back(stem, value);
  return out;
}

// The signal computed term by term, the plain way.
Signal plain_signal(const WaveTables& tables, const std::vector<std::string>& tokens) {
  Signal out{};
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    // Unknown tokens are skipped here, but tokens.size() below still counts them, so they shift
    // the phases of the tokens after them.
    const std::int64_t row = tables.row_of(tokens[pos]);
    if (row < 0) continue;
    // The next loop adds A cos(2 pi f t + phase) through cos(x + p) = cos x cos p - sin x sin p,
    // built from the row's cos and sin waves.
    const double phase = 2.0 * std::numbers::pi * static_cast<double>(pos) / static_cast<double>(tokens.size());
    const Signal cw = tables.cos_wave(static_cast<std::size_t>(row));
    const Signal sw = tables.sin_wave(static_cast<std::size_t>(row));
    for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) out[k] += cw[k] * std::cos(phase) - sw[k] * std::sin(phase);
  }
  return out;
}

TEST(WaveTables, FrequenciesSpreadByIdfPlaceStableOnTies) {
  struct Case {
    IdfList idf;
    std::vector<std::pair<std::string, double>> want;  // stem, frequency in map order
  };
  // Spacing is 126 / max(n - 1, 1). One stem alone takes 2. For three stems, z (0.5) comes first
  // at 2, then x and y, tied at 2.0, keep input order at 2 + 63 = 65 and 128.
  const Case cases[] = {
      {idf_of({{"a", 1.0}}), {{"a", 2.0}}},
      {idf_of({{"b", 3.0}, {"a", 1.0}}), {{"a", 2.0}, {"b", 128.0}}},
      {idf_of({{"x", 2.0}, {"y", 2.0}, {"z", 0.5}}), {{"z", 2.0}, {"x", 65.0}, {"y", 128.0}}},
  };
  for (const Case& c : cases) {
    WaveTables tables(c.idf);
    ASSERT_EQ(tables.size(), c.want.size());
    for (std::size_t row = 0; row < c.want.size(); ++row) {
      EXPECT_EQ(tables.stems()[row], c.want[row].first);
      EXPECT_EQ(tables.frequency(row), c.want[row].second) << c.want[row].first;
    }
  }
  WaveTables five(idf_of({{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"e", 5}}));
  // Five stems step by 126 / 4 = 31.5.
  EXPECT_DOUBLE_EQ(five.frequency(1) - five.frequency(0), 126.0 / 4);
  EXPECT_TRUE(WaveTables(IdfList{}).empty());
  // Two empty tables built in turn still get different serials, so a cache keyed on the serial
  // never takes one build for another.
  EXPECT_NE(WaveTables(IdfList{}).serial(), WaveTables(IdfList{}).serial());
}

TEST(WaveSignal, EmptyAndUnknownTokensGiveZeros) {
  WaveTables tables(idf_of({{"a", 1.5}}));
  // An empty list and a list whose stems are all unknown must both give zero samples, and so a
  // zero fingerprint.
  for (const std::vector<std::string>& tokens : {std::vector<std::string>{}, std::vector<std::string>{"q", "r"}}) {
    const Signal signal = build_signal(tables, tokens);
    for (double sample : signal) EXPECT_EQ(sample, 0.0);
    const SpectralFingerprint fp = fingerprint(signal);
    for (float p : fp.power) EXPECT_EQ(p, 0.0f);
    for (auto ph : fp.phases) EXPECT_EQ(ph, std::complex<float>(0, 0));
  }
}

TEST(WaveSignal, MatchesThePlainSumWithPositionsCountingUnknownTokens) {
  WaveTables tables(idf_of({{"a", 1.5}, {"b", 2.5}, {"c", 0.7}}));
  const std::vector<std::vector<std::string>> lists = {
      {"a"}, {"a", "x"}, {"x", "a"}, {"a", "b", "a", "c", "x", "b"}, {"c", "c", "c"}};
  for (const auto& tokens : lists) {
    const Signal fast = build_signal(tables, tokens);
    const Signal plain = plain_signal(tables, tokens);
    for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) EXPECT_NEAR(fast[k], plain[k], 1e-11) << k;
  }
  // [a] is A cos(2 pi f t); [x, a] puts a at phase pi; [a, a] cancels out.
  const std::size_t row = static_cast<std::size_t>(tables.row_of("a"));
  const Signal one = build_signal(tables, std::vector<std::string>{"a"});
  const Signal shifted = build_signal(tables, std::vector<std::string>{"x", "a"});
  // In [a, a] the second a sits at phase 2 pi * 1 / 2 = pi and adds -A cos, so the pair cancels.
  // The same shift turns [x, a] into the negated tone.
  const Signal twice = build_signal(tables, std::vector<std::string>{"a", "a"});
  const Signal cw = tables.cos_wave(row);
  for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) {
    EXPECT_NEAR(one[k], cw[k], 1e-12);
    EXPECT_NEAR(shifted[k], -cw[k], 1e-12);
    EXPECT_NEAR(twice[k], 0.0, 1e-12);
  }
}

TEST(WaveSignal, ManyTonesOverTheWholeBandMatchThePlainSum) {
  // 257 stems put frequencies half a bin apart from 2 to 128, the ends
  // where a tone's recurrence is least stable; documents with an odd and an
  // even number of tones and several positions per stem.
  IdfList idf;
  // IDFs rise with i, so row i is s<i> with frequency 2 + i * 126 / 256, a step of about 0.49.
  for (int i = 0; i < 257; ++i) idf.emplace_back("s" + std::to_string(i), 0.2 + 0.01 * i);
  // Rows 0 to 99 keep their tone starts; rows 100 to 256 compute them per signal.
  const WaveTables tables(idf, 100);  // kept and computed tone starts both
  for (std::size_t length : {1u, 7u, 64u, 600u, 4099u}) {
    std::vector<std::string> tokens;
    // Indices run mod 258 while the stems stop at s256, so s257 shows up as an unknown token that
    // still takes a place.
    for (std::size_t i = 0; i < length; ++i) tokens.push_back("s" + std::to_string((i * 37 + i / 3) % 258));
    const Signal fast = build_signal(tables, tokens);
    const Signal plain = plain_signal(tables, tokens);
    double scale = 1.0;
    // The tolerance scales with the largest plain sample, with a floor of 1, because long
    // documents sum thousands of tones.
    for (double sample : plain) scale = std::max(scale, std::abs(sample));
    for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) EXPECT_NEAR(fast[k], plain[k], 1e-11 * scale) << length << " " << k;
  }
}

TEST(WaveSignal, KeptToneStartsGiveTheSameBitsAsComputedOnes) {
  // Rows past the kept ones compute their tone starts per signal: a table
  // keeping none, some or all of them must give identical samples.
  IdfList idf;
  for (int i = 0; i < 40; ++i) idf.emplace_back("s" + std::to_string(i), 0.3 + 0.17 * ((i * 7) % 40));
  const WaveTables none(idf, 0), some(idf, 13), all(idf);
  std::vector<std::string> tokens;
  // Indices mod 41 include s40, which has no row.
  for (int i = 0; i < 300; ++i) tokens.push_back("s" + std::to_string((i * i + 3 * i) % 41));
  for (std::size_t length : {1u, 2u, 17u, 300u}) {
    const std::span<const std::string> doc(tokens.data(), length);
    const Signal reference = build_signal(none, doc);
    // EXPECT_EQ on whole arrays demands identical bits, not closeness.
    EXPECT_EQ(build_signal(some, doc), reference) << length;
    EXPECT_EQ(build_signal(all, doc), reference) << length;
  }
  EXPECT_EQ(none.tone_starts(0), nullptr);
  // Anchoring 13 rows keeps rows 0 to 12, so row 12 has stored starts and row 13 has none.
  EXPECT_NE(some.tone_starts(12), nullptr);
  EXPECT_EQ(some.tone_starts(13), nullptr);
}

TEST(WaveFingerprint, ToneLandsInItsBin) {
  // The lowest stem (2.0) shows in bin 2: power[1] and phases[0]; the top
  // stem (128.0) falls on bin 128, which neither part uses.
  WaveTables tables(idf_of({{"low", 1.0}, {"high", 3.0}}));
  const SpectralFingerprint low = fingerprint(build_signal(tables, std::vector<std::string>{"low"}));
  // With A = 1 and N = 256 the tone's bin has magnitude 128. Power bins pair FFT bins, so bin 2
  // falls in power[1].
  EXPECT_NEAR(low.power[1], 128.0f * 128.0f, 1e-2);  // (N/2 * A)^2
  for (std::size_t j = 0; j < POWER_BINS; ++j)
    if (j != 1) {
      EXPECT_LT(low.power[j], 1e-12f) << j;
    }
  // phases[0] averages bins 0 to 31, and only bin 2 is non-zero, so the mean is 128 / 32 = 4.
  EXPECT_NEAR(low.phases[0].real(), 128.0f / 32.0f, 1e-5);
  const SpectralFingerprint high = fingerprint(build_signal(tables, std::vector<std::string>{"high"}));
  // Bin 128 lies past POWER_USABLE (bins 0 to 127), so the high tone leaves every power value near
  // zero.
  for (float p : high.power) EXPECT_LT(p, 1e-12f);
}

TEST(WaveFingerprint, BatchEqualsSingle) {
  WaveTables tables(idf_of({{"a", 1.5}, {"b", 2.5}, {"c", 0.7}}));
  std::vector<Signal> signals = {build_signal(tables, std::vector<std::string>{"a", "b"}),
                                 build_signal(tables, std::vector<std::string>{"c", "a", "c"})};
  // The batch path must give exactly the floats of one transform per signal.
  const auto batch = fingerprint_batch(signals);
  ASSERT_EQ(batch.size(), 2u);
  for (std::size_t i = 0; i < signals.size(); ++i) {
    const SpectralFingerprint one = fingerprint(signals[i]);
    EXPECT_EQ(batch[i].power, one.power);
    EXPECT_EQ(batch[i].phases, one.phases);
  }
}

}  // namespace
}  // namespace zirn
