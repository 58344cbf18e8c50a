/*
 * Tests pdf_filter_fault on hand-built byte strings. A table of cases checks the per-array entry
 * count against MAX_STREAM_FILTERS, counted as poppler parses the array. A second test checks that
 * arrays overlapping one another run into the scan-size bound, while the same number of arrays
 * side by side do not. Each refusal in the table must carry exactly filter_chain_message().
 */
#include "ingest/readers/pdf_filter_bounds.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirn::readers {
namespace {

std::string repeat(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t at = 0; at < times; ++at) out += piece;
  return out;
}

// Each "/AHx " is one name, so one array entry.
std::string names(std::size_t count) { return repeat("/AHx ", count); }

TEST(PdfFilterScan, CountsEachArrayAsPopplerParsesIt) {
  const std::size_t most = MAX_STREAM_FILTERS;
  struct Case {
    const char* name;
    std::string bytes;
    bool fault;
  };
  // A nested array counts as one entry, so "[...]" plus most-1 names gives 256 entries and passes,
  // while "[]" plus most names gives 257 and fails.
  const std::vector<Case> cases = {
      {"at the bound", "<< /Filter [" + names(most) + "] >>", false},
      {"past the bound", "<< /Filter [" + names(most + 1) + "] >>", true},
      {"abbreviated key", "BI /F [" + names(most + 1) + "] ID", true},
      {"escaped key", "<< /Fil#74er [" + names(most + 1) + "] >>", true},
      {"comment before the array", "<< /Filter % note\n[" + names(most + 1) + "] >>", true},
      {"no space before the array", "<</Filter[" + names(most + 1) + "]>>", true},
      {"other key", "<< /Differences [" + names(most + 1) + "] >>", false},
      // A closer inside a string or a nested array does not end the array.
      {"closer in a string", "<< /Filter [(]) " + names(most) + "] >>", true},
      {"nested arrays are one entry each", "<< /Filter [[/A /B /C] " + names(most - 1) + "] >>", false},
      {"nested array then many", "<< /Filter [[] " + names(most) + "] >>", true},
      {"references are one entry each", "<< /Filter [" + repeat("5 0 R ", most) + "] >>", false},
      {"references past the bound", "<< /Filter [" + repeat("5 0 R ", most + 1) + "] >>", true},
      {"array to the end of the file", "<< /Filter [" + names(most + 1), true},
      {"key inside a string", "(x /Filter [" + names(most + 1) + "] y)", true},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> fault = pdf_filter_fault(c.bytes);
    EXPECT_EQ(fault.has_value(), c.fault) << c.name;
    // The message is compared only when a fault was both expected and found, since a missing one
    // has already failed above.
    if (c.fault && fault) EXPECT_EQ(*fault, filter_chain_message()) << c.name;
  }
}

// Arrays that overlap would cost the square of the file; past a few times
// its size the file is refused, while arrays side by side cost it once.
TEST(PdfFilterScan, OverlappingArraysAreBoundedByTheFileSize) {
  // The "(" strings nest, so each array's string runs to the trailing ")" run near the end. The
  // file is 2,800,000 bytes, so the scan room is 1,048,576 + 4 × 2,800,000. The first four arrays
  // scan about 11.2 MB and the fifth passes that room.
  const std::string overlapping = repeat("/F [ (", 400000) + repeat(")", 400000);
  const std::optional<std::string> refused = pdf_filter_fault(overlapping);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("stream filters: arrays overlap past the bound", 0), 0u) << *refused;
  // Each array ends at its own "]" after about 10 bytes, so the whole scan stays far below the
  // room.
  EXPECT_FALSE(pdf_filter_fault(repeat("<< /Filter [/AHx /Fl] >> ", 400000)));
}

}  // namespace
}  // namespace zirn::readers
