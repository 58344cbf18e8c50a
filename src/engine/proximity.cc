#include "engine/proximity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <span>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define ZIRN_PROXIMITY_AVX2 1
#endif

#include "engine/varint.h"

namespace zirn::engine {
namespace {

// Bit i of `starts`: byte i of a block is one of the codes' first bytes; of
// `ends`: byte i ends a token (bit 7 clear). Blocks are 16 or 32 bytes.
struct BlockMasks {
  std::uint32_t starts = 0;
  std::uint32_t ends = 0;
};

// The set bits of `mask`, without a library call (no popcnt instruction
// is assumed).
inline long set_bits(std::uint32_t mask) {
  mask = mask - ((mask >> 1) & 0x55555555u);
  mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
  return static_cast<long>((((mask + (mask >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

// popcnt where the caller's target has it (after inlining), else set_bits.
template <bool POPCNT>
[[gnu::always_inline]] inline long count_bits(std::uint32_t mask) {
  if constexpr (POPCNT) return __builtin_popcount(mask);
  else return set_bits(mask);
}

// The low `count` bits, count <= 32.
constexpr std::uint32_t low_bits(std::size_t count) { return count >= 32 ? ~0u : (1u << count) - 1; }

// The masks of the first `count` bytes only.
inline BlockMasks keep_first(BlockMasks masks, std::size_t count) {
  masks.starts &= low_bits(count);
  masks.ends &= low_bits(count);
  return masks;
}

BlockMasks scalar_masks(const std::uint8_t* bytes, std::size_t count, std::span<const std::uint8_t> firsts) {
  BlockMasks masks;
  for (std::size_t i = 0; i < count; ++i) {
    if (std::find(firsts.begin(), firsts.end(), bytes[i]) != firsts.end()) masks.starts |= 1u << i;
    if (bytes[i] < 0x80) masks.ends |= 1u << i;
  }
  return masks;
}

#if defined(__SSE2__)
inline BlockMasks sse2_masks(const std::uint8_t* bytes, std::span<const std::uint8_t> firsts) {
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  BlockMasks masks;
  for (std::uint8_t first : firsts)
    masks.starts |= static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(first)))));
  masks.ends = ~static_cast<std::uint32_t>(_mm_movemask_epi8(block)) & 0xFFFFu;
  return masks;
}
#endif

#if defined(ZIRN_PROXIMITY_AVX2)
__attribute__((target("avx2,popcnt"))) inline BlockMasks avx2_masks(const std::uint8_t* bytes,
                                                                    std::span<const std::uint8_t> firsts) {
  const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes));
  BlockMasks masks;
  for (std::uint8_t first : firsts)
    masks.starts |= static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(static_cast<char>(first)))));
  masks.ends = ~static_cast<std::uint32_t>(_mm256_movemask_epi8(block));
  return masks;
}

bool cpu_runs_avx2() {
  static const bool runs = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt");
  }();
  return runs;
}
#endif

constexpr int NO_SLOT = -1;
constexpr std::size_t MAX_CODES = MAX_QUERY_TERMS + 1;  // the own words and the phrase's anchor

// A term the scan looks for: its coded bytes, its own-word slot (or
// NO_SLOT), and whether the phrase is checked where it stands.
struct Code {
  std::array<std::uint8_t, 5> bytes;
  std::size_t size;
  int slot;
  bool anchor;
};

Code code_of(TermId term) {
  Code code{};
  code.slot = NO_SLOT;
  while (term >= 0x80) {
    code.bytes[code.size++] = static_cast<std::uint8_t>((term & 0x7F) | 0x80);
    term >>= 7;
  }
  code.bytes[code.size++] = static_cast<std::uint8_t>(term);
  return code;
}

// Everything lives in fixed arrays: the scan runs once per hit.
class Scan {
 public:
  Scan(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t begin)
      : plan_(plan), data_(bytes.data()), begin_(begin), end_(bytes.size()) {}

  Proximity run(ProximityBlocks blocks);

 private:
  void plan_codes();
  std::span<const std::uint8_t> firsts() const { return {firsts_.data(), first_count_}; }
  void scan_scalar();
#if defined(__SSE2__)
  void scan_sse2();
#endif
#if defined(ZIRN_PROXIMITY_AVX2)
  __attribute__((target("avx2,popcnt"))) void scan_avx2();
#endif
  template <std::size_t WIDTH, bool POPCNT>
  bool take_block(std::size_t at, BlockMasks masks);
  void note_slot(long here, int slot);
  // Whether the phrase starts `anchor_` tokens before the token at byte
  // `at`, which is token `here` of the text.
  bool phrase_around(std::size_t at, long here) const;
  bool finished() const { return pairs_left_ == 0 && phrase_found_; }
  void look_at(std::size_t at, long here);

