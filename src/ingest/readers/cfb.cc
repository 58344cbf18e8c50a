/*
 * Parses an OLE2 compound file held in memory and reads its streams. parse runs header, FAT,
 * directory and mini tables in that order, each step using what the one before set up: sector
 * sizes and counts, the FAT, then the root entry. Streams below the mini cutoff live in the mini
 * stream, which is the root entry's own data, and follow the mini FAT; larger ones follow the FAT.
 * Each chain and directory tree walk checks bounds and repeats and throws CfbError instead of
 * reading outside the file. find resolves slash-separated paths case-insensitively by way of
 * children.
 */
#include "ingest/readers/cfb.h"

#include <algorithm>

#include "common/text.h"

namespace zirn::readers {
namespace {

// The first eight bytes of every compound file, compared by read_header.
constexpr std::string_view SIGNATURE = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::size_t HEADER_BYTES = 512;
// The header holds the first 109 FAT sector locations from offset 76, which fills it to 76 + 109 ×
// 4 = 512 bytes.
constexpr std::size_t HEADER_DIFAT_ENTRIES = 109;
// A 512-byte sector thus holds 4 directory entries and a 4096-byte one 32.
constexpr std::size_t ENTRY_BYTES = 128;

// Special sector numbers; everything above MAX_REGULAR is one of them.
constexpr std::uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr std::uint32_t FREE_SECTOR = 0xFFFFFFFF;
// Also caps sector_count_, so no counted sector number reaches a special value.
constexpr std::uint32_t MAX_REGULAR = 0xFFFFFFFA;

// Applied to both sides of each name comparison, so lookups ignore case.
std::string upper(std::string_view name) { return to_upper(name); }

// Empty steps from leading, trailing or doubled slashes are dropped: "/Workbook//x/" yields
// Workbook and x, and an empty path yields no steps.
std::vector<std::string_view> path_steps(std::string_view path) {
  std::vector<std::string_view> steps;
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > at) steps.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  return steps;
}

// Only whole 4-byte entries are taken; leftover bytes of a short last sector are ignored.
void append_u32_entries(std::vector<std::uint32_t>& table, std::string_view sector_bytes) {
  for (std::size_t at = 0; at + 4 <= sector_bytes.size(); at += 4) table.push_back(le32(sector_bytes, at));
}

}  // namespace

// A high surrogate followed by a low one combines into one code point; any other surrogate, and a
// final odd byte, each become U+FFFD. The units D83D then DE00 give U+1F600.
std::string utf16le_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t at = 0;
  while (at + 2 <= bytes.size()) {
    const char32_t unit = le16(bytes, at);
    at += 2;
    if (unit < 0xD800 || unit > 0xDFFF) {
      append_utf8(out, unit);
      continue;
    }
    const bool high = unit <= 0xDBFF;
    if (high && at + 2 <= bytes.size()) {
      const char32_t low = le16(bytes, at);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        at += 2;
        continue;
      }
    }
    append_utf8(out, 0xFFFD);  // an unpaired surrogate
  }
  if (at < bytes.size()) append_utf8(out, 0xFFFD);  // an odd last byte
  return out;
}

CompoundFile CompoundFile::parse(std::string bytes) {
  CompoundFile file;
  file.bytes_ = std::move(bytes);
  file.read_header();
  file.read_fat();
  file.read_directory();
  file.read_mini_tables();
  return file;
}

