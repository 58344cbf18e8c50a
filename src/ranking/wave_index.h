#pragma once
// The wave index: one spectral fingerprint per document, in document order,
// with the frequency map they were made with; spectral similarity and the
// rescoring of retrieval candidates.
//
// A WaveIndex is immutable: a build makes a new one, an append makes a new
// one sharing the rows of the build. It lives in the core index's generation
// (stage "wave"), so readers always see rows and tables of one state.
// Every function here is thread-safe.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/json.h"
#include "engine/build_vector.h"
#include "engine/generation.h"
#include "ranking/wave_fingerprint.h"

namespace zirn {

// What a similarity needs of one row alone, made with the row: the sum of
// its powers (in bin order) and the norm of its phases, in double.
struct RowNorms {
  double power_sum;
  double phase_norm;
};

// Fingerprint rows: powers row-major (rows x POWER_BINS), phases (rows x PHASE_BANDS),
// norms (one per row). A build sizes the powers and norms unset and writes
// every row from its threads.
struct FingerprintRows {
  engine::BuildVector<float> powers;
  std::vector<std::complex<float>> phases;
  engine::BuildVector<RowNorms> norms;
  std::size_t size() const { return powers.size() / POWER_BINS; }
  void push_back(const SpectralFingerprint& fp);
};

struct WaveIndex final : engine::StageState {
  std::shared_ptr<const WaveTables> tables;
  std::shared_ptr<const FingerprintRows> built;     // rows of the last build
  std::shared_ptr<const FingerprintRows> appended;  // rows appended since (may be null)

  std::size_t rows() const { return built->size() + (appended ? appended->size() : 0); }
  std::size_t built_rows() const { return built->size(); }
  // REQUIRES: row < rows().
  std::span<const float> power(std::size_t row) const;
  std::span<const std::complex<float>> phases(std::size_t row) const;
  const RowNorms& norms(std::size_t row) const;
  SpectralFingerprint fingerprint_of(std::size_t row) const;
};

// Tokens of one document: `token_count` tokens, of which `rows` have a
// frequency; used by the build so it need not copy token strings.
struct DocTokens {
  std::vector<Occurrence> occurrences;
  std::size_t token_count = 0;
};

// Fingerprints every document of `docs` (in order) under the frequency map
// of `idf`. An empty `docs` keeps `previous_tables` (when given) as the map,
// so later appends are fingerprinted as before. Uses up to `threads` threads.
std::shared_ptr<const WaveIndex> build_wave_index(const std::vector<std::vector<std::string>>& docs,
                                                  const IdfList& idf,
                                                  std::shared_ptr<const WaveTables> previous_tables = nullptr);
// The same over pre-resolved tokens; `tables` already made.
std::shared_ptr<const WaveIndex> build_wave_index(std::span<const DocTokens> docs,
                                                  std::shared_ptr<const WaveTables> tables, std::size_t threads = 1);
// Fills `doc` (cleared by the caller) with the tokens of document `index`.
using DocTokensFn = std::function<void(std::size_t index, DocTokens& doc)>;
// The same, resolving each document only when its row is made, so the
// tokens of the whole corpus are never held at once. Between documents it
// stops with engine::BuildCancelled when engine::build_cancelled() says so.
std::shared_ptr<const WaveIndex> build_wave_index(std::size_t doc_count, const DocTokensFn& tokens_of,
                                                  std::shared_ptr<const WaveTables> tables, std::size_t threads = 1);
// `index` with one row appended: the fingerprint of `tokens` under its map.
std::shared_ptr<const WaveIndex> add_doc_to_wave_index(const WaveIndex& index, std::span<const std::string> tokens);
// `index` with a row appended per document of `docs`, in order, in one copy.
std::shared_ptr<const WaveIndex> add_docs_to_wave_index(const WaveIndex& index,
                                                        std::span<const std::vector<std::string>> docs);
// The same over tokens already resolved against `index.tables`.
std::shared_ptr<const WaveIndex> add_resolved_docs_to_wave_index(const WaveIndex& index,
                                                                 std::span<const DocTokens> docs);

// The statistics map of a state (null: not built).
Json wave_stats_of(const WaveIndex* index);

// Similarity of two fingerprints in [0, 1]: Bhattacharyya coefficient of the
// powers times (1 - PHASE_MIX + PHASE_MIX * phase coherence).
double spectral_score(std::span<const float> power_a, std::span<const std::complex<float>> phases_a,
                      std::span<const float> power_b, std::span<const std::complex<float>> phases_b);
// The similarity of `query` to each of `rows` of `index`, in order.
// Throws std::out_of_range for a row past the index.
std::vector<double> spectral_score_batch(const SpectralFingerprint& query, const WaveIndex& index,
                                         std::span<const std::int64_t> rows);

// One query's fingerprint made ready to score rows one at a time, each with
// the same bits as spectral_score_batch gives it.
class QuerySimilarity {
 public:
  explicit QuerySimilarity(const SpectralFingerprint& query);
  // REQUIRES: row < index.rows().
  double operator()(const WaveIndex& index, std::size_t row) const;

  const SpectralFingerprint& query() const { return query_; }
  std::span<const double> roots() const { return root_; }  // sqrt of the query's powers
  double power_sum() const { return sum_; }
  double phase_norm() const { return phase_norm_; }

 private:
  SpectralFingerprint query_;
  std::array<double, POWER_BINS> root_{};
  double sum_ = 0;
  double phase_norm_ = 0;
};

// spectral_score_batch with the query made ready.
std::vector<double> spectral_score_batch(const QuerySimilarity& query, const WaveIndex& index,
                                         std::span<const std::int64_t> rows);

// The query's fingerprint under `index`'s map; refreshes the process-wide
// one-entry cache (keyed by the map and the tokens).
SpectralFingerprint query_fingerprint(const WaveIndex& index, std::span<const std::string> query_tokens);
// scores[i] + WAVE_WEIGHT * similarity(query, row indices[i]), in input order,
// using the cached fingerprint when the key matches. Throws
// std::invalid_argument when the two lists differ in length and
// std::out_of_range for an index outside [0, rows). A non-finite similarity
// adds nothing.
std::vector<double> wave_rescore(const WaveIndex& index, std::span<const std::string> query_tokens,
                                 std::span<const std::int64_t> indices, std::span<const double> scores);
// The same with a fingerprint already made.
std::vector<double> wave_rescore(const WaveIndex& index, const SpectralFingerprint& query,
                                 std::span<const std::int64_t> indices, std::span<const double> scores);

// How many query fingerprints were computed by this process (tests).
std::uint64_t query_fingerprints_made();

}  // namespace zirn
