/*
 * Reads BIFF8 records and the string and number forms stored in them, working on views and
 * throwing BiffError when data runs short. BiffRecords walks a stream one record at a time, each
 * record being a 4-byte header followed by its data. The data of a record and its CONTINUE records
 * goes into BiffSegments, whose cursor (segment index plus offset) reads little-endian integers
 * and characters across those boundaries. read_rich_string and read_unicode_string are built on
 * BiffSegments, and read_shared_strings repeats read_rich_string over an SST table. read_double
 * and decode_rk turn cell bytes into doubles.
 */
#include "ingest/readers/biff.h"

#include <cstring>

#include "ingest/readers/cfb.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

// Each record header is a 2-byte type followed by a 2-byte data length.
constexpr std::size_t RECORD_HEADER_BYTES = 4;

// Option bits of the string forms.
constexpr std::uint8_t HIGH_BYTE = 0x01;
constexpr std::uint8_t HAS_PHONETIC = 0x04;
constexpr std::uint8_t HAS_RICH_RUNS = 0x08;
constexpr std::size_t RICH_RUN_BYTES = 4;

BiffError truncated() { return BiffError("string data runs past the end of its record"); }

}  // namespace

BiffRecords::BiffRecords(std::string_view stream, std::size_t offset) : stream_(stream), offset_(offset) {
  // Keeping offset_ within the stream is what lets peek subtract offset_ from the size without
  // wrapping.
  if (offset_ > stream_.size()) throw BiffError("record offset " + std::to_string(offset) + " lies outside the stream");
}

std::optional<BiffRecord> BiffRecords::peek() const {
  // Fewer than four bytes cannot hold a header, so they end the walk instead of raising an error.
  if (stream_.size() - offset_ < RECORD_HEADER_BYTES) return std::nullopt;  // trailing padding
  const std::uint16_t type = le16(stream_, offset_);
  const std::uint16_t length = le16(stream_, offset_ + 2);
  // Compared by subtraction so a large length cannot overflow an addition; in a 100-byte stream at
  // offset 90, 6 bytes follow the header and a length of 10 throws.
  if (stream_.size() - offset_ - RECORD_HEADER_BYTES < length) {
    throw BiffError("record type " + std::to_string(type) + " at offset " + std::to_string(offset_) +
                    " runs past the end of the stream");
  }
  return BiffRecord{type, stream_.substr(offset_ + RECORD_HEADER_BYTES, length), offset_};
}

std::optional<BiffRecord> BiffRecords::next() {
  std::optional<BiffRecord> record = peek();
  // offset_ moves only after peek succeeds, so a throw leaves the walker at the bad record.
  if (record) offset_ += RECORD_HEADER_BYTES + record->data.size();
  return record;
}

// Skips used-up and empty segments, then returns at most `most` bytes from that one segment; a
// read crossing a boundary needs the caller to loop.
std::string_view BiffSegments::take(std::size_t most) {
  while (segment_ < segments_.size() && at_ >= segments_[segment_].size()) {
    ++segment_;
    at_ = 0;
  }
  if (segment_ >= segments_.size()) throw truncated();
  const std::string_view slice = segments_[segment_].substr(at_, most);
  at_ += slice.size();
  return slice;
}

bool BiffSegments::at_end() {
  while (segment_ < segments_.size() && at_ >= segments_[segment_].size()) {
    ++segment_;
    at_ = 0;
  }
  return segment_ >= segments_.size();
}

std::uint8_t BiffSegments::u8() { return static_cast<std::uint8_t>(take(1)[0]); }

// low is stored before the second u8 call so the bytes are read in order, and each may come from a
// different segment.
std::uint16_t BiffSegments::u16() {
  const std::uint16_t low = u8();
  return static_cast<std::uint16_t>(low | (u8() << 8));
}

std::uint32_t BiffSegments::u32() {
  const std::uint32_t low = u16();
  return low | (static_cast<std::uint32_t>(u16()) << 16);
}

// take stops at every segment end, hence the loop.
void BiffSegments::skip(std::uint64_t count) {
  while (count > 0) count -= take(static_cast<std::size_t>(std::min<std::uint64_t>(count, SIZE_MAX))).size();
}

