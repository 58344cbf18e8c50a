#include "ranking/term_widener_counts.h"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "common/clock.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "engine/tokenizer.h"

namespace zirn::term_graph {
namespace {

constexpr unsigned INITIAL_BITS = 10;
// Texts tokenised between two looks at the cancel flag.
constexpr std::size_t CANCEL_POLL_TEXTS = 256;
constexpr double MAX_LOAD = 0.7;

// Tokens of one contiguous range of texts, with ids local to the range.
struct LocalTokens {
  engine::TextMap<TokenId> ids;
  std::vector<TokenId> sequence;        // all tokens of the range, in order
  std::vector<std::size_t> text_sizes;  // tokens per text
};

TokenId intern(LocalTokens& local, std::string_view token) {
  auto found = local.ids.find(token);
  if (found != local.ids.end()) return found->second;
  const auto id = static_cast<TokenId>(local.ids.size());
  local.ids.emplace(std::string(token), id);
  return id;
}

// Through the given tokenizer, one token list per text.
void tokenize_with(const Tokenizer& tokenize, const std::string& text, LocalTokens& local) {
  const std::vector<std::string> tokens = tokenize(text);
  for (const std::string& token : tokens) local.sequence.push_back(intern(local, token));
  local.text_sizes.push_back(tokens.size());
}

// Through the core index's own tokenizer, word by word: each distinct
// lower-cased word is stemmed and interned once per worker.
class IndexTokenizer {
 public:
  void tokenize(const std::string& text, LocalTokens& local) {
    engine::Tokenizer& tokenizer = engine::thread_tokenizer();
    const std::size_t before = local.sequence.size();
    tokenizer.each_word(text, [&](std::string_view word, bool stemmable) {
      auto found = word_ids_.find(word);
      if (found == word_ids_.end()) {
        const TokenId id = intern(local, stemmable ? tokenizer.stem_uncached(word) : word);
        found = word_ids_.emplace(std::string(word), id).first;
      }
      local.sequence.push_back(found->second);
    });
    local.text_sizes.push_back(local.sequence.size() - before);
  }

 private:
  engine::TextMap<TokenId> word_ids_;
};

void check_cancel(const std::atomic<bool>* cancel) {
  if (cancel != nullptr && cancel->load(std::memory_order_relaxed)) throw engine::BuildCancelled();
}

LocalTokens tokenize_range(std::vector<std::string>& texts, std::size_t begin, std::size_t end,
                           const Tokenizer& tokenize, const std::atomic<bool>* cancel) {
  LocalTokens local;
  IndexTokenizer index_tokenizer;
  for (std::size_t text_idx = begin; text_idx < end; ++text_idx) {
    if ((text_idx - begin) % CANCEL_POLL_TEXTS == 0) check_cancel(cancel);
    if (tokenize) {
      tokenize_with(tokenize, texts[text_idx], local);
    } else {
      index_tokenizer.tokenize(texts[text_idx], local);
    }
    std::string().swap(texts[text_idx]);
  }
  return local;
}

std::vector<LocalTokens> tokenize_all(std::vector<std::string>& texts, const Tokenizer& tokenize,
                                      unsigned threads, const std::atomic<bool>* cancel) {
  const std::size_t parts = std::max<std::size_t>(1, std::min<std::size_t>(threads, texts.size()));
  std::vector<std::future<LocalTokens>> futures;
  CpuAccount* account = CpuScope::current();
  for (std::size_t part = 0; part < parts; ++part) {
    const std::size_t begin = texts.size() * part / parts;
    const std::size_t end = texts.size() * (part + 1) / parts;
    futures.push_back(std::async(std::launch::async, [&texts, &tokenize, begin, end, cancel, account] {
      const CpuScope cpu(account);
      return tokenize_range(texts, begin, end, tokenize, cancel);
    }));
  }
  std::vector<LocalTokens> locals;
  for (auto& future : futures) locals.push_back(future.get());  // rethrows tokenizer errors
  return locals;
}

// The sorted vocabulary, and every range's tokens renumbered to its ranks,
// concatenated in text order.
void merge_vocabulary(std::vector<LocalTokens>& locals, Counts& counts, std::vector<TokenId>& sequence,
                      std::vector<std::size_t>& text_sizes) {
  std::vector<std::string> vocabulary;
  for (const LocalTokens& local : locals) {
    for (const auto& entry : local.ids) vocabulary.push_back(entry.first);
  }
  std::sort(vocabulary.begin(), vocabulary.end());
  vocabulary.erase(std::unique(vocabulary.begin(), vocabulary.end()), vocabulary.end());
  if (vocabulary.size() >= std::numeric_limits<TokenId>::max()) {
    throw std::runtime_error("term graph: vocabulary too large");
  }
  std::size_t total_tokens = 0;
  for (const LocalTokens& local : locals) total_tokens += local.sequence.size();
  sequence.reserve(total_tokens);
  for (LocalTokens& local : locals) {
    std::vector<TokenId> rank(local.ids.size());
    for (const auto& [token, local_id] : local.ids) {
      rank[local_id] = static_cast<TokenId>(
          std::lower_bound(vocabulary.begin(), vocabulary.end(), token) - vocabulary.begin());
    }
    for (const TokenId local_id : local.sequence) sequence.push_back(rank[local_id]);
    text_sizes.insert(text_sizes.end(), local.text_sizes.begin(), local.text_sizes.end());
    local = LocalTokens{};
  }
  counts.vocabulary = std::move(vocabulary);
}

// The texts one worker counts, and where its windows start.
struct Range {
  std::size_t first_text = 0;
  std::size_t end_text = 0;
  std::size_t first_token = 0;  // == its first window's index
};

// The partitions one pass counts: [begin, end).
struct Group {
  std::size_t begin = 0;
  std::size_t end = 0;
};

// The tables of the partitions being counted, one lock each.
struct GroupTables {
  explicit GroupTables(Group group) : group(group), tables(group.end - group.begin), locks(group.end - group.begin) {}
  Group group;
  std::vector<PairTable> tables;
  std::vector<std::mutex> locks;
};

// One worker's pass over its texts.
//
// Rather than touching all pairs of every window, it follows the window as
// it slides: a pair is "open" while both tokens are in the window, and when
// one of them leaves, the run of windows that held both is counted at once
// (its length). That is the same count, with a
// fraction of the table updates. Runs of pairs outside the pass's group are
// skipped. Updates are gathered per partition and applied in batches under
// the partition's lock, so each batch works on one cache-sized table.
class RangeCounter {
 public:
  static constexpr std::size_t BATCH = 512;

