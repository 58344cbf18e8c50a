// The readers' attack table, resources built again for each use: files
// whose graphics states, colour spaces, shadings and optional content make
// poppler build functions, tables and meshes each time the content names
// them. A file is refused with a status that names the cause, or read as
// poppler reads it.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ingest/readers/pdf_object_writer.h"
#include "ingest/readers/reader_attack_pdf_cases.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using attack::FONT;
using attack::PdfCase;
using attack::expect_cases;
using attack::many_pages;
using attack::one_page;
using attack::repeat;
using testing::PdfObjectWriter;
using testing::deflated_bytes;
using testing::pdf_ref;
using testing::pdf_stream;
using testing::pdf_text;

// A sampled function of one output whose table holds `samples` samples (8
// bytes each to poppler) over `inputs` inputs, from 4 bytes of data.
std::string sampled_function(std::uint64_t samples, std::size_t inputs = 1) {
  std::string domain, size = std::to_string(samples);
  for (std::size_t input = 0; input < inputs; ++input) domain += "0 1 ";
  for (std::size_t input = 1; input < inputs; ++input) size += " 1";
  return pdf_stream("/FunctionType 0 /Domain [" + domain + "] /Range [0 1] /Size [" + size + "] /BitsPerSample 8",
                    std::string(4, '\0'));
}

