#include "engine/proximity.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "engine/varint.h"

namespace zirn::engine {
namespace {

static_assert(std::endian::native == std::endian::little, "the scan reads eight coded bytes as one word");

constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
constexpr std::uint64_t LOW_BITS = 0x7F7F7F7F7F7F7F7FULL;
constexpr std::uint64_t EVERY_BYTE = 0x0101010101010101ULL;

// Bit 7 of each byte of `word` that equals `value`, and no other bit.
std::uint64_t bytes_equal(std::uint64_t word, std::uint8_t value) {
  const std::uint64_t diff = word ^ (value * EVERY_BYTE);
  return ~(((diff & LOW_BITS) + LOW_BITS) | diff | LOW_BITS);
}

// How many bytes' bit 7 is set in `flags` (only bit 7 of a byte may be set):
// the bytes summed into the top one (at most 8, no carry).
int flagged_bytes(std::uint64_t flags) { return static_cast<int>(((flags >> 7) * EVERY_BYTE) >> 56); }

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
  for (std::size_t at = begin_; at < end_ && !codes_.empty() && !finished(); at += 8) {
    const std::size_t count = std::min<std::size_t>(8, end_ - at);
    std::uint64_t word = 0;
    std::memcpy(&word, data_ + at, count);
    const std::uint64_t valid = count == 8 ? ~0ULL : (1ULL << (8 * count)) - 1;
    const std::uint64_t ends = ~word & HIGH_BITS & valid;  // a token's last byte has bit 7 clear
    std::uint64_t starts = 0;
    for (std::uint8_t first : firsts_) starts |= bytes_equal(word, first);
    starts &= valid;
    while (starts != 0) {
      const int bit = std::countr_zero(starts);
      starts &= starts - 1;
      const std::size_t byte = at + static_cast<std::size_t>(bit / 8);
      if (byte > begin_ && data_[byte - 1] >= 0x80) continue;  // inside a token
      look_at(byte, before + flagged_bytes(ends & ((1ULL << (bit - 7)) - 1)));
    }
    before += flagged_bytes(ends);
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
