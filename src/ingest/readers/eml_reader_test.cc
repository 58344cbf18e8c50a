/*
 * Tests the e-mail reader. Most tests go through read_eml on files written by FileMaker, and one
 * limit check calls read_eml_bytes directly. Table-driven cases pair a raw message with the exact
 * text expected: header lines first, in a fixed order, then the body parts, each block separated
 * by a blank line, all tagged "eml". A failure must give empty text and a tag that starts with
 * "eml_error: ". The last test checks that read_file routes an upper-case ".EML" name to this
 * reader.
 */
#include "ingest/readers/eml_reader.h"

#include <gtest/gtest.h>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

constexpr std::string_view REPLACEMENT = "\xEF\xBF\xBD";

// One table row: name labels a failing expectation, message is the whole file content, and text is
// the exact reading expected.
struct Case {
  const char* name;
  std::string_view message;
  std::string_view text;
};

// Fields come out as From, To, Cc, Subject, Date whatever their order in the file. The first of
// repeated fields wins, under the list's own spelling. Blank and unlisted fields add nothing.
// Encoded words stay undecoded, non-ASCII header bytes are replaced, and a folded CR LF header
// keeps its continuation on a new line.
TEST(EmlReader, HeaderLines) {
  const Case cases[] = {
      {"fixed order wins", "Subject: S\nFrom: F\nDate: D\nCc: C\nTo: T\n\n", "From: F\n\nTo: T\n\nCc: C\n\nSubject: S\n\nDate: D"},
      {"spelling from the list", "SUBJECT: loud\nsubject: second\n\n", "Subject: loud"},
      {"empty fields give no line", "Cc:\nTo:    \nFrom: f\n\n", "From: f"},
      {"other fields never shown", "Reply-To: r\nBcc: b\nMessage-ID: <m>\n\n", ""},
      {"encoded word kept", "Subject: =?UTF-8?B?w6l0w6k=?=\n\n", "Subject: =?UTF-8?B?w6l0w6k=?="},
      {"raw bytes replaced", "Subject: caf\xC3\xA9\n\n", "Subject: caf\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"folded subject", "Subject: one\r\n two\r\n\r\n", "Subject: one\n two"},
      {"nothing at all", "", ""},
  };
  FileMaker files;
  for (const Case& c : cases) {
    // Goes through the path-based read_eml, so file loading and message reading are exercised
    // together for every row.
    const ReadResult got = read_eml(files.make("m.eml", c.message));
    // Streaming c.name labels a failed expectation with its row, since the loop otherwise gives no
    // hint which case broke.
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, "eml") << c.name;
  }
}

