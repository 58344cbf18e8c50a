#pragma once
// The anchor index of the ray engine: each document's rarest distinct stems,
// placed in a three-dimensional space by a hash of the stem and pushed out
// by the stem's idf, and the proximity search over them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/engine.h"
#include "engine/generation.h"
#include "ranking/ray_core_index.h"

namespace zirn {

using AnchorPoint = std::array<float, 3>;

// The point of `stem`: the first three bytes of its MD5 digest over 255,
// scaled by sqrt(1 + idf). An idf of -1 or less places the stem at the
// origin rather than at a NaN point. Pure.
AnchorPoint stem_to_pos(std::string_view stem, double idf = 1.0);

// One complete anchor index, as a build made it. Immutable once published;
// readers share it.
struct AnchorSet {
  // Anchor coordinates, one array per axis (so the search runs over them
  // four anchors at a time).
  std::vector<float> x;
  std::vector<float> y;
  std::vector<float> z;
  std::vector<std::int32_t> doc_idx;   // owning document of each anchor
  std::vector<float> idf;              // idf of each anchor's stem
  std::vector<std::string> doc_ids;    // document index -> document id
  // Anchors of document d: [doc_begin[d], doc_begin[d + 1]).
  std::vector<std::uint32_t> doc_begin;
  // (hash of the id, document index), sorted: finds a document by its id.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> by_id_hash;
  double memory_mb = 0.0;              // anchors * 20 bytes, in MiB
  double build_time_ms = 0.0;

  std::size_t n_anchors() const { return doc_idx.size(); }
  AnchorPoint position(std::size_t anchor) const { return {x[anchor], y[anchor], z[anchor]}; }
  std::size_t n_docs() const { return doc_ids.size(); }
  // The index of the document `doc_id`; nullopt when the set lacks it.
  std::optional<std::uint32_t> find_doc(std::string_view doc_id) const;
};

// The anchors of one document, in descending idf (equal idf in order of
// first occurrence).
struct DocAnchors {
  std::string doc_id;
  std::vector<AnchorPoint> points;
  std::vector<float> idf;
};

// The anchors of `doc` as a build would give them under the IDF table of
// `core` now (see build_anchor_set). Throws what `core.tokenize` throws.
DocAnchors document_anchors(const engine::SnapshotDoc& doc, const CoreIndexView& core, int anchors_per_doc,
                            double min_idf);

// What changed since the build: documents removed or replaced (their built
// anchors no longer count) and documents added (with anchors of their own,
// numbered after the built ones). Immutable once published; each change
// makes a new one that shares the added documents' anchors.
struct AnchorChanges {
  std::vector<std::shared_ptr<const DocAnchors>> added;          // index: n_built + position
  engine::TextMap<std::uint32_t> live_added;                    // id -> position in `added`
  std::unordered_map<std::uint32_t, std::uint32_t> dead_built;   // built document -> its anchor count
  std::size_t live_added_anchors = 0;
  std::size_t dead_built_anchors = 0;
};

// A built set with the changes since: what a query reads, taken as one unit.
struct AnchorIndex {
  std::shared_ptr<const AnchorSet> set;        // never null
  std::shared_ptr<const AnchorChanges> changes;  // never null

  std::size_t n_anchors() const;
  std::size_t n_docs() const;  // live documents
  // Document index -> id, built documents first, then the added ones.
  std::size_t n_indices() const { return set->n_docs() + changes->added.size(); }
  const std::string& doc_id(std::size_t index) const;
  bool live(std::size_t index) const;
  // Calls visit(position, idf) for each anchor of the live document `doc_id`.
  template <typename Visit>
  void for_each_anchor(std::string_view doc_id, const Visit& visit) const;

  // This index with `removed` gone and `added` in (an added id replaces the
  // document of that id).
  AnchorIndex with(const std::vector<std::string>& removed,
                   const std::vector<std::shared_ptr<const DocAnchors>>& added) const;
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

// Builds the anchor index of `corpus`: per document (title, a blank, its
// own text: not a chunk's context line, which names what other chunks hold
// (engine/tokenizer.h); stripped, then tokenised) the distinct stems of idf >= min_idf, at most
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
// The same over a built set with its changes: removed documents score
// nothing; an added document's index is its place in AnchorIndex numbering.
std::vector<DocScore> anchor_proximity(const AnchorIndex& index,
                                       const std::vector<std::string>& query_stems,
                                       const std::unordered_map<std::string, double>& query_idf,
                                       int top_k = 500, double decay = 5.0);

template <typename Visit>
void AnchorIndex::for_each_anchor(std::string_view doc_id, const Visit& visit) const {
  if (const auto added = changes->live_added.find(doc_id); added != changes->live_added.end()) {
    const DocAnchors& anchors = *changes->added[added->second];
    for (std::size_t idx = 0; idx < anchors.points.size(); ++idx) visit(anchors.points[idx], anchors.idf[idx]);
    return;
  }
  const std::optional<std::uint32_t> doc = set->find_doc(doc_id);
  if (!doc || changes->dead_built.count(*doc) > 0) return;
  for (std::uint32_t anchor = set->doc_begin[*doc]; anchor < set->doc_begin[*doc + 1]; ++anchor)
    visit(set->position(anchor), set->idf[anchor]);
}

}  // namespace zirn
