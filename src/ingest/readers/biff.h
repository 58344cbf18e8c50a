#pragma once
// BIFF8 (Excel 97-2003) records: the record walk of a "Workbook" stream and
// the string forms stored in it. Everything works on views into the stream,
// checks every length against the bytes that are really there, and throws
// BiffError for anything truncated or malformed. Stateless helpers; safe on
// any number of threads.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

class BiffError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Record types this reader acts on.
namespace biff {
inline constexpr std::uint16_t BOF = 0x0809;
inline constexpr std::uint16_t END_OF_FILE = 0x000A;
inline constexpr std::uint16_t FILEPASS = 0x002F;
inline constexpr std::uint16_t BOUNDSHEET = 0x0085;
inline constexpr std::uint16_t SST = 0x00FC;
inline constexpr std::uint16_t CONTINUE = 0x003C;
inline constexpr std::uint16_t NUMBER = 0x0203;
inline constexpr std::uint16_t RK = 0x027E;
inline constexpr std::uint16_t MULRK = 0x00BD;
inline constexpr std::uint16_t LABELSST = 0x00FD;
inline constexpr std::uint16_t LABEL = 0x0204;
inline constexpr std::uint16_t RSTRING = 0x00D6;
inline constexpr std::uint16_t BOOLERR = 0x0205;
inline constexpr std::uint16_t FORMULA = 0x0006;
inline constexpr std::uint16_t STRING = 0x0207;

inline constexpr std::uint16_t BIFF8_VERSION = 0x0600;
inline constexpr std::uint16_t GLOBALS_SUBSTREAM = 0x0005;
inline constexpr std::uint16_t WORKSHEET_SUBSTREAM = 0x0010;
}  // namespace biff

struct BiffRecord {
  std::uint16_t type = 0;
  std::string_view data;
  std::size_t offset = 0;  // where the record header starts in the stream
};

// Walks the records of a stream from `offset`.
class BiffRecords {
 public:
  BiffRecords(std::string_view stream, std::size_t offset);

  // The next record, or nullopt at the end of the stream. Throws BiffError
  // when a record's declared length runs past the end.
  std::optional<BiffRecord> next();
  // The next record without moving past it.
  std::optional<BiffRecord> peek() const;

 private:
  std::string_view stream_;
  std::size_t offset_;
};

// Record data split over a record and its CONTINUE records. Character runs
// that cross into a CONTINUE record restart with a new option byte there,
// as the format prescribes; other bytes simply run on.
class BiffSegments {
 public:
  explicit BiffSegments(std::vector<std::string_view> segments) : segments_(std::move(segments)) {}

  bool at_end();
  std::uint8_t u8();
  std::uint16_t u16();
  std::uint32_t u32();
  void skip(std::uint64_t count);
  // `count` characters, 8-bit (Latin-1) or UTF-16-LE as `high_byte` says,
  // as UTF-8.
  std::string characters(std::uint32_t count, bool high_byte);

 private:
  std::string_view take(std::size_t most);

  std::vector<std::string_view> segments_;
  std::size_t segment_ = 0;
  std::size_t at_ = 0;
};

// An XLUnicodeRichExtendedString (SST entry) or XLUnicodeString read from
// `in`, as UTF-8; rich-text runs and phonetic data are skipped.
std::string read_rich_string(BiffSegments& in);
// A string with a 16-bit (`wide_count`) or 8-bit character count.
std::string read_unicode_string(BiffSegments& in, bool wide_count);

// The strings of an SST record and its CONTINUE records. A table that ends
// before its declared count keeps the strings read so far.
std::vector<std::string> read_shared_strings(const std::vector<std::string_view>& segments);

// An RK number (30-bit integer or truncated double, optionally / 100).
double decode_rk(std::uint32_t rk);
// The double stored little-endian at `at`.
double read_double(std::string_view data, std::size_t at);

}  // namespace zirn::readers
