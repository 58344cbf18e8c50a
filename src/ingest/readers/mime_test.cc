/*
 * Tests of the message parser and its codecs. They cover raw header values, where bodies start,
 * Content-Type parsing, the depth-first walk, lenient handling of broken multiparts, the depth and
 * part-count limits, transfer decodings and charset decoding. Most tests loop over a Case array
 * and stream the case's name or input into each expectation, so a failure names its row. outline
 * flattens the parse into one string per part, so a whole tree is compared with a single
 * EXPECT_EQ.
 */
#include "ingest/readers/mime.h"

#include <gtest/gtest.h>

#include <string>

namespace zirn::readers::mime {
namespace {

using namespace std::string_view_literals;

// "type|depth|container|body" for every part, in walk order.
std::vector<std::string> outline(std::string_view message, const MimeLimits& limits = {}) {
  // One row per part: content type, depth, "c" for a container or "l" for a leaf, then the raw
  // body. Containers have empty bodies, so their rows end in "|".
  std::vector<std::string> rows;
  for (const MimePart& part : parse_message(message, limits)) {
    rows.push_back(part.content_type() + "|" + std::to_string(part.depth) + "|" + (part.container ? "c" : "l") +
                   "|" + std::string(part.body));
  }
  return rows;
}

TEST(Mime, HeaderValuesAreRaw) {
  struct Case {
    const char* name;
    std::string_view message;
    std::string_view field;
    std::optional<std::string_view> want;
  };
  // "envelope line skipped": the first line starts with "From " and is dropped, while "From:
  // real@x" has no blank after From and is an ordinary field. "non-header line starts body": the
  // Cc line lies after the body has started, so the lookup gives nullopt.
  const Case cases[] = {
      {"plain", "Subject: hi there\n\nbody", "Subject", "hi there"},
      {"any case", "SUBJECT: shout\n\n", "subject", "shout"},
      {"first wins", "Subject: one\nSubject: two\n\n", "Subject", "one"},
      {"blanks and tabs after colon", "To: \t  a@b\n\n", "To", "a@b"},
      {"folded keeps breaks", "Subject: a\n  b\n\tc\nTo: x\n\n", "Subject", "a\n  b\n\tc"},
      {"folded crlf", "Subject: a\r\n b\r\n\r\n", "Subject", "a\r\n b"},
      {"only blanks", "Cc:   \n\n", "Cc", ""},
      {"value starts on next line", "Cc:\n x\n\n", "Cc", "\n x"},
      {"trailing blanks stay", "Date: now  \n\n", "Date", "now  "},
      {"envelope line skipped", "From someone Mon\nFrom: real@x\n\n", "From", "real@x"},
      {"orphan continuation dropped", " stray\nTo: t\n\n", "To", "t"},
      {"empty name skipped", ":odd\nTo: t\n\n", "To", "t"},
      {"missing", "To: t\n\n", "Cc", std::nullopt},
      {"non-header line starts body", "To: t\nnot a header\nCc: c\n\n", "Cc", std::nullopt},
      {"encoded word untouched", "Subject: =?UTF-8?B?w6k=?=\n\n", "Subject", "=?UTF-8?B?w6k=?="},
  };
  for (const Case& c : cases) {
    const std::vector<MimePart> parts = parse_message(c.message);
    ASSERT_FALSE(parts.empty()) << c.name;
    // Compares optionals, so a wrong nullopt and a wrong value both fail.
    EXPECT_EQ(parts[0].header(c.field), c.want) << c.name;
  }
}

TEST(Mime, BodyStartsAfterBlankLineOrAtFirstNonHeaderLine) {
  EXPECT_EQ(parse_message("To: t\n\nline1\nline2\n")[0].body, "line1\nline2\n");
  EXPECT_EQ(parse_message("To: t\nplain text\nmore")[0].body, "plain text\nmore");
  // A leading blank line ends an empty header block, so the next line is body even though it looks
  // like a header.
  EXPECT_EQ(parse_message("\nTo: not a header")[0].body, "To: not a header");
  EXPECT_EQ(parse_message("To: t\r\n\r\nbody\r\n")[0].body, "body\r\n");
}

TEST(Mime, HeaderTextReplacesEveryNonAsciiByte) {
  // "é" is two bytes in UTF-8, and each byte becomes its own U+FFFD.
  EXPECT_EQ(header_text("caf\xC3\xA9 ok"), "caf\xEF\xBF\xBD\xEF\xBF\xBD ok");
  EXPECT_EQ(header_text("plain"), "plain");
}

TEST(Mime, ContentTypeAndParameters) {
  struct Case {
    std::string_view header;
    std::string_view type;
    std::optional<std::string> charset;
  };
  // Rows cover quotes protecting a ';', a backslash-escaped quote, types without exactly one '/'
  // becoming text/plain, blanks around the type, and a parameter on a continuation line.
  const Case cases[] = {
      {"", "text/plain", std::nullopt},
      {"Content-Type: TEXT/HTML; Charset=ISO-8859-1\n", "text/html", "ISO-8859-1"},
      {"Content-Type: text/plain; format=flowed; charset=\"a;b\"\n", "text/plain", "a;b"},
      {"Content-Type: text/plain; charset=\"q\\\"x\"\n", "text/plain", "q\"x"},
      {"Content-Type: text\n", "text/plain", std::nullopt},
      {"Content-Type: a/b/c\n", "text/plain", std::nullopt},
      {"Content-Type:  image/PNG ;name=x.png\n", "image/png", std::nullopt},
      {"Content-Type: text/plain;\n charset=utf-8\n", "text/plain", "utf-8"},
  };
  for (const Case& c : cases) {
    // message is a named std::string. For an lvalue the deleted overload deduces String as
    // std::string&, which fails its constraint, so the string_view overload is chosen.
    const std::string message = std::string(c.header) + "\nbody";
    // The copied MimePart still points into message, which lives until the end of the iteration.
    const MimePart part = parse_message(message)[0];
    EXPECT_EQ(part.content_type(), c.type) << c.header;
    EXPECT_EQ(part.content_type_param("charset"), c.charset) << c.header;
  }
}

TEST(Mime, WalkIsDepthFirstThroughNestedMultipartsAndAttachedMessages) {
  // The preamble and epilogue produce no parts. "--outer \t\n" is accepted with its trailing blank
  // and tab. The inner part without headers defaults to text/plain. The attached message is a
  // container at depth 1, with its own body at depth 2.
  const std::string_view message =
      "Content-Type: multipart/mixed; boundary=\"outer\"\n\n"
      "preamble\n"
      "--outer\n"
      "Content-Type: multipart/alternative; boundary=inner\n\n"
      "--inner\n\nplain\n"
      "--inner\nContent-Type: text/html\n\n<p>html</p>\n"
      "--inner--\n"
      "--outer\n"
      "Content-Type: message/rfc822\n\n"
      "Subject: attached\nContent-Type: text/plain\n\nattached body\n"
      "--outer \t\n"
      "Content-Type: image/png\n\nPNG\n"
      "--outer--\n"
      "epilogue\n";
  const std::vector<std::string> want = {
      "multipart/mixed|0|c|",       "multipart/alternative|1|c|", "text/plain|2|l|plain",
      "text/html|2|l|<p>html</p>",  "message/rfc822|1|c|",        "text/plain|2|l|attached body",
      "image/png|1|l|PNG",
  };
  EXPECT_EQ(outline(message), want);
}

TEST(Mime, MalformedMultipartsAreReadLeniently) {
  struct Case {
    const char* name;
    std::string_view message;
    std::vector<std::string> want;
  };
  // "delimiter must be the whole line": "--bb" and "--b--x" stay inside the single part's body.
  // "no boundary parameter" and "boundary never occurs" keep the whole body on a leaf. "crlf
  // delimiters" shows the part losing its CR LF to the closing delimiter.
  const Case cases[] = {
      {"no closing delimiter", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\none\n--b\n\ntwo\n",
       {"multipart/mixed|0|c|", "text/plain|1|l|one", "text/plain|1|l|two\n"}},
      {"boundary never occurs", "Content-Type: multipart/mixed; boundary=b\n\njust text\n",
       {"multipart/mixed|0|l|just text\n"}},
      {"no boundary parameter", "Content-Type: multipart/mixed\n\n--b\n\nx\n", {"multipart/mixed|0|l|--b\n\nx\n"}},
      {"delimiter must be the whole line", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--bb\n--b--x\n--b--\n",
       {"multipart/mixed|0|c|", "text/plain|1|l|x\n--bb\n--b--x"}},
      {"crlf delimiters", "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n\r\nx\r\n--b--\r\n",
       {"multipart/mixed|0|c|", "text/plain|1|l|x"}},
      {"digest parts default to messages",
       "Content-Type: multipart/digest; boundary=d\n\n--d\n\nSubject: s\n\nmsg\n--d--\n",
       {"multipart/digest|0|c|", "message/rfc822|1|c|", "text/plain|2|l|msg"}},
      {"delivery status stays a leaf", "Content-Type: message/delivery-status\n\nStatus: 5.0.0\n\nmore\n",
       {"message/delivery-status|0|l|Status: 5.0.0\n\nmore\n"}},
  };
  for (const Case& c : cases) EXPECT_EQ(outline(c.message), c.want) << c.name;
}

// Each level's body begins with its own delimiter line followed by the next level's headers. With
// no closing delimiters, each level has exactly one part that runs to the end of the text.
std::string nested_multiparts(int levels) {
  std::string message;
  for (int level = 0; level < levels; ++level) {
    message += "Content-Type: multipart/mixed; boundary=b" + std::to_string(level) + "\n\n--b" +
               std::to_string(level) + "\n";
  }
  return message + "\ninnermost\n";
}

TEST(Mime, NestingAndPartCountAreCapped) {
  const std::string nested = nested_multiparts(5000);
  const std::vector<MimePart> deep = parse_message(nested, MimeLimits{8, 2000});
  // Parts at depths 0 through 8 with max_depth 8 give 9 parts out of 5000 levels.
  ASSERT_EQ(deep.size(), 9u);
  EXPECT_FALSE(deep.back().container);  // kept whole below the cap
  // The part's header is still parsed; only its body is not split.
  EXPECT_EQ(deep.back().content_type(), "multipart/mixed");

  std::string many = "Content-Type: multipart/mixed; boundary=b\n\n";
  for (int part = 0; part < 100; ++part) many += "--b\n\npart" + std::to_string(part) + "\n";
  const std::vector<MimePart> capped = parse_message(many, MimeLimits{8, 10});
  // The root plus the pieces part0 to part8 reach the cap of 10. The break after "part8" belongs
  // to the following delimiter, so the body is "part8".
  ASSERT_EQ(capped.size(), 10u);
  EXPECT_EQ(capped.back().body, "part8");
}

TEST(Mime, TransferDecodings) {
  struct Case {
    const char* name;
    std::string (*decode)(std::string_view);
    std::string_view encoded;
    std::string_view want;
  };
  // Rows include lower- and upper-case hex escapes, "==" decoding to one '=', broken escapes
  // passing through, base64 ignoring line breaks and '*', and uuencode lines with a back-quote
  // length (zero bytes). A missing begin or end line returns the input unchanged.
  const Case cases[] = {
      {"qp escapes", decode_quoted_printable, "caf=C3=A9 =3d=3D", "caf\xC3\xA9 =="},
      {"qp soft breaks", decode_quoted_printable, "long=\nline=\r\nend", "longlineend"},
      {"qp keeps line breaks", decode_quoted_printable, "a\r\nb\n", "a\r\nb\n"},
      {"qp broken escapes kept", decode_quoted_printable, "=ZZ =4 ==x=", "=ZZ =4 =x"},
      {"b64", decode_base64, "aGVsbG8gd29ybGQ=", "hello world"},
      {"b64 with breaks and junk", decode_base64, "aGVs\r\nbG8*gd29y\nbGQ", "hello world"},
      {"b64 without padding", decode_base64, "YWI", "ab"},
      {"b64 crlf inside stays", decode_base64, "YQ0KYg==", "a\r\nb"},
      {"b64 empty", decode_base64, "", ""},
      {"uu", decode_uuencode, "begin 644 f.txt\n#86)C\n`\nend\n", "abc"},
      {"uu text before begin", decode_uuencode, "junk\nbegin 600 x\n%:&5L;&\\`\nend", "hello"},
      {"uu without begin stays", decode_uuencode, "#86)C\n", "#86)C\n"},
      {"uu without end stays", decode_uuencode, "begin 644 f\n#86)C\n", "begin 644 f\n#86)C\n"},
  };
  // decode is a plain function pointer; decode_base64 is reachable here through the
  // using-declaration in the header.
  for (const Case& c : cases) EXPECT_EQ(c.decode(c.encoded), c.want) << c.name;
}

TEST(Mime, DecodedBodyFollowsTransferEncodingHeader) {
  const std::vector<MimePart> parts = parse_message(
      "Content-Type: multipart/mixed; boundary=b\n\n"
      "--b\nContent-Transfer-Encoding:  Base64 \n\naGk=\n"
      "--b\nContent-Transfer-Encoding: quoted-printable\n\nx=3Dy\n"
      "--b\nContent-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n\":&D`\nend\n"
      "--b\nContent-Transfer-Encoding: 8bit\n\n=3D raw\n"
      "--b--\n");
  // The root container plus one leaf for each of the four encodings.
  ASSERT_EQ(parts.size(), 5u);
  // A container's decoded_body is empty regardless of headers.
  EXPECT_EQ(parts[0].decoded_body(), "");
  EXPECT_EQ(parts[1].decoded_body(), "hi");
  EXPECT_EQ(parts[2].decoded_body(), "x=y");
  EXPECT_EQ(parts[3].decoded_body(), "hi");
  // 8bit is not one of the decoded encodings, so "=3D" stays as written.
  EXPECT_EQ(parts[4].decoded_body(), "=3D raw");
}

TEST(Mime, TextDecodingUsesDeclaredCharsetWithUtf8Fallback) {
  struct Case {
    const char* name;
    std::string_view content_type;
    std::string_view bytes;
    std::string_view want;
  };
  // The windows-1252 byte 0x80 becomes the three-byte UTF-8 euro sign. An unknown charset falls
  // back to UTF-8 repair. A non-ASCII name and an empty quoted name both count as utf-8.
  const Case cases[] = {
      {"no charset", "text/plain", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"latin-1", "text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"windows-1252", "text/plain; charset=windows-1252", "\x80", "\xE2\x82\xAC"},
      {"invalid utf-8", "text/plain; charset=utf-8", "caf\xE9!", "caf\xEF\xBF\xBD!"},
      {"unknown charset", "text/plain; charset=x-no-such-set", "caf\xC3\xA9 \xFF", "caf\xC3\xA9 \xEF\xBF\xBD"},
      {"hostile charset name", "text/plain; charset=\"../../etc\"", "ok", "ok"},
      {"non-ascii charset name", "text/plain; charset=\xC3\xA9", "ok\xE9", "ok\xEF\xBF\xBD"},
      {"empty charset", "text/plain; charset=\"\"", "ok", "ok"},
  };
  for (const Case& c : cases) {
    // The message has headers only: decode_text takes its bytes separately and uses the part just
    // for its charset.
    const std::string message = "Content-Type: " + std::string(c.content_type) + "\n\n";
    EXPECT_EQ(decode_text(c.bytes, parse_message(message)[0]), c.want) << c.name;
  }
}

}  // namespace
}  // namespace zirn::readers::mime
