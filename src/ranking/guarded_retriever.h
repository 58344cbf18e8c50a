#pragma once
// GuardedRetriever: reranks a candidate pool and, while the rating of the
// reranker scores stays LOW, asks again for a wider pool; optionally merges
// reranked keyword candidates into a result that is still LOW.
//
// Collaborators are handed in by the caller and used through the small
// interfaces below. Nothing is caught: an exception of a collaborator ends
// the call and reaches the caller. The retriever changes none of its fields
// after construction, so calls may overlap as far as it is concerned; whether
// the collaborators may be used from several threads is for them to say.

#include <array>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "ranking/confidence.h"

namespace zirn {

// Pool sizes tried in order, narrowest first.
inline constexpr std::array<int, 3> EXPANSION_STAGES = {200, 500, 1000};
// Passages are cut to this many code points before reranking.
inline constexpr std::size_t RERANK_PASSAGE_CHARS = 2000;
inline constexpr int RERANK_BATCH_SIZE = 64;
// Candidates asked of the keyword fallback.
inline constexpr int FALLBACK_TOP_K = 200;
inline constexpr std::string_view FALLBACK_SOURCE = "bm25_fallback";

// One candidate of a pipeline or of the keyword fallback.
struct GuardedCandidate {
  std::string doc_id;
  std::optional<double> score;  // the source's own number, when it has one
};

class CandidatePipeline {
 public:
  virtual ~CandidatePipeline() = default;
  // Up to `top_k` candidates for `query`; their order is not relied on.
  virtual std::vector<GuardedCandidate> retrieve(std::string_view query, int top_k) = 0;
};

// (query, passage)
using RerankPair = std::pair<std::string, std::string>;

class Reranker {
 public:
  virtual ~Reranker() = default;
  // One relevance score per pair, in pair order; larger is more relevant.
  virtual std::vector<double> predict(const std::vector<RerankPair>& pairs, int batch_size,
                                      bool show_progress_bar) = 0;
};

// Thrown when a reranker answers a different number of scores than pairs.
class RerankerMismatch : public std::runtime_error {
 public:
  RerankerMismatch(std::size_t pairs, std::size_t scores);
};

// Text of a document; the empty text for an id it does not know. Read on
// every call, so texts its owner adds later are seen.
using DocTextLookup = std::function<std::string(const std::string& doc_id)>;
// Keyword candidates for a query: (query, top_k) -> candidates, best first.
using KeywordFallback =
    std::function<std::vector<GuardedCandidate>(std::string_view query, int top_k)>;

struct GuardedHit {
  std::string doc_id;
  double score = 0.0;            // reranker score
  double prefilter_score = 0.0;  // the candidate's own score, 0.0 when it had none
  std::optional<std::string> source;  // "bm25_fallback" on merged keyword hits
};
// {"doc_id", "score", "prefilter_score"[, "source"]}
nlohmann::ordered_json to_json(const GuardedHit& hit);

// Retrieval result with confidence metadata.
struct GuardedResult {
  std::vector<GuardedHit> results;  // best first, at most top_k
  ConfidenceMetrics confidence;     // rating of the last pool reranked
  bool expanded = false;            // a LOW stage was followed by a wider one
  int candidate_pool = 200;         // size asked for the last stage with candidates
  int expansion_stages_tried = 0;   // 1-based number of that stage
  double latency_ms = 0.0;
};

class GuardedRetriever {
 public:
  // Stores the collaborators (by reference; they must outlive the retriever)
  // and builds the stage list from EXPANSION_STAGES and `max_expansion`
  // (a negative value counts as 0). Calls nothing.
  GuardedRetriever(CandidatePipeline& rt_pipeline, Reranker& reranker, DocTextLookup doc_texts,
                   int max_expansion = 1000);

  // Staged retrieval: each stage asks for its whole pool, reranks all of it
  // and rates it; widening stops at the first stage not rated LOW, at the
  // last stage, or at a stage with no candidates. A negative `top_k` counts
  // as 0. Throws what the collaborators throw, and RerankerMismatch.
  GuardedResult retrieve(std::string_view query, int top_k = 10) const;

  // retrieve(), then, when the result is still LOW and a fallback is given,
  // reranks the fallback's candidates that the widest pool lacks, merges
  // them behind equal-scored staged hits and rates the merged list again.
  GuardedResult retrieve_with_fallback(std::string_view query, int top_k = 10,
                                       const KeywordFallback& bm25_fallback = {}) const;

  const std::vector<int>& stages() const { return stages_; }
  int max_expansion() const { return max_expansion_; }

 private:
  // Reranks `candidates` against `query` in one predict call; one score each.
  std::vector<double> rerank(std::string_view query,
                             const std::vector<GuardedCandidate>& candidates) const;

  CandidatePipeline* rt_;
  Reranker* reranker_;
  DocTextLookup doc_texts_;
  int max_expansion_;
  std::vector<int> stages_;
};

// The stage list for `max_expansion`: the EXPANSION_STAGES not above it, then
// `max_expansion` itself unless it is already the last entry.
std::vector<int> expansion_stages_for(int max_expansion);

}  // namespace zirn
