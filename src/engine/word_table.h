#pragma once
// Text -> uint32 map for the build's hot loop: open addressing with linear
// probing, keys packed in one arena, the hash and a key's first 8 bytes kept
// in its slot (most words are compared without touching the arena). Several
// times faster than std::unordered_map on short words; insert-only.
// A direct-mapped cache in front keeps the most recently found short words
// in 384 KB (within a core's L2): word frequencies are skewed, so most
// lookups never touch the big table, whose probes miss the caches at 1M
// documents.
// Not thread-safe (even find() updates the cache): one table per thread.

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::engine {

class WordTable {
 public:
  static constexpr std::uint32_t MISSING = 0xFFFFFFFFu;

  WordTable() { slots_.resize(1024); }

  static std::uint64_t hash(std::string_view key) {
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a
    for (char c : key) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h ^ (h >> 29);
  }

  std::uint32_t find(std::string_view key) const { return find(key, hash(key)); }

  std::uint32_t find(std::string_view key, std::uint64_t h) const {
    bool short_key = key.size() <= 8;
    std::uint64_t prefix = prefix_of(key);
    auto hash = static_cast<std::uint32_t>(h);
    Slot& hot = hot_[(h >> 32) & (HOT_SLOTS - 1)];
    if (short_key && hot.length == key.size() && hot.hash == hash && hot.prefix == prefix) return hot.value;
    std::size_t mask = slots_.size() - 1;
    for (std::size_t i = h & mask;; i = (i + 1) & mask) {
      const Slot& slot = slots_[i];
      if (slot.length == EMPTY) return MISSING;
      if (slot.hash != hash || !matches(slot, key)) continue;
      if (short_key) hot = slot;
      return slot.value;
    }
  }

  // REQUIRES: find(key) == MISSING.
  void insert(std::string_view key, std::uint64_t h, std::uint32_t value) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(Slot{prefix_of(key), static_cast<std::uint32_t>(h), value, static_cast<std::uint32_t>(arena_.size()),
               static_cast<std::uint32_t>(key.size())});
    arena_.append(key);
    ++size_;
  }

  std::size_t size() const { return size_; }

 private:
  static constexpr std::uint32_t EMPTY = 0xFFFFFFFFu;
  static constexpr std::size_t HOT_SLOTS = 16384;
  struct Slot {
    std::uint64_t prefix = 0;  // first 8 bytes of the key, zero-padded
    std::uint32_t hash = 0;    // low half of the hash
    std::uint32_t value = 0;
    std::uint32_t offset = 0;  // of the whole key in arena_
    std::uint32_t length = EMPTY;
  };

  static std::uint64_t prefix_of(std::string_view key) {
    std::uint64_t prefix = 0;
    std::memcpy(&prefix, key.data(), key.size() < 8 ? key.size() : 8);
    return prefix;
  }

  bool matches(const Slot& slot, std::string_view key) const {
    if (slot.length != key.size() || slot.prefix != prefix_of(key)) return false;
    return key.size() <= 8 || std::memcmp(arena_.data() + slot.offset + 8, key.data() + 8, key.size() - 8) == 0;
  }

  void place(const Slot& entry) {
    std::size_t mask = slots_.size() - 1;
    std::size_t i = entry.hash & mask;
    while (slots_[i].length != EMPTY) i = (i + 1) & mask;
    slots_[i] = entry;
  }

  void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    for (const Slot& slot : old)
      if (slot.length != EMPTY) place(slot);
  }

  std::vector<Slot> slots_;
  mutable std::vector<Slot> hot_ = std::vector<Slot>(HOT_SLOTS);
  std::string arena_;
  std::size_t size_ = 0;
};

}  // namespace zirn::engine