void CompoundFile::read_header() {
  const std::string_view data = bytes_;
  if (data.size() < HEADER_BYTES || data.substr(0, SIGNATURE.size()) != SIGNATURE) {
    throw CfbError("not an OLE2 compound file (bad signature)");
  }
  // The byte order mark at offset 28 must read 0xFFFE as little-endian.
  if (le16(data, 28) != 0xFFFE) throw CfbError("not an OLE2 compound file (bad byte order mark)");
  const std::uint16_t sector_shift = le16(data, 30);
  const std::uint16_t mini_shift = le16(data, 32);
  // Only 512- and 4096-byte sectors and 64-byte mini sectors are accepted.
  if (sector_shift != 9 && sector_shift != 12) {
    throw CfbError("unsupported sector size 2^" + std::to_string(sector_shift));
  }
  if (mini_shift != 6) throw CfbError("unsupported mini sector size 2^" + std::to_string(mini_shift));
  sector_size_ = 1u << sector_shift;
  mini_sector_size_ = 1u << mini_shift;
  // The header takes the first sector-sized slot and the rest rounds up to whole sectors, the last
  // possibly partial: a 1512-byte file with 512-byte sectors has 1000 bytes after the header, so 2
  // sectors.
  const std::size_t after_header = data.size() > sector_size_ ? data.size() - sector_size_ : 0;
  sector_count_ = static_cast<std::uint32_t>(
      std::min<std::size_t>((after_header + sector_size_ - 1) / sector_size_, MAX_REGULAR));
  fat_sectors_ = le32(data, 44);
  directory_start_ = le32(data, 48);
  mini_cutoff_ = le32(data, 56);
  mini_fat_start_ = le32(data, 60);
  mini_fat_sectors_ = le32(data, 64);
  difat_start_ = le32(data, 68);
  difat_sectors_ = le32(data, 72);
  // Checking this here keeps the later FAT reserve bounded by the file's size.
  if (fat_sectors_ > sector_count_) throw CfbError("header claims more FAT sectors than the file holds");
}

std::string_view CompoundFile::sector(std::uint32_t number) const {
  if (number >= sector_count_) throw CfbError("sector " + std::to_string(number) + " lies outside the file");
  // Sector n starts at (n + 1) × sector_size_ because the header fills slot 0, so sector 0 of a
  // 512-byte-sector file is at byte 512.
  const std::size_t offset = (static_cast<std::size_t>(number) + 1) * sector_size_;
  return std::string_view(bytes_).substr(offset, sector_size_);  // the last one may be partial
}

void CompoundFile::read_fat() {
  std::vector<std::uint32_t> fat_locations;
  const std::string_view data = bytes_;
  for (std::size_t slot = 0; slot < HEADER_DIFAT_ENTRIES && fat_locations.size() < fat_sectors_; ++slot) {
    fat_locations.push_back(le32(data, 76 + 4 * slot));
  }
  // Further FAT locations sit in the DIFAT chain: each sector holds
  // locations and, in its last slot, the next DIFAT sector.
  std::vector<bool> visited(sector_count_, false);
  std::uint32_t next = difat_start_;
  for (std::uint32_t step = 0; fat_locations.size() < fat_sectors_; ++step) {
    // The DIFAT chain must supply the missing locations within difat_sectors_ steps and without
    // revisiting a sector.
    if (step >= difat_sectors_ || next >= sector_count_) throw CfbError("DIFAT chain ends before all FAT sectors");
    if (visited[next]) throw CfbError("DIFAT chain loops");
    visited[next] = true;
    const std::string_view difat = sector(next);
    // The last slot is the link, so a 512-byte DIFAT sector holds 127 locations.
    const std::size_t slots = sector_size_ / 4 - 1;
    for (std::size_t slot = 0; slot < slots && fat_locations.size() < fat_sectors_; ++slot) {
      fat_locations.push_back(le32(difat, 4 * slot));
    }
    next = le32(difat, 4 * slots);
  }
  fat_.reserve(static_cast<std::size_t>(fat_sectors_) * (sector_size_ / 4));
  // Each FAT sector adds sector_size_ / 4 entries; entry n names the sector after n in its chain.
  for (const std::uint32_t location : fat_locations) append_u32_entries(fat_, sector(location));
}

// Follows table from start until END_OF_CHAIN, giving an empty chain when start is END_OF_CHAIN.
// bound keeps each number inside both the table and limit, so FREE_SECTOR and the other special
// values fail the bounds test, and visited catches cycles, so a chain has at most bound sectors.
std::vector<std::uint32_t> CompoundFile::chain(std::uint32_t start, const std::vector<std::uint32_t>& table,
                                               std::uint32_t limit, std::string_view what) const {
  std::vector<std::uint32_t> sectors;
  const std::size_t bound = std::min<std::size_t>(limit, table.size());
  std::vector<bool> visited(bound, false);
  for (std::uint32_t current = start; current != END_OF_CHAIN; current = table[current]) {
    if (current >= bound) {
      throw CfbError(std::string(what) + " chain leaves the file at sector " + std::to_string(current));
    }
    if (visited[current]) throw CfbError(std::string(what) + " chain loops at sector " + std::to_string(current));
    visited[current] = true;
    sectors.push_back(current);
  }
  return sectors;
}

