/*
 * Checks `_read_text` on real files made by FileMaker: which decoding is chosen, line ends, suffix
 * tags, every load failure reported as ("", "read_error"), and the text cap. It also covers the
 * charset-name filter and iconv decoding. Caps are set through environment variables with
 * ScopedEnv, after the files are written.
 */
#include "ingest/readers/text_decoding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// One file per case: the name yields the tag, the bytes are written as they are, and text and tag
// are the expected result. string_view keeps embedded NULs.
struct TextCase {
  const char* name;
  std::string_view bytes;
  std::string_view text;
  std::string_view tag;
};

TEST(ReadText, DecodesAndTranslatesLineEnds) {
  using namespace std::string_view_literals;
  // Invalid UTF-8 of any kind is read byte by byte, so C0 AF becomes C3 80 C2 AF. In bad32.txt the
  // unit 0x110000 and the surrogate 0xD800 each give U+FFFD, the next unit gives x, and the two
  // bytes left over give a final U+FFFD.
  const TextCase cases[] = {
      {"win.txt", "a\r\nb\r\n", "a\nb\n", "txt"},
      {"cr.txt", "one\rtwo", "one\ntwo", "txt"},
      {"bom.md", "\xEF\xBB\xBFhi", "\xEF\xBB\xBFhi", "md"},  // a UTF-8 mark stays as U+FEFF
      {"README.MD", "x", "x", "MD"},
      {"notes.md", "", "", "md"},
      {"Makefile", "all:", "all:", ""},
      {"controls.log", "a\0b\x01"sv, "a\0b\x01"sv, "log"},
      // One invalid byte makes the whole file Latin-1, good UTF-8 included.
      {"latin.txt", "caf\xE9 \xC3\xA9", "caf\xC3\xA9 \xC3\x83\xC2\xA9", "txt"},
      {"surrogate.txt", "\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80", "txt"},
      {"overlong.txt", "\xC0\xAF", "\xC3\x80\xC2\xAF", "txt"},
      {"cut.txt", "end \xE2\x82", "end \xC3\xA2\xC2\x82", "txt"},
      // UTF-16 with a byte-order mark is UTF-16, not Latin-1; the mark goes.
      {"le.txt", "\xFF\xFEh\0i\0\r\0\n\0\x3D\xD8\x00\xDE"sv, "hi\n\xF0\x9F\x98\x80", "txt"},
      {"be.txt", "\xFE\xFF\0h\0i"sv, "hi", "txt"},
      {"odd.txt", "\xFF\xFEh\0i"sv, "h\xEF\xBF\xBD", "txt"},
      {"lone.txt", "\xFF\xFE\x00\xD8x\0"sv, "\xEF\xBF\xBDx", "txt"},
      // UTF-32 marks are found before the UTF-16 mark they begin with.
      {"le32.txt", "\xFF\xFE\0\0h\0\0\0\xE9\0\0\0\r\0\0\0\n\0\0\0\x00\xF6\x01\0"sv,
       "h\xC3\xA9\n\xF0\x9F\x98\x80", "txt"},
      {"be32.txt", "\0\0\xFE\xFF\0\0\0h\0\0\0i"sv, "hi", "txt"},
      {"bad32.txt", "\0\0\xFE\xFF\0\x11\0\0\0\0\xD8\0\0\0\0x\0\0"sv,
       "\xEF\xBF\xBD\xEF\xBF\xBDx\xEF\xBF\xBD", "txt"},
  };
  FileMaker files;
  for (const TextCase& c : cases) {
    const ReadResult got = _read_text(files.make(c.name, c.bytes));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
}

// Each path fails differently: missing, a directory, a FIFO, a /proc file, a device, and a file
// one byte over the 16-byte cap.
TEST(ReadText, FailuresAreReadErrors) {
  FileMaker files;
  ASSERT_EQ(::mkfifo(files.path("pipe.txt").c_str(), 0600), 0);
  const std::string big = files.make("big.txt", std::string(17, 'x'));
  const std::string fits = files.make("fits.txt", std::string(16, 'x'));
  zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_FILE_BYTES", "16");
  for (const std::string& path : {files.path("missing.txt"), files.dir().string(), files.path("pipe.txt"),
                                  std::string("/proc/self/status"), std::string("/dev/null"), big}) {
    EXPECT_EQ(_read_text(path), (ReadResult{"", "read_error"})) << path;
  }
  // Exactly 16 bytes is still read, so the file cap is inclusive.
  EXPECT_EQ(_read_text(fits).text.size(), 16u);
}

TEST(ReadText, TextCapCountsTheDecodedBytes) {
  FileMaker files;
  // Ten Latin-1 bytes above 0x7F decode to twenty bytes of UTF-8.
  const std::string path = files.make("wide.txt", std::string(10, '\xE9'));
  {
    // 19 is one under the twenty decoded bytes, and 20 matches them exactly, so this cap is
    // inclusive too and counts output.
    zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_TEXT_BYTES", "19");
    EXPECT_EQ(_read_text(path).tag, "read_error");
  }
  zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_TEXT_BYTES", "20");
  EXPECT_EQ(_read_text(path).tag, "txt");
}

// Names come out of files, so the filter must refuse an empty name, a leading dash, spaces, an
// iconv suffix and 41 characters.
TEST(Charsets, NamesFromFilesAreCheckedBeforeDecoding) {
  EXPECT_TRUE(looks_like_charset_name("utf-8"));
  EXPECT_TRUE(looks_like_charset_name("ISO-8859-15"));
  EXPECT_TRUE(looks_like_charset_name("x-mac-roman"));
  EXPECT_FALSE(looks_like_charset_name(""));
  EXPECT_FALSE(looks_like_charset_name("UTF-8//TRANSLIT"));
  EXPECT_FALSE(looks_like_charset_name("utf 8"));
  EXPECT_FALSE(looks_like_charset_name("-utf8"));
  EXPECT_FALSE(looks_like_charset_name(std::string(41, 'a')));

  // In windows-1252 byte 0x80 is the euro sign, U+20AC.
  EXPECT_EQ(decode_charset("\x80 caf\xE9", "windows-1252"), "\xE2\x82\xAC caf\xC3\xA9");
  EXPECT_EQ(decode_charset("ok", "no-such-charset"), std::nullopt);
  // Refused by the name filter, since '/' is not allowed, before iconv_open is reached.
  EXPECT_EQ(decode_charset("ok", "ASCII//TRANSLIT"), std::nullopt);
  // Invalid sequences become U+FFFD instead of failing.
  EXPECT_EQ(decode_charset("a\xFF" "b", "UTF-8"), "a\xEF\xBF\xBD" "b");
}

}  // namespace
}  // namespace zirn::readers
