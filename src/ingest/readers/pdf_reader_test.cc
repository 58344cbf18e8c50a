/*
 * Tests of the PDF reader, all driven through read_pdf on files written by make_pdf and placed by
 * FileMaker, checking the joined text and the tag that come back. read_pdf never throws, so every
 * failure shows up as a tag starting with "pdf_error: " and empty text. Tests use a ScopedEnv to
 * change the text cap, and it must be alive around the read it is meant to govern. The parallel
 * test runs inside parallel_for_each_index so that read_all finds spare workers to borrow. The
 * last tests call assemble_pdf_page directly, using scripted services in place of OCR and
 * captions.
 */
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <thread>

#include "ingest/chunker_parallel.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/pdf_reader_pages.h"
#include "ingest/readers/pdf_test_writer.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"
#include "support/wait.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::make_pdf;
using testing::PdfPage;
using testing::PdfPassword;

// A page keeps its own number in "[Page N]" because it is index + 1. An empty page is skipped
// rather than renumbered, which is why gap.pdf jumps from page 1 to page 3. "Nineteen characters"
// is 19 code points, one short of PDF_MIN_PAGE_CHARACTERS. It goes through the OCR branch and
// keeps its text only because no OCR text comes back, so the tag stays "pdf".
TEST(PdfReader, PagesBecomeNumberedBlocks) {
  struct Case {
    const char* name;
    std::vector<PdfPage> pages;
    std::string_view text;
  };
  const Case cases[] = {
      {"one.pdf", {{"The first page has enough text."}}, "[Page 1]\nThe first page has enough text.\n\n"},
      {"lines.pdf",
       {{"A heading line of the page", "and a second line below it"}},
       "[Page 1]\nA heading line of the page\nand a second line below it\n\n"},
      {"gap.pdf",
       {{"Page one carries its own text."}, {}, {"Page three carries text as well."}},
       "[Page 1]\nPage one carries its own text.\n\n\n\n[Page 3]\nPage three carries text as well.\n\n"},
      {"latin1.pdf", {{"Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e on the menu"}},
       "[Page 1]\nCaf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e on the menu\n\n"},
      // A short text layer stays when no OCR text replaces it.
      {"short.pdf", {{"Nineteen characters"}, {"x"}}, "[Page 1]\nNineteen characters\n\n\n\n[Page 2]\nx\n\n"},
      {"blank.pdf", {{"   "}, {}}, ""},
      {"nopages.pdf", {}, ""},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_pdf(files.make(c.name, make_pdf(c.pages)));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, "pdf") << c.name;
  }
}

// Unparseable, truncated and empty bytes all fail in open_document with open_failure_message. A
// user password fails on is_locked.
TEST(PdfReader, FailuresBecomeTheErrorTag) {
  FileMaker files;
  const std::string good = make_pdf({{"Some text that is long enough to keep."}});
  struct Case {
    const char* name;
    std::string bytes;
    std::string_view message_part;
  };
  const Case cases[] = {
      {"text.pdf", "plain text, not a PDF at all", "could not open the PDF document"},
      {"cut.pdf", good.substr(0, 12), "could not open the PDF document"},
      {"empty.pdf", "", "could not open the PDF document"},
      {"locked.pdf", make_pdf({{"Secret text of the locked document."}}, PdfPassword{"secret", "owner"}),
       "encrypted"},
  };
  for (const Case& c : cases) {
    const ReadResult got = read_pdf(files.make(c.name, c.bytes));
    EXPECT_EQ(got.text, "") << c.name;
    // rfind with position 0 returns 0 only when the tag starts with the prefix, so this is a
    // prefix test.
    EXPECT_EQ(got.tag.rfind("pdf_error: ", 0), 0u) << c.name << ": " << got.tag;
    EXPECT_NE(got.tag.find(c.message_part), std::string::npos) << c.name << ": " << got.tag;
  }
  const std::string missing = files.path("missing.pdf");
  // The missing file is refused by load_file as a LoadError, before poppler sees any bytes.
  EXPECT_EQ(read_pdf(missing).tag, "pdf_error: [Errno 2] No such file or directory: '" + missing + "'");
  EXPECT_EQ(read_pdf(files.dir().string()).text, "");
  EXPECT_EQ(read_pdf(files.dir().string()).tag.rfind("pdf_error: ", 0), 0u);
}