  const QueryPlan& plan_;
  const std::uint8_t* data_;
  std::size_t begin_, end_;
  std::array<Code, MAX_CODES> codes_;
  std::size_t code_count_ = 0;
  std::array<std::uint8_t, MAX_CODES> firsts_;  // distinct first bytes of codes_
  std::size_t first_count_ = 0;
  bool phrase_wanted_ = false;  // plan_.token_ids all known, two or more
  std::size_t anchor_ = 0;      // index in plan_.token_ids of the term checked for it
  std::array<long, MAX_QUERY_TERMS> last_;  // [0, own_terms) only
  std::array<bool, MAX_QUERY_TERMS> found_;
  std::size_t pairs_left_ = 0;
  bool phrase_found_ = true;
  long before_ = 0;          // tokens that end before the block being read
  std::uint32_t carry_ = 1;  // 1 when the byte before that block ends a token (or there is none)
};

// Codes for the own words (when two or more: compound) and for the
// phrase's rarest token (ids fall with document frequency, so the highest).
void Scan::plan_codes() {
  const std::size_t slots = plan_.own_terms;
  if (slots >= 2) {
    pairs_left_ = slots - 1;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      codes_[code_count_] = code_of(plan_.terms[slot].term);
      codes_[code_count_++].slot = static_cast<int>(slot);
      last_[slot] = std::numeric_limits<long>::min() / 2;
      found_[slot] = false;
    }
  }
  const auto& tokens = plan_.token_ids;
  phrase_wanted_ =
      tokens.size() >= 2 && std::all_of(tokens.begin(), tokens.end(), [](const auto& id) { return id.has_value(); });
  if (phrase_wanted_) {
    phrase_found_ = false;
    TermId rarest = *tokens[0];
    for (std::size_t i = 1; i < tokens.size(); ++i)
      if (*tokens[i] > rarest) rarest = *tokens[i], anchor_ = i;
    const Code anchor = code_of(rarest);
    std::size_t known = 0;
    while (known < code_count_ && !(codes_[known].size == anchor.size && codes_[known].bytes == anchor.bytes)) ++known;
    if (known == code_count_) codes_[code_count_++] = anchor;
    codes_[known].anchor = true;
  }
  for (std::size_t i = 0; i < code_count_; ++i) {
    const std::uint8_t first = codes_[i].bytes[0];
    if (std::find(firsts_.begin(), firsts_.begin() + first_count_, first) == firsts_.begin() + first_count_)
      firsts_[first_count_++] = first;
  }
}

void Scan::note_slot(long here, int slot) {
  const auto window = static_cast<long>(COMPOUND_WINDOW);
  const auto at = static_cast<std::size_t>(slot);
  last_[at] = here;
  if (at > 0 && !found_[at - 1] && here - last_[at - 1] <= window) found_[at - 1] = true, --pairs_left_;
  if (at + 1 < plan_.own_terms && !found_[at] && here - last_[at + 1] <= window) found_[at] = true, --pairs_left_;
}

bool Scan::phrase_around(std::size_t at, long here) const {
  if (here < static_cast<long>(anchor_)) return false;
  std::size_t start = at;
  for (std::size_t back = 0; back < anchor_; ++back) {
    std::size_t last_byte = start - 1;  // of the token before
    while (last_byte > begin_ && data_[last_byte - 1] >= 0x80) --last_byte;
    start = last_byte;
  }
  for (const auto& wanted : plan_.token_ids) {
    if (start >= end_ || get_varint(data_, start) != *wanted) return false;
  }
  return true;
}

// A token starts at byte `at` with the first byte of some code.
void Scan::look_at(std::size_t at, long here) {
  for (const Code& code : std::span(codes_).first(code_count_)) {
    if (code.bytes[0] != data_[at] || at + code.size > end_) continue;
    if (std::memcmp(code.bytes.data(), data_ + at, code.size) != 0) continue;
    if (code.slot != NO_SLOT) note_slot(here, code.slot);
    if (code.anchor && !phrase_found_) phrase_found_ = phrase_around(at, here);
  }
}

