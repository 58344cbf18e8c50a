/*
 * Tests ZipArchive and the package path helpers against archives that write_zip builds in a
 * FileMaker folder. They cover listing, reading by name and index, duplicate names, open failures,
 * truncation, budgets against highly compressed members, the entry cap, encryption, CRC
 * corruption, streaming and path resolution. Each test opens its own ZipArchive, so the bytes one
 * archive counts against its budget never carry into another.
 */
#include "ingest/readers/zip_archive.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::write_zip;

// When open fails, this records a non-fatal failure carrying the message, and then std::get throws
// std::bad_variant_access, so the test stops here instead of going on with no archive.
ZipArchive open_ok(const std::string& path, const ZipLimits& limits = {}) {
  auto opened = ZipArchive::open(path, limits);
  if (auto* failure = std::get_if<ZipError>(&opened)) ADD_FAILURE() << failure->message;
  return std::move(std::get<ZipArchive>(opened));
}

TEST(ZipArchive, ListsEntriesAndReadsByNameAndIndex) {
  FileMaker files;
  const std::string path = files.path("a.zip");
  write_zip(path, {{"dir/", ""}, {"dir/a.txt", "alpha"}, {"b.txt", "beta"}});
  ZipArchive archive = open_ok(path);
  ASSERT_EQ(archive.entries().size(), 3u);
  EXPECT_TRUE(archive.entries()[0].is_directory);
  EXPECT_EQ(archive.entries()[1].name, "dir/a.txt");
  EXPECT_EQ(std::get<std::string>(archive.read("dir/a.txt")), "alpha");
  EXPECT_EQ(std::get<std::string>(archive.read("/b.txt")), "beta");  // leading slash tolerated
  // The explicit std::uint64_t picks the index overload of read. Index 9 is past the three
  // entries, so it gives not_found, just as a missing name does.
  EXPECT_EQ(std::get<std::string>(archive.read(std::uint64_t{2})), "beta");
  EXPECT_EQ(std::get<ZipError>(archive.read("missing")).kind, ZipErrorKind::not_found);
  EXPECT_EQ(std::get<ZipError>(archive.read(std::uint64_t{9})).kind, ZipErrorKind::not_found);
}

// Both entries keep their own bytes, and find returns only the first match (index 0), so the
// second copy is reachable by index alone.
TEST(ZipArchive, DuplicateNamesKeepTheirOwnContentByIndex) {
  FileMaker files;
  const std::string path = files.path("dup.zip");
  write_zip(path, {{"same.txt", "first"}, {"same.txt", "second"}});
  ZipArchive archive = open_ok(path);
  ASSERT_EQ(archive.entries().size(), 2u);
  EXPECT_EQ(archive.entries()[1].name, "same.txt");
  EXPECT_EQ(std::get<std::string>(archive.read(std::uint64_t{0})), "first");
  EXPECT_EQ(std::get<std::string>(archive.read(std::uint64_t{1})), "second");
  EXPECT_EQ(archive.find("same.txt"), 0u);
}

// Each case must give open_failed, and message_part only has to appear somewhere in the message: a
// missing path, text bytes, empty bytes and the folder itself each yield different wording.
TEST(ZipArchive, OpenFailures) {
  FileMaker files;
  struct Case {
    std::string path;
    std::string message_part;
  } cases[] = {
      {files.path("missing.zip"), "No such file"},
      {files.make("text.zip", "just text, not an archive"), "not a zip file"},
      {files.make("empty.zip", ""), "not a zip file"},
      {files.dir().string(), "Is a directory"},
  };
  for (const Case& c : cases) {
    auto opened = ZipArchive::open(c.path);
    ASSERT_TRUE(std::holds_alternative<ZipError>(opened)) << c.path;
    EXPECT_EQ(std::get<ZipError>(opened).kind, ZipErrorKind::open_failed);
    EXPECT_NE(std::get<ZipError>(opened).message.find(c.message_part), std::string::npos)
        << std::get<ZipError>(opened).message;
  }
}

// Keeping only the first half of the file drops the end of the archive, so open_bytes fails; only
// the failure is checked, not its kind.
TEST(ZipArchive, TruncatedArchiveFailsToOpen) {
  FileMaker files;
  const std::string path = files.path("t.zip");
  write_zip(path, {{"a.txt", std::string(5000, 'a')}});
  const std::string bytes = testing::read_bytes(path);
  auto opened = ZipArchive::open_bytes(bytes.substr(0, bytes.size() / 2));
  EXPECT_TRUE(std::holds_alternative<ZipError>(opened));
}

// zeros.txt inflates to 4 MiB against a 1 MiB member budget, so it stops with member_too_large.
TEST(ZipArchive, BudgetsHoldAgainstHighlyCompressedMembers) {
  FileMaker files;
  const std::string path = files.path("bomb.zip");
  // 4 MiB of zeros deflates to a few KiB: the declared size is not what stops it.
  write_zip(path, {{"small.txt", "ok"}, {"zeros.txt", std::string(4u << 20, '\0')}, {"tail.txt", "tail"}});
  ZipLimits limits;
  limits.max_member_bytes = 1u << 20;
  ZipArchive archive = open_ok(path, limits);
  EXPECT_EQ(std::get<std::string>(archive.read("small.txt")), "ok");
  auto big = archive.read("zeros.txt");
  ASSERT_TRUE(std::holds_alternative<ZipError>(big));
  EXPECT_EQ(std::get<ZipError>(big).kind, ZipErrorKind::member_too_large);
  // The bound is the 1 MiB member budget, plus the 2 bytes of small.txt, plus 64 KiB of slack for
  // bytes counted when the budget trips.
  EXPECT_LE(archive.bytes_read(), (1u << 20) + (1u << 16) + 2);
  EXPECT_EQ(std::get<std::string>(archive.read("tail.txt")), "tail");  // a skipped member doesn't stop the rest

  // This is a fresh archive. An 8 MiB member budget would let zeros.txt through, but the 2 MiB
  // total trips first, and the spent budget then refuses even the 4-byte tail.txt.
  limits.max_member_bytes = 8u << 20;
  limits.max_total_bytes = 2u << 20;
  ZipArchive budgeted = open_ok(path, limits);
  EXPECT_EQ(std::get<ZipError>(budgeted.read("zeros.txt")).kind, ZipErrorKind::archive_budget);
  EXPECT_EQ(std::get<ZipError>(budgeted.read("tail.txt")).kind, ZipErrorKind::archive_budget);
}

