#include "ingest/readers/pdf_xref_bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using namespace std::string_literals;

const std::string TOO_LONG = "xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);

std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// `count` tables chained by /Prev after `bytes`, offsets counted from
// `base` bytes into the file; `newest` is where the last one is. With
// `oldest_links` the oldest links on to a placeholder, PLACEHOLDER, to be
// written over in place.
struct Chain {
  std::string bytes;
  std::size_t newest = 0;
};

const std::string PLACEHOLDER = "/Prev 0000000000";

Chain add_table_sections(std::string bytes, int count, std::size_t base = 0, bool oldest_links = false) {
  Chain chain{std::move(bytes)};
  for (int section = 0; section < count; ++section) {
    const std::size_t at = chain.bytes.size() - base;
    const std::string prev = section > 0 ? " /Prev " + std::to_string(chain.newest) : oldest_links ? " " + PLACEHOLDER : "";
    chain.bytes += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1" + prev + " >>\n";
    chain.newest = at;
  }
  return chain;
}

// Writes `offset` over the first placeholder.
std::string linked_to(std::string bytes, std::size_t offset) {
  bytes.replace(bytes.find(PLACEHOLDER) + 6, 10, padded_offset(offset));
  return bytes;
}

Chain table_sections(int count, std::size_t junk = 0) {
  return add_table_sections(std::string(junk, 'J') + "%PDF-1.7\n", count, junk);
}

std::string with_startxref(const std::string& bytes, std::size_t offset) {
  return bytes + "startxref\n" + std::to_string(offset) + "\n%%EOF\n";
}

std::string table_chain(int count, std::size_t junk = 0) {
  const Chain chain = table_sections(count, junk);
  return with_startxref(chain.bytes, chain.newest);
}

// A chain as long as the bound, then `section` (the newest), with PREV in
// it replaced by the offset of the chain's newest and SELF by its own. The
// chain passes the bound exactly when `section` is read and links on.
std::string linked_file(const std::string& section) {
  static const Chain chain = table_sections(static_cast<int>(MAX_XREF_SECTIONS));
  const std::size_t at = chain.bytes.size();
  const std::string text = replaced(replaced(section, "PREV", std::to_string(chain.newest)), "SELF", std::to_string(at));
  return with_startxref(chain.bytes + text, at);
}

struct Case {
  std::string section;
  bool links;
};

void expect_links(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const std::optional<std::string> want = c.links ? std::optional(TOO_LONG) : std::nullopt;
    EXPECT_EQ(pdf_xref_fault(linked_file(c.section)), want) << c.section;
  }
}

// The trailer is read as poppler reads it: a number (or the number of a
// reference) under a top-level key /Prev is a link.
TEST(PdfXrefBounds, OnlyATopLevelPrevNumberIsALink) {
  const std::string table = "xref\n0 1\n0000000000 65535 f \ntrailer\n";
  expect_links({
      {table + "<< /Size 2 /Prev PREV >>\n", true},
      {table + "<< /Size 2 /ID [<0a1B> <cd>] /Info << /A [1 [2]] >> /Prev PREV >>\n", true},
      {table + "<< /Title (a (nested) \\) and >> ) % comment >>\n /Prev PREV >>\n", true},
      {table + "<</Size 2/Prev PREV>>\n", true},
      {"xref\n0 1\n0000000000 65535 f\r\n\ntrailer<< /Prev PREV >>\n", true},
      {table + "<< /Size 2 /Prev PREV 0 R >>\n", true},
      {table + "<< /Size 2 /Prev PREV 0R >>\n", true},
      // Keys that are not names are passed over a token at a time; a
      // closer in place of a value is that value.
      {table + "<< /Size 2 [ /Prev PREV ] >>\n", true},
      {table + "<< /Size 2 /Key >> /Prev PREV >>\n", true},
      {table + "<< /Size 2 /Key ] 7 { /Prev PREV >>\n", true},
      {table + "<< /Size 2 /Info << /Prev PREV >> >>\n", false},
      {table + "<< /Size 2 /Note /Prev /Other PREV >>\n", false},
      {table + "<< /Size 2 /Title (/Prev PREV) >>\n", false},
      {table + "<< /Size 2 /Prev [PREV] >>\n", false},
      // Numbers end where their digits end; a point makes them real.
      {table + "<< /Size 2 /Prev PREVabc >>\n", true},
      {table + "<< /Size 2 /Prev PREV/Size 3 >>\n", true},
      {table + "<< /Size 2 /Prev PREV.0 >>\n", false},
      {table + "<< /Size 2 /Prev -PREV >>\n", false},
      {table + "<< /Size 2 /Prev ++PREV >>\n", false},
      {table + "<< /Size 2 /Prev +00000000000000000000PREV >>\n", true},
      // qpdf takes a vertical tab for a space.
      {table + "<< /Size 2 /Prev\vPREV >>\n", true},
      {table + "<< /Size 2 /P#72ev PREV >>\n", true},
      {table + "<< /Size 2 /P#7 PREV >>\n", false},
      // The last of a key given twice counts.
      {table + "<< /Size 2 /Prev 7 /Prev PREV >>\n", true},
      // A dictionary the file ends inside ends there.
      {table + "<< /Size 2 /Prev PREV /Title (open", true},
      {table + "<< /Size 2 /Prev PREV\n", true},
      // An xref stream links by /Prev too, whatever its /Type says.
      {"7 0 obj\n<< /Type /XRef /Size 8 /W [1 4 1] /Prev PREV /Length 0 >>\nstream\n\nendstream\nendobj\n", true},
      {"7 0 obj\n<< /W [1 4 1] /Prev PREV /Length 0 >>\nstream\n\nendstream\nendobj\n", true},
      {"7 0obj<< /Prev PREV /Length 0 >>\nstream\n\nendstream\nendobj\n", true},
      // /XRefStm names a section read beside the table, not a link on.
      {table + "<< /Size 2 /XRefStm PREV >>\n", false},
      // No table at the offset: the chain ends there.
      {"xref\n0 1\n0000000000 65535 f \n<< /Prev PREV >>\n", false},
  });
}

