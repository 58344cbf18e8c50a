#pragma once
// A bounded reader of OLE2 compound files (Compound File Binary: .msg, .xls,
// .doc). The whole file is held in memory; every sector chain and directory
// walk is checked against the file: sector numbers must lie inside it, a
// chain may visit a sector only once, and no walk can take more steps than
// the file has sectors or directory entries. Declared sizes are never
// trusted for allocation: a stream can never come out larger than the
// sectors that hold it.
//
// Thread-safety: a CompoundFile is immutable after `parse`; const calls may
// run on any number of threads at once.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::readers {

// A file that is not a compound file, or whose structure is damaged.
class CfbError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One entry of the directory.
struct CfbEntry {
  enum class Type : std::uint8_t { unknown = 0, storage = 1, stream = 2, root = 5 };

  std::string name;  // UTF-8
  Type type = Type::unknown;
  std::uint32_t left = 0;
  std::uint32_t right = 0;
  std::uint32_t child = 0;
  std::uint32_t start_sector = 0;
  std::uint64_t size = 0;
};

class CompoundFile {
 public:
  // The directory index of the root storage.
  static constexpr std::uint32_t ROOT = 0;
  // "No entry" in the directory's sibling and child links.
  static constexpr std::uint32_t NO_STREAM = 0xFFFFFFFF;

  // Reads the header, the sector allocation table, the directory and the
  // mini-stream tables of `bytes`. Throws CfbError for anything that is not
  // a well-formed compound file (wrong signature, bad sector size, a table
  // chain that leaves the file or loops).
  static CompoundFile parse(std::string bytes);

  // The directory entries below the storage `storage` (any order the
  // sibling tree gives; each entry once). Throws CfbError when `storage` is
  // no storage or its sibling tree is damaged (a link out of range or a
  // loop).
  std::vector<std::uint32_t> children(std::uint32_t storage) const;

  // The entry reached from the root by `path` ("__substg1.0_0037001F",
  // "ObjectPool/_123/CompObj"), each step compared without regard to case as
  // the format prescribes. nullopt when there is no such entry. Throws
  // CfbError on a damaged sibling tree.
  std::optional<std::uint32_t> find(std::string_view path) const;

  // Whether `path` names a stream.
  bool has_stream(std::string_view path) const;

  // The whole content of stream entry `index`, `size` bytes long, read from
  // the mini stream when the stream is smaller than the cut-off. Throws
  // CfbError when the entry is no stream or its chain is damaged or too
  // short for its size.
  std::string read_stream(std::uint32_t index) const;
  // The same by path; throws CfbError when there is no such stream.
  std::string read_stream(std::string_view path) const;

  const CfbEntry& entry(std::uint32_t index) const { return entries_.at(index); }
  std::size_t entry_count() const { return entries_.size(); }
  std::uint32_t sector_size() const { return sector_size_; }

 private:
  CompoundFile() = default;

  void read_header();
  void read_fat();
  void read_directory();
  void read_mini_tables();

  std::string_view sector(std::uint32_t number) const;
  std::vector<std::uint32_t> chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                   std::uint32_t limit, std::string_view what) const;
  std::string read_chain(std::uint32_t start, std::uint64_t size) const;
  std::string read_mini_chain(std::uint32_t start, std::uint64_t size) const;

  std::string bytes_;
  std::uint32_t sector_size_ = 512;
  std::uint32_t mini_sector_size_ = 64;
  std::uint32_t mini_cutoff_ = 4096;
  std::uint32_t sector_count_ = 0;  // whole or partial sectors after the header
  std::uint32_t directory_start_ = 0;
  std::uint32_t mini_fat_start_ = 0;
  std::uint32_t mini_fat_sectors_ = 0;
  std::uint32_t difat_start_ = 0;
  std::uint32_t difat_sectors_ = 0;
  std::uint32_t fat_sectors_ = 0;
  std::vector<std::uint32_t> fat_;
  std::vector<std::uint32_t> mini_fat_;
  std::string mini_stream_;
  std::vector<CfbEntry> entries_;
};

// UTF-16-LE to UTF-8: unpaired surrogates and a dangling last byte each
// become U+FFFD. Never fails.
std::string utf16le_to_utf8(std::string_view bytes);

// Little-endian integers at `at`; the caller checks the bounds.
inline std::uint16_t le16(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                    (static_cast<unsigned char>(bytes[at + 1]) << 8));
}
inline std::uint32_t le32(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(le16(bytes, at)) | (static_cast<std::uint32_t>(le16(bytes, at + 2)) << 16);
}

}  // namespace zirn::readers