// poppler parses a graphics state's transfer functions at every "gs", a
// colour space's tint transform at every "cs", a shading at every "sh" or
// "scn" of its pattern, and an optional content membership at every
// "BDC", a device's default space at every colour it sets: a sampled
// function builds its whole table, a stitching function parses each part
// as often as it lists it, a calculator parses its code, a mesh keeps
// every vertex its data holds. Each costs the file's allowance once for
// every use.
TEST(ReaderAttackPdfObjects, FunctionsShadingsAndOptionalContentAreChargedForEveryUse) {
  const std::string past = "pdf_error: functions, shadings and optional content expands past ";
  const std::string read = "[Page 1]\npage words\n\n";
  const std::string huge = sampled_function(100'000'000);
  const std::string third = sampled_function(EXPANSION_FLOOR_BYTES / 8 / 3);
  const std::string twentieth = sampled_function(EXPANSION_FLOOR_BYTES / 8 / 20);
  // One page drawing `content` then its words with `resources` (the font
  // included); objects from 6 on are `objects`.
  auto page_with = [&](const std::string& resources, const std::string& content, const std::map<int, std::string>& objects,
                       const std::string& catalog_extra = "", const std::string& page_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("/Filter /FlateDecode", deflated_bytes(content + " " + pdf_text("page words"))));
      pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 "
                   "0 R >> " + resources + " >> " + page_extra + " >>");
      for (const auto& [number, body] : objects) pdf.plain(number, body);
      return pdf.write(1);
    };
  };
  // Stitching functions 6 to 6 + `depth`, each listing the next four times.
  std::map<int, std::string> stitched;
  const int depth = 14;
  for (int level = 0; level < depth; ++level) {
    stitched[6 + level] = "<< /FunctionType 3 /Domain [0 1] /Functions [" + repeat(pdf_ref(7 + level) + " ", 4) +
                          "] /Bounds [0.25 0.5 0.75] /Encode [0 1 0 1 0 1 0 1] >>";
  }
  stitched[6 + depth] = "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>";
  std::map<int, std::string> stitched_shading = stitched;
  stitched_shading[100] = "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 1] /Function 6 0 R >>";
  std::map<int, std::string> shading_pattern = stitched_shading;
  shading_pattern[101] = "<< /PatternType 2 /Shading 100 0 R >>";
  const std::string calculator = pdf_stream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                                            deflated_bytes("{ " + repeat("1 pop ", 3'000'000) + "}"));
  // Triangles of 10 bytes each: 2 MB of them.
  const std::string mesh = pdf_stream("/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 32 /BitsPerComponent 8 "
                                      "/BitsPerFlag 8 /Decode [0 1 0 1 0 1] /Filter /FlateDecode",
                                      deflated_bytes(std::string(2u << 20, '\0')));
  const std::string optional = "/OCProperties << /OCGs [6 0 R] /D << /ON [6 0 R] >> >>";
  std::map<int, std::string> expression = {{6, "<< /Type /OCG /Name (a) >>"}, {7, "<< /Type /OCMD /VE 8 0 R >>"}};
  for (int level = 0; level < 40; ++level) expression[8 + level] = "[/And " + repeat(pdf_ref(9 + level) + " ", 2) + "]";
  expression[48] = "[/Or 6 0 R]";
  // A form (49) and an annotation (50) that show as the expression says.
  std::map<int, std::string> shown_by_expression = expression;
  shown_by_expression[49] = pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1] /OC 7 0 R", "");
  shown_by_expression[50] = "<< /Type /Annot /Subtype /Square /Rect [0 0 9 9] /OC 7 0 R /AP << /N 49 0 R >> >>";
  const std::string separation = "/ColorSpace << /C1 [/Separation /X /DeviceGray 6 0 R] >>";
  const std::string default_gray = "/ColorSpace << /DefaultGray [/Separation /X /DeviceGray 6 0 R] >>";
  const std::string group_form = "/Type /XObject /Subtype /Form /BBox [0 0 1 1] /Group << /S /Transparency ";
  // A tint transform of 600 KB of code, run for the colour of every word
  // shown after a colour is set in its space.
  const std::string calculator_tint = pdf_stream("/FunctionType 4 /Domain [0 1] /Range [0 1] /Filter /FlateDecode",
                                                 deflated_bytes("{ " + repeat("dup pop ", 75'000) + "}"));
  auto colours = [](int count) {
    std::string ops = " BT /F1 12 Tf";
    for (int colour = 0; colour < count; ++colour) {
      ops += " 0." + std::to_string(colour % 997) + " sc 1 0 0 1 72 650 Tm (a) Tj";
    }
    return ops + " ET";
  };
  // `pages` pages sharing resources 7, which name the tint transform 8;
  // each page sets a colour in its space once.
  auto pages_sharing = [&](int pages) {
    return [=] {
      PdfObjectWriter pdf;
      many_pages(pdf, pages, "/Resources 7 0 R", "/C1 cs 1 sc ", [](int) { return "page words"; });
      pdf.plain(7, "<< /Font << /F1 5 0 R >> " + std::string("/ColorSpace << /C1 [/Separation /X /DeviceGray 8 0 R] >>") +
                       " >>");
      pdf.plain(8, twentieth);
      return pdf.write(1);
    };
  };
  // Set once, copied into each graphics state saved after.
  const std::string quarter = sampled_function(EXPANSION_FLOOR_BYTES / 8 / 4);
  const std::string transfer = "/ExtGState << /G1 << /TR 6 0 R >> >>";
  auto saved = [](int states) { return repeat("q ", states) + repeat("Q ", states); };
  const std::string dash = "[" + repeat("1 ", 500'000) + "] 0 d ";
  const std::string dash_state = "[[" + repeat("1 ", 500'000) + "] 0]";
  // A function shading whose calculator costs 80 KB a run: 16384 runs to
  // fill it, one to build it as a pattern's.
  const std::map<int, std::string> calculator_shading = {
      {6, pdf_stream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /Filter /FlateDecode",
                     deflated_bytes("{ pop " + repeat("dup pop ", 10'000) + "}"))},
      {7, "<< /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 1 0 1] /Function 6 0 R >>"},
      {8, "<< /PatternType 2 /Shading 7 0 R >>"}};
  // A free triangle mesh of `vertices` vertices of 10 bytes, each cut into
  // as many as 4096 triangles to fill it.
  auto gouraud = [](int vertices) {
    return std::map<int, std::string>{
        {6, pdf_stream("/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 32 /BitsPerComponent 8 /BitsPerFlag 8 "
                       "/Decode [0 1 0 1 0 1] /Filter /FlateDecode",
                       deflated_bytes(std::string(10 * static_cast<std::size_t>(vertices), '\0')))}};
  };
  // A form (7) drawing `content` with `resources` of its own (none when
  // empty), which looks up what they lack in the resources of what draws it.
  auto form = [](const std::string& content, const std::string& resources = "") {
    return pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]" + resources, content);
  };
  const std::string axial = "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 1] /Function 6 0 R >>";
  const std::vector<PdfCase> cases = {
      {"transfer-copied-into-10-saved-states.pdf", page_with(transfer, "/G1 gs " + saved(10), {{6, quarter}}), past},
      {"transfer-in-2-saved-states.pdf", page_with(transfer, "/G1 gs " + saved(2), {{6, quarter}}), "pdf", read},
      // A dash pattern of 500,000 numbers (4 MB to poppler) from a few bytes.
      {"dash-copied-into-10-saved-states.pdf", page_with("", dash + saved(10), {}), past},
      {"dash-in-2-saved-states.pdf", page_with("", dash + saved(2), {}), "pdf", read},
      {"dash-of-a-graphics-state-copied-into-30-saved-states.pdf",
       page_with("/ExtGState << /G1 << /D 6 0 R >> >>", "/G1 gs " + saved(30), {{6, dash_state}}), past},
      {"tint-copied-into-10-saved-states.pdf", page_with(separation, "/C1 cs 1 sc " + saved(10), {{6, quarter}}), past},
      {"pattern-filled-100-times.pdf",
       page_with("/Pattern << /P1 8 0 R >>", repeat("/Pattern cs /P1 scn 0 0 9 9 re f ", 100), calculator_shading), "pdf",
       read},
      {"function-shading-filled.pdf", page_with("/Shading << /S1 7 0 R >>", "/S1 sh", calculator_shading), past},
      {"gouraud-mesh-of-60000-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(60'000)), past},
      // A plot's mesh.
      {"gouraud-mesh-of-2000-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(2000)), "pdf", read},
      {"gouraud-mesh-of-10-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(10)), "pdf", read},
      // Each page that shares the resources pays for its own uses.
      {"tint-transform-once-on-300-pages.pdf", pages_sharing(300), past},
      {"tint-transform-once-on-5-pages.pdf", pages_sharing(5), "pdf",
       read + "\n\n[Page 2]\npage words\n\n\n\n[Page 3]\npage words\n\n\n\n[Page 4]\npage words\n\n\n\n[Page 5]\npage "
              "words\n\n"},
      {"transfer.pdf", page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, huge}}), past},
      {"transfer-2.pdf", page_with("/ExtGState << /G1 << /TR2 6 0 R >> >>", "/G1 gs", {{6, huge}}), past},
      {"transfer-of-each-component.pdf",
       page_with("/ExtGState << /G1 << /TR [6 0 R 6 0 R 6 0 R 6 0 R] >> >>", "/G1 gs", {{6, third}}), past},
      {"soft-mask-transfer.pdf",
       page_with("/ExtGState << /G1 << /SMask << /S /Luminosity /G 7 0 R /TR 6 0 R >> >> >>", "/G1 gs",
                 {{6, huge}, {7, pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "")}}),
       past},
      // Not on the text path.
      {"halftone-and-generation.pdf",
       page_with("/ExtGState << /G1 << /BG 6 0 R /UCR2 6 0 R /HT << /HalftoneType 1 /Frequency 60 /Angle 0 "
                 "/SpotFunction 6 0 R >> >> >>",
                 "/G1 gs", {{6, huge}}),
       "pdf", read},
      // Past 16 inputs poppler builds no table.
      {"sampled-many-inputs.pdf",
       page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, sampled_function(1, 30)}}), "pdf", read},
      {"tint-transform.pdf", page_with(separation, "/C1 cs 1 sc", {{6, huge}}), past},
      {"tint-transform-once.pdf", page_with(separation, "/C1 cs 1 sc", {{6, twentieth}}), "pdf", read},
      {"tint-transform-300-times.pdf", page_with(separation, repeat("/C1 cs 1 sc ", 300), {{6, twentieth}}), past},
      {"tint-transform-thirty-times.pdf", page_with(separation, repeat("/C1 cs 1 sc ", 30), {{6, twentieth}}), "pdf",
       read},
      {"stitched-tint-transform.pdf", page_with(separation, "/C1 cs 1 sc", stitched), past},
      {"calculator-tint-few-colours.pdf", page_with(separation, "/C1 cs" + colours(3), {{6, calculator_tint}}), "pdf",
       "[Page 1]\npage words\n\na\n\n"},
      {"calculator-tint-many-colours.pdf", page_with(separation, "/C1 cs" + colours(4000), {{6, calculator_tint}}), past},
      // The space set by the page, its colours set by a form it draws.
      {"calculator-tint-colours-in-a-form.pdf",
       page_with(separation + " /XObject << /X1 7 0 R >>", "/C1 cs /X1 Do",
                 {{6, calculator_tint},
                  {7, pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >>",
                                 colours(4000))}}),
       "pdf_error: page content expands past "},
      {"stitched-shading.pdf", page_with("/Shading << /S1 100 0 R >>", "/S1 sh", stitched_shading), past},
      {"stitched-shading-pattern.pdf",
       page_with("/Pattern << /P1 101 0 R >>", "/Pattern cs /P1 scn 0 0 9 9 re f", shading_pattern), past},
      {"calculator.pdf", page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, calculator}}), past},
      {"mesh.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", {{6, mesh}}), past},
      // Run at every point of the fill.
      {"calculator-function-shading.pdf",
       page_with("/Shading << /S1 7 0 R >>", "/S1 sh",
                 {{6, pdf_stream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /Filter /FlateDecode",
                                 deflated_bytes("{ pop " + repeat("dup pop ", 150'000) + "}"))},
                  {7, "<< /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 1 0 1] /Function 6 0 R >>"}}),
       past},
      {"exponential-axial-shading.pdf",
       page_with("/Shading << /S1 7 0 R >>", "/S1 sh",
                 {{6, "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>"},
                  {7, "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 612 0] /Function 6 0 R >>"}}),
       "pdf", read},
      {"membership-of-many-groups.pdf",
       page_with("/Properties << /M0 7 0 R >>", repeat("/OC /M0 BDC EMC ", 2000),
                 {{6, "<< /Type /OCG /Name (a) >>"}, {7, "<< /Type /OCMD /OCGs [" + repeat("6 0 R ", 20'000) + "] >>"}},
                 optional),
       past},
      {"visibility-expression.pdf", page_with("/Properties << /M0 7 0 R >>", "/OC /M0 BDC EMC", expression, optional),
       past},
      {"form-visibility-expression.pdf", page_with("/XObject << /X1 49 0 R >>", "/X1 Do", shown_by_expression, optional),
       past},
      {"annotation-visibility-expression.pdf", page_with("", "", shown_by_expression, optional, "/Annots [50 0 R]"),
       past},
      // A device's colour is parsed as the default space the resources give.
      {"default-gray.pdf", page_with(default_gray, "0.5 g", {{6, huge}}), past},
      {"default-rgb-by-name.pdf", page_with("/ColorSpace << /DefaultRGB [/DeviceN [/A /B /C] /DeviceGray 6 0 R] >>",
                                            "/DeviceRGB cs", {{6, huge}}), past},
      {"default-gray-once.pdf", page_with(default_gray, "0.5 G", {{6, twentieth}}), "pdf", read},
      {"default-gray-300-times.pdf", page_with(default_gray, repeat("0.5 G ", 300), {{6, twentieth}}), past},
      {"inline-image-space.pdf", page_with(separation, "BI /W 1 /H 1 /BPC 8 /CS /C1 ID \x01 EI", {{6, huge}}), past},
      {"form-group-space.pdf",
       page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                 {{6, huge}, {7, pdf_stream(group_form + "/CS [/Separation /X /DeviceGray 6 0 R] >>", "")}}),
       past},
      // A name there is looked up where the form is drawn, not in its own
      // resources.
      {"form-group-space-named.pdf",
       page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                 {{6, huge}, {7, pdf_stream(group_form + "/CS /C1 >> /Resources << " + separation + " >>", "")}}),
       "pdf", read},
      // A name a form's resources lack is looked up in those of what draws
      // it: the form drawing it, then the page, for every time it is drawn.
      {"form-borrows-the-pages-transfer.pdf",
       page_with(transfer + " /XObject << /X1 7 0 R >>", "/X1 Do", {{6, huge}, {7, form("/G1 gs")}}), past},
      {"form-with-empty-shadings-fills-the-pages-300-times.pdf",
       page_with("/Shading << /S1 8 0 R >> /XObject << /X1 7 0 R >>", repeat("/X1 Do ", 300),
                 {{6, twentieth}, {7, form("/S1 sh", "/Resources << /Shading << >> >>")}, {8, axial}}),
       past},
      {"form-with-empty-shadings-fills-the-pages-once.pdf",
       page_with("/Shading << /S1 8 0 R >> /XObject << /X1 7 0 R >>", "/X1 Do",
                 {{6, twentieth}, {7, form("/S1 sh", "/Resources << /Shading << >> >>")}, {8, axial}}),
       "pdf", read},
      {"form-borrows-from-the-form-drawing-it.pdf",
       page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                 {{6, huge},
                  {7, form("/X2 Do", "/Resources << " + transfer + " /XObject << /X2 8 0 R >> >>")},
                  {8, pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "/G1 gs")}}),
       past},
      {"form-borrows-the-pages-tint-transform-once.pdf",
       page_with(separation + " /XObject << /X1 7 0 R >>", "/X1 Do", {{6, twentieth}, {7, form("/C1 cs 1 sc")}}),
       "pdf", read},
      // Its own resources come first.
      {"form-shadows-the-pages-transfer.pdf",
       page_with(transfer + " /XObject << /X1 7 0 R >>", "/X1 Do",
                 {{6, huge}, {7, form("/G1 gs", "/Resources << /ExtGState << /G1 << >> >> >>")}}),
       "pdf", read},
      {"annotation-borrows-the-pages-transfer.pdf",
       page_with(transfer, "", {{6, huge}, {7, form("/G1 gs")}, {50, "<< /Type /Annot /Subtype /Square /Rect [0 0 9 9] "
                                                                      "/AP << /N 7 0 R >> >>"}},
                 "", "/Annots [50 0 R]"),
       past},
      {"soft-mask-borrows-the-pages-transfer.pdf",
       page_with("/ExtGState << /G1 << /TR 6 0 R >> /G2 << /SMask << /S /Luminosity /G 7 0 R >> >> >>", "/G2 gs",
                 {{6, huge}, {7, form("/G1 gs", " /Group << /S /Transparency /CS /DeviceGray >>")}}),
       past},
  };
  expect_cases(cases);
}

