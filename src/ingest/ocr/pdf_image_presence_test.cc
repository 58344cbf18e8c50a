/*
 * Checks pdf_may_hold_images against a table of small fragments, each named for the case it
 * covers. It also checks whole files built by the test writers: one of text only, and one whose
 * second page draws a 40 by 30 image.
 */
#include "ingest/ocr/pdf_image_presence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/ocr/image_fixtures.h"
#include "ingest/readers/pdf_test_writer.h"

namespace zirn::readers {
namespace {

// One table row. Its name is printed beside a failed expectation, so the failing row can be found
// in the output.
struct PresenceCase {
  const char* name;
  std::string bytes;
  bool may_hold_images;
};

// Objects as writers put them; the stream data and strings hold bytes that
// look like an image dictionary but are none.
TEST(PdfImagePresence, TellsImageObjectsFromLookAlikes) {
  // True rows hold a real /Subtype /Image pair, split by spacing, line breaks or #xx escapes, or
  // they leave a stream or string open. False rows hold the pair only inside stream data, strings
  // or comments, or put a name other than /Image after /Subtype.
  const std::vector<PresenceCase> cases = {
      {"image dictionary", "1 0 obj\n<< /Type /XObject /Subtype /Image /Width 4 >>\nstream\nxx\nendstream", true},
      {"no spaces", "1 0 obj<</Subtype/Image/Width 4>>stream\r\nxx\r\nendstream", true},
      {"name across a line", "<< /Subtype\n/Image >>", true},
      {"escaped value", "<< /Subtype /Im#61ge >>", true},
      {"escaped key", "<< /Sub#74ype /Image >>", true},
      {"form and font", "<< /Subtype /Form >> << /Subtype /Type1 >>", false},
      {"procedure set names", "<< /ProcSet [/PDF /Text /ImageB /ImageC /ImageI] >>", false},
      {"a longer name", "<< /Subtype /ImageMask >>", false},
      {"another key between", "<< /Subtype /Form /Image 1 >>", false},
      {"inside stream data", "<< /Length 30 >>\nstream\n<< /Subtype /Image >>\nendstream\n<< /Subtype /Form >>", false},
      {"inside a string", "<< /Title (a (nested) /Subtype /Image \\) text) >>", false},
      {"inside a comment", "% /Subtype /Image\n<< /Type /Page >>", false},
      {"after a stream", "<< /Length 2 >>\nstream\nxx\nendstream\n<< /Subtype /Image >>", true},
      {"stream never closed", "<< /Length 2 >>\nstream\nxx /Subtype /Form", true},
      {"string never closed", "<< /Title (open", true},
      {"empty file", "", false},
  };
  // Every row is checked even after one fails, since EXPECT_EQ does not stop the loop.
  for (const PresenceCase& c : cases) {
    EXPECT_EQ(pdf_may_hold_images(c.bytes), c.may_hold_images) << c.name;
  }
}

// Whole files from the writers the reader tests use.
TEST(PdfImagePresence, WholeFiles) {
  // A text page followed by an empty page writes no image dictionary. A blank page followed by a
  // page with a 40 by 30 image writes one.
  EXPECT_FALSE(pdf_may_hold_images(testing::make_pdf({{"Text only."}, {}})));
  testing::PdfPageSpec scanned;
  scanned.images = {testing::pdf_flate_image(Image(40, 30, 1))};
  EXPECT_TRUE(pdf_may_hold_images(testing::scanned_pdf({testing::PdfPageSpec{}, scanned})));
}

}  // namespace
}  // namespace zirn::readers