// A new option byte is read whenever the run meets the end of a segment, including when at_
// already sits there on entry. For 5 Latin-1 characters with 3 bytes left, 3 are taken, then the
// next segment's option byte 0x01 switches to two bytes each and 4 more bytes finish the run.
std::string BiffSegments::characters(std::uint32_t count, bool high_byte) {
  std::string out;
  while (count > 0) {
    if (segment_ < segments_.size() && at_ >= segments_[segment_].size()) {
      // A character run that crosses into the next CONTINUE record starts
      // there with an option byte of its own.
      if (segment_ + 1 >= segments_.size()) throw truncated();
      ++segment_;
      at_ = 0;
      high_byte = (u8() & HIGH_BYTE) != 0;
    }
    const std::size_t width = high_byte ? 2 : 1;
    // Capping count at SIZE_MAX / 2 keeps the doubling from overflowing; take may still return
    // less when the segment ends.
    const std::string_view slice = take(std::min<std::size_t>(count, SIZE_MAX / 2) * width);
    if (slice.size() % width != 0) throw BiffError("a 16-bit character is split across records");
    out += high_byte ? utf16le_to_utf8(slice) : latin1_to_utf8(slice);
    // count falls by characters, not bytes: a 6-byte UTF-16 slice lowers it by 3.
    count -= static_cast<std::uint32_t>(slice.size() / width);
  }
  return out;
}

// The fields come in this fixed order: count, option byte, run count if bit 0x08, phonetic size if
// bit 0x04, the characters, then the run and phonetic bytes, which are read past and dropped.
std::string read_rich_string(BiffSegments& in) {
  const std::uint16_t count = in.u16();
  const std::uint8_t options = in.u8();
  const std::uint16_t runs = (options & HAS_RICH_RUNS) != 0 ? in.u16() : 0;
  const std::uint32_t phonetic_bytes = (options & HAS_PHONETIC) != 0 ? in.u32() : 0;
  std::string text = in.characters(count, (options & HIGH_BYTE) != 0);
  // Widening before the multiply keeps the byte count exact.
  in.skip(std::uint64_t{runs} * RICH_RUN_BYTES);
  in.skip(phonetic_bytes);
  return text;
}

// Only the HIGH_BYTE bit of the option byte is used; no run or phonetic fields follow.
std::string read_unicode_string(BiffSegments& in, bool wide_count) {
  const std::uint16_t count = wide_count ? in.u16() : in.u8();
  const std::uint8_t options = in.u8();
  return in.characters(count, (options & HIGH_BYTE) != 0);
}

std::vector<std::string> read_shared_strings(const std::vector<std::string_view>& segments) {
  BiffSegments in(segments);
  (void)in.u32();  // references to the table in the workbook
  const std::uint32_t unique = in.u32();
  std::vector<std::string> strings;
  // Also stops when the segments run out before the declared count.
  for (std::uint32_t index = 0; index < unique && !in.at_end(); ++index) {
    try {
      strings.push_back(read_rich_string(in));
    } catch (const BiffError&) {
      break;  // a table cut short keeps what it had
    }
  }
  return strings;
}

double read_double(std::string_view data, std::size_t at) {
  // The low word comes first, and the assembled bits are copied into the double unchanged.
  const std::uint64_t bits = le32(data, at) | (static_cast<std::uint64_t>(le32(data, at + 4)) << 32);
  double value = 0;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// Bit 1 selects a signed 30-bit integer; otherwise the upper 30 bits are the top of a double whose
// other bits are zero. Bit 0 then divides by 100: 0x197 gives 0x197 >> 2 = 101, then 1.01, and
// 0x3FF00000 gives the double 1.0.
double decode_rk(std::uint32_t rk) {
  double value = 0;
  if ((rk & 0x2) != 0) {
    value = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFC) << 32;
    std::memcpy(&value, &bits, sizeof value);
  }
  return (rk & 0x1) != 0 ? value / 100 : value;
}

}  // namespace zirn::readers