// Twenty entries against a cap of 10 are refused at open, before any read.
TEST(ZipArchive, EntryCapRefusesTheArchive) {
  FileMaker files;
  const std::string path = files.path("many.zip");
  std::vector<testing::ZipMember> members;
  for (int i = 0; i < 20; ++i) members.push_back({"f" + std::to_string(i) + ".txt", "x"});
  write_zip(path, members);
  ZipLimits limits;
  limits.max_entries = 10;
  auto opened = ZipArchive::open(path, limits);
  ASSERT_TRUE(std::holds_alternative<ZipError>(opened));
  EXPECT_EQ(std::get<ZipError>(opened).kind, ZipErrorKind::too_many_entries);
}

// The third member field makes write_zip encrypt the member, as entries()[0].encrypted confirms.
// The read is refused without affecting open.txt.
TEST(ZipArchive, EncryptedMemberIsReportedAndOthersStillRead) {
  FileMaker files;
  const std::string path = files.path("enc.zip");
  write_zip(path, {{"secret.txt", "hidden", true}, {"open.txt", "visible"}});
  ZipArchive archive = open_ok(path);
  EXPECT_TRUE(archive.entries()[0].encrypted);
  EXPECT_EQ(std::get<ZipError>(archive.read("secret.txt")).kind, ZipErrorKind::encrypted);
  EXPECT_EQ(std::get<std::string>(archive.read("open.txt")), "visible");
}

// The fourth field leaves the member's plaintext visible in the file bytes, which the ASSERT_NE
// proves. Overwriting one byte keeps every size intact, so open succeeds and only the CRC check
// during the read fails.
TEST(ZipArchive, CorruptMemberDataIsAReadFailure) {
  FileMaker files;
  const std::string path = files.path("crc.zip");
  write_zip(path, {{"a.txt", "abcdefghijklmnop", false, true}});
  std::string bytes = testing::read_bytes(path);
  const std::size_t at = bytes.find("abcdefghijklmnop");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';  // stored data no longer matches its CRC
  auto opened = ZipArchive::open_bytes(bytes);
  ZipArchive& archive = std::get<ZipArchive>(opened);
  EXPECT_EQ(std::get<ZipError>(archive.read("a.txt")).kind, ZipErrorKind::read_failed);
}

// The sink returns true on its first call (1 < 2) and false on its second, so there are exactly
// two calls. Stopping early is not an error, so read_stream returns nullopt, and seen below 300000
// shows the member had more than two chunks.
TEST(ZipArchive, StreamDeliversChunksAndStopsOnRequest) {
  FileMaker files;
  const std::string path = files.path("s.zip");
  write_zip(path, {{"big.txt", std::string(300000, 'q')}});
  ZipArchive archive = open_ok(path);
  std::size_t seen = 0;
  int calls = 0;
  EXPECT_FALSE(archive.read_stream(0, [&](std::string_view chunk) {
    seen += chunk.size();
    return ++calls < 2;
  }));
  EXPECT_EQ(calls, 2);
  EXPECT_LT(seen, 300000u);
}

// For example, "ppt/slides/" with "../notesSlides/…" climbs one level to "ppt/". The
// percent-encoded dots decode to ".." and climb above the root, and "#only-fragment" leaves an
// empty result, so both give nullopt like the schemes and the "//host" form.
TEST(ResolvePackagePath, StaysInsideThePackage) {
  struct Case {
    std::string_view base;
    std::string_view target;
    std::optional<std::string> expected;
  } cases[] = {
      {"word/", "media/image1.png", "word/media/image1.png"},
      {"word/", "/word/styles.xml", "word/styles.xml"},
      {"ppt/slides/", "../notesSlides/notesSlide1.xml", "ppt/notesSlides/notesSlide1.xml"},
      {"OEBPS/", "./text/ch%201.xhtml#sec", "OEBPS/text/ch 1.xhtml"},
      {"", "a/./b/../c.xml?x=1", "a/c.xml"},
      {"word/", "../../etc/passwd", std::nullopt},
      {"", "../outside.xml", std::nullopt},
      {"word/", "%2e%2e/%2e%2e/x", std::nullopt},
      {"word/", "http://example.invalid/a.png", std::nullopt},
      {"word/", "//host/share/a.png", std::nullopt},
      {"word/", "file:///etc/passwd", std::nullopt},
      {"word/", "#only-fragment", std::nullopt},
      {"word/", "..", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(resolve_package_path(c.base, c.target), c.expected) << c.base << " + " << c.target;
  }
  EXPECT_EQ(package_dir("word/document.xml"), "word/");
  EXPECT_EQ(package_dir("content.opf"), "");
}

}  // namespace
}  // namespace zirn::readers
