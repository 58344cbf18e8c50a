#pragma once
// Counting pass of the term graph build: every window of 8 consecutive
// tokens of every text, the windows each token is in, and the windows each
// pair of distinct tokens shares. Tokens are interned; a pair is one 64-bit
// key. Internal to the term widener.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::term_graph {

constexpr std::size_t WINDOW_SIZE = 8;

// Token ids are ranks in the sorted vocabulary, so id order is code-point
// order of the tokens (byte order of their UTF-8).
using TokenId = std::uint32_t;

constexpr std::uint64_t pair_key(TokenId smaller, TokenId larger) {
  return (static_cast<std::uint64_t>(smaller) << 32) | larger;
}
constexpr TokenId key_first(std::uint64_t key) { return static_cast<TokenId>(key >> 32); }
constexpr TokenId key_second(std::uint64_t key) { return static_cast<TokenId>(key & 0xFFFFFFFFu); }

// One counted pair: the windows it shares.
struct PairCount {
  std::uint64_t key = 0;
  std::uint32_t count = 0;
};

// A pair as a count keeps it: its ids and windows, 12 bytes (the window
// where it first met is not kept).
struct KeptPair {
  TokenId first = 0;  // the smaller id
  TokenId second = 0;
  std::uint32_t count = 0;
  std::uint64_t key() const { return pair_key(first, second); }
};

// Open-addressing map from pair key to the windows it shares.
// Key 0 never occurs (a pair needs two distinct ids), so it marks free slots.
// Not thread-safe: the counting pass gives each table one writer at a time.
class PairTable {
 public:
  using Slot = PairCount;

  PairTable();
  // Counts `windows` more windows for the pair; runs may arrive in any order.
  void add(std::uint64_t key, std::uint64_t hash, std::uint32_t windows);
  // Windows shared by the pair; 0 when it never shared one.
  std::uint32_t count(std::uint64_t key, std::uint64_t hash) const;
  std::size_t size() const { return used_; }
  const std::vector<Slot>& slots() const { return slots_; }

 private:
  void grow();
  std::vector<Slot> slots_;
  std::size_t used_ = 0;
  unsigned bits_ = 0;
};

std::uint64_t pair_hash(std::uint64_t key);

// Pairs are spread over this many tables by their hash, so that each table
// stays small enough to be updated from cache.
constexpr std::size_t PARTITIONS = 1024;
constexpr std::size_t partition_of(std::uint64_t hash) { return hash & (PARTITIONS - 1); }

// The counts of one build. Only pairs sharing at least `min_windows` windows
// (see CountOptions) are kept; each partition's pairs are sorted by key.
struct Counts {
  std::vector<std::string> vocabulary;      // id -> token, ascending
  std::vector<std::uint32_t> term_windows;  // id -> windows holding the token
  std::uint64_t total_windows = 0;          // W: equals the number of tokens
  std::vector<std::vector<KeptPair>> partitions;   // PARTITIONS lists
  std::size_t passes = 0;                           // passes over the tokens

  // Windows shared by the pair; 0 when it shared fewer than min_windows.
  std::uint32_t pair_windows(TokenId a, TokenId b) const;
};

// Empty: the core index's own tokenizer (engine::_tokenize), read word by word.
using Tokenizer = std::function<std::vector<std::string>(std::string_view text)>;

struct CountOptions {
  unsigned threads = 1;  // tokenising and counting run on up to this many
  // Pairs sharing fewer windows are dropped once their partition is counted.
  std::uint32_t min_windows = 1;
  // About how many distinct pairs may be counted at once: the partitions
  // are counted in groups, one pass over the tokens per group, each group
  // sized from the pair density the passes before it met. 0: one pass.
  std::size_t pairs_per_pass = 0;
  // Checked between texts and between passes: once set, counting stops
  // with engine::BuildCancelled.
  const std::atomic<bool>* cancel = nullptr;
  // Called with each partition's table of every pair it met, whatever
  // min_windows, in partition order, on the calling thread.
  std::function<void(const PairTable& pairs)> every_pair;
};

// The tokens count_windows counts for one text.
std::vector<std::string> tokenize_text(const Tokenizer& tokenize, std::string_view text);

// Tokenises `texts` (in order) and counts. An exception of the tokenizer
// reaches the caller. Frees each text once it has been tokenised. Throws
// engine::BuildCancelled when options.cancel is set meanwhile.
Counts count_windows(std::vector<std::string>& texts, const Tokenizer& tokenize, const CountOptions& options);

}  // namespace zirn::term_graph
