#pragma once
// Spectral fingerprints of token sequences.
//
// Every stem of the vocabulary gets a frequency by its place in ascending IDF
// order (2.0 .. 128.0) and an amplitude equal to its IDF. A token sequence
// becomes a composite signal of SIGNAL_LENGTH samples: each occurrence adds
// its stem's tone, shifted in phase by 2 pi pos / n. A real FFT condenses the
// signal into POWER_BINS power values and PHASE_BANDS complex band means
// (288 bytes).
//
// Everything here is pure: WaveTables is immutable once made, and the
// functions keep no state. Thread-safe.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/generation.h"

namespace zirn {

constexpr std::size_t SIGNAL_LENGTH = 256;
constexpr std::size_t POWER_BINS = 64;
constexpr std::size_t PHASE_BANDS = 4;
constexpr double WAVE_WEIGHT = 2.0;
constexpr double PHASE_MIX = 0.7;
constexpr double FREQ_LO = 2.0;
constexpr double FREQ_HI = 128.0;

constexpr std::size_t FFT_LEN = SIGNAL_LENGTH / 2 + 1;                // 129
constexpr std::size_t POWER_BIN_SIZE = FFT_LEN / POWER_BINS;          // 2
constexpr std::size_t POWER_USABLE = POWER_BIN_SIZE * POWER_BINS;     // 128
constexpr std::size_t PHASE_BAND_SIZE = FFT_LEN / PHASE_BANDS;        // 32
constexpr std::size_t PHASE_USABLE = PHASE_BAND_SIZE * PHASE_BANDS;   // 128
constexpr std::size_t FINGERPRINT_BYTES = POWER_BINS * 4 + PHASE_BANDS * 8;  // 288

using Signal = std::array<double, SIGNAL_LENGTH>;
using PowerSpectrum = std::array<float, POWER_BINS>;
using PhaseBands = std::array<std::complex<float>, PHASE_BANDS>;

struct SpectralFingerprint {
  PowerSpectrum power{};
  PhaseBands phases{};
};

// (stem, IDF) pairs in the IDF map's own order (ties in IDF keep it).
using IdfList = std::vector<std::pair<std::string, double>>;

// The frequency map of one build. Wave rows are not stored (4 KB per stem
// would not scale to large vocabularies); they follow from frequency and
// amplitude and are computed where needed.
class WaveTables {
 public:
  WaveTables() = default;
  // Rows whose tone starts are kept (the commonest stems: rows run by
  // rising IDF); about 9 MB at most.
  static constexpr std::size_t ANCHORED_ROWS = 1u << 16;

  // The frequency map of `idf`: stems in ascending IDF order (stable), the
  // stem at place i getting 2 + i / max(n - 1, 1) * 126. Never throws on
  // finite values; a non-finite IDF counts as amplitude 0. The tone starts
  // of the first `anchored_rows` rows are computed once here; the others
  // when a signal needs them (the same values either way).
  explicit WaveTables(const IdfList& idf, std::size_t anchored_rows = ANCHORED_ROWS);

  std::size_t size() const { return stems_.size(); }
  bool empty() const { return stems_.empty(); }
  // Stems in frequency order, with their frequency and amplitude.
  const std::vector<std::string>& stems() const { return stems_; }
  double frequency(std::size_t row) const { return freq_[row]; }
  double amplitude(std::size_t row) const { return amp_[row]; }
  // Row of a stem; -1 when it has no frequency.
  std::int64_t row_of(std::string_view stem) const;
  // A * cos(2 pi f t[k]) and A * sin(2 pi f t[k]) of one row.
  Signal cos_wave(std::size_t row) const;
  Signal sin_wave(std::size_t row) const;
  // Changes with every table set made (query caches key on it).
  std::uint64_t serial() const { return serial_; }
  // The kept tone starts of a row (layout private to the signal code);
  // null when the row has none kept.
  const double* tone_starts(std::size_t row) const;

 private:
  std::vector<std::string> stems_;
  std::vector<double> freq_;
  std::vector<double> amp_;
  engine::TextMap<std::uint32_t> rows_;
  std::vector<double> tone_starts_;  // per anchored row, see wave_fingerprint.cc
  std::uint64_t serial_ = 0;
};

// One occurrence of a stem with a frequency: its table row and its place.
struct Occurrence {
  std::uint32_t row = 0;
  std::uint32_t pos = 0;
};

// Composite signal of a sequence of `token_count` tokens of which the given
// occurrences have frequencies (the rest still count in n and take places).
// REQUIRES: every row < tables.size(), every pos < token_count.
Signal signal_of(const WaveTables& tables, std::span<const Occurrence> occurrences, std::size_t token_count);
// Composite signal of a stem sequence; all zeros for an empty list or one
// without known stems.
Signal build_signal(const WaveTables& tables, std::span<const std::string> tokens);

// Unscaled forward real FFT of one signal, condensed (FFTW, thread-safe).
SpectralFingerprint fingerprint(const Signal& signal);
// The same for every signal; row i of the result belongs to signal i.
std::vector<SpectralFingerprint> fingerprint_batch(std::span<const Signal> signals);

}  // namespace zirn
