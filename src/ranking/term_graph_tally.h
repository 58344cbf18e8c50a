#pragma once
// The counts behind the term graph, kept between builds: every token's
// windows, every pair's shared windows (all of them, not only those that
// make edges: a pair at 2 may reach 3 with the next document) and which
// document texts they count. A change to the corpus moves them by the
// windows of the texts that left and came, so the graph can be derived
// again without counting the whole corpus. Internal to the term widener.
//
// Not thread-safe: its owner serialises every call.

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

#include "engine/generation.h"
#include "ranking/term_widener_counts.h"

namespace zirn::term_graph {

class SavedReader;
class SavedWriter;

// One stored chunk as the tally reads it.
struct DocText {
  std::string doc_id;
  std::string text;
};

// One committed change of a chunk: it left (new_text absent), came (no
// old_text), or was replaced. old_text is the text the caller knew for it
// (the core index's copy), absent when it knew none.
struct DocChange {
  std::string doc_id;
  std::optional<std::string> old_text;
  std::optional<std::string> new_text;
};

// The hash a tally keeps of a doc id and of the text it counted for it.
std::uint64_t counted_hash(std::string_view text);

// A pair whose windows a change moved: before and after it (0: not kept).
struct PairMove {
  TokenId first = 0;  // the smaller id
  TokenId second = 0;
  std::uint32_t before = 0;
  std::uint32_t after = 0;
};

class Tally {
 public:
  // Pairs are spread over this many lists (sorted by key) by the hash of
  // their smaller token: a change inserts into short lists, and a token's
  // pairs as the smaller one are read together.
  static constexpr std::size_t LISTS = std::size_t{1} << 16;

  // Counts every window of `docs` (their texts are freed meanwhile). Throws
  // what count_windows throws.
  static Tally count(std::vector<DocText> docs, const Tokenizer& tokenize, const CountOptions& options);

  // Moves the counts by `changes`, in order. False when a change can't be
  // applied exactly (a counted text changed but its old text is unknown or
  // not the one counted): the tally is then out of step and must be
  // counted again. Throws what the tokenizer throws. After false or a
  // throw the tally is part-way changed: only destroying it is safe.
  // `moves`, when given, gets every pair whose windows moved.
  bool apply(const std::vector<DocChange>& changes, const Tokenizer& tokenize, std::vector<PairMove>* moves = nullptr);

  // ---- on disk, for a restart (see term_graph_saved.h) ----
  void save(SavedWriter& out) const;
  // Null when `in` does not hold a whole, sound tally (the checksum is the
  // caller's to check).
  static std::unique_ptr<Tally> load(SavedReader& in);
  // The same from a BaseImage (what Tally::count would count).
  static std::unique_ptr<Tally> load_base(SavedReader& in);
  // True when the tally counts exactly the texts `next` gives (doc id and
  // text; false at the end), each once, and no other.
  using NextDoc = std::function<bool(std::string& doc_id, std::string& text)>;
  bool counts_exactly(const NextDoc& next) const;

  // ---- reading (ids are stable between changes; not in token order) ----
  std::size_t vocabulary_size() const { return vocabulary_.size(); }
  const std::string& token(TokenId id) const { return vocabulary_[id]; }
  std::optional<TokenId> find(std::string_view token) const;
  std::uint32_t term_windows(TokenId id) const { return term_windows_[id]; }
  std::span<const std::uint32_t> term_windows() const { return term_windows_; }
  std::uint64_t total_windows() const { return total_windows_; }
  std::uint32_t pair_windows(TokenId a, TokenId b) const;
  std::size_t pairs() const;
  std::size_t documents() const { return docs_.size(); }
  // Every pair with its windows: visit(smaller id, larger id, windows).
  template <typename Visit>
  void for_each_pair(Visit&& visit) const {
    for_each_pair(visit, [](TokenId) {});
  }
  // The same, with `ahead(larger id)` called some pairs before each visit:
  // a visit that reads what lies under its tokens can fetch it early.
  template <typename Visit, typename Ahead>
  void for_each_pair(Visit&& visit, Ahead&& ahead) const {
    constexpr std::size_t AHEAD = 8;
    for (const std::vector<KeptPair>& list : lists_) {
      const std::size_t size = list.size();
      const KeptPair* pairs = list.data();
      for (std::size_t idx = 0; idx < size; ++idx) {
        if (idx + AHEAD < size) ahead(pairs[idx + AHEAD].second);
        visit(pairs[idx].first, pairs[idx].second, pairs[idx].count);
      }
    }
  }
  // rank[id]: the token's place in code-point order of the vocabulary.
  std::vector<TokenId> ranks() const;
  // Bytes held, roughly.
  std::size_t memory_bytes() const;

