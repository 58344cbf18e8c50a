/*
 * Keeps the counts a term graph is derived from. They are the windows each token appears in, the
 * total windows, and every pair's window count. Pairs live in 65536 lists, chosen by a hash of the
 * smaller token and each kept sorted by key, and each counted doc is kept as an id hash mapped to
 * a text hash. count() builds all of this from a whole corpus through count_windows. apply()
 * re-tokenizes changed docs, sums pair deltas over all the changes in one map, and then merges
 * them list by list in commit_pairs, reporting each pair's before and after counts. Ids from the
 * whole count form a sorted prefix, later tokens go through a map, and ranks() merges both into
 * key order.
 */
#include "ranking/term_graph_tally.h"

#include <algorithm>
#include <array>
#include <functional>
#include <limits>
#include <stdexcept>

#include "engine/tokenizer.h"

namespace zirn::term_graph {
namespace {

// By the smaller token: its pairs lie side by side in one list, so that a
// pass over all pairs reads that token's own counts once for all of them.
std::size_t list_of(std::uint64_t key) { return pair_hash(key_first(key)) >> (64 - 16); }
// list_of keeps the top 16 bits of the hash, which must match the number of lists.
static_assert(Tally::LISTS == std::size_t{1} << 16);

std::uint64_t text_hash(std::string_view text) { return counted_hash(text); }

}  // namespace

// Doc ids and texts are held only as these hashes, both here and in saved files.
std::uint64_t counted_hash(std::string_view text) { return std::hash<std::string_view>{}(text); }

std::vector<std::string> tokenize_text(const Tokenizer& tokenize, std::string_view text) {
  // With no tokenizer given, text is split word by word on this thread's tokenizer, stemming only
  // the words it marks stemmable.
  if (tokenize) return tokenize(text);
  // As count_windows reads the core index's tokenizer: word by word.
  engine::Tokenizer& tokenizer = engine::thread_tokenizer();
  std::vector<std::string> tokens;
  tokenizer.each_word(text, [&](std::string_view word, bool stemmable) {
    tokens.emplace_back(stemmable ? tokenizer.stem_uncached(word) : word);
  });
  return tokens;
}

Tally Tally::count(std::vector<DocText> docs, const Tokenizer& tokenize, const CountOptions& options) {
  Tally tally;
  std::vector<std::string> texts;
  texts.reserve(docs.size());
  for (DocText& doc : docs) {
    // Texts are moved out so docs can be freed before counting.
    tally.docs_[text_hash(doc.doc_id)] = text_hash(doc.text);
    texts.push_back(std::move(doc.text));
  }
  std::vector<DocText>().swap(docs);
  CountOptions every_pair = options;
  // With min_windows lowered to 1, the tally gets pairs however few windows they share.
  every_pair.min_windows = 1;
  Counts counts = count_windows(texts, tokenize, every_pair);
  tally.vocabulary_ = std::move(counts.vocabulary);
  // count_windows' vocabulary is taken as sorted, so find() binary-searches it.
  tally.sorted_prefix_ = tally.vocabulary_.size();
  tally.term_windows_ = std::move(counts.term_windows);
  tally.total_windows_ = counts.total_windows;
  for (std::vector<KeptPair>& partition : counts.partitions) {
    for (const KeptPair& pair : partition) tally.lists_[list_of(pair.key())].push_back(pair);
    std::vector<KeptPair>().swap(partition);
  }
  // Lists are sorted so pair_windows can binary-search them and commit_pairs can merge into them.
  for (std::vector<KeptPair>& list : tally.lists_) {
    std::sort(list.begin(), list.end(), [](const KeptPair& x, const KeptPair& y) { return x.key() < y.key(); });
    list.shrink_to_fit();
  }
  return tally;
}

std::optional<TokenId> Tally::find(std::string_view token) const {
  const auto sorted_end = vocabulary_.begin() + static_cast<std::ptrdiff_t>(sorted_prefix_);
  auto found = std::lower_bound(vocabulary_.begin(), sorted_end, token,
                                [](const std::string& x, std::string_view y) { return x < y; });
  if (found != sorted_end && *found == token) return static_cast<TokenId>(found - vocabulary_.begin());
  auto later = later_ids_.find(token);
  if (later != later_ids_.end()) return later->second;
  return std::nullopt;
}

TokenId Tally::intern(const std::string& token) {
  if (std::optional<TokenId> id = find(token)) return *id;
  // Throws before an id could reach TokenId's maximum.
  if (vocabulary_.size() >= std::numeric_limits<TokenId>::max()) throw std::runtime_error("term graph: vocabulary too large");
  const auto id = static_cast<TokenId>(vocabulary_.size());
  vocabulary_.push_back(token);
  term_windows_.push_back(0);
  later_ids_.emplace(token, id);
  return id;
}

std::uint32_t Tally::pair_windows(TokenId a, TokenId b) const {
  // Keys put the smaller id first, so (a, b) and (b, a) find the same pair. An absent pair counts
  // 0.
  const std::uint64_t key = a < b ? pair_key(a, b) : pair_key(b, a);
  const std::vector<KeptPair>& list = lists_[list_of(key)];
  auto found = std::lower_bound(list.begin(), list.end(), key,
                                [](const KeptPair& pair, std::uint64_t wanted) { return pair.key() < wanted; });
  return found != list.end() && found->key() == key ? found->count : 0;
}

std::size_t Tally::pairs() const {
  std::size_t total = 0;
  for (const std::vector<KeptPair>& list : lists_) total += list.size();
  return total;
}

std::size_t Tally::memory_bytes() const {
  std::size_t bytes = lists_.size() * sizeof(std::vector<KeptPair>);
  for (const std::vector<KeptPair>& list : lists_) bytes += list.capacity() * sizeof(KeptPair);
  for (const std::string& token : vocabulary_) bytes += sizeof(std::string) + token.capacity();
  bytes += term_windows_.capacity() * sizeof(std::uint32_t);
  bytes += docs_.size() * (2 * sizeof(std::uint64_t) + 2 * sizeof(void*));
  return bytes;
}

std::vector<TokenId> Tally::ranks() const {
  // The counted vocabulary is sorted; tokens met since are merged in.
  std::vector<TokenId> later(vocabulary_.size() - sorted_prefix_);
  for (std::size_t idx = 0; idx < later.size(); ++idx) later[idx] = static_cast<TokenId>(sorted_prefix_ + idx);
  std::sort(later.begin(), later.end(), [&](TokenId x, TokenId y) { return vocabulary_[x] < vocabulary_[y]; });
  std::vector<TokenId> rank(vocabulary_.size());
  std::size_t sorted = 0;
  std::size_t merged = 0;
  for (TokenId next = 0; next < vocabulary_.size(); ++next) {
    // Once the later run is used up, the sorted run supplies the rest, and once the sorted prefix
    // is used up, later tokens fill in.
    const bool take_sorted = merged == later.size() ||
                             (sorted < sorted_prefix_ && vocabulary_[sorted] < vocabulary_[later[merged]]);
    const TokenId id = take_sorted ? static_cast<TokenId>(sorted++) : later[merged++];
    rank[id] = next;
  }
  return rank;
}

// The windows of one text, as count_windows counts them: window i is
// tokens[i, i + 8) cut at the end; each distinct token and each pair of
// distinct tokens counts once per window.
bool Tally::add_windows(const std::vector<TokenId>& tokens, int sign,
                        std::unordered_map<std::uint64_t, std::int64_t>& pairs) {
  // A window holds at most WINDOW_SIZE tokens, so distinct can't overflow. Example: tokens a b a
  // give windows [a b a], [b a] and [a]. a counts 3, b counts 2 and the pair (a, b) counts 2.
  std::array<TokenId, WINDOW_SIZE> distinct{};
  for (std::size_t begin = 0; begin < tokens.size(); ++begin) {
    const std::size_t end = std::min(tokens.size(), begin + WINDOW_SIZE);
    std::size_t size = 0;
    for (std::size_t pos = begin; pos < end; ++pos) {
      if (std::find(distinct.begin(), distinct.begin() + size, tokens[pos]) == distinct.begin() + size)
        distinct[size++] = tokens[pos];
    }
    // Sorting puts the smaller id first, as pair_key expects.
    std::sort(distinct.begin(), distinct.begin() + size);
    // Removal reports false rather than take a count below zero.
    if (sign < 0 && total_windows_ == 0) return false;
    total_windows_ += static_cast<std::uint64_t>(static_cast<std::int64_t>(sign));
    for (std::size_t first = 0; first < size; ++first) {
      if (sign < 0 && term_windows_[distinct[first]] == 0) return false;
      term_windows_[distinct[first]] += static_cast<std::uint32_t>(sign);
      for (std::size_t second = first + 1; second < size; ++second)
        pairs[pair_key(distinct[first], distinct[second])] += sign;
    }
  }
  return true;
}

// Applies summed pair changes; false when one would go below zero.
bool Tally::commit_pairs(std::unordered_map<std::uint64_t, std::int64_t>& pairs, std::vector<PairMove>* moves) {
  std::vector<std::vector<std::pair<std::uint64_t, std::int64_t>>> by_list(LISTS);
  for (const auto& [key, delta] : pairs) {
    // Deltas that cancel out within one apply change nothing and are dropped.
    if (delta != 0) by_list[list_of(key)].emplace_back(key, delta);
  }
  pairs.clear();
  bool exact = true;
  for (std::size_t list_idx = 0; list_idx < LISTS; ++list_idx) {
    auto& deltas = by_list[list_idx];
    if (deltas.empty()) continue;
    // Sorted deltas merge with the sorted list in one pass, keeping the list in key order.
    std::sort(deltas.begin(), deltas.end());
    std::vector<KeptPair>& list = lists_[list_idx];
    std::vector<KeptPair> merged;
    merged.reserve(list.size() + deltas.size());
    auto old = list.begin();
    for (const auto& [key, delta] : deltas) {
      for (; old != list.end() && old->key() < key; ++old) merged.push_back(*old);
      const std::uint32_t before = old != list.end() && old->key() == key ? (old++)->count : 0;
      const std::int64_t count = before + delta;
      if (count < 0) exact = false;
      // A count of 0 drops the pair, while a negative count drops it and makes the result false.
      // Moves record every pair that didn't go negative, with its counts before and after.
      if (count > 0) merged.push_back({key_first(key), key_second(key), static_cast<std::uint32_t>(count)});
      if (moves != nullptr && count >= 0)
        moves->push_back({key_first(key), key_second(key), before, static_cast<std::uint32_t>(count)});
    }
    merged.insert(merged.end(), old, list.end());
    merged.shrink_to_fit();
    list.swap(merged);
  }
  return exact;
}

bool Tally::apply(const std::vector<DocChange>& changes, const Tokenizer& tokenize, std::vector<PairMove>* moves) {
  std::unordered_map<std::uint64_t, std::int64_t> pairs;
  bool exact = true;
  auto count_text = [&](std::string_view text, int sign) {
    std::vector<TokenId> ids;
    // New text interns its tokens. Old text may only use tokens already known.
    for (const std::string& token : tokenize_text(tokenize, text)) {
      if (sign > 0) {
        ids.push_back(intern(token));
      } else if (std::optional<TokenId> id = find(token)) {
        ids.push_back(*id);
      } else {
        exact = false;  // a token never counted can't leave
        return;
      }
    }
    if (!add_windows(ids, sign, pairs)) exact = false;
  };
  for (const DocChange& change : changes) {
    const std::uint64_t id_hash = text_hash(change.doc_id);
    auto counted = docs_.find(id_hash);
    if (counted != docs_.end()) {
      // Hashes that equal what is counted mean no change, so the doc's windows are left alone.
      if (change.new_text && text_hash(*change.new_text) == counted->second) continue;  // same text again
      // Subtracting windows is right only if old_text is the very text that was counted. Any
      // mismatch refuses the whole change.
      if (!change.old_text || text_hash(*change.old_text) != counted->second) return false;
      count_text(*change.old_text, -1);
      docs_.erase(counted);
    }
    if (change.new_text) {
      count_text(*change.new_text, +1);
      docs_[id_hash] = text_hash(*change.new_text);
    }
    // Stops at the first change that can't be counted exactly. Pair deltas are summed over all
    // changes and committed once at the end.
    if (!exact) return false;
  }
  return commit_pairs(pairs, moves);
}

}  // namespace zirn::term_graph
