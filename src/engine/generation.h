#pragma once
// One immutable state of the core index. Built aside, published whole,
// shared read-only by every reader that took it.
//
// Layout: a generation is a built base (made by index_corpus, shared by
// every later generation until the next build) plus a short tail of
// documents added one by one since (add_to_index). Documents are addressed
// by their document index: base documents first, in corpus order, then added
// documents in the order they came. Removed or replaced documents stay in
// place as tombstones (live 0), so indices stay aligned with stage state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engine/bm25.h"
#include "engine/build_vector.h"
#include "engine/columns.h"
#include "engine/paged_counts.h"

namespace zirn::engine {

using TermId = std::uint32_t;
using DocIndex = std::uint32_t;
using TermFreq = std::uint16_t;  // saturates at 65535

// State a ranking stage builds for one generation (wave rows, spatial
// positions, routing blocks). Stages downcast to their own type.
struct StageState {
  virtual ~StageState() = default;
};

// Hash and equality that look up std::string keys by std::string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};
struct TextEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};
template <typename V>
using TextMap = std::unordered_map<std::string, V, TextHash, TextEqual>;

// One posting list: ascending document indices with their term frequencies.
struct PostingSpan {
  std::span<const DocIndex> docs;
  std::span<const TermFreq> tfs;
  std::size_t size() const { return docs.size(); }
  bool empty() const { return docs.empty(); }
};

// Posting lists of the built base, all in three flat arrays (CSR).
struct PostingTable {
  std::vector<std::uint64_t> offsets;  // term count + 1 entries
  BuildVector<DocIndex> docs;  // every element written by the build
  BuildVector<TermFreq> tfs;
  // Per term: the largest tf / (tf + norm) over its list; bounds BM25 scores.
  std::vector<float> max_ratio;
  // The same per block of POSTING_BLOCK postings of docs / tfs (see
  // block_maxima.h).
  std::vector<float> block_max;

  std::size_t term_count() const { return offsets.empty() ? 0 : offsets.size() - 1; }
  PostingSpan list(TermId term) const {
    if (term >= term_count()) return {};
    std::size_t begin = offsets[term], end = offsets[term + 1];
    return {std::span<const DocIndex>(docs.data() + begin, end - begin),
            std::span<const TermFreq>(tfs.data() + begin, end - begin)};
  }
};

// Posting list of one term over the documents added since the build.
struct AddedPostings {
  std::vector<DocIndex> docs;
  std::vector<TermFreq> tfs;
  PostingSpan span() const { return {docs, tfs}; }
};

// A set of term ids as 128 bits, one (by hash) per id: two sets sharing
// no bit share no id.
struct TitleSign {
  std::array<std::uint64_t, 2> words{};

