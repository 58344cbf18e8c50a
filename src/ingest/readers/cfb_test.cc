/*
 * Checks CompoundFile against images built by write_cfb. The first tests cover streams whose sizes
 * sit around the mini-stream cut-off and sector boundaries, in both sector sizes, and
 * case-insensitive path lookup and UTF-16 decoding. A table of targeted byte edits then expects
 * each edit to end in CfbError, either from parse or from one read_stream. The edits depend on
 * CfbImage reporting where the writer placed the FAT, the directory, the mini FAT and each
 * stream's first sector, so each one hits a single known field.
 */
#include "ingest/readers/cfb.h"

#include <gtest/gtest.h>

#include "ingest/readers/cfb_test_writer.h"

namespace zirn::readers {
namespace {

using testing::CfbImage;
using testing::CfbTestStream;
using testing::CfbWriteOptions;
using testing::write_cfb;

// Fills `size` bytes with lower-case letters. The at/251 term shifts the cycle every 251 bytes, so
// the content does not simply repeat every 26 bytes, and a sector taken from the wrong place reads
// back different. For example, at 0 gives 'a', at 1 gives 'h', and at 4 gives 'c' (28 mod 26 = 2).
std::string pattern(std::size_t size) {
  std::string data(size, '\0');
  for (std::size_t at = 0; at < size; ++at) data[at] = static_cast<char>('a' + (at * 7 + at / 251) % 26);
  return data;
}

TEST(CompoundFile, ReadsStreamsFromMiniAndRegularChainsInBothVersions) {
  // The sizes straddle the writer's boundaries: 64 is exactly one mini sector, 1000 takes 16 mini
  // sectors, 4095 is the largest mini stream, 4096 is the smallest regular stream, 20000 spans
  // many regular sectors, the empty stream has no sectors at all, and the last path needs two
  // nested storages.
  const std::vector<CfbTestStream> streams = {
      {"small", "hello"},
      {"exactly64", pattern(64)},
      {"spans-mini", pattern(1000)},
      {"below-cutoff", pattern(4095)},
      {"at-cutoff", pattern(4096)},
      {"large", pattern(20000)},
      {"empty", ""},
      {"Sub/Deeper/leaf", "nested"},
  };
  // Shift 9 writes a version-3 file with 512-byte sectors; shift 12 writes a version-4 file with
  // 4096-byte sectors and a header padded to a full sector.
  for (const int shift : {9, 12}) {
    CfbWriteOptions options;
    options.sector_shift = shift;
    const CfbImage image = write_cfb(streams, options);
    const CompoundFile file = CompoundFile::parse(image.bytes);
    EXPECT_EQ(file.sector_size(), 1u << shift);
    for (const CfbTestStream& stream : streams) {
      EXPECT_TRUE(file.has_stream(stream.path)) << stream.path << " shift " << shift;
      EXPECT_EQ(file.read_stream(stream.path), stream.data) << stream.path << " shift " << shift;
    }
  }
}

TEST(CompoundFile, FindsNamesWithoutRegardToCaseAndTellsStoragesFromStreams) {
  const CfbImage image = write_cfb({{"__substg1.0_0037001F", "s"}, {"Store/Inner", "i"}});
  const CompoundFile file = CompoundFile::parse(image.bytes);
  EXPECT_EQ(file.read_stream("__SUBSTG1.0_0037001f"), "s");
  EXPECT_EQ(file.read_stream("store/INNER"), "i");
  EXPECT_TRUE(file.find("Store").has_value());
  EXPECT_FALSE(file.has_stream("Store"));
  EXPECT_FALSE(file.has_stream("missing"));
  EXPECT_FALSE(file.has_stream("Inner"));  // only below Store, not in the root
  // Looking below a stream yields nullopt rather than an error.
  EXPECT_FALSE(file.find("__substg1.0_0037001F/below-a-stream").has_value());
  EXPECT_THROW((void)file.read_stream("Store"), CfbError);
  EXPECT_THROW((void)file.read_stream("missing"), CfbError);
  // The root holds only "__substg1.0_0037001F" and "Store"; "Inner" is counted under Store.
  EXPECT_EQ(file.children(CompoundFile::ROOT).size(), 2u);
}

TEST(CompoundFile, NonAsciiNamesAndUtf16Decoding) {
  const CfbImage image = write_cfb({{"\xC3\x89t\xC3\xA9", "x"}});
  const CompoundFile file = CompoundFile::parse(image.bytes);
  EXPECT_EQ(file.read_stream("\xC3\x89T\xC3\x89"), "x");  // upper-cased beyond ASCII too

  using namespace std::string_view_literals;
  struct Case {
    std::string_view bytes;
    std::string_view utf8;
  };
  // Each case pairs raw UTF-16-LE bytes with the UTF-8 they must decode to, including the
  // malformed inputs that the decoder must not reject.
  const Case cases[] = {
      {"h\0i\0"sv, "hi"},
      {"h\0i"sv, "h\xEF\xBF\xBD"},                            // odd last byte
      {"\x3D\xD8\x00\xDE"sv, "\xF0\x9F\x98\x80"},             // surrogate pair
      {"\x3D\xD8x\0"sv, "\xEF\xBF\xBDx"},                     // lone high surrogate
      {"\x00\xDEx\0"sv, "\xEF\xBF\xBDx"},                     // lone low surrogate
      {""sv, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(utf16le_to_utf8(c.bytes), c.utf8) << c.utf8;
}

// Damage of every kind must end in CfbError, never in a hang, a crash or
// a stream larger than the file.
TEST(CompoundFile, DamagedFilesFailCleanly) {
  // "big" is above the 4096-byte cut-off, so it takes a regular chain of 18 sectors of 512 bytes;
  // "tiny" goes to the mini stream and takes 5 mini sectors. One file therefore exercises both
  // kinds of chain.
  const std::vector<CfbTestStream> streams = {{"big", pattern(9000)}, {"tiny", pattern(300)}};
  const CfbImage good = write_cfb(streams);
  const std::uint32_t big_start = good.start_of.at("big");
  const std::uint32_t tiny_start = good.start_of.at("tiny");
  const std::uint32_t big_entry = good.entry_of.at("big");
  const std::uint32_t tiny_entry = good.entry_of.at("tiny");

  struct Case {
    const char* name;
    std::function<void(CfbImage&)> damage;
    std::string_view read;  // stream to read; empty: parsing itself must fail
  };
  // The raw offsets follow where write_cfb puts them. In the header they are 28 byte order, 30
  // sector shift, 32 mini sector shift, 44 FAT sector count, 48 first directory sector, and 76 and
  // 80 the first two FAT sector slots. In an entry they are +66 type, +68 left, +72 right and +120
  // size. "sibling loop" works because big's right link already points to tiny.
  const Case cases[] = {
      {"signature", [](CfbImage& f) { f.bytes[0] = 'X'; }, ""},
      {"truncated header", [](CfbImage& f) { f.bytes.resize(300); }, ""},
      {"byte order", [](CfbImage& f) { f.bytes[28] = 0; }, ""},
      {"sector shift", [](CfbImage& f) { f.bytes[30] = 20; }, ""},
      {"mini shift", [](CfbImage& f) { f.bytes[32] = 9; }, ""},
      {"FAT count beyond file", [](CfbImage& f) { f.put32(44, 1000000); }, ""},
      {"FAT sector outside file", [](CfbImage& f) { f.put32(76, 999999); }, ""},
      {"DIFAT chain missing", [](CfbImage& f) { f.put32(44, 2); f.put32(80, 0xFFFFFFFF); }, ""},
      {"directory start outside", [](CfbImage& f) { f.put32(48, 999999); }, ""},
      {"directory loops", [](CfbImage& f) { f.put32(f.fat_entry_offset(f.directory_sector), f.directory_sector); }, ""},
      {"no root entry", [](CfbImage& f) { f.bytes[f.entry_offset(0) + 66] = 2; }, ""},
      {"mini stream too short", [](CfbImage& f) { f.put32(f.entry_offset(0) + 120, 999999); }, ""},
      {"regular chain loops", [&](CfbImage& f) { f.put32(f.fat_entry_offset(big_start + 1), big_start); }, "big"},
      {"regular chain self loop", [&](CfbImage& f) { f.put32(f.fat_entry_offset(big_start), big_start); }, "big"},
      {"regular chain into free", [&](CfbImage& f) { f.put32(f.fat_entry_offset(big_start), 0xFFFFFFFF); }, "big"},
      {"regular chain too short", [&](CfbImage& f) { f.put32(f.entry_offset(big_entry) + 120, 90000); }, "big"},
      {"huge declared size", [&](CfbImage& f) { f.put32(f.entry_offset(big_entry) + 120, 0xFFFFFFF0); }, "big"},
      {"mini chain loops", [&](CfbImage& f) { f.put32(f.mini_fat_entry_offset(tiny_start + 2), tiny_start); }, "tiny"},
      {"mini chain outside", [&](CfbImage& f) { f.put32(f.mini_fat_entry_offset(tiny_start), 5000); }, "tiny"},
      {"sibling loop", [&](CfbImage& f) { f.put32(f.entry_offset(tiny_entry) + 68, big_entry); }, "tiny"},
      {"sibling out of range", [&](CfbImage& f) { f.put32(f.entry_offset(big_entry) + 72, 4000); }, "tiny"},
      {"child points to parent", [&](CfbImage& f) { f.put32(f.entry_offset(big_entry) + 68, 0); }, "tiny"},
  };
  // Each case damages its own copy of the good image, so every edit is tested alone.
  for (const Case& c : cases) {
    CfbImage image = good;
    c.damage(image);
    if (c.read.empty()) {
      EXPECT_THROW((void)CompoundFile::parse(image.bytes), CfbError) << c.name;
      continue;
    }
    try {
      const CompoundFile file = CompoundFile::parse(image.bytes);
      EXPECT_THROW((void)file.read_stream(c.read), CfbError) << c.name;
    } catch (const CfbError& error) {
      ADD_FAILURE() << c.name << ": parse failed early: " << error.what();
    }
  }
}

TEST(CompoundFile, PartialLastSectorStillReadsWhatItHolds) {
  CfbImage image = write_cfb({{"big", pattern(5000)}});
  // "big" is the last allocation, so its 10th and final sector (holding 392 of the 5000 bytes)
  // ends the file. The assert checks that there is padding to cut away.
  const std::size_t stream_end = image.sector_offset(image.start_of.at("big")) + 5000;
  ASSERT_LT(stream_end, image.bytes.size());
  image.bytes.resize(stream_end);  // the last sector is cut right after the data
  EXPECT_EQ(CompoundFile::parse(image.bytes).read_stream("big"), pattern(5000));
  // One byte short, the file no longer covers the declared size, so the read must fail instead of
  // returning fewer bytes.
  image.bytes.resize(stream_end - 1);
  EXPECT_THROW((void)CompoundFile::parse(image.bytes).read_stream("big"), CfbError);
}

}  // namespace
}  // namespace zirn::readers