// A multipart/alternative yields both renderings. HTML that strips to nothing still holds an empty
// block, hence "\n\nafter\n\n". An empty plain part adds no block but a whitespace-only one does.
// Only text parts of a mixed message are read, yet a single part of any type is. An attached
// message gives its parts without its headers. Transfer encodings are undone, and only decoded
// base64 keeps its CR LF.
TEST(EmlReader, BodyParts) {
  const Case cases[] = {
      {"single plain", "From: f\nSubject: s\n\nHello\n", "From: f\n\nSubject: s\n\nHello\n"},
      {"alternative gives both renderings",
       "Content-Type: multipart/alternative; boundary=b\n\n--b\nContent-Type: text/plain\n\nHello\n"
       "--b\nContent-Type: text/html\n\n<p>Hello</p>\n--b--\n",
       "Hello\n\nHello"},
      {"html stripping to nothing keeps an empty block",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/html\n\n<script>x</script>\n"
       "--b\n\nafter\n--b\nContent-Type: text/html\n\n<br>\n--b--\n",
       "\n\nafter\n\n"},
      {"empty plain part adds nothing, blank one does",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n\n--b\n\n   \n--b--\n", "   "},
      {"attachments by type",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nbody\n"
       "--b\nContent-Type: text/plain; name=a.txt\nContent-Disposition: attachment\n\nattached text\n"
       "--b\nContent-Type: application/pdf\nContent-Transfer-Encoding: base64\n\nJVBERi0=\n--b--\n",
       "body\n\nattached text"},
      {"single part of any type is read", "Content-Type: application/pdf\n\n%PDF-1.4 raw", "%PDF-1.4 raw"},
      {"single html part is stripped", "Content-Type: text/html\n\n<b>bold</b> &amp; more", "bold & more"},
      {"attached message: parts without headers",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nouter\n"
       "--b\nContent-Type: message/rfc822\n\nFrom: inner@x\nSubject: inner\n\ninner body\n--b\n\nlast\n--b--\n",
       "outer\n\ninner body\n\nlast"},
      {"quoted-printable and base64",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Transfer-Encoding: quoted-printable\n\ncaf=C3=A9=\n!\n"
       "--b\nContent-Transfer-Encoding: base64\n\nYQ0KYg==\n--b--\n",
       "caf\xC3\xA9!\n\na\r\nb"},
      {"crlf file reads as lf", "Content-Transfer-Encoding: quoted-printable\r\n\r\nline1\r\nline2=\r\n joined\r\n",
       "line1\nline2 joined\n"},
      {"declared charset", "Content-Type: text/plain; charset=iso-8859-1\n\nna\xEFve", "na\xC3\xAFve"},
      {"latin-1 without declaration", "\nna\xEFve", "na\xEF\xBF\xBDve"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_eml(files.make("m.eml", c.message));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, "eml") << c.name;
  }
}

// An unknown charset in one part used to fail the whole message; now only
// that part falls back to UTF-8 with replacement.
TEST(EmlReader, UnknownCharsetDecodesThatPartAsUtf8) {
  // An unknown charset affects only its own part: valid UTF-8 there passes through, the stray 0xFF
  // becomes REPLACEMENT, and the next part's declared Latin-1 still converts.
  FileMaker files;
  const ReadResult got = read_eml(files.make(
      "m.eml",
      "Subject: s\nContent-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Type: text/plain; charset=x-martian\n\ncaf\xC3\xA9 \xFF\n"
      "--b\nContent-Type: text/plain; charset=iso-8859-1\n\n\xE9t\xE9\n--b--\n"));
  EXPECT_EQ(got.tag, "eml");
  EXPECT_EQ(got.text, "Subject: s\n\ncaf\xC3\xA9 " + std::string(REPLACEMENT) + "\n\n\xC3\xA9t\xC3\xA9");
}

TEST(EmlReader, FailuresBecomeErrorTags) {
  FileMaker files;
  // A missing path and a directory both fail while loading, before any message parsing.
  const ReadResult missing = read_eml(files.path("absent.eml"));
  EXPECT_EQ(missing.text, "");
  EXPECT_TRUE(missing.tag.starts_with("eml_error: ")) << missing.tag;
  const ReadResult directory = read_eml(files.dir().string());
  EXPECT_TRUE(directory.tag.starts_with("eml_error: ")) << directory.tag;

  // With max_text_bytes at 8, the 36-byte body overruns the cap. The whole text is dropped, not
  // cut to 8 bytes. read_eml_bytes is used so that the text cap, not the file cap, is what trips.
  ReaderLimits small;
  small.max_text_bytes = 8;
  const ReadResult too_long = read_eml_bytes("\n\nthis body is longer than eight bytes", small);
  EXPECT_EQ(too_long.text, "");
  EXPECT_TRUE(too_long.tag.starts_with("eml_error: ")) << too_long.tag;
}

TEST(EmlReader, ReachedThroughReadFile) {
  FileMaker files;
  // The upper-case name shows that the suffix match ignores case. The expected text is the From
  // line and the body, one blank line apart.
  const ReadResult got = read_file(files.make("MAIL.EML", "From: a\n\nbody"));
  EXPECT_EQ(got, (ReadResult{"From: a\n\nbody", "eml"}));
}

}  // namespace
}  // namespace zirn::readers