// With an empty user password, poppler opens the file unlocked, so the text is read as if it were
// not encrypted.
TEST(PdfReader, OwnerPasswordAloneDoesNotLockTheText) {
  FileMaker files;
  const std::string path = files.make(
      "owner.pdf", make_pdf({{"Readable although encrypted."}}, PdfPassword{"", "owner-only"}));
  EXPECT_EQ(read_pdf(path), (ReadResult{"[Page 1]\nReadable although encrypted.\n\n", "pdf"}));
}

// Each page adds its block plus the 2 bytes of its separator to the running total. Forty pages
// pass a 1000-byte cap, and finish throws instead of returning the pages before the cap.
TEST(PdfReader, TextOverTheCapIsAnErrorNotAPartialResult) {
  FileMaker files;
  std::vector<PdfPage> pages(40, PdfPage{"Every page repeats this line of forty chars."});
  const std::string path = files.make("long.pdf", make_pdf(pages));
  {
    zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_TEXT_BYTES", "1000");
    const ReadResult got = read_pdf(path);
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.tag.rfind("pdf_error: ", 0), 0u) << got.tag;
  }
  // Once the ScopedEnv scope ends, the default cap applies and the same file reads whole.
  EXPECT_EQ(read_pdf(path).tag, "pdf");
}

// Each read opens its own document. poppler's first message is kept per thread, so the broken file
// on odd threads cannot change the message or result seen on even threads.
TEST(PdfReader, ConcurrentReadsAgree) {
  FileMaker files;
  std::vector<PdfPage> pages;
  for (int page = 0; page < 12; ++page) pages.push_back({"Page number " + std::to_string(page) + " of the shared file"});
  const std::string path = files.make("shared.pdf", make_pdf(pages));
  const std::string bad = files.make("bad.pdf", "%PDF-1.4 broken");
  const ReadResult expected = read_pdf(path);
  ASSERT_EQ(expected.tag, "pdf");
  std::vector<ReadResult> got(6);
  std::vector<std::thread> threads;
  for (std::size_t k = 0; k < got.size(); ++k) {
    threads.emplace_back([&, k] { got[k] = read_pdf(k % 2 == 0 ? path : bad); });
  }
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < got.size(); k += 2) EXPECT_EQ(got[k], expected) << k;
  for (std::size_t k = 1; k < got.size(); k += 2) EXPECT_EQ(got[k].tag.rfind("pdf_error: ", 0), 0u) << k;
}

// `pdf` with a page list that claims `count` pages (as many digits as the
// true count, so the cross-reference offsets stay right): poppler can't make
// the pages past the real ones.
std::string with_page_count(std::string pdf, std::size_t real, std::size_t count) {
  const std::string claim = "/Count " + std::to_string(real) + " ";
  const std::string false_claim = "/Count " + std::to_string(count) + " ";
  const std::size_t at = pdf.find(claim);
  EXPECT_NE(at, std::string::npos);
  EXPECT_EQ(claim.size(), false_claim.size());
  return pdf.replace(at, claim.size(), false_claim);
}

// Inside a parallel loop whose other threads have gone idle, a long file is
// read a page range per thread: the result is the one-thread read, byte for
// byte, failures and the text cap included, and every lent thread comes back.
TEST(PdfReader, PagesReadByIdleLoopThreadsGiveTheSequentialResult) {
  FileMaker files;
  std::vector<PdfPage> pages;
  for (int page = 1; page <= 75; ++page) {
    if (page % 9 == 0) {
      pages.push_back({});
    } else {
      pages.push_back({"Page " + std::to_string(page) + " opens with its own line of text",
                       "and " + std::to_string(page * 7) + " more words follow it here"});
    }
  }
  const std::string whole = make_pdf(pages);
  struct Case {
    const char* name;
    std::string bytes;
    const char* text_cap;  // ZIRN_READER_MAX_TEXT_BYTES, or null
    std::string_view tag;
  };
  const Case cases[] = {
      {"whole.pdf", whole, nullptr, "pdf"},
      {"missing-half.pdf", with_page_count(make_pdf({pages.begin(), pages.begin() + 40}), 40, 80), nullptr,
       "pdf_error: page 41 could not be read"},
      {"missing-last.pdf", with_page_count(whole, 75, 76), nullptr, "pdf_error: page 76 could not be read"},
      {"capped.pdf", whole, "2500", "pdf_error: "},
  };
  constexpr std::size_t THREADS = 4;
  for (const Case& c : cases) {
    const std::string path = files.make(c.name, c.bytes);
    std::optional<zirn::testing::ScopedEnv> cap;
    if (c.text_cap) cap.emplace("ZIRN_READER_MAX_TEXT_BYTES", c.text_cap);
    const ReadResult sequential = read_pdf(path);
    EXPECT_EQ(sequential.tag.rfind(c.tag, 0), 0u) << c.name << ": " << sequential.tag;
    ReadResult shared;
    std::size_t idle_before = 0;
    std::size_t idle_after = 0;
    // Only index 0 reads; the other threads return at once and go idle. Waiting until THREADS - 1
    // are idle ensures read_all has spare workers to borrow.
    parallel_for_each_index(THREADS, THREADS, [&](std::size_t index) {
      if (index != 0) return;
      SpareWorkers* spare = current_spare_workers();
      ASSERT_NE(spare, nullptr);
      ASSERT_TRUE(zirn::testing::wait_until([&] { return spare->idle() == THREADS - 1; }));
      idle_before = spare->idle();
      shared = read_pdf(path);
      idle_after = spare->idle();
    });
    EXPECT_EQ(shared, sequential) << c.name;
    // Equal idle counts mean every borrowed worker was given back, either by help's give_back(1)
    // or by the give_back after a failed thread start.
    EXPECT_EQ(idle_after, idle_before) << c.name;
  }
}