// Entries as poppler reads them (signs, comments, any PDF white space, any
// number of entries on a line) and as qpdf reads them (a vertical tab for a
// space) are passed over to the trailer; what neither reads ends the chain,
// and the libraries then find the objects by a scan of the file.
TEST(PdfXrefBounds, TableEntriesAreReadAsTheLibrariesReadThem) {
  const std::string trailer = "trailer\n<< /Size 5 /Prev PREV >>\n";
  std::vector<Case> cases;
  for (const std::string& entries : {
           "4 1\n0000000017 00000 n \n"s,
           "4 1\n+000000017 00000 n \n"s,
           "4 1\n0000000017 -0000 n \n"s,
           "+4 1\n0000000017 +0000 f \n"s,
           "4 1 % a comment\n0000000017 00000 n \n"s,
           "% a comment\n4 1\n0000000017 00000 n % another\n"s,
           "4 1\n0000000017 00000n\n"s,
           "4\f1\f0000000017\f00000\fn\f"s,
           "4\0" "1\0" "0000000017\0" "00000\0" "n\0"s,
           "4\t1\r0000000017\t00000\tn\r"s,
           "4\v1\n0000000017\v00000\vn\v\n"s,
           "4 1 17 0 n 5 1 0000000020 00000 n\n"s,
           "0 0\n4 1\n0000000017 00000 n \n"s,
           ""s,
       }) {
    cases.push_back({"xref\n" + entries + trailer, true});
  }
  for (const std::string& entries : {
           "4 1\n0000000017 00000 N \n"s,
           "4 1\n0000000017 00000 n \n/Junk\n"s,
           "4 1\n0000000017 00000 n \n(text)\n"s,
           "4 1\n0000000017 00000 n"s,  // glued to the keyword after it
       }) {
    cases.push_back({"xref\n" + entries + trailer, false});
  }
  expect_links(cases);
}

// Both libraries stop at a section they have read already, and read the
// file: a loop ends the chain, whatever it closes on.
TEST(PdfXrefBounds, ALoopEndsTheChain) {
  const std::string table = "xref\n0 1\n0000000000 65535 f \ntrailer\n";
  EXPECT_EQ(pdf_xref_fault(linked_file(table + "<< /Size 2 /Prev SELF >>\n")), std::nullopt);
  // Back to the oldest from the newest, just inside the bound and past it:
  // a chain past the bound is refused before the loop closes.
  for (const int count : {static_cast<int>(MAX_XREF_SECTIONS), static_cast<int>(MAX_XREF_SECTIONS) + 1}) {
    const Chain chain = add_table_sections("%PDF-1.7\n", count, 0, true);
    const std::optional<std::string> want = count > static_cast<int>(MAX_XREF_SECTIONS) ? std::optional(TOO_LONG) : std::nullopt;
    EXPECT_EQ(pdf_xref_fault(with_startxref(linked_to(chain.bytes, chain.newest), chain.newest)), want) << count;
  }
}

