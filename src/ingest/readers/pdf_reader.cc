// PDF through poppler-cpp: the text layer of every page in reading order,
// one "[Page N]" block per page that has something to say.

#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <variant>
#include <vector>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/pdf_reader_pages.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

constexpr const char* PDF_ERROR = "pdf_error: ";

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

PdfPageEnrichment enrichment_for(const PdfPageRef& page) {
  PdfPageEnrichment enrichment;
  if (HAS_OCR && HAS_PILLOW) enrichment.ocr = [&page] { return _ocr_page_images(page); };
  if (HAS_FLORENCE && HAS_PILLOW) enrichment.caption = [&page] { return _caption_page_images(page); };
  return enrichment;
}

ReadResult read_loaded_pdf(const std::string& bytes, const ReaderLimits& limits) {
  const std::unique_ptr<poppler::document> document = open_document(bytes);
  std::vector<std::string> pages;
  bool used_ocr = false;
  bool used_caption = false;
  std::size_t total_bytes = 0;
  const int page_count = document->pages();
  for (int index = 0; index < page_count; ++index) {
    const std::unique_ptr<poppler::page> page(document->create_page(index));
    if (!page) throw std::runtime_error("page " + std::to_string(index + 1) + " could not be read");
    const PdfPageRef ref{*document, index};
    PdfPageBlock block = assemble_pdf_page(index + 1, page_text(*page), enrichment_for(ref));
    if (block.text.empty()) continue;
    used_ocr = used_ocr || block.used_ocr;
    used_caption = used_caption || block.used_caption;
    total_bytes += block.text.size() + 2;
    if (total_bytes > limits.max_text_bytes) throw std::runtime_error(text_too_large_message(limits));
    pages.push_back(std::move(block.text));
  }
  std::string tag = "pdf";
  if (used_ocr) tag += "+ocr";
  if (used_caption) tag += "+visual";
  return {join(pages, "\n\n"), tag};
}

ReadResult read_pdf_or_throw(const std::string& path) {
  const ReaderLimits limits = reader_limits();
  std::variant<std::string, LoadError> loaded = load_file(path, limits);
  if (const auto* error = std::get_if<LoadError>(&loaded)) return {"", PDF_ERROR + error->message};
  return read_loaded_pdf(std::get<std::string>(loaded), limits);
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