// The page rules, with scripted image services in place of OCR and captions.
std::function<std::string()> gives(std::string text) {
  return [text] { return text; };
}
std::function<std::string()> fails() {
  return []() -> std::string { throw std::runtime_error("image could not be listed"); };
}

TEST(PdfPageBlock, TextLayerOcrAndCaptions) {
  struct Case {
    const char* name;
    std::string extracted;
    PdfPageEnrichment enrichment;
    std::string text;
    bool used_ocr;
    bool used_caption;
  };
  // Trimmed, this is 20 code points, so it meets the bound. The untrimmed string is kept as
  // extracted, and OCR is never consulted.
  const std::string twenty = "\n  Exactly twenty chars  \n";  // 20 code points once trimmed
  // "é" takes 2 bytes, so 21 bytes hold 19 code points. The bound counts code points, so this page
  // falls under it.
  const std::string nineteen = "\xC3\xA9t\xC3\xA9 nineteen chars!";  // 19 code points, 21 bytes
  // In "captions alone" only the [VISUAL] part exists, so it follows the page header directly with
  // no blank line.
  const Case cases[] = {
      {"twenty kept as extracted", twenty, {gives("ocr"), {}}, "[Page 3]\n" + twenty, false, false},
      {"nineteen replaced by OCR", nineteen, {gives("scanned"), {}}, "[Page 3]\nscanned", true, false},
      {"nineteen kept without OCR", nineteen, {}, "[Page 3]\n" + nineteen, false, false},
      {"nineteen kept when OCR finds nothing", nineteen, {gives(""), {}}, "[Page 3]\n" + nineteen, false, false},
      {"nineteen kept when OCR fails", nineteen, {fails(), {}}, "[Page 3]\n" + nineteen, false, false},
      {"blank and nothing found", " \n\x1C ", {gives(""), gives("")}, "", false, false},
      {"scan with OCR and captions", "", {gives("line 1\nline 2"), gives("a chart\na photo")},
       "[Page 3]\nline 1\nline 2\n\n[VISUAL]\na chart\na photo", true, true},
      {"text with captions", twenty, {{}, gives("a diagram")}, "[Page 3]\n" + twenty + "\n\n[VISUAL]\na diagram",
       false, true},
      {"caption failure keeps the text", twenty, {{}, fails()}, "[Page 3]\n" + twenty, false, false},
      {"captions alone", "", {{}, gives("a photo")}, "[Page 3]\n[VISUAL]\na photo", false, true},
  };
  for (const Case& c : cases) {
    const PdfPageBlock got = assemble_pdf_page(3, c.extracted, c.enrichment);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.used_ocr, c.used_ocr) << c.name;
    EXPECT_EQ(got.used_caption, c.used_caption) << c.name;
  }
}

// 32 code points pass the bound, so assemble_pdf_page never reaches run_service for OCR.
TEST(PdfPageBlock, LongTextNeverAsksForOcr) {
  bool asked = false;
  const PdfPageEnrichment enrichment{[&asked] {
                                       asked = true;
                                       return std::string("ocr");
                                     },
                                     {}};
  assemble_pdf_page(1, "A page with a proper text layer.", enrichment);
  EXPECT_FALSE(asked);
}

}  // namespace
}  // namespace zirn::readers