// poppler reads the last startxref in the file's last 24 KB, and of the
// number after it the digits after C white space ("12.0" is 12, "+12" no
// number at all: it then scans the file for objects and follows no link).
TEST(PdfXrefBounds, TheStartxrefNumberIsReadAsPopplerReadsIt) {
  const Chain chain = table_sections(static_cast<int>(MAX_XREF_SECTIONS) + 1);
  const std::string at = std::to_string(chain.newest);
  const std::string far_junk = "%" + std::string(30000, 'x') + "\n";
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"startxref\n" + at + "\n%%EOF\n", TOO_LONG},
      {"startxref\n" + at + ".0\n%%EOF\n", TOO_LONG},
      {"startxref\n" + at + "..\n%%EOF\n", TOO_LONG},
      {"startxref\n" + at + "abc\n%%EOF\n", TOO_LONG},
      {"startxref" + at + "\n%%EOF\n", TOO_LONG},
      {"startxref\f\v 000" + at + "\n%%EOF\n", TOO_LONG},
      {"startxref\n" + at + "\n%%EOF\n%" + std::string(23000, 'x') + "\n", TOO_LONG},
      // The last startxref counts, a number after it or not.
      {"startxref\n" + at + "\n%%EOF\n%" + std::string(2000, 'x') + "\nstartxref\n", std::nullopt},
      {"startxref\n+" + at + "\n%%EOF\n", std::nullopt},
      {"startxref\n-" + at + "\n%%EOF\n", std::nullopt},
      {"startxref\n%c\n" + at + "\n%%EOF\n", std::nullopt},
      {"startxref\0"s + at + "\n%%EOF\n", std::nullopt},
      {"startxref\n" + at + "\n%%EOF\n" + far_junk, std::nullopt},
  };
  for (const auto& [tail, want] : cases) EXPECT_EQ(pdf_xref_fault(chain.bytes + tail), want) << tail.substr(0, 40);
}

TEST(PdfXrefBounds, ChainsAreCountedToTheBound) {
  const int bound = static_cast<int>(MAX_XREF_SECTIONS);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound)), std::nullopt);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound + 1)), TOO_LONG);
  // With junk before the header, the libraries count offsets from it.
  EXPECT_EQ(pdf_xref_fault(table_chain(bound + 1, 500)), TOO_LONG);
  EXPECT_EQ(pdf_xref_fault(table_chain(bound, 500)), std::nullopt);
}

// poppler starts a file whose first object is a linearization dictionary
// from the section after that object, not from startxref.
TEST(PdfXrefBounds, ALinearizedFileIsFollowedFromItsFirstSection) {
  const auto file = [](const std::string& first_object) {
    const std::string head = "%PDF-1.7\n" + first_object + "\nendobj\n \r\n";
    const std::string first_page = "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 " + PLACEHOLDER + " >>\n";
    Chain chain = add_table_sections(head + first_page, static_cast<int>(MAX_XREF_SECTIONS));
    const std::size_t main = chain.bytes.size();
    chain.bytes += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 1 >>\n";
    return with_startxref(linked_to(chain.bytes, chain.newest), main);
  };
  EXPECT_EQ(pdf_xref_fault(file("1 0 obj\n<< /Linearized 1 /L 999 /O 3 /N 1 >>")), TOO_LONG);
  EXPECT_EQ(pdf_xref_fault(file("1 0 obj\n<< /Type /Catalog >>")), std::nullopt);
}

// Past the nesting the libraries parse, each reads the rest of a dictionary
// in its own way: such a section is refused, not guessed at.
TEST(PdfXrefBounds, DeeplyNestedSectionsAreRefused) {
  const std::string table = "xref\n0 1\n0000000000 65535 f \ntrailer\n";
  const auto nested = [](std::size_t levels) {
    return "<< /A " + std::string(levels, '[') + std::string(levels, ']') + " >>\n";
  };
  EXPECT_EQ(pdf_xref_fault(with_startxref("%PDF-1.7\n" + table + nested(MAX_XREF_SECTION_NESTING - 1), 9)), std::nullopt);
  EXPECT_EQ(pdf_xref_fault(with_startxref("%PDF-1.7\n" + table + nested(MAX_XREF_SECTION_NESTING), 9)),
            "xref sections: " + nesting_too_deep_message(MAX_XREF_SECTION_NESTING));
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
                                  "xref\ntrailer\n<< /Prev 0\nstartxref\n0\n", "1 0 obj\n<< /Linearized 1 >>\nendobj\n"}) {
    EXPECT_EQ(pdf_xref_fault(bytes), std::nullopt) << bytes;
  }
}

}  // namespace
}  // namespace zirn::readers