// poppler reads the catalog's optional content configuration with the
// first page: each group its /OCGs lists, as often as listed, and each the
// default configuration names.
TEST(ReaderAttackPdfObjects, TheOptionalContentConfigurationIsChargedAsPopplerReadsIt) {
  // Groups listed `listed` times, the list held in object stream 9; group 6
  // named `name`.
  auto configuration = [](std::size_t listed, const std::string& name) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("", "/OC /M0 BDC EMC " + pdf_text("page words")));
      pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs 8 0 R /D << /ON 8 0 R >> >> >>");
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 "
                   "0 R >> /Properties << /M0 6 0 R >> >> >>");
      pdf.plain(6, "<< /Type /OCG /Name (" + name + ") >>");
      pdf.held(9, 8, "[" + repeat("6 0 R ", listed) + "]");
      pdf.stream_dictionary(9, "/Filter /FlateDecode");
      return pdf.write(1);
    };
  };
  const std::vector<PdfCase> cases = {
      {"groups.pdf", configuration(3, "layer"), "pdf", "[Page 1]\npage words\n\n"},
      {"groups-listed-three-million-times.pdf", configuration(3'000'000, "layer"),
       "pdf_error: object stream data expands past "},
      {"long-group-listed-often.pdf", configuration(2'000, std::string(10'000, 'n')),
       "pdf_error: functions, shadings and optional content expands past "},
  };
  expect_cases(cases);
}

}  // namespace
}  // namespace zirn::readers
