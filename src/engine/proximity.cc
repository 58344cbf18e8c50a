#include "engine/proximity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/varint.h"

namespace zirn::engine {
namespace {

// The scan reads the coded text this many bytes at a time.
constexpr std::size_t BLOCK = 16;

// Bit i of `starts`: byte i of a block is one of `firsts`; of `ends`: byte i
// ends a token (bit 7 clear). Only the block's first `count` bytes count.
struct BlockMasks {
  std::uint32_t starts = 0;
  std::uint32_t ends = 0;
};

// The set bits of `mask`, without a library call (no popcnt instruction
// is assumed).
long set_bits(std::uint32_t mask) {
  mask = mask - ((mask >> 1) & 0x55555555u);
  mask = (mask & 0x33333333u) + ((mask >> 2) & 0x33333333u);
  return static_cast<long>((((mask + (mask >> 4)) & 0x0F0F0F0Fu) * 0x01010101u) >> 24);
}

BlockMasks block_masks(const std::uint8_t* bytes, std::size_t count, std::span<const std::uint8_t> firsts) {
  BlockMasks masks;
#if defined(__SSE2__)
  std::array<std::uint8_t, BLOCK> tail{};
  if (count < BLOCK) bytes = static_cast<const std::uint8_t*>(std::memcpy(tail.data(), bytes, count));
  const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
  for (std::uint8_t first : firsts)
    masks.starts |= static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(static_cast<char>(first)))));
  masks.ends = ~static_cast<std::uint32_t>(_mm_movemask_epi8(block));
#else
  for (std::size_t i = 0; i < count; ++i) {
    if (std::find(firsts.begin(), firsts.end(), bytes[i]) != firsts.end()) masks.starts |= 1u << i;
    if (bytes[i] < 0x80) masks.ends |= 1u << i;
  }
#endif
  const std::uint32_t valid = (1u << count) - 1;
  masks.starts &= valid;
  masks.ends &= valid;
  return masks;
}

constexpr int NO_SLOT = -1;

// A term the scan looks for: its coded bytes, its own-word slot (or
// NO_SLOT), and whether the phrase is checked where it stands.
struct Code {
  std::array<std::uint8_t, 5> bytes{};
  std::size_t size = 0;
  int slot = NO_SLOT;
  bool anchor = false;
};

Code code_of(TermId term) {
  Code code;
  while (term >= 0x80) {
    code.bytes[code.size++] = static_cast<std::uint8_t>((term & 0x7F) | 0x80);
    term >>= 7;
  }
  code.bytes[code.size++] = static_cast<std::uint8_t>(term);
  return code;
}

class Scan {
 public:
  Scan(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t begin)
      : plan_(plan), data_(bytes.data()), begin_(begin), end_(bytes.size()) {}

  Proximity run();

 private:
  void plan_codes();
  void note_slot(long here, int slot);
  // Whether the phrase starts `anchor_` tokens before the token at byte
  // `at`, which is token `here` of the text.
  bool phrase_around(std::size_t at, long here) const;
  bool finished() const { return pairs_left_ == 0 && phrase_found_; }
  void look_at(std::size_t at, long here);

  const QueryPlan& plan_;
  const std::uint8_t* data_;
  std::size_t begin_, end_;
  std::vector<Code> codes_;
  std::vector<std::uint8_t> firsts_;  // distinct first bytes of codes_
  std::vector<TermId> phrase_;        // the query's token ids, when the phrase is wanted
  std::size_t anchor_ = 0;            // index in phrase_ of the term checked for it
  std::array<long, MAX_QUERY_TERMS> last_{};
  std::array<bool, MAX_QUERY_TERMS> found_{};
  std::size_t pairs_left_ = 0;
  bool phrase_found_ = true;
};

// Codes for the own words (when two or more: compound) and for the
// phrase's rarest token (ids fall with document frequency, so the highest).
void Scan::plan_codes() {
  const std::size_t slots = plan_.own_terms;
  if (slots >= 2) {
    pairs_left_ = slots - 1;
    for (std::size_t slot = 0; slot < slots; ++slot) {
      codes_.push_back(code_of(plan_.terms[slot].term));
      codes_.back().slot = static_cast<int>(slot);
    }
  }
  const auto& tokens = plan_.token_ids;
  const bool want_phrase =
      tokens.size() >= 2 && std::all_of(tokens.begin(), tokens.end(), [](const auto& id) { return id.has_value(); });
  if (want_phrase) {
    phrase_found_ = false;
    for (const auto& id : tokens) phrase_.push_back(*id);
    anchor_ = static_cast<std::size_t>(std::max_element(phrase_.begin(), phrase_.end()) - phrase_.begin());
    Code anchor = code_of(phrase_[anchor_]);
    auto same = [&](const Code& code) { return code.size == anchor.size && code.bytes == anchor.bytes; };
    auto known = std::find_if(codes_.begin(), codes_.end(), same);
    if (known == codes_.end()) known = codes_.insert(codes_.end(), anchor);
    known->anchor = true;
  }
  for (const Code& code : codes_)
    if (std::find(firsts_.begin(), firsts_.end(), code.bytes[0]) == firsts_.end()) firsts_.push_back(code.bytes[0]);
  last_.fill(std::numeric_limits<long>::min() / 2);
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
  for (TermId wanted : phrase_) {
    if (start >= end_ || get_varint(data_, start) != wanted) return false;
  }
  return true;
}

// A token starts at byte `at` with the first byte of some code.
void Scan::look_at(std::size_t at, long here) {
  for (const Code& code : codes_) {
    if (code.bytes[0] != data_[at] || at + code.size > end_) continue;
    if (std::memcmp(code.bytes.data(), data_ + at, code.size) != 0) continue;
    if (code.slot != NO_SLOT) note_slot(here, code.slot);
    if (code.anchor && !phrase_found_) phrase_found_ = phrase_around(at, here);
  }
}

Proximity Scan::run() {
  plan_codes();
  long before = 0;  // tokens that end before the word at `at`
  for (std::size_t at = begin_; at < end_ && !codes_.empty() && !finished(); at += BLOCK) {
    const BlockMasks masks = block_masks(data_ + at, std::min(BLOCK, end_ - at), firsts_);
    for (std::uint32_t starts = masks.starts; starts != 0; starts &= starts - 1) {
      const int bit = std::countr_zero(starts);
      const std::size_t byte = at + static_cast<std::size_t>(bit);
      if (byte > begin_ && data_[byte - 1] >= 0x80) continue;  // inside a token
      look_at(byte, before + set_bits(masks.ends & ((1u << bit) - 1)));
    }
    before += set_bits(masks.ends);
  }
  Proximity out;
  const std::size_t slots = plan_.own_terms;
  if (slots >= 2) out.compound = static_cast<double>(slots - 1 - pairs_left_) / static_cast<double>(slots - 1);
  out.phrase = !phrase_.empty() && phrase_found_;
  return out;
}

}  // namespace

Proximity scan_proximity(const QueryPlan& plan, std::span<const std::uint8_t> bytes, std::size_t text_begin) {
  return Scan(plan, bytes, text_begin).run();
}

}  // namespace zirn::engine
