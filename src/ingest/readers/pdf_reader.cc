// PDF through poppler-cpp: the text layer of every page in reading order,
// one "[Page N]" block per page that has something to say. Inside a parallel
// folder walk, idle threads of the walk help read the pages of long files.

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <variant>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "common/text.h"
#include "ingest/captions/caption_model.h"
#include "ingest/chunker_parallel.h"
#include "ingest/ocr/ocr_budget.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/pdf_image_presence.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/pdf_catalog_pool.h"
#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/pdf_reader_pages.h"
#include "ingest/readers/pdf_xref_bounds.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

constexpr const char* PDF_ERROR = "pdf_error: ";
// Pages read as one piece of work; spare threads of a parallel folder walk
// join in a range at a time.
constexpr int PDF_PAGES_PER_RANGE = 8;

// poppler reports parse problems through one process-wide callback, on the
// thread that parses. Each thread keeps the first message since its last
// reset, so a failed open can say why.
thread_local std::string first_poppler_message;

void keep_first_message(const std::string& message, void* /*closure*/) {
  if (first_poppler_message.empty()) first_poppler_message = message;
}

void route_poppler_messages() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(keep_first_message, nullptr); });
}

std::string open_failure_message() {
  std::string message = "could not open the PDF document";
  if (!first_poppler_message.empty()) message += " (" + first_poppler_message + ")";
  return message;
}

// The document over `bytes`, which must outlive it. Throws when poppler can't
// open it or it is encrypted with a password we don't have.
std::unique_ptr<poppler::document> open_document(const std::string& bytes) {
  if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    throw std::runtime_error("file too large for the PDF library");
  }
  route_poppler_messages();
  first_poppler_message.clear();
  std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document) throw std::runtime_error(open_failure_message());
  if (document->is_locked()) {
    throw std::runtime_error("file has not been decrypted: the PDF is encrypted with a password");
  }
  return document;
}

std::string page_text(const poppler::page& page) {
  const poppler::byte_array utf8 =
      page.text(poppler::rectf(), poppler::page::non_raw_non_physical_layout).to_utf8();
  std::string text(utf8.begin(), utf8.end());
  // poppler ends every page with a form feed: a page break, not page text.
  if (!text.empty() && text.back() == '\f') text.pop_back();
  if (!is_valid_utf8(text)) text = repair_utf8(text);
  return text;
}

// A page's outcome: its block, or why it could not be read.
struct PageOutcome {
  PdfPageBlock block;
  std::exception_ptr error;
};

// One document's pages read in ranges claimed in page order, by the thread
// that opened the file and by spare threads of the caller's parallel loop,
// each with its own poppler::document over the same bytes (a document must
// not be shared between threads); a page that reads its images borrows an
// image catalog from the document's pool. No range is claimed after a page
// failed or the text read so far passed the cap, so the outcomes that
// matter to the in-order pass of `finish` are always there.
class PageReader {
 public:
  PageReader(const std::string& bytes, const ReaderLimits& limits, int page_count)
      : bytes_(bytes),
        limits_(limits),
        outcomes_(static_cast<std::size_t>(page_count)),
        text_limit_(text_bound(limits, bytes.size()).bytes),
        may_hold_images_(pdf_may_hold_images(bytes)),
        catalogs_(bytes) {}

  // Reads every page with `document` (open over the same bytes), lending
  // ranges to spare threads as they turn up. Returns when all pages are done.
  void read_all(const poppler::document& document) {
    SpareWorkers* const spare = current_spare_workers();
    std::vector<std::jthread> helpers;  // joined before the outcomes are used
    for (int first = claim(); first >= 0; first = claim()) {
      if (spare) lend_to_spare_threads(*spare, helpers);
      read_range(document, first);
    }
  }

  // The OCR time of the whole file, shared by the threads reading it.
  const OcrBudget& ocr_budget() const { return ocr_budget_; }

  // The pages in order as the sequential read gives them: the first failed
  // page or the page that passes the text cap throws.
  ReadResult finish() {
    const TextBound bound = text_bound(limits_, bytes_.size());
    std::vector<std::string> pages;
    bool used_ocr = false;
    bool used_caption = false;
    std::size_t total_bytes = 0;
    for (std::size_t index = 0; index < outcomes_.size(); ++index) {
      PageOutcome& outcome = outcomes_[index];
      if (outcome.error) std::rethrow_exception(outcome.error);
      PdfPageBlock& block = outcome.block;
      if (block.text.empty()) continue;
      used_ocr = used_ocr || block.used_ocr;
      used_caption = used_caption || block.used_caption;
      total_bytes += block.text.size() + 2;
      if (total_bytes > bound.bytes) throw std::runtime_error(bound.message);
      pages.push_back(std::move(block.text));
    }
    std::string tag = "pdf";
    if (used_ocr) tag += "+ocr";
    if (used_caption) tag += "+visual";
    return {join(pages, "\n\n"), tag};
  }

 private:
  // The first page of the next range, or -1 when none is left to read.
  int claim() {
    if (stop_.load(std::memory_order_acquire)) return -1;
    const int first = next_.fetch_add(PDF_PAGES_PER_RANGE, std::memory_order_relaxed);
    return first < page_count() ? first : -1;
  }

  int page_count() const { return static_cast<int>(outcomes_.size()); }

  int ranges_left() const {
    const int next = next_.load(std::memory_order_relaxed);
    return next >= page_count() ? 0 : (page_count() - next + PDF_PAGES_PER_RANGE - 1) / PDF_PAGES_PER_RANGE;
  }

