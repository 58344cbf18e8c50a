#pragma once
// The one search routine of the server: query widening, candidates from the
// ray engine or the core index, source-authority and remembered-query
// boosts, cross-encoder reranking or the score-gap heuristic, confidence,
// the file-name boost, paging and the result records.
//
// Thread-safety: any number of calls at once; each works on its own
// candidate list and only reads the services.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "models/responses.h"

namespace zirn {

struct Services;

struct SearchOutcome {
  std::vector<SearchResult> results;   // the page, best first
  std::string confidence = "NONE";
  double latency_ms = 0.0;             // steady clock
  std::optional<std::string> expanded_query;
  bool remembered = false;
  // How many hits the query has (documents holding a word of it or of its
  // widening that pass its filters, whose chunks are stored), the same on
  // every page: more exist past a page while offset + top_k < total.
  std::int64_t total_results = 0;
};

// Candidate count asked of the retriever: with the reranker at least 200,
// otherwise max(n, min(3n, 100)) for n = top_k + offset. Saturates instead
// of overflowing.
std::int64_t candidate_pool_size(std::int64_t top_k, std::int64_t offset, bool reranker_available);

// Score factor for a remembered query: min(1.05 + 0.05*log2(hits + 1), 1.25).
double remembered_boost(std::int64_t hit_count);

// Whether do_search asks the core index for only the hits the reply needs
// when nothing after it can lift one left out (the default). Off, it always
// retrieves the whole candidate pool: the reference the narrow ask equals,
// reply for reply (tests, benchmarks). Thread-safe.
void set_narrow_asks(bool on);

// The pages of one query and page size agree: the candidates are the core
// index's one ranking of the query (a larger pool only adds candidates
// behind), and the steps that reorder them (the ray engine's fusion in
// enterprise mode, authority weights, the reranker, file names in the
// query) reorder only the first page's pool,
// candidate_pool_size(top_k, 0, ...), whatever the offset; candidates after
// it keep their places. So each hit shows on one page, and a first page is
// the same alone as when the caller pages on.
// REQUIRES: services.source_mgr set once the core index is built. Candidates
// whose chunk is no longer stored are dropped. A memory whose expiry has
// passed is swept from the store and the index first. `original_q` (when not empty)
// is the wording looked up in the remembered queries. Failures of the
// services (database, reranker) propagate.
SearchOutcome do_search(const Services& services, std::string_view q, std::int64_t top_k,
                        std::int64_t offset = 0,
                        const std::optional<std::string>& original_q = std::nullopt);

}  // namespace zirn
