#include "ingest/readers/pdf_catalog_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ingest/chunker_parallel.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/pdf_test_writer.h"
#include "ingest/readers/test_files.h"
#include "support/wait.h"

namespace zirn::readers {
namespace {

using namespace std::chrono_literals;
using testing::FileMaker;
using testing::make_pdf;
using testing::PdfPageSpec;
using testing::ScopedOcrComponents;
using testing::ScriptedTesseract;

// A document's pages, read by threads one after another, parse it once: a
// returned catalog (parsed on its first use) serves the next page, on
// whichever thread.
TEST(PdfCatalogPool, LoansInTurnShareOneCatalogAcrossThreads) {
  const std::string pdf = make_pdf({{"First page of text."}, {}, {"Third page."}, {}});
  PdfCatalogPool pool(pdf);
  std::set<PdfImageCatalog*> seen;
  for (int page = 0; page < 4; ++page) {
    std::thread reader([&] {
      const PdfCatalogPool::Loan loan = pool.borrow();
      seen.insert(loan.get());
      EXPECT_TRUE(loan.get()->page_images(page).empty()) << page;
    });
    reader.join();
  }
  EXPECT_EQ(pool.made(), 1u);
  EXPECT_EQ(seen.size(), 1u);
}

// Until images are found a second borrower waits for the one catalog
// instead of parsing the file again; afterwards loans held at once get their
// own catalogs, and a borrower already waiting is let go.
TEST(PdfCatalogPool, BorrowersWaitForTheOneCatalogUntilImagesAreFound) {
  const std::string pdf = make_pdf({{}, {}, {}});
  PdfCatalogPool pool(pdf);
  std::optional<PdfCatalogPool::Loan> first(pool.borrow());
  PdfImageCatalog* const one = first->get();
  auto waiting = std::async(std::launch::async, [&] { return pool.borrow().get(); });
  EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  first.reset();
  EXPECT_EQ(waiting.get(), one);
  EXPECT_EQ(pool.made(), 1u);

  first.emplace(pool.borrow());
  auto released = std::async(std::launch::async, [&] { return pool.borrow().get(); });
  EXPECT_EQ(released.wait_for(100ms), std::future_status::timeout);
  pool.images_found();
  EXPECT_NE(released.get(), one);
  EXPECT_EQ(pool.made(), 2u);
  const PdfCatalogPool::Loan second = pool.borrow();  // the one just returned
  const PdfCatalogPool::Loan third = pool.borrow();   // all lent: a new one
  EXPECT_NE(second.get(), one);
  EXPECT_NE(third.get(), second.get());
  EXPECT_NE(third.get(), one);
  EXPECT_EQ(pool.made(), 3u);
}

// `read` run inside a parallel loop of `threads`, on one thread once the
// others have gone idle, so that they help read the file's pages.
ReadResult read_with_idle_helpers(const std::string& path, std::size_t threads) {
  ReadResult result;
  parallel_for_each_index(threads, threads, [&](std::size_t index) {
    if (index != 0) return;
    SpareWorkers* spare = current_spare_workers();
    ASSERT_TRUE(zirn::testing::wait_until([&] { return spare->idle() == threads - 1; }));
    result = read_pdf(path);
  });
  return result;
}

// A long text PDF with a blank page in every range of pages, read by
// threads together: with an image object somewhere (here a logo on a page
// of text) its images are parsed once, not once per thread; without any,
// not at all. Without image objects, only the pages with a blank text layer
// are read, from their render (inline images and drawn letters stay
// readable); here they draw a line.
TEST(PdfReader, TextFileReadByIdleThreadsParsesItsImagesOnceOrNever) {
  const auto tesseract = std::make_shared<ScriptedTesseract>();
  OcrComponents components;
  components.tesseract = tesseract;
  const ScopedOcrComponents installed(std::move(components));
  struct Case {
    const char* name;
    bool with_logo;
    std::size_t catalogs;
    std::size_t pages_read;  // by OCR, in both reads
  };
  for (const Case& c : {Case{"no image object", false, 0, 32}, Case{"a logo on page 1", true, 1, 0}}) {
    const std::size_t seen_before = tesseract->seen().size();
    std::vector<PdfPageSpec> pages;
    for (int page = 1; page <= 96; ++page) {
      PdfPageSpec layout;
      if (page % 6 != 0) layout.text = "Page " + std::to_string(page) + " has a text layer long enough";
      if (page % 6 == 0) layout.drawing = std::to_string(page) + " 100 m 500 600 l S\n";
      if (page == 1 && c.with_logo) layout.images = {testing::pdf_flate_image(Image(40, 30, 1))};
      pages.push_back(std::move(layout));
    }
    FileMaker files;
    const std::string path = files.make("manual.pdf", testing::scanned_pdf(pages));
    const ReadResult sequential = read_pdf(path);
    ASSERT_EQ(sequential.tag, "pdf") << c.name;
    const std::size_t made_before = _pdf_catalogs_made();
    EXPECT_EQ(read_with_idle_helpers(path, 4), sequential) << c.name;
    EXPECT_EQ(_pdf_catalogs_made() - made_before, c.catalogs) << c.name;
    EXPECT_EQ(tesseract->seen().size() - seen_before, c.pages_read) << c.name;
  }
}

// The pages of a scan are still read on several threads at once: OCR calls
// overlap, and the text is the one-thread read's.
TEST(PdfReader, ScannedPagesAreStillReadOnSeveralThreadsAtOnce) {
  // Once armed, every call after the first (which finds the file's images:
  // until then one catalog is shared) waits until another one runs beside
  // it: calls that overlap go on at once, calls made one after another
  // would each wait out the bound.
  std::mutex mutex;
  std::condition_variable changed;
  int armed_calls = -1;  // GUARDED_BY(mutex): -1 while not armed
  int running = 0;       // GUARDED_BY(mutex)
  int most_at_once = 0;  // GUARDED_BY(mutex)
  const auto tesseract = std::make_shared<ScriptedTesseract>();
  tesseract->text = [&](const Image& image) {
    std::unique_lock lock(mutex);
    most_at_once = std::max(most_at_once, ++running);
    changed.notify_all();
    if (armed_calls >= 0 && armed_calls++ > 0) {
      changed.wait_for(lock, std::chrono::duration<double>(zirn::testing::EVENT_WAIT_SECONDS),
                       [&] { return most_at_once >= 2; });
    }
    --running;
    return "W" + std::to_string(image.width);
  };
  OcrComponents components;
  components.tesseract = tesseract;
  const ScopedOcrComponents installed(std::move(components));
  std::vector<testing::PdfPageSpec> pages(32);
  for (std::size_t page = 0; page < pages.size(); ++page) {
    pages[page].images = {testing::pdf_flate_image(Image(40 + static_cast<int>(page), 30, 1))};
  }
  FileMaker files;
  const std::string path = files.make("scan.pdf", testing::scanned_pdf(pages));
  const ReadResult sequential = read_pdf(path);
  ASSERT_EQ(sequential.tag, "pdf+ocr");
  {
    std::lock_guard lock(mutex);
    most_at_once = 0;
    armed_calls = 0;
  }
  EXPECT_EQ(read_with_idle_helpers(path, 4), sequential);
  std::lock_guard lock(mutex);
  EXPECT_GE(most_at_once, 2);
}

}  // namespace
}  // namespace zirn::readers
