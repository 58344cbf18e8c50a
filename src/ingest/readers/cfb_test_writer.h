/*
 * Builds a compound-file image in memory from path and data pairs, and returns it with the offsets
 * and sector numbers a test needs to corrupt it. write_cfb builds a tree of Node values from the
 * paths through add_path, packs every stream below the cut-off into a mini stream in 64-byte
 * steps, sizes the FAT to cover itself plus every other sector, and hands out sectors in one
 * increasing run through allocate. It then writes the header, the FAT, the mini FAT, the stream
 * data and the directory. CfbImage's offset helpers hold only because of that allocation order.
 */
#pragma once
// Test helper: writes small OLE2 compound files (version 3, 512-byte
// sectors, or version 4, 4096-byte sectors) from a list of streams, and
// reports where it put things so that tests can damage the result on
// purpose. Layout, in sector order: FAT, directory, mini FAT, mini stream,
// then the large streams. Header-only so that it stays out of the library.

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"

namespace zirn::readers::testing {

struct CfbTestStream {
  std::string path;  // "a/b/c": storages "a" and "b" are made as needed
  std::string data;
};

struct CfbWriteOptions {
  int sector_shift = 9;                 // 9 (version 3) or 12 (version 4)
  std::uint32_t mini_cutoff = 4096;     // streams below it go to the mini stream
  std::vector<std::string> storages;    // extra (empty) storages to create
};

struct CfbImage {
  std::string bytes;
  std::uint32_t sector_size = 512;
  std::uint32_t directory_sector = 0;
  std::uint32_t mini_fat_sector = 0;
  std::map<std::string, std::uint32_t> entry_of;  // path -> directory index
  std::map<std::string, std::uint32_t> start_of;  // stream path -> first (mini) sector

  // Sector n starts one sector past the start of the file, because the header occupies the first
  // sector-sized block. For example, with 512-byte sectors, sector 0 is at 512 and sector 3 at
  // 2048.
  std::size_t sector_offset(std::uint32_t sector) const { return (std::size_t{sector} + 1) * sector_size; }
  // The FAT sectors come first and in order, so FAT[n] sits here.
  std::size_t fat_entry_offset(std::uint32_t n) const { return sector_offset(0) + 4 * std::size_t{n}; }
  // Correct because allocate gives the mini FAT consecutive sectors.
  std::size_t mini_fat_entry_offset(std::uint32_t n) const { return sector_offset(mini_fat_sector) + 4 * std::size_t{n}; }
  std::size_t entry_offset(std::uint32_t index) const { return sector_offset(directory_sector) + 128 * std::size_t{index}; }

