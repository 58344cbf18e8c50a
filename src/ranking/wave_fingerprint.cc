#include "ranking/wave_fingerprint.h"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <numbers>
#include <numeric>
#include <vector>

namespace zirn {
namespace {

constexpr double TWO_PI = 2.0 * std::numbers::pi;
// Samples between exact evaluations of a tone; in between it follows a
// three-term recurrence (rounding error stays under 1e-13 of the amplitude).
constexpr std::size_t ANCHOR_EVERY = 32;

std::atomic<std::uint64_t> next_serial{1};

double time_of(std::size_t sample) { return static_cast<double>(sample) / static_cast<double>(SIGNAL_LENGTH); }

constexpr std::size_t BLOCKS = SIGNAL_LENGTH / ANCHOR_EVERY;
// A signal being summed, sample block * ANCHOR_EVERY + offset at
// [offset][block], so one step of every block is one contiguous row.
using BlockedSignal = std::array<std::array<double, BLOCKS>, ANCHOR_EVERY>;

// Where a tone of one frequency starts in every block, and its step from
// one sample to the next: BLOCKS cosines, BLOCKS sines, then the step's
// real and imaginary parts. Depends on the frequency only, so the
// commonest rows keep theirs in the tables (most of a build's sin/cos).
constexpr std::size_t TONE_START_VALUES = 2 * BLOCKS + 2;

void compute_tone_starts(double frequency, double* out) {
  const double omega = TWO_PI * frequency;
  for (std::size_t block = 0; block < BLOCKS; ++block) {
    const double angle = omega * time_of(block * ANCHOR_EVERY);
    out[block] = std::cos(angle);
    out[BLOCKS + block] = std::sin(angle);
  }
  const std::complex<double> step = std::polar(1.0, omega * time_of(1));
  out[2 * BLOCKS] = step.real();
  out[2 * BLOCKS + 1] = step.imag();
}

// One tone's first two samples in every block. A real tone
// y[k] = Re(scaled * e^(i theta k)) follows y[k+1] = 2 cos(theta) y[k] - y[k-1]:
// one product and two sums per sample, where rotating the complex tone
// takes six.
struct ToneSeed {
  std::array<double, BLOCKS> first{}, second{};
  double twice_cos = 0;
};

ToneSeed seed_tone(const double* starts, std::complex<double> scaled) {
  ToneSeed seed;
  const double step_re = starts[2 * BLOCKS], step_im = starts[2 * BLOCKS + 1];
  for (std::size_t block = 0; block < BLOCKS; ++block) {
    const double re = starts[block], im = starts[BLOCKS + block];
    seed.first[block] = scaled.real() * re - scaled.imag() * im;
    const double next_re = re * step_re - im * step_im;
    const double next_im = re * step_im + im * step_re;
    seed.second[block] = scaled.real() * next_re - scaled.imag() * next_im;
  }
  seed.twice_cos = 2.0 * step_re;
  return seed;
}

// Half the blocks of a row: four lanes, kept in registers while a tone is
// stepped (arrays of doubles went through memory on every step).
using Lanes = double __attribute__((vector_size(4 * sizeof(double))));
static_assert(BLOCKS == 8, "a row is two Lanes");

// By reference: a vector passed by value would change the calling
// convention between the AVX2 clone and the default one.
[[gnu::always_inline]] inline void load_lanes(Lanes& lanes, const double* from) {
  std::memcpy(&lanes, from, sizeof(lanes));
}

[[gnu::always_inline]] inline void store_lanes(double* to, const Lanes& lanes) {
  std::memcpy(to, &lanes, sizeof(lanes));
}

// One tone's last two samples in every block, and its factor.
struct ToneState {
  Lanes before_low, before_high, current_low, current_high;
  double twice_cos;

  [[gnu::always_inline]] explicit ToneState(const ToneSeed& seed) : twice_cos(seed.twice_cos) {
    load_lanes(before_low, seed.first.data());
    load_lanes(before_high, seed.first.data() + 4);
    load_lanes(current_low, seed.second.data());
    load_lanes(current_high, seed.second.data() + 4);
  }

