#pragma once
// One immutable state of the core index. Built aside, published whole,
// shared read-only by every reader that took it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zirn::engine {

using TermId = std::uint32_t;
using DocIndex = std::uint32_t;

// State a ranking stage builds for one generation (wave rows, spatial
// positions, routing blocks). Stages downcast to their own type.
struct StageState {
  virtual ~StageState() = default;
};

struct Generation {
  std::uint64_t number = 0;  // increases with every published generation
  bool indexed = false;      // _indexed

  // Per-document tables; a position is the document index the ranking
  // stages use. Removed documents stay in place as tombstones (live false)
  // so indices stay aligned with stage state.
  std::vector<std::string> doc_ids;     // _doc_ids
  std::vector<std::string> doc_texts;   // _doc_texts
  std::vector<std::string> doc_titles;  // _doc_titles
  std::vector<std::uint8_t> live;       // 1 = searchable
  std::vector<std::uint32_t> doc_lengths;  // tokens per document (BM25)
  std::unordered_map<std::string, DocIndex> doc_index_by_id;
  std::size_t live_count = 0;  // _N
  double avg_doc_length = 0;

  // Lexicon and postings, by term id.
  std::vector<std::string> terms;
  std::unordered_map<std::string, TermId> term_ids;
  std::vector<double> idf;                           // _idf
  std::vector<std::vector<DocIndex>> postings_idx;   // _postings_idx (ascending)
  std::vector<std::vector<std::uint32_t>> postings_tf;  // _postings_tf (aligned)

  // Stage states keyed by stage name ("wave", "spatial", "wormhole").
  std::unordered_map<std::string, std::shared_ptr<const StageState>> stages;

  std::size_t N() const { return live_count; }
  std::optional<TermId> term_id(std::string_view token) const {
    auto it = term_ids.find(std::string(token));
    if (it == term_ids.end()) return std::nullopt;
    return it->second;
  }
  // _idf[token]; nullopt for a token not in the index.
  std::optional<double> idf_of(std::string_view token) const {
    auto id = term_id(token);
    if (!id) return std::nullopt;
    return idf[*id];
  }
  // len(_postings_idx[token]); 0 when absent.
  std::size_t doc_freq(std::string_view token) const {
    auto id = term_id(token);
    return id ? postings_idx[*id].size() : 0;
  }
  std::optional<DocIndex> doc_index(std::string_view doc_id) const {
    auto it = doc_index_by_id.find(std::string(doc_id));
    if (it == doc_index_by_id.end()) return std::nullopt;
    return it->second;
  }
  template <typename T>
  const T* stage(const std::string& name) const {
    auto it = stages.find(name);
    return it == stages.end() ? nullptr : dynamic_cast<const T*>(it->second.get());
  }
};

}  // namespace zirn::engine
