// What measuring a PDF costs follows the file's size, never its square:
// each case measures a file and one like it, larger or laid out otherwise,
// and compares the processor time the two take per byte of file.

#include <gtest/gtest.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/pdf_hostile_generator.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using testing::HostileShape;

double thread_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// Processor seconds per byte of measuring `bytes`, the least of three runs.
double cost_per_byte(const std::string& bytes, std::size_t* pages) {
  double least = 1e9;
  for (int run = 0; run < 3; ++run) {
    const double start = thread_seconds();
    const PdfContentReport report = measure_pdf_content(bytes, expansion_allowance(bytes.size()));
    least = std::min(least, thread_seconds() - start);
    EXPECT_EQ(report.fault.value_or(""), "");
    *pages = report.pages.size();
  }
  return std::max(least, 1e-6) / static_cast<double>(bytes.size());
}

HostileShape pages_in_streams(int pages, std::size_t streams) {
  HostileShape shape;
  shape.pages = pages;
  shape.inherited = true;
  // The page objects, the catalog, the root and the font.
  shape.per_stream = (static_cast<std::size_t>(pages) + 3 + streams - 1) / streams;
  shape.dealt = true;
  shape.flate = true;
  return shape;
}

TEST(PdfMeasureCost, FollowsTheFileNotItsSquare) {
  struct Case {
    const char* name;
    HostileShape base;
    HostileShape other;
  };
  const Case cases[] = {
      // Pages dealt in turn over more object streams than are kept decoded.
      {"pages over 4 and over 8 object streams", pages_in_streams(3000, 4), pages_in_streams(3000, 8)},
      {"pages over 5 object streams, ten times as many", pages_in_streams(300, 5), pages_in_streams(3000, 5)},
  };
  for (const Case& c : cases) {
    std::size_t base_pages = 0;
    std::size_t other_pages = 0;
    const double base = cost_per_byte(testing::hostile_pdf(c.base), &base_pages);
    const double other = cost_per_byte(testing::hostile_pdf(c.other), &other_pages);
    EXPECT_EQ(base_pages, static_cast<std::size_t>(c.base.pages)) << c.name;
    EXPECT_EQ(other_pages, static_cast<std::size_t>(c.other.pages)) << c.name;
    EXPECT_LT(other / base, 3.0) << c.name << ": " << base << " s a byte, then " << other;
  }
}

// A page's key (the facts of every page stay in memory until the file is
// read) is as long for a page that inherits a large dictionary as for one
// that inherits a small one.
TEST(PdfMeasureCost, PageKeysDoNotGrowWithWhatPagesInherit) {
  std::size_t key_bytes[2] = {0, 0};
  const std::size_t padding[2] = {1000, 256000};
  for (int which = 0; which < 2; ++which) {
    HostileShape shape;
    shape.pages = 50;
    shape.inherited = true;
    shape.inherited_padding = padding[which];
    shape.per_stream = 10;
    const PdfContentReport report = measure_pdf_content(testing::hostile_pdf(shape), 1u << 30);
    ASSERT_EQ(report.fault.value_or(""), "");
    ASSERT_EQ(report.pages.size(), 50u);
    for (const PdfPageFacts& page : report.pages) key_bytes[which] += page.key.size();
    // The pages draw different contents: each is read.
    EXPECT_NE(report.pages[0].key, report.pages[1].key);
  }
  EXPECT_EQ(key_bytes[1], key_bytes[0]);
}

}  // namespace
}  // namespace zirn::readers
