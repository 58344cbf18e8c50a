#pragma once
// The anchor index of the ray engine: each document's rarest distinct stems,
// placed in a three-dimensional space by a hash of the stem and pushed out
// by the stem's idf, and the proximity search over them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "ranking/ray_core_index.h"

namespace zirn {

using AnchorPoint = std::array<float, 3>;

// The point of `stem`: the first three bytes of its MD5 digest over 255,
// scaled by sqrt(1 + idf). An idf of -1 or less places the stem at the
// origin rather than at a NaN point. Pure.
AnchorPoint stem_to_pos(std::string_view stem, double idf = 1.0);

// One complete anchor index. Immutable once published; readers share it.
struct AnchorSet {
  // Anchor coordinates, one array per axis (so the search runs over them
  // four anchors at a time).
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> z;
  std::vector<std::int32_t> doc_idx;   // owning document of each anchor
  std::vector<float> idf;              // idf of each anchor's stem
  std::vector<std::string> doc_ids;    // document index -> document id
  double memory_mb = 0.0;              // anchors * 20 bytes, in MiB
  double build_time_ms = 0.0;

  std::size_t n_anchors() const { return doc_idx.size(); }
  AnchorPoint position(std::size_t anchor) const { return {x[anchor], y[anchor], z[anchor]}; }
  std::size_t n_docs() const { return doc_ids.size(); }
};

enum class AnchorBuildOutcome {
  not_ready,           // the core index has no IDF table yet
  no_qualified_stems,  // no stem reaches min_idf
  no_anchors,          // no document holds a qualified stem
  built,
};

struct AnchorBuild {
  AnchorBuildOutcome outcome = AnchorBuildOutcome::not_ready;
  std::size_t n_docs = 0;                // corpus size (0 when not ready)
  std::shared_ptr<const AnchorSet> set;  // only when built
};

// Builds the anchor index of `corpus`: per document (title, a blank, text,
// stripped, then tokenised) the distinct stems of idf >= min_idf, at most
// `anchors_per_doc` (negative counts as 0) of the highest idf, ties in order
// of first occurrence. Stems with a non-finite idf never qualify. Documents
// are tokenised on several threads; the result does not depend on it.
// Throws what `core.tokenize` throws.
AnchorBuild build_anchor_set(const engine::CorpusSnapshot& corpus, const CoreIndexView& core,
                             int anchors_per_doc, double min_idf);

struct DocScore {
  std::int32_t doc_index = 0;
  double score = 0.0;
};

// Exhaustive proximity search: every anchor adds
//   anchor_idf * w * exp(-distance(anchor, stem_to_pos(stem, w)) * decay)
// to its document, for each stem of `query_stems` (w: its idf in
// `query_idf`, 1.0 when absent), in 32-bit floats, summed per document in
// 64-bit. exp is a polynomial within about one ulp of the exact value and
// exact at 0, the same for every anchor wherever it lies in the arrays. With `top_k` >= the document count: every document with a finite
// non-zero score; otherwise the `top_k` best with a positive finite score. A
// negative `top_k` counts as 0. Ascending document index. Thread-safe.
std::vector<DocScore> anchor_proximity(const AnchorSet& set,
                                       const std::vector<std::string>& query_stems,
                                       const std::unordered_map<std::string, double>& query_idf,
                                       int top_k = 500, double decay = 5.0);

}  // namespace zirn