  // `term_windows`: where to count the windows of each token, or null.
  RangeCounter(GroupTables& tables, std::vector<std::uint32_t>* term_windows)
      : tables_(tables), term_windows_(term_windows), pending_(tables.tables.size()) {}

  void count(const std::vector<TokenId>& sequence, const std::vector<std::size_t>& text_sizes, const Range& range) {
    std::size_t offset = range.first_token;
    for (std::size_t text = range.first_text; text < range.end_text; ++text) {
      const std::size_t size = text_sizes[text];
      count_text(&sequence[offset], size);
      offset += size;
    }
    for (std::size_t idx = 0; idx < pending_.size(); ++idx) flush(idx);
  }

 private:
  // A distinct token of the current window.
  struct Present {
    TokenId token;
    std::uint32_t copies;
    std::uint32_t since;  // first window (within the text) of its current stay
  };

  struct Run {
    std::uint64_t key;
    std::uint32_t windows;
  };

  // Windows i = tokens[i, i + 8) cut at the end, for i in [0, size).
  void count_text(const TokenId* tokens, std::size_t size) {
    window_size_ = 0;
    for (std::size_t pos = 0; pos < std::min(WINDOW_SIZE, size); ++pos) enter(tokens[pos], 0);
    for (std::size_t window = 1; window < size; ++window) {
      leave(tokens[window - 1], static_cast<std::uint32_t>(window));
      if (window + WINDOW_SIZE - 1 < size) enter(tokens[window + WINDOW_SIZE - 1], static_cast<std::uint32_t>(window));
    }
    const auto end = static_cast<std::uint32_t>(size);
    while (window_size_ > 0) close(window_size_ - 1, end);
  }

  void enter(TokenId token, std::uint32_t window) {
    for (std::size_t idx = 0; idx < window_size_; ++idx) {
      if (window_[idx].token == token) {
        ++window_[idx].copies;
        return;
      }
    }
    window_[window_size_++] = {token, 1, window};
  }

  // `token` is no longer in window `window` and later ones (unless another
  // copy of it still is).
  void leave(TokenId token, std::uint32_t window) {
    for (std::size_t idx = 0; idx < window_size_; ++idx) {
      if (window_[idx].token != token) continue;
      if (--window_[idx].copies == 0) close(idx, window);
      return;
    }
  }

