#pragma once
// The core keyword index: one process-wide index shared by every caller.
//
// State lives in an immutable Generation. index_corpus builds a complete new
// generation aside and publishes it with one atomic swap; readers take the
// pointer once per call and never see a half-built index. Adds and removes
// that arrive while a build runs are replayed onto the new generation.
// Every function here is thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace zirn::engine {

// One document handed to a build: a chunk's id, title and text.
struct SnapshotDoc {
  std::string doc_id;
  std::string title;
  std::string text;
};
// Every stored chunk, in storage order (the order is kept: document index =
// position, ties in ranking break by it).
using CorpusSnapshot = std::vector<SnapshotDoc>;

// Per-hit score decomposition, filled when `explain` is asked for.
struct ScoreSignals {
  double base_score = 0;
  double density = 0;
  double compound = 0;
  double phrase = 0;
  double title = 0;
  double filename = 0;
  double all_present = 0;
  double absence_penalty = 0;
};

// Where a hit's document sits in the generation that ranked it: lets the
// caller read its title without looking the id up again.
struct DocRef {
  std::uint64_t generation = 0;  // 0: unknown
  std::uint32_t index = 0;
  bool operator==(const DocRef&) const = default;
};

struct RetrievalHit {
  std::string doc_id;
  double score = 0;
  std::optional<ScoreSignals> signals;  // only with explain
  DocRef ref;
};

struct KeywordHit {
  std::string doc_id;
  double score = 0;
  std::vector<std::string> matched_terms;
};

// The fine-score weights, in their fixed key order.
struct FineScoreWeights {
  double density = 0;
  double compound = 0;
  double phrase = 0;
  double title = 0;
  double filename_exact = 0;
  double filename_sub = 0;
  double all_present = 0;
  double absence_penalty = 0;

  static constexpr std::string_view NAMES[8] = {
      "density", "compound", "phrase", "title",
      "filename_exact", "filename_sub", "all_present", "absence_penalty"};
  // The weight called `name`; nullptr for an unknown name.
  double* find(std::string_view name);
  const double* find(std::string_view name) const;
  // (name, value) pairs in key order.
  std::vector<std::pair<std::string, double>> items() const;
};

// ---- indexing ---------------------------------------------------------------

// A build that stopped early (see build_cancelled); nothing was published.
class BuildCancelled : public std::runtime_error {
 public:
  BuildCancelled() : std::runtime_error("index build cancelled") {}
};

// Replaces the whole index with `corpus`; `_indexed()` is true afterwards
// (also for an empty corpus). Blocks until the new generation is published.
// Throws BuildCancelled when `cancel` is set while it builds (the index is
// then left as it was).
void index_corpus(const CorpusSnapshot& corpus, const std::atomic<bool>* cancel = nullptr);
// The same, taking the texts over instead of copying them.
void index_corpus(CorpusSnapshot&& corpus, const std::atomic<bool>* cancel = nullptr);

// A batch of changes: the documents of `removed` go first, then `added`
// come in order (an added id that is live replaces that document).
struct IndexChanges {
  std::vector<std::string> removed;
  CorpusSnapshot added;
  bool empty() const { return removed.empty() && added.empty(); }
};
// Applies `changes` as one new generation, at a cost that follows the
// batch, not the corpus: removed documents become tombstones, added ones are
// appended behind the built documents (the part every search scans whole,
// so routing never hides them; the wave stage appends their rows). Searches
// see the change when this returns. On an index that was never built, or
// when the batch outweighs the corpus, the whole index is built instead.
// The stage states of the other documents, the BM25 lengths of built
// documents and the wave frequency map stay those of the last build until
// the next index_corpus, which makes them as if built whole. True when it
// built the index whole.
bool update_index(IndexChanges changes);
// Documents added or removed since the last whole build.
std::size_t changes_since_build();
// What the incremental road has left in memory since the last whole build:
// removed and replaced documents stay as tombstones, with their texts, and
// added ones sit in the appended part every search scans whole. Only the
// next index_corpus reclaims them. Lengths are in tokens (BM25 lengths).
struct IndexDebt {
  std::size_t live_documents = 0;
  double live_length = 0;
  std::size_t dead_documents = 0;
  double dead_length = 0;
  std::size_t appended_documents = 0;  // live or dead, behind the built ones
};
IndexDebt index_debt();
// For long build steps (the stage builders): true when the index_corpus this
// thread works for should stop; the step then throws BuildCancelled.
bool build_cancelled();

