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
  // The core index's ranked retrieval, best first.
  virtual std::vector<engine::RetrievalHit> retrieve(std::string_view query, int top_k) const = 0;
  // The core index's keyword retrieval, best first.
  virtual std::vector<engine::KeywordHit> keyword_search(std::string_view query,
                                                         int limit) const = 0;
};

// The process-wide core index of src/engine.
const CoreIndexView& engine_core_index();

}  // namespace zirn