  // Counts the runs of window_[idx] alone and with every other present
  // token, ending before window `end`, and removes it.
  void close(std::size_t idx, std::uint32_t end) {
    const Present gone = window_[idx];
    if (term_windows_ != nullptr) (*term_windows_)[gone.token] += end - gone.since;
    window_[idx] = window_[--window_size_];
    const Group group = tables_.group;
    for (std::size_t other = 0; other < window_size_; ++other) {
      const Present& with = window_[other];
      const std::uint64_t key =
          gone.token < with.token ? pair_key(gone.token, with.token) : pair_key(with.token, gone.token);
      const std::size_t partition = partition_of(pair_hash(key));
      if (partition < group.begin || partition >= group.end) continue;
      const std::uint32_t since = std::max(gone.since, with.since);
      std::vector<Run>& batch = pending_[partition - group.begin];
      if (batch.capacity() == 0) batch.reserve(BATCH);
      batch.push_back({key, end - since});
      if (batch.size() == BATCH) flush(partition - group.begin);
    }
  }

  void flush(std::size_t idx) {
    std::vector<Run>& batch = pending_[idx];
    if (batch.empty()) return;
    std::lock_guard lock(tables_.locks[idx]);
    PairTable& table = tables_.tables[idx];
    for (const Run& run : batch) table.add(run.key, pair_hash(run.key), run.windows);
    batch.clear();
  }

  GroupTables& tables_;
  std::vector<std::uint32_t>* term_windows_;
  std::vector<std::vector<Run>> pending_;  // by partition - group.begin
  std::array<Present, WINDOW_SIZE> window_{};
  std::size_t window_size_ = 0;
};

// Contiguous runs of texts with about the same number of tokens each.
std::vector<Range> split_ranges(const std::vector<std::size_t>& text_sizes, std::size_t total, unsigned parts) {
  std::vector<Range> ranges;
  Range current;
  std::size_t tokens = 0;
  for (std::size_t text = 0; text < text_sizes.size(); ++text) {
    tokens += text_sizes[text];
    const std::size_t target = total * (ranges.size() + 1) / parts;
    if (tokens >= target && ranges.size() + 1 < parts) {
      current.end_text = text + 1;
      ranges.push_back(current);
      current = Range{text + 1, text + 1, tokens};
    }
  }
  current.end_text = text_sizes.size();
  ranges.push_back(current);
  return ranges;
}

// The pairs of `table` sharing at least `min_windows` windows, by key.
std::vector<KeptPair> kept_pairs(const PairTable& table, std::uint32_t min_windows) {
  std::size_t kept = 0;
  for (const PairCount& slot : table.slots()) kept += slot.key != 0 && slot.count >= min_windows ? 1 : 0;
  std::vector<KeptPair> pairs;
  pairs.reserve(kept);
  for (const PairCount& slot : table.slots()) {
    if (slot.key != 0 && slot.count >= min_windows)
      pairs.push_back({key_first(slot.key), key_second(slot.key), slot.count});
  }
  std::sort(pairs.begin(), pairs.end(), [](const KeptPair& x, const KeptPair& y) { return x.key() < y.key(); });
  return pairs;
}

// Counts the pairs of one group of partitions over all texts, and keeps
// those sharing enough windows. Returns how many distinct pairs it met.
std::size_t count_group(const std::vector<TokenId>& sequence, const std::vector<std::size_t>& text_sizes,
                        const std::vector<Range>& ranges, Group group, bool first_pass,
                        const CountOptions& options, Counts& counts) {
  GroupTables tables(group);
  std::vector<std::vector<std::uint32_t>> partial(first_pass ? ranges.size() : 0);
  std::vector<std::future<void>> workers;
  CpuAccount* account = CpuScope::current();
  for (std::size_t worker = 0; worker < ranges.size(); ++worker) {
    std::vector<std::uint32_t>* term_windows = nullptr;
    if (first_pass) {
      partial[worker].assign(counts.vocabulary.size(), 0);
      term_windows = &partial[worker];
    }
    workers.push_back(std::async(std::launch::async, [&, term_windows, account, range = ranges[worker]] {
      const CpuScope cpu(account);
      RangeCounter(tables, term_windows).count(sequence, text_sizes, range);
    }));
  }
  for (auto& worker : workers) worker.get();
  for (const std::vector<std::uint32_t>& windows : partial) {
    for (std::size_t id = 0; id < windows.size(); ++id) counts.term_windows[id] += windows[id];
  }
  std::size_t met = 0;
  for (std::size_t idx = 0; idx < tables.tables.size(); ++idx) {
    met += tables.tables[idx].size();
    if (options.every_pair) options.every_pair(tables.tables[idx]);
    counts.partitions[group.begin + idx] = kept_pairs(tables.tables[idx], options.min_windows);
    tables.tables[idx] = PairTable();
  }
  return met;
}

// How many partitions the next pass takes: all of them when no budget is
// set or even the most pairs the tokens could form fit in it; else as many
// as the density met so far says fit. Before any is known, text yields about
// one distinct pair per token or fewer.
std::size_t next_group_size(const CountOptions& options, std::size_t tokens, std::size_t done, std::size_t met) {
  const std::size_t left = PARTITIONS - done;
  if (options.pairs_per_pass == 0) return left;
  if (done == 0 && tokens * (WINDOW_SIZE - 1) <= options.pairs_per_pass) return left;
  const double pairs = done == 0 ? static_cast<double>(tokens) : static_cast<double>(met);
  const double per_partition = std::max(1.0, pairs / static_cast<double>(done == 0 ? PARTITIONS : done));
  const auto fit = static_cast<std::size_t>(static_cast<double>(options.pairs_per_pass) / per_partition);
  return std::clamp<std::size_t>(fit, 1, left);
}

void count_pairs(const std::vector<TokenId>& sequence, const std::vector<std::size_t>& text_sizes,
                 const CountOptions& options, Counts& counts) {
  counts.partitions.assign(PARTITIONS, {});
  counts.term_windows.assign(counts.vocabulary.size(), 0);
  const std::vector<Range> ranges = split_ranges(text_sizes, sequence.size(), std::max(1u, options.threads));
  std::size_t done = 0;
  std::size_t met = 0;
  while (done < PARTITIONS) {
    check_cancel(options.cancel);
    const Group group{done, done + next_group_size(options, sequence.size(), done, met)};
    met += count_group(sequence, text_sizes, ranges, group, done == 0, options, counts);
    done = group.end;
    ++counts.passes;
  }
}

}  // namespace

std::uint64_t pair_hash(std::uint64_t key) {
  key ^= key >> 33;
  key *= 0xff51afd7ed558ccdULL;
  key ^= key >> 33;
  key *= 0xc4ceb9fe1a85ec53ULL;
  key ^= key >> 33;
  return key;
}

PairTable::PairTable() : slots_(std::size_t{1} << INITIAL_BITS), bits_(INITIAL_BITS) {}

void PairTable::add(std::uint64_t key, std::uint64_t hash, std::uint32_t windows) {
  if (static_cast<double>(used_ + 1) > MAX_LOAD * static_cast<double>(slots_.size())) grow();
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t idx = hash >> (64 - bits_);; idx = (idx + 1) & mask) {
    Slot& slot = slots_[idx];
    if (slot.key == key) {
      slot.count += windows;
      return;
    }
    if (slot.key == 0) {
      slot = {key, windows};
      ++used_;
      return;
    }
  }
}