// The build a thread works for: what build_cancelled() reads.
struct BuildControl {
  const std::atomic<bool>* cancel = nullptr;
};
// For its scope, build_cancelled() on this thread (and in the parts of the
// parallel_for calls it makes) tells whether `cancel` is set: long work
// outside index_corpus (an anchor or graph build) can stop the same way.
class CancelScope {
 public:
  explicit CancelScope(const std::atomic<bool>* cancel);
  ~CancelScope();
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  BuildControl control_;
  const BuildControl* previous_;
};
// Makes one document retrievable at once; replaces a document with the same
// id. On an index that was never built, this builds a one-document index.
void add_to_index(std::string_view doc_id, std::string_view text, std::string_view title = "");
// Removes one document (deleted or expired memories). No-op when absent.
// Changes made while index_corpus runs are replayed onto its result; a
// reset_index made while it runs wins (the build's result is dropped).
void remove_from_index(std::string_view doc_id);
// Publishes an empty, unbuilt generation (`_indexed()` false, N() 0).
void reset_index();

// ---- retrieval --------------------------------------------------------------

// Best `top_k` documents for `query`, best first (ties: document order).
// `weights` null = the built-in weights (negative or non-finite weights
// count as 0). Empty when nothing is indexed or top_k <= 0. Never throws on
// user text. Runs the ranking stages' hooks (stage_hooks.h); scoring is
// described in fine_score.h. `widening`: terms added to the query by query
// widening; they only widen the keyword match, at a lower weight than the
// query's own words, and the stages never see them. `matched`, when given,
// is set to how many documents the query matches (hold one of its terms and
// pass its filters), counted exactly up to MATCH_COUNT_LIMIT when the search
// depth is at least that: any top_k up to it returns min(top_k, *matched)
// hits. One query has one ranking, whatever top_k: the hits of a smaller
// top_k are the first of a larger one's, score for score. Past the best
// POST_STAGE_DEPTH of the search depth come the rest of it, then the other
// matches, in tiers (retrieval.cc), so every match is found.
std::vector<RetrievalHit> retrieve(std::string_view query, int top_k, bool explain = false,
                                   const FineScoreWeights* weights = nullptr, std::string_view widening = {},
                                   std::size_t* matched = nullptr);
// How far retrieve's `matched` counts.
constexpr std::size_t MATCH_COUNT_LIMIT = 300;
// How many hits `query` has: the documents that hold one of its terms (or
// of `widening`) and pass its filters, which a retrieve of every hit would
// return, counted without ranking them. A field filter may read each
// document it is asked about, so with one the count stops once it passes
// `filtered_limit`.
std::size_t count_matches(std::string_view query, std::string_view widening = {},
                          std::size_t filtered_limit = SIZE_MAX);
// Documents holding query terms, by plain BM25, best first, with the terms matched.
std::vector<KeywordHit> keyword_search(std::string_view query, int limit = 500);
// Title of an indexed document; empty for an unknown id.
std::string get_doc_title(std::string_view doc_id);
// The same, without a lookup when `ref` (from retrieve's hit of `doc_id`)
// is of the generation in force; otherwise as get_doc_title(doc_id).
std::string get_doc_title(std::string_view doc_id, const DocRef& ref);
// A fresh copy of the built-in weights.
FineScoreWeights get_default_weights();

// Count of candidates fine-scored per query; 0 = automatic
// (max(500, about a third of the corpus)). Negative values count as 0.
void set_search_depth(int depth);
int get_search_depth();
int _effective_search_depth();

// ---- tokenising -------------------------------------------------------------

// Normalised index tokens in text order: Unicode lower-cased, split on
// non-word characters, stemmed (Snowball English); details in tokenizer.h.
// Stop words are kept; the result never holds "|" or blank tokens.
std::vector<std::string> _tokenize(std::string_view text);
// Stop words, in the same (stemmed, lower-case) form _tokenize produces.
const std::unordered_set<std::string>& STOP();
// Pattern of file-name-like tokens ("report.pdf", "main.cc"); its matches in
// a query name files.
std::string_view FILENAME_RE();
// All file-name-like tokens of `text`, in order.
std::vector<std::string> find_filenames(std::string_view text);

// ---- shared state (read once per call, then used freely) ---------------------

struct Generation;  // defined in generation.h

// The generation in force; never null.
std::shared_ptr<const Generation> current_generation();

// Convenience reads of the current generation.
bool _indexed();
std::size_t N();

}  // namespace zirn::engine
