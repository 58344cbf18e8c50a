#pragma once
// BM25 weighting (Robertson/Sparck Jones idf, Lucene's non-negative form).
// Knows nothing of storage: callers hand in counts and lengths.
//
// A term's contribution to a document is weight * ratio, with
//   weight = idf * (k1 + 1)             per query term
//   ratio  = tf / (tf + norm)           per posting, in [0, 1)
//   norm   = k1 * (1 - b + b * len / avg_len)   per document
// Every path computes it with these functions, in float, so the fast and the
// exhaustive first stage give bit-identical scores.

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace zirn::engine {

constexpr double BM25_K1 = 1.2;
constexpr double BM25_B = 0.75;

// ln(1 + (N - df + 0.5) / (df + 0.5)): positive whenever df <= N.
inline double bm25_idf(std::size_t live_docs, std::size_t doc_freq) {
  double n = static_cast<double>(live_docs), df = static_cast<double>(doc_freq);
  return std::log(1.0 + (n - df + 0.5) / (df + 0.5));
}

inline float bm25_norm(std::uint32_t length, double avg_length) {
  double relative = avg_length > 0 ? static_cast<double>(length) / avg_length : 1.0;
  return static_cast<float>(BM25_K1 * (1.0 - BM25_B + BM25_B * relative));
}

inline float bm25_weight(double idf) { return static_cast<float>(idf * (BM25_K1 + 1.0)); }

inline float bm25_ratio(std::uint32_t tf, float norm) {
  float f = static_cast<float>(tf);
  return f / (f + norm);
}

inline float bm25_contribution(float weight, std::uint32_t tf, float norm) {
  return weight * bm25_ratio(tf, norm);
}

}  // namespace zirn::engine