// Copies whole sectors until size bytes are reached, cutting the last one: with 512-byte sectors a
// 1000-byte stream takes 512 then 488. Sectors past size are ignored and a short chain throws. The
// reserve is capped by the chain length, so a large declared size by itself reserves no more than
// the chain can fill.
std::string CompoundFile::read_chain(std::uint32_t start, std::uint64_t size) const {
  const std::vector<std::uint32_t> sectors = chain(start, fat_, sector_count_, "sector");
  std::string out;
  out.reserve(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(sectors.size()) * sector_size_));
  for (const std::uint32_t number : sectors) {
    if (out.size() >= size) break;
    const std::string_view slice = sector(number);
    out.append(slice.substr(0, std::min<std::uint64_t>(slice.size(), size - out.size())));
  }
  if (out.size() < size) throw CfbError("stream is shorter than its declared size");
  return out;
}

std::string CompoundFile::read_mini_chain(std::uint32_t start, std::uint64_t size) const {
  // Only whole 64-byte units count, so a 200-byte mini stream has 3 mini sectors and every append
  // below stays inside it.
  const auto mini_sectors = static_cast<std::uint32_t>(mini_stream_.size() / mini_sector_size_);
  const std::vector<std::uint32_t> sectors = chain(start, mini_fat_, mini_sectors, "mini sector");
  std::string out;
  out.reserve(std::min<std::uint64_t>(size, static_cast<std::uint64_t>(sectors.size()) * mini_sector_size_));
  for (const std::uint32_t number : sectors) {
    if (out.size() >= size) break;
    const std::size_t take = std::min<std::uint64_t>(mini_sector_size_, size - out.size());
    out.append(mini_stream_, static_cast<std::size_t>(number) * mini_sector_size_, take);
  }
  if (out.size() < size) throw CfbError("mini stream is shorter than its declared size");
  return out;
}

void CompoundFile::read_directory() {
  const std::vector<std::uint32_t> sectors = chain(directory_start_, fat_, sector_count_, "directory");
  const bool wide_sizes = sector_size_ != 512;  // 512-byte files may leave junk in the high half
  for (const std::uint32_t number : sectors) {
    const std::string_view data = sector(number);
    for (std::size_t at = 0; at + ENTRY_BYTES <= data.size(); at += ENTRY_BYTES) {
      CfbEntry entry;
      // The name length at offset 64 counts bytes including the terminating null and is capped at
      // the 64-byte name field; a length of 18 gives 8 UTF-16 units.
      const std::size_t name_bytes = std::min<std::size_t>(le16(data, at + 64), 64);
      const std::size_t units = name_bytes >= 2 ? name_bytes / 2 - 1 : 0;
      entry.name = utf16le_to_utf8(data.substr(at, units * 2));
      entry.type = static_cast<CfbEntry::Type>(static_cast<unsigned char>(data[at + 66]));
      entry.left = le32(data, at + 68);
      entry.right = le32(data, at + 72);
      entry.child = le32(data, at + 76);
      entry.start_sector = le32(data, at + 116);
      entry.size = le32(data, at + 120);
      if (wide_sizes) entry.size |= static_cast<std::uint64_t>(le32(data, at + 124)) << 32;
      // An entry's index in entries_ is its position in the directory, the numbering the left,
      // right and child links use.
      entries_.push_back(std::move(entry));
    }
  }
  // read_mini_tables and find both start from entry ROOT.
  if (entries_.empty() || entries_[ROOT].type != CfbEntry::Type::root) {
    throw CfbError("compound file has no root entry");
  }
}