  void lend_to_spare_threads(SpareWorkers& spare, std::vector<std::jthread>& helpers) {
    // A helper pays for opening its own document: lend only what is left
    // beyond the range the caller is about to read.
    const int wanted = ranges_left() - 1;
    if (wanted <= 0) return;
    const std::size_t borrowed = spare.borrow(static_cast<std::size_t>(wanted));
    for (std::size_t helper = 0; helper < borrowed; ++helper) {
      try {
        helpers.emplace_back([this, &spare] { help(spare); });
      } catch (...) {
        spare.give_back(borrowed - helper);  // no thread to be had: read on without
        return;
      }
    }
  }

  void help(SpareWorkers& spare) {
    try {
      const std::unique_ptr<poppler::document> own = open_document(bytes_);
      for (int first = claim(); first >= 0; first = claim()) read_range(*own, first);
    } catch (...) {
      // A helper that can't open the file leaves its ranges to the others.
    }
    spare.give_back(1);
  }

  void read_range(const poppler::document& document, int first) {
    const int end = std::min(first + PDF_PAGES_PER_RANGE, page_count());
    for (int index = first; index < end; ++index) {
      PageOutcome& outcome = outcomes_[static_cast<std::size_t>(index)];
      try {
        outcome.block = read_page(document, index);
      } catch (...) {
        outcome.error = std::current_exception();
        stop_.store(true, std::memory_order_release);
        return;  // the pages after a failed one are never used
      }
      if (outcome.block.text.empty()) continue;
      const std::size_t total = read_bytes_.fetch_add(outcome.block.text.size() + 2) +
                                outcome.block.text.size() + 2;
      if (total > text_limit_) stop_.store(true, std::memory_order_release);
    }
  }

  PdfPageBlock read_page(const poppler::document& document, int index) {
    const std::unique_ptr<poppler::page> page(document.create_page(index));
    if (!page) throw std::runtime_error("page " + std::to_string(index + 1) + " could not be read");
    const std::string text = page_text(*page);
    return assemble_pdf_page(index + 1, text, enrichment_for(document, index, strip(text).empty()));
  }

  // A file without image objects never builds a catalog: it has no image to
  // caption, and only a page with a blank text layer may hold something to
  // read (inline images, drawn letters), read from the rendered page.
  PdfPageEnrichment enrichment_for(const poppler::document& document, int index, bool blank) {
    PdfPageEnrichment enrichment;
    if (!may_hold_images_) {
      if (blank && ocr_components()->has_ocr() && HAS_PILLOW) {
        enrichment.ocr = [this, &document, index] {
          return _ocr_rendered_page(PdfPageRef{document, index, nullptr, &ocr_budget_});
        };
      }
      return enrichment;
    }
    if (ocr_components()->has_ocr() && HAS_PILLOW) {
      enrichment.ocr = [this, &document, index] { return with_catalog(document, index, _ocr_page_images); };
    }
    if (caption_runtime_present() && HAS_PILLOW) {
      enrichment.caption = [this, &document, index] { return with_catalog(document, index, _caption_page_images); };
    }
    return enrichment;
  }

  // `read` of the page's images, with a catalog of the pool for the call.
  std::string with_catalog(const poppler::document& document, int index,
                           std::string (*read)(const PdfPageRef&)) {
    std::string text;
    {
      const PdfCatalogPool::Loan loan = catalogs_.borrow();
      text = read(PdfPageRef{document, index, loan.get(), &ocr_budget_});
    }
    if (!text.empty()) catalogs_.images_found();
    return text;
  }

  const std::string& bytes_;
  const ReaderLimits& limits_;
  std::vector<PageOutcome> outcomes_;  // one per page; each written by one thread
  const std::uint64_t text_limit_;
  std::atomic<int> next_{0};
  std::atomic<std::size_t> read_bytes_{0};
  std::atomic<bool> stop_{false};
  OcrBudget ocr_budget_;
  const bool may_hold_images_;
  PdfCatalogPool catalogs_;
};

ReadResult read_loaded_pdf(const std::string& bytes, const ReaderLimits& limits, const std::string& path) {
  // Checks on the raw bytes, linear in the file, before the library parses
  // it: each refuses in milliseconds a file that would hold a worker for a
  // long time (see pdf_xref_bounds.h, pdf_filter_bounds.h).
  if (const std::optional<std::string> fault = pdf_xref_fault(bytes)) throw std::runtime_error(*fault);
  if (const std::optional<std::string> fault = pdf_filter_fault(bytes)) throw std::runtime_error(*fault);
  const std::unique_ptr<poppler::document> document = open_document(bytes);
  const int page_count = std::max(document->pages(), 0);
  PageReader reader(bytes, limits, page_count);
  reader.read_all(*document);
  report_ocr_overrun(reader.ocr_budget(), path);
  ReadResult result = reader.finish();
  // A scan read by an engine that can't start is not an empty document.
  if (result.text.empty() && ocr_components()->has_ocr()) {
    const std::string unable = ocr_start_failure();
    if (!unable.empty()) return {"", PDF_ERROR + std::string("no text layer, and OCR is unavailable: ") + unable};
  }
  return result;
}

ReadResult read_pdf_or_throw(const std::string& path) {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (const auto* error = std::get_if<LoadError>(&loaded)) return {"", PDF_ERROR + error->message};
  return read_loaded_pdf(std::get<std::string>(loaded), limits, path);
}

}  // namespace

ReadResult read_pdf(const std::string& path) {
  try {
    return read_pdf_or_throw(path);
  } catch (const std::exception& failure) {
    return {"", PDF_ERROR + std::string(failure.what())};
  } catch (...) {
    return {"", std::string(PDF_ERROR) + "unknown failure"};
  }
}

}  // namespace zirn::readers