std::uint32_t PairTable::count(std::uint64_t key, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t idx = hash >> (64 - bits_);; idx = (idx + 1) & mask) {
    const Slot& slot = slots_[idx];
    if (slot.key == key) return slot.count;
    if (slot.key == 0) return 0;
  }
}

void PairTable::grow() {
  std::vector<Slot> old;
  old.swap(slots_);
  ++bits_;
  slots_.assign(std::size_t{1} << bits_, Slot{});
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (slot.key == 0) continue;
    std::size_t idx = pair_hash(slot.key) >> (64 - bits_);
    while (slots_[idx].key != 0) idx = (idx + 1) & mask;
    slots_[idx] = slot;
  }
}

std::uint32_t Counts::pair_windows(TokenId a, TokenId b) const {
  const std::uint64_t key = a < b ? pair_key(a, b) : pair_key(b, a);
  const std::vector<KeptPair>& pairs = partitions[partition_of(pair_hash(key))];
  auto found = std::lower_bound(pairs.begin(), pairs.end(), key,
                                [](const KeptPair& pair, std::uint64_t wanted) { return pair.key() < wanted; });
  return found != pairs.end() && found->key() == key ? found->count : 0;
}

Counts count_windows(std::vector<std::string>& texts, const Tokenizer& tokenize, const CountOptions& options) {
  const unsigned threads = std::max(1u, options.threads);
  Counts counts;
  std::vector<TokenId> sequence;
  std::vector<std::size_t> text_sizes;
  {
    std::vector<LocalTokens> locals = tokenize_all(texts, tokenize, threads, options.cancel);
    merge_vocabulary(locals, counts, sequence, text_sizes);
  }
  // The texts and the workers' maps are gone: hand their pages back before
  // the count tables take their share.
  malloc_trim(0);
  if (sequence.size() >= std::numeric_limits<std::uint32_t>::max()) {
    throw std::runtime_error("term graph: too many tokens");
  }
  counts.total_windows = sequence.size();
  count_pairs(sequence, text_sizes, options, counts);
  return counts;
}

}  // namespace zirn::term_graph