  // Writes little-endian, lowest byte first, with no bounds check. `at + 3` must lie inside
  // `bytes`.
  void put32(std::size_t at, std::uint32_t value) {
    for (int byte = 0; byte < 4; ++byte) bytes[at + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
  }
};

// Encodes each code point as one UTF-16 unit, or as a surrogate pair when it is above the 16-bit
// range. For example, 0x10000 becomes 0xD800 followed by 0xDC00.
inline std::string utf16le(std::string_view utf8) {
  std::string out;
  for (char32_t code_point : to_u32(utf8)) {
    auto unit = [&out](std::uint32_t value) {
      out.push_back(static_cast<char>(value & 0xFF));
      out.push_back(static_cast<char>(value >> 8));
    };
    if (code_point < 0x10000) {
      unit(code_point);
    } else {
      code_point -= 0x10000;
      unit(0xD800 + (code_point >> 10));
      unit(0xDC00 + (code_point & 0x3FF));
    }
  }
  return out;
}

namespace cfb_detail {

// END ends a chain and also stands for "no sector" in an empty stream's start. FAT_MARK marks the
// sectors that hold the FAT itself. NONE fills unused FAT slots and absent directory links.
constexpr std::uint32_t END = 0xFFFFFFFE;
constexpr std::uint32_t FAT_MARK = 0xFFFFFFFD;
constexpr std::uint32_t NONE = 0xFFFFFFFF;

// One directory entry under construction. `kids` holds indices into the node vector, in creation
// order. `type` uses the directory codes 1 storage, 2 stream, 5 root.
struct Node {
  std::string name;
  std::string path;
  std::uint8_t type = 2;
  std::vector<std::uint32_t> kids;
  std::string data;
  std::uint32_t start = END;
  bool mini = false;
};

inline void put(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
  for (int byte = 0; byte < width; ++byte) bytes[at + byte] = static_cast<char>((value >> (8 * byte)) & 0xFF);
}

// Returns the existing child of `parent` with exactly this name, compared case-sensitively,
// whatever its type. Otherwise it appends a new node. Because of this, a repeated stream path
// reuses one node, and the later data assigned by write_cfb replaces the earlier.
inline std::uint32_t child_named(std::vector<Node>& nodes, std::uint32_t parent, std::string_view name,
                                 std::uint8_t type) {
  for (const std::uint32_t kid : nodes[parent].kids) {
    if (nodes[kid].name == name) return kid;
  }
  Node node;
  node.name = std::string(name);
  node.path = nodes[parent].path.empty() ? node.name : nodes[parent].path + "/" + node.name;
  node.type = type;
  nodes.push_back(std::move(node));
  const auto index = static_cast<std::uint32_t>(nodes.size() - 1);
  nodes[parent].kids.push_back(index);
  return index;
}

// Walks `path` one slash-separated step at a time from the root, creating intermediate storages as
// needed. For example, "Sub/Deeper/leaf" yields storages Sub and Deeper and then a leaf of
// `leaf_type`.
inline std::uint32_t add_path(std::vector<Node>& nodes, const std::string& path, std::uint8_t leaf_type) {
  std::uint32_t current = 0;
  std::size_t at = 0;
  while (true) {
    const std::size_t slash = path.find('/', at);
    if (slash == std::string::npos) return child_named(nodes, current, path.substr(at), leaf_type);
    current = child_named(nodes, current, path.substr(at, slash - at), 1);
    at = slash + 1;
  }
}

// Ceiling division. 0 bytes give 0 sectors, and 1000 bytes in 64-byte units give 16.
inline std::uint32_t sectors_for(std::size_t bytes, std::size_t unit) {
  return static_cast<std::uint32_t>((bytes + unit - 1) / unit);
}

}  // namespace cfb_detail

// The compound file holding `streams` (and `options.storages`).
inline CfbImage write_cfb(const std::vector<CfbTestStream>& streams, const CfbWriteOptions& options = {}) {
  using namespace cfb_detail;
  if (options.sector_shift != 9 && options.sector_shift != 12) throw std::invalid_argument("sector shift");
  CfbImage image;
  const std::uint32_t ss = 1u << options.sector_shift;
  image.sector_size = ss;
  std::vector<Node> nodes(1);
  nodes[0].name = "Root Entry";
  nodes[0].type = 5;
  for (const std::string& storage : options.storages) add_path(nodes, storage, 1);
  // Storages from the options are added before the streams, so they come first among their
  // parent's kids and so first in the sibling chain.
  for (const CfbTestStream& stream : streams) nodes[add_path(nodes, stream.path, 2)].data = stream.data;

  // Mini stream: small streams, each padded to 64 bytes.
  std::string mini_stream;
  std::vector<std::uint32_t> mini_fat;
  // The root and the storages are skipped by the type test. An empty stream still counts as mini
  // but gets no mini sectors, so its start stays END.
  for (Node& node : nodes) {
    if (node.type != 2 || node.data.size() >= options.mini_cutoff) continue;
    node.mini = true;
    if (node.data.empty()) continue;
    node.start = static_cast<std::uint32_t>(mini_fat.size());
    const std::uint32_t count = sectors_for(node.data.size(), 64);
    // Each mini stream's sectors are consecutive and each links to the next. For example, a
    // 300-byte stream starting at mini sector 0 gets the chain 0→1→2→3→4→END.
    for (std::uint32_t k = 0; k < count; ++k) mini_fat.push_back(k + 1 == count ? END : node.start + k + 1);
    mini_stream += node.data;
    // Padding to whole 64-byte mini sectors keeps the next stream's data at the offset its mini
    // sector number implies.
    mini_stream.resize(mini_fat.size() * 64, '\0');
  }
  // Each directory entry takes 128 bytes, so three nodes need 384 bytes and one 512-byte sector.
  const std::uint32_t dir_count = sectors_for(nodes.size() * 128, ss);
  const std::uint32_t mini_fat_count = sectors_for(mini_fat.size() * 4, ss);
  const std::uint32_t mini_stream_count = sectors_for(mini_stream.size(), ss);
  std::uint32_t big_count = 0;
  for (const Node& node : nodes) {
    if (node.type == 2 && !node.mini) big_count += sectors_for(node.data.size(), ss);
  }
  const std::uint32_t others = dir_count + mini_fat_count + mini_stream_count + big_count;
  // Finds the smallest FAT that can describe its own sectors plus all others. With 512-byte
  // sectors, each holding 128 entries, and others = 200: one sector gives 128 < 201, and two give
  // 256 ≥ 202, so fat_count is 2.
  std::uint32_t fat_count = 1;
  while (fat_count * (ss / 4) < fat_count + others) ++fat_count;
  // The header has 109 slots listing FAT sectors, and no DIFAT sectors are written, so a larger
  // FAT cannot be described.
  if (fat_count > 109) throw std::invalid_argument("test CFB too large for a header-only FAT list");

  std::vector<std::uint32_t> fat(fat_count * (ss / 4), NONE);
  std::uint32_t next = 0;
  // Hands out `count` sectors starting at `next`. With a nonzero `mark_as`, every FAT entry gets
  // that mark; otherwise the sectors are chained in order and end with END. A count of 0 returns
  // END and uses nothing.
  auto allocate = [&](std::uint32_t count, std::uint32_t mark_as) {
    const std::uint32_t first = count == 0 ? END : next;
    for (std::uint32_t k = 0; k < count; ++k, ++next) fat[next] = mark_as != 0 ? mark_as : (k + 1 == count ? END : next + 1);
    return first;
  };
  // The call order fixes the layout: FAT from sector 0, then directory, mini FAT, mini stream and
  // the large streams in node order. fat_entry_offset and the other helpers depend on it.
  allocate(fat_count, FAT_MARK);
  image.directory_sector = allocate(dir_count, 0);
  image.mini_fat_sector = allocate(mini_fat_count, 0);
  // The root entry's chain holds the mini stream.
  nodes[0].start = allocate(mini_stream_count, 0);
  for (Node& node : nodes) {
    if (node.type == 2 && !node.mini) node.start = allocate(sectors_for(node.data.size(), ss), 0);
  }

  std::string& out = image.bytes;
  // Zero-filling leaves name terminators, unused entry fields and padding at zero without further
  // writes.
  out.assign(ss + std::size_t{next} * ss, '\0');
  out.replace(0, 8, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1");
  put(out, 24, 0x3E, 2);
  put(out, 26, options.sector_shift == 9 ? 3 : 4, 2);
  put(out, 28, 0xFFFE, 2);
  put(out, 30, options.sector_shift, 2);
  put(out, 32, 6, 2);
  // Version-3 files keep the directory sector count at 0; only version 4 records it.
  put(out, 40, options.sector_shift == 9 ? 0 : dir_count, 4);
  put(out, 44, fat_count, 4);
  put(out, 48, image.directory_sector, 4);
  put(out, 56, options.mini_cutoff, 4);
  put(out, 60, mini_fat_count == 0 ? END : image.mini_fat_sector, 4);
  put(out, 64, mini_fat_count, 4);
  put(out, 68, END, 4);
  put(out, 72, 0, 4);
  // The FAT sectors are 0 to fat_count-1, so slot k lists sector k, and the remaining slots are
  // NONE.
  for (std::uint32_t slot = 0; slot < 109; ++slot) put(out, 76 + 4 * slot, slot < fat_count ? slot : NONE, 4);
  for (std::size_t k = 0; k < fat.size(); ++k) put(out, image.sector_offset(0) + 4 * k, fat[k], 4);
  for (std::size_t k = 0; k < mini_fat.size(); ++k) put(out, image.mini_fat_entry_offset(static_cast<std::uint32_t>(k)), mini_fat[k], 4);
  if (mini_stream_count != 0) out.replace(image.sector_offset(nodes[0].start), mini_stream.size(), mini_stream);

  // Each kid's right link points to its next sibling and every left link is NONE, so siblings form
  // a right-leaning chain. For example, root kids [1, 2] give right[1] = 2 and right[2] = NONE.
  std::vector<std::uint32_t> right(nodes.size(), NONE);
  for (const Node& node : nodes) {
    for (std::size_t kid = 0; kid + 1 < node.kids.size(); ++kid) right[node.kids[kid]] = node.kids[kid + 1];
  }
  for (std::uint32_t index = 0; index < nodes.size(); ++index) {
    Node& node = nodes[index];
    const std::size_t at = image.entry_offset(index);
    const std::string name = utf16le(node.name);
    out.replace(at, name.size(), name);
    // The recorded name length counts the UTF-16 bytes plus a 2-byte terminator, which the zero
    // fill already supplies.
    put(out, at + 64, name.size() + 2, 2);
    out[at + 66] = static_cast<char>(node.type);
    out[at + 67] = 1;  // black
    put(out, at + 68, NONE, 4);
    put(out, at + 72, right[index], 4);
    put(out, at + 76, node.kids.empty() ? NONE : node.kids.front(), 4);
    // The root's size is the mini stream's padded length. Storages are written with start 0 and
    // size 0.
    const std::uint64_t size = index == 0 ? mini_stream.size() : node.data.size();
    put(out, at + 116, node.type == 1 ? 0 : node.start, 4);
    put(out, at + 120, size, 8);
    if (node.type == 2 && !node.mini && !node.data.empty()) out.replace(image.sector_offset(node.start), node.data.size(), node.data);
    // The root is left out of entry_of. start_of is END for an empty stream, and a mini sector
    // number for a stream below the cut-off.
    if (index != 0) image.entry_of[node.path] = index;
    if (node.type == 2) image.start_of[node.path] = node.start;
  }
  // Unused directory slots are empty entries with no links.
  for (std::size_t index = nodes.size(); index < std::size_t{dir_count} * ss / 128; ++index) {
    const std::size_t at = image.entry_offset(static_cast<std::uint32_t>(index));
    put(out, at + 68, NONE, 4);
    put(out, at + 72, NONE, 4);
    put(out, at + 76, NONE, 4);
  }
  return image;
}

}  // namespace zirn::readers::testing
