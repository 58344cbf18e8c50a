// Structured hostile PDF files (pdf_hostile_generator.h) against the measure
// in front of the PDF library, and the reader behind it. The measure never
// crashes, and either refuses a file with its reason or lists its pages as
// one of the libraries does: qpdf, the reference, or poppler, which reads
// them. The reader never reads a page the measure did not list. Run it
// under AddressSanitizer (ZIRN_SANITIZE) with ZIRN_PDF_HOSTILE_FILES set to
// thousands; ZIRN_PDF_HOSTILE_SEED starts the run at another seed.

// qpdf 11: no PointerHolder in our code (std::shared_ptr throughout).
#define POINTERHOLDER_TRANSITION 4

#include <gtest/gtest.h>
#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>
#include <qpdf/QPDF.hh>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/pdf_hostile_generator.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using testing::HostileShape;

std::optional<std::size_t> qpdf_page_count(const std::string& bytes) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("reference.pdf", bytes.data(), bytes.size());
    return pdf.getAllPages().size();
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

void quiet(const std::string&, void*) {}

// The pages poppler can open: its count is the root's /Count, which may
// name pages that are not there.
std::optional<std::size_t> poppler_page_count(const std::string& bytes) {
  poppler::set_debug_error_function(quiet, nullptr);
  const std::unique_ptr<poppler::document> document(
      poppler::document::load_from_raw_data(bytes.data(), static_cast<int>(bytes.size())));
  if (!document || document->is_locked()) return std::nullopt;
  std::size_t pages = 0;
  for (int index = 0; index < document->pages(); ++index) {
    if (std::unique_ptr<poppler::page>(document->create_page(index))) ++pages;
  }
  return pages;
}

std::size_t page_markers(const std::string& text) {
  std::size_t count = 0;
  for (std::size_t at = text.find("[Page "); at != std::string::npos; at = text.find("[Page ", at + 1)) ++count;
  return count;
}

// A positive number from the environment variable `name`, else `otherwise`.
std::uint32_t setting(const char* name, std::uint32_t otherwise) {
  const char* value = std::getenv(name);
  return value != nullptr && std::atoi(value) > 0 ? static_cast<std::uint32_t>(std::atoi(value)) : otherwise;
}

// What the run found, for its closing line.
struct Tally {
  std::size_t files = 0;
  std::size_t refused = 0;         // by the measure, with a reason
  std::size_t agreed_qpdf = 0;     // measured as many pages as qpdf lists
  std::size_t agreed_poppler = 0;  // ... as poppler lists, where qpdf differs
  std::size_t read = 0;            // read to text by the reader
};

TEST(PdfHostileFiles, MeasureRefusesOrListsPagesAsALibraryDoes) {
  testing::FileMaker files;
  Tally tally;
  // ZIRN_PDF_HOSTILE_SEED names the first seed, to run one file again.
  const std::uint32_t first = setting("ZIRN_PDF_HOSTILE_SEED", 0);
  for (std::uint32_t seed = first; seed < first + setting("ZIRN_PDF_HOSTILE_FILES", 300); ++seed) {
    const HostileShape shape = testing::hostile_shape(seed);
    const std::string bytes = testing::hostile_pdf(shape);
    const std::string what = "seed " + std::to_string(seed) + ": " + testing::describe(shape);
    ++tally.files;
    const PdfContentReport report = measure_pdf_content(bytes, expansion_allowance(bytes.size()));
    if (report.fault) {
      ++tally.refused;
      EXPECT_FALSE(report.fault->empty()) << what;
      EXPECT_TRUE(report.pages.empty()) << what;
    } else {
      const std::optional<std::size_t> qpdf = qpdf_page_count(bytes);
      const std::optional<std::size_t> poppler = poppler_page_count(bytes);
      if (qpdf == report.pages.size()) {
        ++tally.agreed_qpdf;
      } else if (poppler == report.pages.size()) {
        ++tally.agreed_poppler;
      } else {
        ADD_FAILURE() << what << ": measured " << report.pages.size() << " pages, qpdf lists "
                      << (qpdf ? std::to_string(*qpdf) : "none") << ", poppler "
                      << (poppler ? std::to_string(*poppler) : "none");
      }
    }
    const ReadResult read = read_pdf(files.make("hostile.pdf", bytes));
    if (read.tag.rfind("pdf_error: ", 0) == 0) continue;
    ++tally.read;
    EXPECT_FALSE(report.fault) << what << ": read although the measure refused it";
    EXPECT_LE(page_markers(read.text), report.pages.size()) << what << ": a page read that was not measured";
  }
  std::cout << "hostile PDF files: " << tally.files << " run, " << tally.refused << " refused by the measure, "
            << tally.agreed_qpdf << " measured as qpdf lists them, " << tally.agreed_poppler
            << " as poppler lists them, " << tally.read << " read to text\n";
}

}  // namespace
}  // namespace zirn::readers