void CompoundFile::read_mini_tables() {
  const CfbEntry& root = entries_[ROOT];
  // A root without data leaves mini_stream_ and mini_fat_ empty; any later mini stream read then
  // throws, since its bound is 0.
  if (root.start_sector == END_OF_CHAIN || root.size == 0) return;
  // The mini stream is read through the regular FAT, like any large stream.
  mini_stream_ = read_chain(root.start_sector, root.size);
  if (mini_fat_sectors_ == 0 || mini_fat_start_ == END_OF_CHAIN) return;
  for (const std::uint32_t number : chain(mini_fat_start_, fat_, sector_count_, "mini FAT")) {
    append_u32_entries(mini_fat_, sector(number));
  }
}

// The entries under a storage form the tree hanging from its child link; this walks it depth first
// with a stack, pushing right before left so left sides come out first. Marking the storage itself
// visited turns a link back to it into a loop error.
std::vector<std::uint32_t> CompoundFile::children(std::uint32_t storage) const {
  if (storage >= entries_.size()) throw CfbError("directory entry " + std::to_string(storage) + " does not exist");
  const CfbEntry& parent = entries_[storage];
  if (parent.type != CfbEntry::Type::storage && parent.type != CfbEntry::Type::root) {
    throw CfbError("'" + parent.name + "' is not a storage");
  }
  std::vector<std::uint32_t> found;
  std::vector<bool> visited(entries_.size(), false);
  visited[storage] = true;
  std::vector<std::uint32_t> pending;
  if (parent.child != NO_STREAM) pending.push_back(parent.child);
  while (!pending.empty()) {
    const std::uint32_t index = pending.back();
    pending.pop_back();
    if (index >= entries_.size()) throw CfbError("directory link " + std::to_string(index) + " out of range");
    if (visited[index]) throw CfbError("directory tree loops at entry " + std::to_string(index));
    visited[index] = true;
    found.push_back(index);
    const CfbEntry& node = entries_[index];
    if (node.right != NO_STREAM) pending.push_back(node.right);
    if (node.left != NO_STREAM) pending.push_back(node.left);
  }
  return found;
}

std::optional<std::uint32_t> CompoundFile::find(std::string_view path) const {
  std::uint32_t current = ROOT;
  for (const std::string_view step : path_steps(path)) {
    // A step below a stream fails the lookup instead of throwing.
    const CfbEntry::Type type = entries_[current].type;
    if (type != CfbEntry::Type::storage && type != CfbEntry::Type::root) return std::nullopt;
    const std::string wanted = upper(step);
    std::optional<std::uint32_t> match;
    // Scans the storage's children in walk order; the first case-insensitive match wins.
    for (const std::uint32_t index : children(current)) {
      if (upper(entries_[index].name) == wanted) {
        match = index;
        break;
      }
    }
    if (!match) return std::nullopt;
    current = *match;
  }
  // An empty path returns ROOT.
  return current;
}

bool CompoundFile::has_stream(std::string_view path) const {
  const std::optional<std::uint32_t> index = find(path);
  return index && entries_[*index].type == CfbEntry::Type::stream;
}

std::string CompoundFile::read_stream(std::uint32_t index) const {
  if (index >= entries_.size()) throw CfbError("directory entry " + std::to_string(index) + " does not exist");
  const CfbEntry& stream = entries_[index];
  if (stream.type != CfbEntry::Type::stream) throw CfbError("'" + stream.name + "' is not a stream");
  if (stream.size == 0) return "";
  // Below the cutoff the data comes from the mini stream: with a cutoff of 4096, a 3000-byte
  // stream is read in 64-byte mini sectors.
  if (stream.size < mini_cutoff_) return read_mini_chain(stream.start_sector, stream.size);
  return read_chain(stream.start_sector, stream.size);
}

std::string CompoundFile::read_stream(std::string_view path) const {
  const std::optional<std::uint32_t> index = find(path);
  if (!index) throw CfbError("no stream named '" + std::string(path) + "'");
  // A path naming a storage is found but then rejected by the index overload.
  return read_stream(*index);
}

}  // namespace zirn::readers