 private:
  Tally() : lists_(LISTS) {}
  TokenId intern(const std::string& token);
  // False when a count would go below zero.
  bool add_windows(const std::vector<TokenId>& tokens, int sign, std::unordered_map<std::uint64_t, std::int64_t>& pairs);
  bool commit_pairs(std::unordered_map<std::uint64_t, std::int64_t>& pairs, std::vector<PairMove>* moves);

  std::vector<std::string> vocabulary_;  // the counted vocabulary sorted, then tokens met since
  std::size_t sorted_prefix_ = 0;        // vocabulary_[0, sorted_prefix_) is in code-point order
  engine::TextMap<TokenId> later_ids_;   // tokens met since the count
  std::vector<std::uint32_t> term_windows_;
  std::uint64_t total_windows_ = 0;
  std::vector<std::vector<KeptPair>> lists_;  // by list_of(key), sorted by key
  // Hash of a doc id -> hash of the text counted for it.
  std::unordered_map<std::uint64_t, std::uint64_t> docs_;
};

// Neighbours held per term: more than are stored, so that a stored one
// that falls a little behind can be replaced without a pass over all pairs.
constexpr std::size_t HELD_NEIGHBORS = 10;

// The graph last derived from a tally, in the tally's ids, at the W and the
// token windows it was derived with: what a change needs to derive again
// only what it moved.
struct HeldGraph {
  void save(SavedWriter& out) const;
  // Null when `in` does not hold a held graph over `vocabulary` tokens.
  static std::unique_ptr<HeldGraph> load(SavedReader& in, std::size_t vocabulary);

  std::uint64_t total = 0;             // W of its pmi
  std::vector<std::uint32_t> counted;  // by id: the token's windows in its pmi
  std::vector<std::uint32_t> degree;   // by id: edges of the term
  std::vector<TokenId> kept;           // by id, HELD_NEIGHBORS slots each: its best neighbours, best first
  std::vector<std::uint32_t> windows;  // by slot: the pair's windows
  std::vector<std::uint8_t> size;      // by id: slots used
  std::vector<std::uint8_t> more;      // by id: it has neighbours beyond them, all ranked below
  std::vector<double> worst;           // by id: pmi of its last held neighbour
  std::vector<TokenId> candidates;     // the hub candidates
  std::vector<std::uint32_t> rowid;    // by slot: a stored neighbour's row in the table (0: not known)
  std::uint64_t generation = 0;        // the prepared graph that leaves it
  bool written = false;                // the tables hold it
  void resize(std::size_t vocabulary) {
    counted.resize(vocabulary, 0);
    degree.resize(vocabulary, 0);
    kept.resize(vocabulary * HELD_NEIGHBORS, 0);
    windows.resize(vocabulary * HELD_NEIGHBORS, 0);
    more.resize(vocabulary, 0);
    size.resize(vocabulary, 0);
    worst.resize(vocabulary, 0.0);
    rowid.resize(vocabulary * HELD_NEIGHBORS, 0);
  }
};

}  // namespace zirn::term_graph
