/*
 * Tests the mbox reader through split_mbox, through read_mbox_bytes with default limits (via
 * read_archive) and through read_mbox on real files. The tables compare exact texts, so they fix
 * the header line format, the block separator, which bodies are kept and how line endings pass
 * through. Further tests cover charset handling, the 5000-message cap and the error tags.
 */
#include "ingest/readers/mbox_reader.h"

#include <gtest/gtest.h>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

ReadResult read_archive(std::string_view archive) { return read_mbox_bytes(archive, ReaderLimits{}); }

TEST(MboxReader, SplitsAtSeparatorLines) {
  struct Case {
    const char* name;
    std::string_view archive;
    std::vector<std::string_view> want;
  };
  // In "two messages" the "\n" lines before the second separator and at the end are dropped, while
  // the blank line between headers and body stays. In "empty message" the lone "\n" is dropped,
  // which leaves "".
  const Case cases[] = {
      {"two messages", "From a@x Mon\nTo: t\n\none\n\nFrom b@x Tue\n\ntwo\n\n", {"To: t\n\none\n", "\ntwo\n"}},
      {"preamble ignored", "junk\nFrom a\nbody\n", {"body\n"}},
      {"quoted From kept", "From a\n\n>From here\nbody\n", {"\n>From here\nbody\n"}},
      {"no blank before next", "From a\nx\nFrom b\ny", {"x\n", "y"}},
      {"crlf blank line is not removed", "From a\r\nx\r\n\r\nFrom b\r\ny\r\n", {"x\r\n\r\n", "y\r\n"}},
      {"empty message", "From a\n\nFrom b\nz", {"", "z"}},
      {"no separator", "To: t\n\nbody\n", {}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> got = split_mbox(c.archive);
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST(MboxReader, MessageBlocks) {
  struct Case {
    const char* name;
    std::string_view archive;
    std::string_view text;
  };
  // Each block ends with its last body's own newline: "hello\n" followed by "\n\n---\n\n" gives
  // three newlines before "---". In "headers raw" header values pass without encoded-word
  // decoding, and the two raw bytes of é come out as two U+FFFD.
  const Case cases[] = {
      {"two plain messages",
       "From a Mon\nFrom: ann@x\nSubject: Hi\nDate: Mon, 1 Jan 2024\n\nhello\n\n"
       "From b Tue\nFrom: bob@x\nSubject: Re\nDate: Tue\n\nreply\n",
       "From: ann@x | Subject: Hi | Date: Mon, 1 Jan 2024\nhello\n\n\n---\n\nFrom: bob@x | Subject: Re | Date: Tue\nreply\n"},
      {"defaults and empty values", "From x\nSubject:\n\nb", "From:  | Subject:  | Date: \nb"},
      {"no subject", "From x\nFrom: f\n\n", "From: f | Subject: (no subject) | Date: "},
      {"headers raw", "From x\nSubject: =?UTF-8?B?w6k=?=\nFrom: caf\xC3\xA9\n\n",
       "From: caf\xEF\xBF\xBD\xEF\xBF\xBD | Subject: =?UTF-8?B?w6k=?= | Date: "},
      {"alternative keeps the plain part only",
       "From x\nContent-Type: multipart/alternative; boundary=b\n\n--b\n\nplain\n--b\nContent-Type: text/html\n\n<p>h</p>\n--b--\n",
       "From:  | Subject: (no subject) | Date: \nplain"},
      {"html-only multipart gives the header line",
       "From x\nContent-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/html\n\n<p>h</p>\n--b--\n",
       "From:  | Subject: (no subject) | Date: "},
      {"single html part unchanged", "From x\nContent-Type: text/html\n\n<p>h</p>", "From:  | Subject: (no subject) | Date: \n<p>h</p>"},
      {"text attachment after body",
       "From x\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n"
       "--b\nContent-Type: text/plain\nContent-Disposition: attachment; filename=a.txt\n\nnotes\n"
       "--b\nContent-Type: image/png\nContent-Transfer-Encoding: base64\n\niVBORw==\n--b--\n",
       "From:  | Subject: (no subject) | Date: \nbody\nnotes"},
      {"transfer encodings", "From x\nContent-Transfer-Encoding: quoted-printable\n\nna=C3=AFve=\n!",
       "From:  | Subject: (no subject) | Date: \nna\xC3\xAFve!"},
      {"crlf kept in bodies", "From x\r\nSubject: s\r\n\r\nl1\r\nl2\r\n", "From:  | Subject: s | Date: \nl1\r\nl2\r\n"},
  };
  for (const Case& c : cases) {
    const ReadResult got = read_archive(c.archive);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, "mbox") << c.name;
  }
}

// Bodies used to be read as UTF-8 whatever they declared.
TEST(MboxReader, BodiesUseTheirDeclaredCharset) {
  // The ISO-8859-1 part is converted. The unknown-charset part and the part with no charset are
  // read as UTF-8, with each invalid byte becoming U+FFFD. The last part is base64-decoded first
  // and then read as koi8-r.
  const std::string archive =
      "From x\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=ISO-8859-1\n\n\xE9t\xE9\n"
      "--b\nContent-Type: text/plain; charset=x-unknown-set\n\nok \xC3\xA9 \xE9\n"
      "--b\nContent-Type: text/plain\n\nna\xEFve\n"
      "--b\nContent-Type: text/plain; charset=koi8-r\nContent-Transfer-Encoding: base64\n\n08/C0tk=\n--b--\n";
  const ReadResult got = read_archive(archive);
  EXPECT_EQ(got.tag, "mbox");
  EXPECT_EQ(got.text, "From:  | Subject: (no subject) | Date: \n\xC3\xA9t\xC3\xA9\nok \xC3\xA9 " + std::string(FFFD) +
                          "\nna" + std::string(FFFD) + "ve\n\xD1\x81\xD0\xBE\xD0\xB1\xD1\x80\xD1\x8B");
}

// Each message has a Subject numbered from 0 and the body "body". The trailing blank line is split
// off, so each block ends in "body\n".
std::string archive_of(int messages) {
  std::string archive;
  for (int index = 0; index < messages; ++index) {
    archive += "From sender Mon\nSubject: m" + std::to_string(index) + "\n\nbody\n\n";
  }
  return archive;
}

TEST(MboxReader, StopsAfterFiveThousandMessages) {
  const ReadResult exact = read_archive(archive_of(5000));
  EXPECT_EQ(split(exact.text, "\n\n---\n\n").size(), 5000u);
  EXPECT_EQ(exact.text.find("truncated"), std::string::npos);

  // 5003 messages give 5000 blocks plus the marker. Block index 4999 is message m4999, and
  // messages past it are never read.
  const ReadResult over = read_archive(archive_of(5003));
  const std::vector<std::string> blocks = split(over.text, "\n\n---\n\n");
  ASSERT_EQ(blocks.size(), 5001u);
  EXPECT_EQ(blocks[4999], "From:  | Subject: m4999 | Date: \nbody\n");
  EXPECT_EQ(blocks.back(), "[...truncated at 5000 messages]");
}

TEST(MboxReader, FilesAndFailures) {
  FileMaker files;
  // An empty archive, or one with no "From " line, reads as empty text with the normal tag, not as
  // an error.
  EXPECT_EQ(read_mbox(files.make("empty.mbox", "")), (ReadResult{"", "mbox"}));
  EXPECT_EQ(read_mbox(files.make("plain.mbox", "no separator here\n")), (ReadResult{"", "mbox"}));
  EXPECT_EQ(read_mbox(files.make("one.mbox", "From a\nSubject: s\n\nhi")),
            (ReadResult{"From:  | Subject: s | Date: \nhi", "mbox"}));

  std::filesystem::create_directory(files.path("folder.mbox"));
  const ReadResult directory = read_mbox(files.path("folder.mbox"));
  EXPECT_EQ(directory.text, "");
  EXPECT_TRUE(directory.tag.starts_with("mbox_error: ")) << directory.tag;

  ReaderLimits small;
  small.max_text_bytes = 10;
  // Three message blocks exceed 10 bytes, so the text is discarded and only the error tag remains.
  const ReadResult too_long = read_mbox_bytes(archive_of(3), small);
  EXPECT_EQ(too_long.text, "");
  EXPECT_TRUE(too_long.tag.starts_with("mbox_error: ")) << too_long.tag;
}

}  // namespace
}  // namespace zirn::readers