  void add(TermId term) {
    const auto bit = static_cast<unsigned>((term * 0x9E3779B97F4A7C15ull) >> 57);
    words[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  bool meets(const TitleSign& other) const {
    return ((words[0] & other.words[0]) | (words[1] & other.words[1])) != 0;
  }
};

// A document's title signature: the ids of its title and heading words,
// from its coded tokens, the words of its text ahead of the heading (its
// context line's, context_word_count) and the heading's word count. A
// query whose words it does not meet finds none of them there without
// reading the tokens.
TitleSign make_title_sign(std::span<const std::uint8_t> forward, std::size_t context_words,
                          std::size_t heading_words);

// Per-document data of the built base.
struct BaseDocs {
  std::vector<std::uint32_t> lengths;  // tokens (title + text), BM25 length
  std::vector<float> norms;            // k1 * (1 - b + b * length / avg)
  std::vector<std::uint8_t> headings;  // heading_word_count of each text
  std::vector<TitleSign> title_signs;  // make_title_sign of each document
  // Token ids of each document: varint title token count, then the title's
  // and the text's token ids (a context line's names as their context
  // tokens, tokenizer.h), varint-coded (see varint.h).
  std::vector<std::uint64_t> forward_offsets;  // document count + 1
  BuildVector<std::uint8_t> forward_bytes;
  TextMap<DocIndex> index_by_id;
};

// One document added since the build.
struct AddedDoc {
  std::uint32_t length = 0;
  float norm = 0;
  std::uint8_t heading = 0;  // heading_word_count of its text
  TitleSign title_sign;  // make_title_sign of its tokens
  std::string forward;  // same coding as BaseDocs::forward_bytes
};

// Terms: the base lexicon, plus terms first seen in added documents.
struct Lexicon {
  std::vector<std::string> terms;  // by term id
  TextMap<TermId> ids;
};

struct Generation {
  std::uint64_t number = 0;  // increases with every published generation
  bool indexed = false;      // _indexed

  // Per-document tables; a position is the document index the ranking
  // stages use.
  StringColumn doc_ids;     // _doc_ids
  StringColumn doc_texts;   // _doc_texts
  StringColumn doc_titles;  // _doc_titles
  std::vector<std::uint8_t> live;  // 1 = searchable
  std::size_t live_count = 0;      // _N
  double live_length = 0;          // summed lengths of the live documents
  double dead_length = 0;          // summed lengths of the tombstones since the build
  // Average length of the live documents.
  double avg_doc_length = 0;
  // The average the base documents' norms and the base lists' bounds were
  // made with.
  double built_avg_doc_length = 0;
  // Norms of every document at avg_doc_length once a change has moved it
  // (null: the base and added documents' own norms are current), so that
  // BM25 scores between builds as a whole build would.
  std::shared_ptr<const std::vector<float>> norms;
  // Documents covered by the last build; stage state rows cover exactly
  // these. Documents at or past this index came through add_to_index.
  std::size_t built_doc_count = 0;
  // Documents added or removed since the last build.
  std::size_t changes_since_build = 0;

  std::shared_ptr<const BaseDocs> base_docs;
  std::vector<std::shared_ptr<const AddedDoc>> added_docs;
  TextMap<DocIndex> added_index_by_id;

  std::shared_ptr<const Lexicon> lexicon;
  Lexicon added_terms;  // ids continue after the base lexicon's
  // Live documents holding the term, by term id. A term's idf (_idf)
  // follows from it and N() when asked, so that a change never recomputes
  // the idf of the whole vocabulary.
  PagedCounts df;

  std::shared_ptr<const PostingTable> postings;  // base posting lists
  std::unordered_map<TermId, std::shared_ptr<const AddedPostings>> added_postings;

  // Stage states keyed by stage name ("wave", "spatial", "wormhole").
  std::unordered_map<std::string, std::shared_ptr<const StageState>> stages;

  Generation();

  // ---- documents ----
  std::size_t N() const { return live_count; }
  std::size_t doc_count() const { return doc_ids.size(); }
  bool is_live(DocIndex doc) const { return doc < live.size() && live[doc] != 0; }
  // Index of a live document; nullopt for an unknown or removed id.
  std::optional<DocIndex> doc_index(std::string_view doc_id) const;
  std::uint32_t doc_length(DocIndex doc) const;
  float doc_norm(DocIndex doc) const;
  // The words of the document's heading (heading_word_count of its text):
  // its first ids after the title's and its context line's.
  std::size_t heading_words(DocIndex doc) const;
  // The document's title signature (make_title_sign).
  TitleSign title_sign(DocIndex doc) const;
  // Token ids in text order: the title's first when `with_title`, then the text's.
  std::vector<TermId> doc_token_ids(DocIndex doc, bool with_title = false) const;
  // The same appended to `out`, for callers that read every document.
  void append_token_ids(DocIndex doc, bool with_title, std::vector<TermId>& out) const;
  std::vector<TermId> title_token_ids(DocIndex doc) const;
  // The coded token ids of a document (see BaseDocs::forward_bytes).
  std::span<const std::uint8_t> forward_bytes(DocIndex doc) const;
  // The same as stems (the form _tokenize gives).
  std::vector<std::string> doc_tokens(DocIndex doc, bool with_title = false) const;

  // ---- terms ----
  std::size_t term_count() const { return df.size(); }
  // _idf[term], by term id: bm25_idf(N, df). REQUIRES: term < term_count().
  double idf(TermId term) const { return bm25_idf(live_count, df[term]); }
  const std::string& term_text(TermId term) const;
  std::optional<TermId> term_id(std::string_view token) const;
  // _idf[token]; nullopt for a token that no live document holds.
  std::optional<double> idf_of(std::string_view token) const;
  // len(_postings_idx[token]): live documents holding it; 0 when absent.
  std::size_t doc_freq(std::string_view token) const;
  // Every term some live document holds, by ascending term id.
  void for_each_term(const std::function<void(TermId, const std::string&, double idf)>& visit) const;

  // ---- postings (_postings_idx, _postings_tf) ----
  // Base list and added list of a term; together they hold each document at
  // most once, tombstones included (check is_live).
  PostingSpan base_postings(TermId term) const;
  PostingSpan added_postings_of(TermId term) const;

  template <typename T>
  const T* stage(const std::string& name) const {
    auto it = stages.find(name);
    return it == stages.end() ? nullptr : dynamic_cast<const T*>(it->second.get());
  }
};

// Per-document reads sit on every query's hot path: inline.
inline std::uint32_t Generation::doc_length(DocIndex doc) const {
  if (doc < base_docs->lengths.size()) return base_docs->lengths[doc];
  std::size_t added = doc - base_docs->lengths.size();
  return added < added_docs.size() ? added_docs[added]->length : 0;
}

inline std::size_t Generation::heading_words(DocIndex doc) const {
  if (doc < base_docs->lengths.size()) return base_docs->headings[doc];
  const std::size_t added = doc - base_docs->lengths.size();
  return added < added_docs.size() ? added_docs[added]->heading : 0;
}

inline TitleSign Generation::title_sign(DocIndex doc) const {
  if (doc < base_docs->lengths.size()) return base_docs->title_signs[doc];
  const std::size_t added = doc - base_docs->lengths.size();
  return added < added_docs.size() ? added_docs[added]->title_sign : TitleSign{};
}

inline float Generation::doc_norm(DocIndex doc) const {
  if (norms && doc < norms->size()) return (*norms)[doc];
  if (doc < base_docs->norms.size()) return base_docs->norms[doc];
  std::size_t added = doc - base_docs->norms.size();
  return added < added_docs.size() ? added_docs[added]->norm : 1.0f;
}

inline std::span<const std::uint8_t> Generation::forward_bytes(DocIndex doc) const {
  if (doc < built_doc_count) {
    std::uint64_t begin = base_docs->forward_offsets[doc], end = base_docs->forward_offsets[doc + 1];
    return {base_docs->forward_bytes.data() + begin, static_cast<std::size_t>(end - begin)};
  }
  if (doc - built_doc_count < added_docs.size()) {
    const std::string& bytes = added_docs[doc - built_doc_count]->forward;
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  }
  return {};
}

}  // namespace zirn::engine
