/*
 * Checks the pieces the connection intake relies on before it hands a request on: finding where
 * the head ends, framing or refusing the body from the head's headers, the keep-alive and
 * 100-continue flags, the head rewritten for the library, and the chunked scanner. The chunked
 * scanner is checked both on bytes that arrive together and on bytes fed one at a time.
 */
#include "common/http_head.h"

#include <gtest/gtest.h>

namespace zirn::http {
namespace {

TEST(HttpHead, FindsTheEndOfTheHead) {
  EXPECT_FALSE(head_end("GET / HTTP/1.1\r\nHost: x\r\n"));
  // The offset counts the blank line itself: "GET / HTTP/1.1\r\n" is 16 bytes, and the empty
  // line's "\r\n" brings it to 18, so "rest" starts at offset 18.
  EXPECT_EQ(head_end("GET / HTTP/1.1\r\n\r\nrest"), 18u);
  // "POST / HTTP/1.1\r\n" (17) plus "A: b\r\n" (6) plus "\r\n" (2) gives 25, where the body "{}"
  // begins.
  EXPECT_EQ(head_end("POST / HTTP/1.1\r\nA: b\r\n\r\n{}"), 25u);
}

TEST(HttpHead, FramesTheBodyOrRefusesTheHead) {
  struct Case {
    std::string head;
    BodyKind body;
    std::uint64_t length;
    int refusal;
  };
  const std::string line = "POST /ingest HTTP/1.1\r\nHost: localhost\r\n";
  // Repeated Content-Length headers are accepted only when they agree. A Content-Length sent
  // together with Transfer-Encoding is refused, and a transfer coding other than chunked gets 501
  // rather than 400.
  const Case cases[] = {
      {line + "\r\n", BodyKind::none, 0, 0},  // curl -X POST: no length, no body
      {line + "Content-Length: 0\r\n\r\n", BodyKind::none, 0, 0},
      {line + "content-length:  17 \r\n\r\n", BodyKind::length, 17, 0},
      {line + "Content-Length: 5\r\nContent-Length: 5\r\n\r\n", BodyKind::length, 5, 0},
      {line + "Transfer-Encoding: chunked\r\n\r\n", BodyKind::chunked, 0, 0},
      {line + "Content-Length: 5\r\nContent-Length: 6\r\n\r\n", BodyKind::none, 0, 400},
      {line + "Content-Length: -1\r\n\r\n", BodyKind::none, 0, 400},
      {line + "Content-Length: 12abc\r\n\r\n", BodyKind::none, 0, 400},
      {line + "Content-Length: 99999999999999999999\r\n\r\n", BodyKind::none, 0, 400},
      {line + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", BodyKind::none, 0, 400},
      {line + "Transfer-Encoding: gzip\r\n\r\n", BodyKind::none, 0, 501},
      {line + "no colon here\r\n\r\n", BodyKind::none, 0, 400},
      {"POST /x HTTP/2.0\r\n\r\n", BodyKind::none, 0, 400},
      {"GARBAGE\r\n\r\n", BodyKind::none, 0, 400},
      {"GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n", BodyKind::none, 0, 414},
  };
  for (const Case& c : cases) {
    // The 9000-byte target in the last case exceeds the 8192 limit passed here, which is what
    // yields 414.
    const RequestHead head = parse_head(c.head, 8192);
    EXPECT_EQ(head.refusal_status, c.refusal) << c.head.substr(0, 80);
    // A refused head is only checked for its status; its body fields are not compared.
    if (c.refusal != 0) continue;
    EXPECT_EQ(head.body, c.body) << c.head;
    EXPECT_EQ(head.content_length, c.length) << c.head;
  }
}

TEST(HttpHead, KeepAliveAndContinue) {
  EXPECT_TRUE(parse_head("GET / HTTP/1.1\r\n\r\n", 100).keep_alive);
  EXPECT_FALSE(parse_head("GET / HTTP/1.1\r\nConnection: close\r\n\r\n", 100).keep_alive);
  EXPECT_FALSE(parse_head("GET / HTTP/1.0\r\n\r\n", 100).keep_alive);
  EXPECT_TRUE(parse_head("GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 100).keep_alive);
  EXPECT_TRUE(parse_head("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", 100).expects_continue);
}

TEST(HttpHead, TheLibrarySeesAnEmptyBodyDeclaredAndNoExpectation) {
  const std::string bare = "POST /refresh?name=x HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(head_for_library(bare, parse_head(bare, 8192)),
            "POST /refresh?name=x HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n");
  const std::string expecting = "POST /q HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n";
  EXPECT_EQ(head_for_library(expecting, parse_head(expecting, 8192)), "POST /q HTTP/1.1\r\nContent-Length: 2\r\n\r\n");
}

TEST(ChunkedScanner, FindsTheEndOfTheBodyHoweverItArrives) {
  // The sizes are hex: 4, then 5 with an extension, then E (14), whose data " in\r\n\r\nchunks."
  // holds CRLFs of its own. So the scanner must count data bytes rather than look for line ends,
  // and it must read through the trailer up to the final empty line.
  const std::string body = "4\r\nWiki\r\n5;ext=1\r\npedia\r\nE\r\n in\r\n\r\nchunks.\r\n0\r\nTrailer: x\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\n\r\n";
  ChunkedScanner whole(1000);
  // The next request's bytes follow in the same feed, and consumed() must stop at the body's end.
  EXPECT_EQ(whole.feed(body + next), ChunkedScanner::State::done);
  EXPECT_EQ(whole.consumed(), body.size());

  ChunkedScanner bytewise(1000);
  ChunkedScanner::State state = ChunkedScanner::State::more;
  // Fed one byte at a time, the scanner must reach the same end, so every step has to survive a
  // split at any byte.
  for (char byte : body) state = bytewise.feed(std::string_view(&byte, 1));
  EXPECT_EQ(state, ChunkedScanner::State::done);
  EXPECT_EQ(bytewise.consumed(), body.size());
}

TEST(ChunkedScanner, RefusesBadAndOversizedBodies) {
  struct Case {
    std::string body;
    std::uint64_t max;
    ChunkedScanner::State want;
  };
  // "3\r\nabc\r\n" lacks the zero-size last chunk, so the scanner still wants more. "3\r\nabcX" is
  // bad because the data is not followed by CRLF. "b" (11) exceeds the limit of 10 at its size
  // line, and in the last case 6+6=12 exceeds it at the second size line.
  const Case cases[] = {
      {"0\r\n\r\n", 10, ChunkedScanner::State::done},
      {"3\r\nabc\r\n", 10, ChunkedScanner::State::more},
      {"zz\r\n", 10, ChunkedScanner::State::bad},
      {"3\r\nabcX\r\n", 10, ChunkedScanner::State::bad},
      {"\r\n", 10, ChunkedScanner::State::bad},
      {"ffffffffffffffff\r\n", 10, ChunkedScanner::State::bad},
      {"b\r\n", 10, ChunkedScanner::State::too_large},
      {"6\r\nabcdef\r\n6\r\n", 10, ChunkedScanner::State::too_large},
  };
  for (const Case& c : cases) {
    ChunkedScanner scanner(c.max);
    EXPECT_EQ(scanner.feed(c.body), c.want) << c.body;
  }
}

}  // namespace
}  // namespace zirn::http
