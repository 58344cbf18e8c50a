/*
 * Tests the .msg reader on compound files built with the test writer, passed either as files
 * through read_msg or as bytes through read_msg_bytes. One table checks how header lines and the
 * body are picked, trimmed and joined. One test damages single streams and expects only their
 * parts to vanish. One table covers inputs that fail as a whole and checks only the start of their
 * error tag.
 */
#include "ingest/readers/msg_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using namespace std::string_view_literals;
using testing::CfbImage;
using testing::CfbTestStream;
using testing::FileMaker;
using testing::utf16le;
using testing::write_cfb;

// Names the stream "__substg1.0_" plus `id_and_type`; for example, prop("0037001E", ...) gives the
// 8-bit Subject stream, which the reader never takes as a header.
CfbTestStream prop(std::string_view id_and_type, std::string data) {
  return {"__substg1.0_" + std::string(id_and_type), std::move(data)};
}
// Appends the Unicode type "001F" and encodes the text as UTF-16-LE, the only header form the
// reader decodes.
CfbTestStream uni(std::string_view id, std::string_view text) { return prop(std::string(id) + "001F", utf16le(text)); }

TEST(MsgReader, HeaderLinesAndBody) {
  struct Case {
    const char* name;
    std::vector<CfbTestStream> streams;
    std::string_view text;
    std::string_view tag;
  };
  // Stored as UTF-16 this is 12000 bytes.
  const std::string long_body(6000, 'b');  // a body stream outside the mini stream
  // Lines follow MSG_FIELDS order, not stream order, and the blank Cc and the body's trailing
  // "\r\n" are trimmed away. Only the 8-bit body survives "8-bit properties only", with the stray
  // byte turned into U+FFFD. In "NULs trimmed before blanks", "\0 x\0 \0" loses its outer NULs
  // first (" x\0 "), then its blanks, leaving "x\0". Streams below recipient or attachment
  // storages are not read, so that case is empty.
  const Case cases[] = {
      {"full message",
       {uni("1000", "Hello Bob,\r\nsee you.\r\n"), uni("0037", "Lunch"), uni("0E04", "Bob"),
        uni("0C1F", "alice@example.org"), uni("0E03", "  ")},
       "From: alice@example.org\n\nTo: Bob\n\nSubject: Lunch\n\nHello Bob,\r\nsee you.", "msg"},
      {"all five headers",
       {uni("0C1F", "a"), uni("0E04", "b"), uni("0E03", "c"), uni("0037", "d"), uni("0039", "2024-01-15")},
       "From: a\n\nTo: b\n\nCc: c\n\nSubject: d\n\nDate: 2024-01-15", "msg"},
      {"8-bit properties only",
       {prop("0037001E", "Subject"), prop("0C1F001E", "a@b"), prop("1000001E", "caf\xE9 ok")},
       "caf\xEF\xBF\xBD ok", "msg"},
      {"blank unicode body falls back",
       {prop("1000001F", utf16le("\0 \n\0"sv)), prop("1000001E", "eight bit")}, "eight bit", "msg"},
      {"unicode body wins", {uni("1000", "wide"), prop("1000001E", "narrow")}, "wide", "msg"},
      {"odd length", {prop("0037001F", utf16le("ab") + "c")}, "Subject: ab\xEF\xBF\xBD", "msg"},
      {"NULs trimmed before blanks", {prop("0037001F", utf16le("\0 x\0 \0"sv))}, "Subject: x\0"sv, "msg"},
      {"names in any case", {{"__SUBSTG1.0_0037001f", utf16le("upper")}}, "Subject: upper", "msg"},
      {"large body", {uni("1000", long_body)}, long_body, "msg"},
      {"only nested streams",
       {{"__recip_version1.0_#00000000/__substg1.0_3001001F", utf16le("Bob")},
        {"__attach_version1.0_#00000000/__substg1.0_1000001F", utf16le("x")}},
       "", "msg_empty"},
      {"no streams", {}, "", "msg_empty"},
      {"everything blank", {uni("0037", " \t"), uni("1000", "\n"), prop("1000001E", std::string(2, '\0'))}, "", "msg_empty"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    // Goes through the file path, so the load limits and the text-size check of read_msg apply
    // too.
    const ReadResult got = read_msg(files.make("m.msg", write_cfb(c.streams).bytes));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
}

// Two streams are broken in different ways. The reader must catch each failure on its own and
// still assemble the rest.
TEST(MsgReader, ADamagedPropertyLosesOnlyItsOwnPart) {
  CfbImage image = write_cfb({uni("0037", "Subject here"), uni("0E04", std::string(300, 't')),
                              uni("1000", std::string(5000, 'u')),
                              prop("1000001E", "fallback body")});
  // The To stream's mini chain loops; the Unicode body's regular chain leaves the file.
  const std::uint32_t to_start = image.start_of.at("__substg1.0_0E04001F");
  // The 300-character To stream needs 600 bytes, more than one mini sector. Pointing the mini FAT
  // entry at to_start + 1 back to to_start closes a loop in its chain.
  image.put32(image.mini_fat_entry_offset(to_start + 1), to_start);
  image.put32(image.fat_entry_offset(image.start_of.at("__substg1.0_1000001F")), 0xFFFFFFFF);
  // The To line drops out, the failing Unicode body makes body_of fall back to the 8-bit stream,
  // and the Subject is untouched.
  EXPECT_EQ(read_msg_bytes(image.bytes), (ReadResult{"Subject: Subject here\n\nfallback body", "msg"}));
}

TEST(MsgReader, FilesThatAreNoCompoundFiles) {
  FileMaker files;
  // The Subject entry is made to point at entry 2, and entry 2 at entry 1, through the same field
  // at byte 68. Walking the root's children then cycles, and the children(ROOT) call in
  // read_message fails the whole file.
  CfbImage looped_root = write_cfb({uni("0037", "s"), uni("1000", "b")});
  looped_root.put32(looped_root.entry_offset(looped_root.entry_of.at("__substg1.0_0037001F")) + 68, 2);
  looped_root.put32(looped_root.entry_offset(2) + 68, 1);
  struct Case {
    const char* name;
    std::string path;
    std::string_view tag_start;
  };
  // Only prefixes are compared, since the rest of the message comes from the system or the parser.
  // For the directory, the prefix alone is checked.
  const Case cases[] = {
      {"text file", files.make("note.msg", "just some text, no OLE2 here\n"),
       "msg_error: not an OLE2 compound file"},
      {"empty file", files.make("empty.msg", ""), "msg_error: not an OLE2 compound file"},
      {"missing", files.path("absent.msg"), "msg_error: [Errno 2] No such file or directory"},
      {"directory", files.dir().string(), "msg_error: "},
      {"looped root storage", files.make("loop.msg", looped_root.bytes), "msg_error: directory tree loops"},
  };
  for (const Case& c : cases) {
    const ReadResult got = read_msg(c.path);
    EXPECT_EQ(got.text, "") << c.name;
    EXPECT_TRUE(got.tag.starts_with(c.tag_start)) << c.name << ": " << got.tag;
  }
}

}  // namespace
}  // namespace zirn::readers
