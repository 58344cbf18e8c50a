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
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"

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


// A page whose link annotations have the actions `first_actions` (each a
// /A value), over `actions` (objects 6 on) that link on by /Next.
std::string actions_pdf(const std::vector<std::string>& first_actions, const std::vector<std::string>& actions) {
  const std::string text = "BT /F1 12 Tf 72 700 Td (page words) Tj ET";
  std::string annotations;
  for (const std::string& action : first_actions) {
    annotations += "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A " + action + " >> ";
  }
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> "
      "/Annots [" + annotations + "] >>",
      "<< /Length " + std::to_string(text.size()) + " >>\nstream\n" + text + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  objects.insert(objects.end(), actions.begin(), actions.end());
  return pdf_of(objects);
}

std::string action(const std::string& next) {
  return "<< /S /Named /N /NextPage" + (next.empty() ? "" : " /Next " + next) + " >>";
}

// `count` actions from object `first`, each the /Next of the one before;
// the last links on to `last_next` ("" for none).
std::vector<std::string> action_chain(int first, int count, const std::string& last_next) {
  std::vector<std::string> chain;
  for (int at = 0; at < count; ++at) chain.push_back(action(at + 1 < count ? ref(first + at + 1) : last_next));
  return chain;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// poppler parses the action of each link it draws, its /Next actions by
// recursion, and stops at an action it has parsed in that walk: a walk
// through a loop passes each of its actions once. A loop is read when
// that walk, and where it leads out of the loop, stays within the bound.
TEST(PdfStructureBounds, ALoopOfActionsIsMeasuredAsPopplerWalksIt) {
  const int bound = static_cast<int>(MAX_NESTING_DEPTH);
  const std::string too_deep = "pdf_error: actions: " + nesting_too_deep_message();
  struct Case {
    const char* name;
    std::string bytes;
    bool read;
  };
  const std::vector<Case> cases = {
      {"two", actions_pdf({ref(6)}, action_chain(6, 2, ref(6))), true},
      {"itself", actions_pdf({ref(6)}, {action(ref(6))}), true},
      {"through-an-array", actions_pdf({ref(6)}, {action(ref(7)), action("[" + ref(6) + " " + ref(7) + "]")}), true},
      {"through-a-direct-action", actions_pdf({ref(6)}, {action(action(ref(7))), action(ref(6))}), true},
      {"entered-twice", actions_pdf({ref(6), ref(7), ref(6)}, action_chain(6, 3, ref(6))), true},
      {"long-within-the-bound", actions_pdf({ref(6)}, action_chain(6, bound - 100, ref(6))), true},
      {"long-past-the-bound", actions_pdf({ref(6)}, action_chain(6, bound + 100, ref(6))), false},
      // Into a loop and out of one: as deep as the loop and both chains.
      {"chain-into-loop", actions_pdf({ref(6)}, action_chain(6, bound / 2 + 50, ref(6 + bound / 4))), true},
      {"loop-out-to-a-chain-within-the-bound",
       actions_pdf({ref(6)}, joined({action("[" + ref(7) + " " + ref(8) + "]"), action(ref(6))},
                                    action_chain(8, bound - 10, ""))),
       true},
      {"loop-out-to-a-chain-past-the-bound",
       actions_pdf({ref(6)}, joined({action("[" + ref(7) + " " + ref(8) + "]"), action(ref(6))},
                                    action_chain(8, bound, ""))),
       false},
      // A loop of 600 walked from its middle first, then from a chain of
      // `lead` actions into its start: poppler walks the whole loop again.
      {"loop-reached-again-within-the-bound",
       actions_pdf({ref(306), ref(606)}, joined(action_chain(6, 600, ref(6)), action_chain(606, 300, ref(6)))), true},
      {"loop-reached-again-past-the-bound",
       actions_pdf({ref(306), ref(606)}, joined(action_chain(6, 600, ref(6)), action_chain(606, 500, ref(6)))), false},
  };
  testing::FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_file(files.make(std::string(c.name) + ".pdf", c.bytes));
    if (c.read) {
      EXPECT_EQ(got.tag, "pdf") << c.name;
      EXPECT_EQ(got.text, "[Page 1]\npage words\n\n") << c.name;
    } else {
      EXPECT_EQ(got.tag, too_deep) << c.name;
    }
  }
}

}  // namespace
}  // namespace zirn::readers
