#pragma once
// What the ray engine needs of the core keyword index, behind an interface so
// tests can hand it a small index of their own.
//
// Every method may be called from several threads at once (the anchor build
// tokenises documents in parallel; queries run on request threads).

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.h"

namespace zirn {

class CoreIndexView {
 public:
  virtual ~CoreIndexView() = default;

  // Calls `visit` once per (stem, idf) pair of one consistent IDF table and
  // returns the number of pairs visited; 0 means the index is not built.
  virtual std::size_t for_each_idf(
      const std::function<void(const std::string& stem, double idf)>& visit) const = 0;
  // The idf of each stem (nullopt where the table lacks it), read from one
  // consistent table.
  virtual std::vector<std::optional<double>> idf_of(
      const std::vector<std::string>& stems) const = 0;
  // Stems of `text` in text order, repeats included. Deterministic.
  virtual std::vector<std::string> tokenize(std::string_view text) const = 0;
  virtual bool is_stop(std::string_view token) const = 0;
  // The core index's ranked retrieval, best first; `widening` and `matched`
  // as engine::retrieve takes them (`matched` may be null).
  virtual std::vector<engine::RetrievalHit> retrieve(std::string_view query, int top_k, std::string_view widening,
                                                     std::size_t* matched) const = 0;

  // What the core index searches of a query, and how plain keyword scoring
  // rates some documents for it.
  struct KeywordEvidence {
    // The query's words as the core index searches them (negated words and
    // field filters taken out), tokenised, in query order.
    std::vector<std::string> tokens;
    // Per document asked about: its plain BM25 score for those words; 0 for
    // a document that holds none of them or that the index does not hold.
    std::vector<double> bm25;
  };
  virtual KeywordEvidence keyword_evidence(std::string_view query,
                                           const std::vector<std::string>& doc_ids) const = 0;
};

// The process-wide core index of src/engine.
const CoreIndexView& engine_core_index();

}  // namespace zirn