  // Moves to the next sample and returns it (low and high halves).
  [[gnu::always_inline]] void step(Lanes& low, Lanes& high) {
    low = twice_cos * current_low - before_low;
    high = twice_cos * current_high - before_high;
    before_low = current_low;
    before_high = current_high;
    current_low = low;
    current_high = high;
  }
};

// Adds COUNT tones to every sample. The blocks are independent, so they
// are stepped side by side; each sample adds the tones one after another in
// the given order, so the sums do not depend on how tones are grouped.
template <std::size_t COUNT>
[[gnu::always_inline]] inline void add_seeded_tones(BlockedSignal& signal, const ToneSeed* seeds) {
  for (std::size_t tone = 0; tone < COUNT; ++tone)
    for (std::size_t block = 0; block < BLOCKS; ++block) {
      signal[0][block] += seeds[tone].first[block];
      signal[1][block] += seeds[tone].second[block];
    }
  ToneState first(seeds[0]);
  ToneState second(seeds[COUNT - 1]);
  for (std::size_t offset = 2; offset < ANCHOR_EVERY; ++offset) {
    Lanes low, high, next_low, next_high;
    load_lanes(low, signal[offset].data());
    load_lanes(high, signal[offset].data() + 4);
    first.step(next_low, next_high);
    low += next_low;
    high += next_high;
    if constexpr (COUNT == 2) {
      second.step(next_low, next_high);
      low += next_low;
      high += next_high;
    }
    store_lanes(signal[offset].data(), low);
    store_lanes(signal[offset].data() + 4, high);
  }
}

// Cloned for AVX2: the build compiles without floating-point contraction,
// so the wider clone gives the same bits.
__attribute__((target_clones("avx2", "default"))) void add_tone_pair(BlockedSignal& signal, const ToneSeed* seeds) {
  add_seeded_tones<2>(signal, seeds);
}

__attribute__((target_clones("avx2", "default"))) void add_tone(BlockedSignal& signal, const ToneSeed* seed) {
  add_seeded_tones<1>(signal, seed);
}

// Adds the tones of `per_stem` (row, summed phase) in order.
void add_tones(BlockedSignal& signal, const WaveTables& tables,
               std::span<const std::pair<std::uint32_t, std::complex<double>>> per_stem) {
  std::array<double, TONE_START_VALUES> computed;
  std::array<ToneSeed, 2> seeds;
  std::size_t held = 0;
  // A document's stems lie all over the kept starts (9 MB): the starts a few
  // stems ahead are fetched while this one's tone is added.
  constexpr std::size_t AHEAD = 4;
  auto prefetch = [&](std::size_t index) {
    if (index >= per_stem.size()) return;
    const double* starts = tables.tone_starts(per_stem[index].first);
    if (starts == nullptr) return;
    for (std::size_t value = 0; value < TONE_START_VALUES; value += 8) __builtin_prefetch(starts + value);
    __builtin_prefetch(starts + TONE_START_VALUES - 1);
  };
  for (std::size_t index = 0; index < AHEAD; ++index) prefetch(index);
  for (std::size_t index = 0; index < per_stem.size(); ++index) {
    prefetch(index + AHEAD);
    const auto& [row, coef] = per_stem[index];
    const double* starts = tables.tone_starts(row);
    if (starts == nullptr) {
      compute_tone_starts(tables.frequency(row), computed.data());
      starts = computed.data();
    }
    seeds[held++] = seed_tone(starts, coef * tables.amplitude(row));
    if (held < seeds.size()) continue;
    add_tone_pair(signal, seeds.data());
    held = 0;
  }
  if (held == 1) add_tone(signal, seeds.data());
}

// e^(i 2 pi pos / n) for every place pos of a sequence of n tokens: exact
// every ANCHOR_EVERY places, rotated by one place's step in between (a
// product where sine and cosine of every place cost most of a signal;
// rounding stays under 1e-14).
void position_turns(std::size_t token_count, std::vector<std::complex<double>>& turns) {
  turns.resize(token_count);
  const double inv_len = 1.0 / static_cast<double>(token_count);
  const std::complex<double> step = std::polar(1.0, TWO_PI * inv_len);
  for (std::size_t pos = 0; pos < token_count; ++pos) {
    if (pos % ANCHOR_EVERY != 0) {
      // Spelled out: the operator checks for infinities through a library call.
      const std::complex<double> last = turns[pos - 1];
      turns[pos] = {last.real() * step.real() - last.imag() * step.imag(),
                    last.real() * step.imag() + last.imag() * step.real()};
      continue;
    }
    const double phase = (TWO_PI * static_cast<double>(pos)) * inv_len;
    turns[pos] = {std::cos(phase), std::sin(phase)};
  }
}

// FFTW plans are made once; executing one on other arrays is thread-safe.
fftw_plan r2c_plan() {
  static const fftw_plan plan = [] {
    std::vector<double> in(SIGNAL_LENGTH);
    std::vector<fftw_complex> out(FFT_LEN);
    return fftw_plan_dft_r2c_1d(static_cast<int>(SIGNAL_LENGTH), in.data(), out.data(),
                                FFTW_ESTIMATE | FFTW_UNALIGNED);
  }();
  return plan;
}

}  // namespace

WaveTables::WaveTables(const IdfList& idf, std::size_t anchored_rows) : serial_(next_serial.fetch_add(1)) {
  if (idf.empty()) return;
  std::vector<std::size_t> order(idf.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&idf](std::size_t a, std::size_t b) { return idf[a].second < idf[b].second; });
  const std::size_t n = order.size();
  const double span = static_cast<double>(std::max<std::size_t>(n - 1, 1));
  stems_.reserve(n);
  freq_.reserve(n);
  amp_.reserve(n);
  rows_.reserve(n);
  for (std::size_t place = 0; place < n; ++place) {
    const auto& [stem, value] = idf[order[place]];
    const double freq = FREQ_LO + (static_cast<double>(place) / span) * (FREQ_HI - FREQ_LO);
    if (!rows_.emplace(stem, static_cast<std::uint32_t>(stems_.size())).second) continue;
    stems_.push_back(stem);
    freq_.push_back(freq);
    amp_.push_back(std::isfinite(value) ? value : 0.0);
  }
  const std::size_t anchored = std::min(anchored_rows, freq_.size());
  tone_starts_.resize(anchored * TONE_START_VALUES);
  for (std::size_t row = 0; row < anchored; ++row)
    compute_tone_starts(freq_[row], tone_starts_.data() + row * TONE_START_VALUES);
}