// Reads the block of WIDTH bytes at `at` (its masks cut to the text);
// false once nothing is left to find. Inlined into each reader, so the
// AVX2 one counts bits with popcnt.
template <std::size_t WIDTH, bool POPCNT>
[[gnu::always_inline]] inline bool Scan::take_block(std::size_t at, BlockMasks masks) {
  // A first byte that follows a byte with bit 7 set is inside a token.
  for (std::uint32_t starts = masks.starts & (masks.ends << 1 | carry_); starts != 0; starts &= starts - 1) {
    const auto bit = static_cast<std::size_t>(std::countr_zero(starts));
    look_at(at + bit, before_ + count_bits<POPCNT>(masks.ends & low_bits(bit)));
  }
  before_ += count_bits<POPCNT>(masks.ends);
  carry_ = masks.ends >> (WIDTH - 1) & 1u;
  return !finished();
}

void Scan::scan_scalar() {
  constexpr std::size_t WIDTH = 32;
  for (std::size_t at = begin_; at < end_; at += WIDTH)
    if (!take_block<WIDTH, false>(at, scalar_masks(data_ + at, std::min(WIDTH, end_ - at), firsts()))) return;
}

#if defined(__SSE2__)
void Scan::scan_sse2() {
  constexpr std::size_t WIDTH = 16;
  std::size_t at = begin_;
  for (; at + WIDTH <= end_; at += WIDTH)
    if (!take_block<WIDTH, false>(at, sse2_masks(data_ + at, firsts()))) return;
  if (at == end_) return;
  std::array<std::uint8_t, WIDTH> tail{};
  std::memcpy(tail.data(), data_ + at, end_ - at);
  take_block<WIDTH, false>(at, keep_first(sse2_masks(tail.data(), firsts()), end_ - at));
}
#endif

#if defined(ZIRN_PROXIMITY_AVX2)
__attribute__((target("avx2,popcnt"))) void Scan::scan_avx2() {
  constexpr std::size_t WIDTH = 32;
  std::size_t at = begin_;
  for (; at + WIDTH <= end_; at += WIDTH)
    if (!take_block<WIDTH, true>(at, avx2_masks(data_ + at, firsts()))) return;
  if (at == end_) return;
  std::array<std::uint8_t, WIDTH> tail{};
  std::memcpy(tail.data(), data_ + at, end_ - at);
  take_block<WIDTH, true>(at, keep_first(avx2_masks(tail.data(), firsts()), end_ - at));
}
#endif

Proximity Scan::run(ProximityBlocks blocks) {
  plan_codes();
  if (code_count_ > 0 && begin_ < end_) {
    switch (blocks) {
#if defined(ZIRN_PROXIMITY_AVX2)
      case ProximityBlocks::avx2: scan_avx2(); break;
#endif
#if defined(__SSE2__)
      case ProximityBlocks::sse2: scan_sse2(); break;
#endif
      default: scan_scalar(); break;
    }
  }
  Proximity out;
  const std::size_t slots = plan_.own_terms;
  if (slots >= 2) out.compound = static_cast<double>(slots - 1 - pairs_left_) / static_cast<double>(slots - 1);
  out.phrase = phrase_wanted_ && phrase_found_;
  return out;
}

ProximityBlocks widest_blocks() {
#if defined(ZIRN_PROXIMITY_AVX2)
  if (cpu_runs_avx2()) return ProximityBlocks::avx2;
#endif
#if defined(__SSE2__)
  return ProximityBlocks::sse2;
#else
  return ProximityBlocks::scalar;
#endif
}

}  // namespace

bool proximity_blocks_run(ProximityBlocks blocks) {
  switch (blocks) {
    case ProximityBlocks::scalar: return true;
    case ProximityBlocks::sse2:
#if defined(__SSE2__)
      return true;
#else
      return false;
#endif
    case ProximityBlocks::avx2:
#if defined(ZIRN_PROXIMITY_AVX2)
      return cpu_runs_avx2();
#else
      return false;
#endif
  }
  return false;
}

Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin) {
  static const ProximityBlocks widest = widest_blocks();
  return Scan(plan, bytes, text_begin).run(widest);
}

Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin,
                         ProximityBlocks blocks) {
  return Scan(plan, bytes, text_begin).run(blocks);
}

}  // namespace zirn::engine
