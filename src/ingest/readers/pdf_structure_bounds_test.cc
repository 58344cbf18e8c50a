// The walk of the trees and chains the PDF libraries follow: its cost
// follows the file, and it refuses only what a library would walk past the
// bound.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

std::string ref(int id) { return std::to_string(id) + " 0 R"; }

// A PDF of `objects`, object 1 first, object 1 its catalog.
std::string pdf_of(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  std::string rows;
  for (std::size_t id = 0; id < objects.size(); ++id) {
    const std::string offset = std::to_string(pdf.size());
    rows += std::string(10 - offset.size(), '0') + offset + " 00000 n \n";
    pdf += std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  const std::string size = std::to_string(objects.size() + 1);
  return pdf + "xref\n0 " + size + "\n0000000000 65535 f \n" + rows + "trailer\n<< /Size " + size +
         " /Root 1 0 R >>\nstartxref\n" + std::to_string(pdf.size()) + "\n%%EOF\n";
}

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds per byte of measuring `bytes`, the least of three runs.
double cost_per_byte(const std::string& bytes) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double start = thread_seconds();
    measure_pdf_content(bytes, expansion_allowance(bytes.size()));
    least = std::min(least, thread_seconds() - start);
  }
  return std::max(least, 1e-6) / static_cast<double>(bytes.size());
}

// `pages` pages that all list one array (object 4) of `count` annotations
// written in the array itself.
std::string shared_direct_annotations_pdf(int pages, int count) {
  std::string kids;
  for (int page = 0; page < pages; ++page) kids += ref(5 + page) + " ";
  std::string annotations;
  for (int note = 0; note < count; ++note) annotations += "<< /Subtype /Link /Rect [0 0 1 1] >> ";
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "[" + annotations + "]",
  };
  for (int page = 0; page < pages; ++page) {
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> /Annots 4 0 R >>");
  }
  return pdf_of(objects);
}

// Four times the pages and annotations are four times the file: the walk
// measures the one array once, not once a page.
TEST(PdfStructureBounds, PagesSharingAnnotationsCostTheFileNotItsSquare) {
  const double small = cost_per_byte(shared_direct_annotations_pdf(300, 300));
  const double large = cost_per_byte(shared_direct_annotations_pdf(1200, 1200));
  EXPECT_LT(large / small, 2.5) << small << " s a byte, then " << large;
}

}  // namespace
}  // namespace zirn::readers