const double* WaveTables::tone_starts(std::size_t row) const {
  if (row >= tone_starts_.size() / TONE_START_VALUES) return nullptr;
  return tone_starts_.data() + row * TONE_START_VALUES;
}

std::int64_t WaveTables::row_of(std::string_view stem) const {
  auto it = rows_.find(stem);
  return it == rows_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

Signal WaveTables::cos_wave(std::size_t row) const {
  Signal wave{};
  const double omega = TWO_PI * freq_.at(row);
  for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) wave[k] = amp_[row] * std::cos(omega * time_of(k));
  return wave;
}

Signal WaveTables::sin_wave(std::size_t row) const {
  Signal wave{};
  const double omega = TWO_PI * freq_.at(row);
  for (std::size_t k = 0; k < SIGNAL_LENGTH; ++k) wave[k] = amp_[row] * std::sin(omega * time_of(k));
  return wave;
}

Signal signal_of(const WaveTables& tables, std::span<const Occurrence> occurrences, std::size_t token_count) {
  Signal signal{};
  if (token_count == 0 || occurrences.empty()) return signal;
  thread_local std::vector<std::complex<double>> turns;
  position_turns(token_count, turns);
  // Sum e^(i phase) per stem first: one tone per distinct stem, not per token,
  // stems in the order they first occur.
  thread_local std::vector<std::pair<std::uint32_t, std::complex<double>>> per_stem;
  thread_local std::vector<std::int32_t> slot_of_row;  // -1 = not seen in this sequence
  per_stem.clear();
  if (slot_of_row.size() < tables.size()) slot_of_row.resize(tables.size(), -1);
  for (const Occurrence& occ : occurrences) {
    if (occ.row >= slot_of_row.size()) slot_of_row.resize(occ.row + 1, -1);
    std::int32_t& slot = slot_of_row[occ.row];
    if (slot < 0) {
      slot = static_cast<std::int32_t>(per_stem.size());
      per_stem.emplace_back(occ.row, std::complex<double>{});
    }
    per_stem[static_cast<std::size_t>(slot)].second += turns[occ.pos];
  }
  for (const auto& [row, coef] : per_stem) slot_of_row[row] = -1;
  BlockedSignal blocked{};
  add_tones(blocked, tables, per_stem);
  for (std::size_t offset = 0; offset < ANCHOR_EVERY; ++offset)
    for (std::size_t block = 0; block < BLOCKS; ++block) signal[block * ANCHOR_EVERY + offset] = blocked[offset][block];
  return signal;
}

Signal build_signal(const WaveTables& tables, std::span<const std::string> tokens) {
  std::vector<Occurrence> occurrences;
  for (std::size_t pos = 0; pos < tokens.size(); ++pos) {
    const std::int64_t row = tables.row_of(tokens[pos]);
    if (row >= 0) occurrences.push_back({static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(pos)});
  }
  return signal_of(tables, occurrences, tokens.size());
}

SpectralFingerprint fingerprint(const Signal& signal) {
  std::array<fftw_complex, FFT_LEN> spectrum{};
  // FFTW's r2c does not write its input; the const_cast only fits its C API.
  fftw_execute_dft_r2c(r2c_plan(), const_cast<double*>(signal.data()), spectrum.data());
  SpectralFingerprint out;
  auto bin = [&spectrum](std::size_t m) { return std::complex<double>(spectrum[m][0], spectrum[m][1]); };
  for (std::size_t j = 0; j < POWER_BINS; ++j) {
    double best = 0;
    for (std::size_t m = j * POWER_BIN_SIZE; m < (j + 1) * POWER_BIN_SIZE; ++m) {
      const double power = std::norm(bin(m));
      best = m == j * POWER_BIN_SIZE ? power : std::max(best, power);
    }
    out.power[j] = static_cast<float>(best);
  }
  for (std::size_t band = 0; band < PHASE_BANDS; ++band) {
    std::complex<double> sum;
    for (std::size_t m = band * PHASE_BAND_SIZE; m < (band + 1) * PHASE_BAND_SIZE; ++m) sum += bin(m);
    sum /= static_cast<double>(PHASE_BAND_SIZE);
    out.phases[band] = {static_cast<float>(sum.real()), static_cast<float>(sum.imag())};
  }
  return out;
}

std::vector<SpectralFingerprint> fingerprint_batch(std::span<const Signal> signals) {
  std::vector<SpectralFingerprint> out;
  out.reserve(signals.size());
  for (const Signal& signal : signals) out.push_back(fingerprint(signal));
  return out;
}

}  // namespace zirn
