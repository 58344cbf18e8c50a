#include "ingest/readers/pdf_xref_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zirn::readers {
namespace {

const std::string LOOP = "xref sections: a loop of links";

std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

// A file whose one section is `section`, with SELF in it replaced by the
// section's own offset.
std::string one_section_file(std::string section) {
  const std::string head = "%PDF-1.7\n1 0 obj\n<< /Type /Catalog >>\nendobj\n";
  for (std::size_t at = section.find("SELF"); at != std::string::npos; at = section.find("SELF")) {
    section.replace(at, 4, std::to_string(head.size()));
  }
  return head + section + "startxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
}

// The section's dictionary is read as poppler reads it: a number (or the
// number of a reference) under a top-level key /Prev links it, here to
// itself.
TEST(PdfXrefBounds, OnlyATopLevelPrevNumberIsALink) {
  struct Case {
    std::string section;
    std::optional<std::string> fault;
  };
  const std::string table = "xref\n0 1\n0000000000 65535 f \ntrailer\n";
  const std::vector<Case> cases = {
      {table + "<< /Size 2 /Prev SELF >>\n", LOOP},
      {table + "<< /Size 2 /ID [<0a1B> <cd>] /Info << /A [1 [2]] >> /Prev SELF >>\n", LOOP},
      {table + "<< /Title (a (nested) \\) and >> ) % comment >>\n /Prev SELF >>\n", LOOP},
      {table + "<</Size 2/Prev SELF>>\n", LOOP},
      {"xref\n0 1\n0000000000 65535 f\r\n\ntrailer<< /Prev SELF >>\n", LOOP},
      {table + "<< /Size 2 /Prev SELF 0 R >>\n", LOOP},
      // Keys that are not names are passed over a token at a time; a
      // closer in place of a value is that value.
      {table + "<< /Size 2 [ /Prev SELF ] >>\n", LOOP},
      {table + "<< /Size 2 /Key >> /Prev SELF >>\n", LOOP},
      {table + "<< /Size 2 /Key ] 7 { /Prev SELF >>\n", LOOP},
      {table + "<< /Size 2 /Info << /Prev SELF >> >>\n", std::nullopt},
      {table + "<< /Size 2 /Note /Prev /Other SELF >>\n", std::nullopt},
      {table + "<< /Size 2 /Title (/Prev SELF) >>\n", std::nullopt},
      {table + "<< /Size 2 /Prev [SELF] >>\n", std::nullopt},
      // Written as the libraries still read them.
      {table + "<< /Size 2 /Prev +00000000000000000000SELF >>\n", LOOP},
      {table + "<< /Size 2 /P#72ev SELF >>\n", LOOP},
      {table + "<< /Size 2 /P#7 SELF >>\n", std::nullopt},
      // An xref stream links by /Prev too, whatever its /Type says.
      {"7 0 obj\n<< /Type /XRef /Size 8 /W [1 4 1] /Prev SELF /Length 0 >>\nstream\n\nendstream\nendobj\n", LOOP},
      {"7 0 obj\n<< /W [1 4 1] /Prev SELF /Length 0 >>\nstream\n\nendstream\nendobj\n", LOOP},
      // /XRefStm names a section read beside the table, not a link on.
      {table + "<< /Size 2 /XRefStm SELF >>\n", std::nullopt},
      // No table at the offset: the chain ends there.
      {"xref\n0 1\n0000000000 65535 f \n<< /Prev SELF >>\n", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(pdf_xref_fault(one_section_file(c.section)), c.fault) << c.section;
}

// Tables chained by /Prev, `count` of them, offsets counted from `header`
// bytes into the file (the junk before the PDF's header).
std::string table_chain(int count, std::size_t header = 0) {
  std::string pdf = std::string(header, 'J') + "%PDF-1.7\n";
  std::optional<std::size_t> previous;
  for (int section = 0; section < count; ++section) {
    const std::size_t at = pdf.size() - header;
    pdf += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1" +
           (previous ? " /Prev " + std::to_string(*previous) : std::string()) + " >>\n";
    previous = at;
  }
  return pdf + "startxref\n" + std::to_string(*previous) + "\n%%EOF\n";
}

TEST(PdfXrefBounds, ChainsAreCountedToTheBound) {
  const std::string too_long = "xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);
  const int bound = static_cast<int>(MAX_XREF_SECTIONS);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound)), std::nullopt);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound + 1)), too_long);
  // With junk before the header, the libraries count offsets from it.
  EXPECT_EQ(pdf_xref_fault(table_chain(bound + 1, 500)), too_long);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound, 500)), std::nullopt);
}

// Each section nested in a string of the one after it: few sections, each
// read in full would read the file over and over.
TEST(PdfXrefBounds, SectionsInsideEachOtherAreRefused) {
  const std::string head = "%PDF-1.7\n";
  const std::string opening = "xref\ntrailer\n<< /Size 1 /Prev 0000000000 /Junk (";
  constexpr int SECTIONS = 200;
  std::string nest = "xref\ntrailer\n<< /Size 1 >>\n";
  for (int level = SECTIONS - 2; level >= 0; --level) {
    std::string section = opening;
    section.replace(section.find("0000000000"), 10, padded_offset(head.size() + (level + 1) * opening.size()));
    nest = section + nest + ") >>\n";
  }
  const std::string pdf = head + nest + "startxref\n" + std::to_string(head.size()) + "\n%%EOF\n";
  EXPECT_EQ(pdf_xref_fault(pdf), "xref sections: sections that overlap, together longer than the file");
}

TEST(PdfXrefBounds, FilesWithoutAChainPass) {
  for (const std::string bytes : {"", "startxref", "startxref\n99999999999999999999999\n", "%PDF-1.7\nstartxref\n0\n",
                                  "xref\ntrailer\n<< /Prev 0\nstartxref\n0\n"}) {
    EXPECT_EQ(pdf_xref_fault(bytes), std::nullopt) << bytes;
  }
}

}  // namespace
}  // namespace zirn::readers
