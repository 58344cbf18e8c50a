/*
 * Tests read_zip from end to end: each test writes an archive and compares the whole ReadResult,
 * text and tag. They cover the marker layout, selection by suffix, duplicate names, UTF-8 repair,
 * encrypted members, empty archives, open failures and budgets set through the environment.
 */
#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::write_zip;

// Every call writes to the same archive.zip, so a second call in one test overwrites the first
// archive.
ReadResult zip_of(FileMaker& files, const std::vector<testing::ZipMember>& members) {
  const std::string path = files.path("archive.zip");
  write_zip(path, members);
  return read_zip(path);
}

TEST(ZipReader, TextMembersInArchiveOrderUnderMarkers) {
  FileMaker files;
  EXPECT_EQ(zip_of(files, {{"notes/a.txt", "one"}, {"b.md", "two"}}),
            (ReadResult{"[notes/a.txt]\none\n\n[b.md]\ntwo", "zip"}));
}

// README.TXT passes because its suffix is lower-cased, while Makefile and .env have no suffix.
// blank.txt is dropped as whitespace-only, but pad.txt is kept unstripped, so its own newlines run
// into the "\n\n" separator, and CRLF bytes are kept.
TEST(ZipReader, SelectsMembersBySuffix) {
  FileMaker files;
  const ReadResult result = zip_of(files, {{"README.TXT", "upper"},
                                           {"Makefile", "all:"},
                                           {".env", "KEY=1"},
                                           {"dir/", ""},
                                           {"report.pdf", "%PDF"},
                                           {"inner.zip", "PK"},
                                           {"data.json", "{\"a\": 1}"},
                                           {"blank.txt", " \n\t\n"},
                                           {"pad.txt", "\nmiddle\n\n"},
                                           {"crlf.csv", "a,b\r\n1,2\r\n"}});
  EXPECT_EQ(result.tag, "zip");
  EXPECT_EQ(result.text,
            "[README.TXT]\nupper\n\n[data.json]\n{\"a\": 1}\n\n[pad.txt]\n\nmiddle\n\n\n\n[crlf.csv]\na,b\r\n1,2\r\n");
}

TEST(ZipReader, DuplicateNamesEachGiveTheirOwnContent) {
  FileMaker files;
  EXPECT_EQ(zip_of(files, {{"same.txt", "first"}, {"same.txt", "second"}}).text,
            "[same.txt]\nfirst\n\n[same.txt]\nsecond");
}

// Byte 0xff becomes EF BF BD (U+FFFD); the split literal keeps "b" out of the hex escape. The
// encrypted member is skipped silently.
TEST(ZipReader, InvalidUtf8IsReplacedAndEncryptedMembersSkipped) {
  FileMaker files;
  EXPECT_EQ(zip_of(files, {{"bad.txt", "a\xff" "b"}, {"locked.txt", "secret", true}}),
            (ReadResult{"[bad.txt]\na\xEF\xBF\xBD" "b", "zip"}));
}

TEST(ZipReader, EmptyOrNonTextArchiveIsEmptySuccess) {
  FileMaker files;
  EXPECT_EQ(zip_of(files, {}), (ReadResult{"", "zip"}));
  EXPECT_EQ(zip_of(files, {{"photo.png", "png"}, {"docs/", ""}}), (ReadResult{"", "zip"}));
}

TEST(ZipReader, Failures) {
  FileMaker files;
  for (const std::string& path : {files.path("missing.zip"), files.make("plain.zip", "not an archive")}) {
    const ReadResult result = read_zip(path);
    EXPECT_EQ(result.text, "");
    EXPECT_TRUE(result.tag.starts_with("zip_error: ")) << result.tag;
  }
}

// The trailing 'x' keeps the 3 MiB member from being blank, so only the budget can drop it.
// zip_limits reads the process environment on each call, which is why the settings take effect
// between the two read_zip calls and are unset at the end.
TEST(ZipReader, OversizedMemberIsSkippedAndSpentArchiveBudgetIsAnError) {
  FileMaker files;
  const std::string path = files.path("bomb.zip");
  std::string blanks(3u << 20, ' ');
  blanks.push_back('x');
  write_zip(path, {{"zeros.txt", blanks}, {"ok.txt", "fine"}});
  setenv("ZIRN_ZIP_MAX_MEMBER_BYTES", "1048576", 1);
  EXPECT_EQ(read_zip(path), (ReadResult{"[ok.txt]\nfine", "zip"}));
  setenv("ZIRN_ZIP_MAX_TOTAL_BYTES", "1048576", 1);
  EXPECT_TRUE(read_zip(path).tag.starts_with("zip_error: "));
  unsetenv("ZIRN_ZIP_MAX_MEMBER_BYTES");
  unsetenv("ZIRN_ZIP_MAX_TOTAL_BYTES");
}

}  // namespace
}  // namespace zirn::readers
