// Rows of the hostile files' table: PDF resources the library builds again
// for each use (functions, shadings, colour spaces, optional content, fonts
// and profiles), and what many pages share.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "ingest/readers/attack_files.h"
#include "ingest/readers/hostile_files.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers::hostile {
namespace {

using namespace attack;
using testing::deflated_bytes;
using testing::pdf_ref;
using testing::pdf_stream;
using testing::pdf_text;
using testing::PdfObjectWriter;

// ---- What pages share -------------------------------------------------------

// poppler fetches and builds what pages share again for every page that
// draws with it, and for every time a form is drawn: the text of a shared
// resource dictionary, and the streams read whole when a font or colour
// space is built (the file of a simple font other than TrueType, read for
// its encoding; a /ToUnicode; a /CIDToGIDMap; an ICC profile). Each is
// charged that often. The font files the text path leaves alone (TrueType,
// those of a composite font) are charged once.
std::vector<HostileFile> what_pages_share_is_charged_for_every_page_that_builds_it() {
  const std::string decoded_past = "pdf_error: font, profile and script data expands past ";
  const std::string descriptor =
      "/Type /FontDescriptor /FontName /Shared /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 /Descent 0 "
      "/CapHeight 1 /StemV 1";
  // `pages` pages, each drawing its own words after `content`, with
  // `page_extra`, sharing resources 7, or `resources` written in their
  // node when `inherited`; stream 6 decodes to a tenth of the allowance;
  // `objects` are the test's, from 8 on.
  auto shared_by = [=](int pages, const std::string& resources, const std::map<int, std::string>& objects,
                       const std::string& content = "", const std::string& page_extra = "", bool inherited = false,
                       const std::string& catalog_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      many_pages(
          pdf, pages, (inherited ? "" : "/Resources 7 0 R ") + page_extra, content,
          [](int page) { return "page " + std::to_string(page + 1); }, catalog_extra,
          inherited ? "/Resources << " + resources + " >>" : "");
      pdf.plain(6,
                pdf_stream("/N 3 /Filter /FlateDecode", deflated_bytes(std::string(EXPANSION_FLOOR_BYTES / 10, '\0'))));
      pdf.plain(7, "<< " + resources + " >>");
      for (const auto& [number, body] : objects) pdf.plain(number, body);
      return pdf.write(1);
    };
  };
  auto read_as = [](int pages) {
    std::string text;
    for (int page = 1; page <= pages; ++page) {
      text += (page > 1 ? "\n\n[Page " : "[Page ") + std::to_string(page) + "]\npage " + std::to_string(page) + "\n\n";
    }
    return text;
  };
  const std::string two_fonts = "/Font << /F1 5 0 R /F2 8 0 R >>";
  const std::string simple = "<< /Type /Font /Subtype /Type1 /BaseFont /Shared /FontDescriptor 9 0 R >>";
  const std::map<int, std::string> type1 = {{8, simple}, {9, "<< " + descriptor + " /FontFile 6 0 R >>"}};
  const std::map<int, std::string> compact = {{8, simple}, {9, "<< " + descriptor + " /FontFile3 6 0 R >>"}};
  const std::map<int, std::string> truetype = {
      {8, "<< /Type /Font /Subtype /TrueType /BaseFont /Shared /FontDescriptor 9 0 R >>"},
      {9, "<< " + descriptor + " /FontFile2 6 0 R >>"}};
  const std::map<int, std::string> to_unicode = {
      {8, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /ToUnicode 6 0 R >>"}};
  const std::string composite =
      "<< /Type /Font /Subtype /Type0 /BaseFont /Shared /Encoding /Identity-H /DescendantFonts [10 0 R] >>";
  const std::string descendant =
      "/Type /Font /Subtype /CIDFontType2 /BaseFont /Shared /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) "
      "/Supplement 0 >> /FontDescriptor 9 0 R";
  const std::map<int, std::string> cid_file = {
      {8, composite}, {9, "<< " + descriptor + " /FontFile2 6 0 R >>"}, {10, "<< " + descendant + " >>"}};
  const std::map<int, std::string> cid_to_gid = {
      {8, composite}, {9, "<< " + descriptor + " >>"}, {10, "<< " + descendant + " /CIDToGIDMap 6 0 R >>"}};
  const std::string icc = "/Font << /F1 5 0 R >> /ColorSpace << /CS0 [/ICCBased 6 0 R] >>";
  // Form 11 builds the Type1 font each time it is drawn, a cost of its
  // drawing; annotation 12 shows it.
  std::map<int, std::string> in_form = type1;
  in_form[11] =
      pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F2 8 0 R >> >>", "");
  in_form[12] = "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 11 0 R >> >>";
  const std::string with_form = "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>";
  // A resource dictionary of 200 KB of text.
  const std::string padded = "/Font << /F1 5 0 R >> /Pad [" + repeat("1 ", 100000) + "]";
  const std::string drawn_past = "pdf_error: page content expands past ";
  // A link whose action goes on to 2,000 more, listed in array 14: poppler
  // parses them with each page that lists the link, and keeps them.
  std::map<int, std::string> chained = {{12, "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A 13 0 R >>"},
                                        {13, "<< /S /URI /URI (first) /Next 14 0 R >>"}};
  std::string next;
  for (int action = 0; action < 2000; ++action) {
    next += pdf_ref(1000 + action) + " ";
    chained[1000 + action] = "<< /S /URI /URI (action " + std::to_string(action) + ") >>";
  }
  chained[14] = "[" + next + "]";
  // 2,000 widgets that are the form's 2,000 fields, listed by array 14:
  // poppler searches the fields for each widget of each page.
  std::map<int, std::string> widgets;
  std::string listed;
  for (int widget = 0; widget < 2000; ++widget) {
    listed += pdf_ref(1000 + widget) + " ";
    widgets[1000 + widget] =
        "<< /Type /Annot /Subtype /Widget /FT /Tx /T (f" + std::to_string(widget) + ") /Rect [0 0 1 1] >>";
  }
  widgets[14] = "[" + listed + "]";
  // Decodes again have ten times the file's allowance: 20 pages decode
  // twice the allowance (as real manuals do, up to about its size), 150
  // pages fifteen times.
  // Fonts 200 on that load a predefined CMap, named or used by an embedded
  // one (31), with descendant 19; form 11 lists them. poppler keeps 4
  // CMaps: 8 fonts naming each its own load theirs at every build.
  const std::vector<std::string> cmaps = {"UniJIS-UCS2-H", "UniJIS-UCS2-V", "90ms-RKSJ-H",  "90ms-RKSJ-V",
                                          "UniGB-UCS2-H",  "UniCNS-UCS2-H", "UniKS-UCS2-H", "EUC-H"};
  auto cmap_fonts = [=](int count, bool embedded, bool distinct = false) {
    std::map<int, std::string> objects = {
        {19,
         "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Shared /CIDSystemInfo << /Registry (Adobe) /Ordering "
         "(Japan1) /Supplement 4 >> >>"},
        {31, pdf_stream("/Type /CMap", "/UniJIS-UCS2-H usecmap")}};
    std::string names;
    for (int font = 0; font < count; ++font) {
      objects[200 + font] = "<< /Type /Font /Subtype /Type0 /BaseFont /Shared /Encoding " +
                            (embedded ? "31 0 R" : "/" + cmaps[distinct ? font % cmaps.size() : 0]) +
                            " /DescendantFonts [19 0 R] >>";
      names += "/C" + std::to_string(font) + " " + pdf_ref(200 + font) + " ";
    }
    objects[11] =
        pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << " + names + ">> >>", "");
    return std::make_pair(objects, "/Font << /F1 5 0 R " + names + ">>");
  };
  const auto [cmap_form, unused_names] = cmap_fonts(8, false);
  const auto [distinct_cmap_form, unused_distinct] = cmap_fonts(8, false, true);
  const auto [embedded_cmap_form, unused_embedded] = cmap_fonts(4, true);
  const auto [hundred_cmaps, hundred_names] = cmap_fonts(100, false, true);
  const auto [hundred_shared, hundred_shared_names] = cmap_fonts(100, false);
  // Embedded CMaps 31 and 32 that use each other (poppler recurses until
  // its stack overflows), and 31 using 32 using a predefined one.
  std::map<int, std::string> cmap_loop = embedded_cmap_form;
  cmap_loop[31] = pdf_stream("/Type /CMap /UseCMap 32 0 R", "");
  cmap_loop[32] = pdf_stream("/Type /CMap /UseCMap 31 0 R", "");
  // 31 uses itself and, in its data, a predefined one.
  std::map<int, std::string> cmap_self = embedded_cmap_form;
  cmap_self[31] = pdf_stream("/Type /CMap /UseCMap 31 0 R", "/UniJIS-UCS2-H usecmap");
  // 31 uses 8 predefined ones, more than poppler keeps.
  std::map<int, std::string> cmap_many = embedded_cmap_form;
  std::string many;
  for (const std::string& name : cmaps) many += "/" + name + " usecmap\n";
  cmap_many[31] = pdf_stream("/Type /CMap", many);
  std::map<int, std::string> cmap_chain = embedded_cmap_form;
  cmap_chain[31] = pdf_stream("/Type /CMap /UseCMap 32 0 R", "");
  cmap_chain[32] = pdf_stream("/Type /CMap", "/UniJIS-UCS2-H usecmap");
  return {
      ends("predefined-cmaps-100-in-one-dictionary.pdf", shared_by(1, hundred_names, hundred_cmaps)),
      // One CMap poppler keeps, shared.
      reads("one-predefined-cmap-100-fonts-in-one-dictionary.pdf", shared_by(1, hundred_shared_names, hundred_shared),
            "pdf", read_as(1)),
      // Half the loads come before the file shows it loads more than poppler
      // keeps: charged too.
      ends("predefined-cmaps-in-a-form-drawn-300-times.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", distinct_cmap_form, repeat("/X0 Do ", 300))),
      reads("one-predefined-cmap-in-a-form-drawn-400-times.pdf",
            shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_form, repeat("/X0 Do ", 400)), "pdf",
            read_as(1)),
      ends("used-cmaps-in-a-form-drawn-400-times.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", embedded_cmap_form, repeat("/X0 Do ", 400))),
      ends("cmaps-that-use-each-other.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_loop, "/X0 Do ")),
      ends("cmap-that-uses-itself.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_self, "/X0 Do ")),
      ends("cmap-using-8-predefined-ones-in-a-form-drawn-100-times.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_many, repeat("/X0 Do ", 100))),
      ends("cmap-using-one-that-uses-a-predefined-one-in-a-form-drawn-400-times.pdf",
           shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_chain, repeat("/X0 Do ", 400))),
      reads("predefined-cmaps-in-a-form-drawn-20-times.pdf",
            shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", distinct_cmap_form, repeat("/X0 Do ", 20)),
            "pdf", read_as(1)),
      ends("type1-file-150-pages.pdf", shared_by(150, two_fonts, type1)),
      reads("type1-file-20-pages.pdf", shared_by(20, two_fonts, type1), "pdf", read_as(20)),
      ends("type1-file-inherited-150-pages.pdf", shared_by(150, two_fonts, type1, "", "", true)),
      ends("compact-font-file-150-pages.pdf", shared_by(150, two_fonts, compact)),
      ends("to-unicode-150-pages.pdf", shared_by(150, two_fonts, to_unicode)),
      ends("cid-to-gid-map-150-pages.pdf", shared_by(150, two_fonts, cid_to_gid)),
      reads("truetype-file-150-pages.pdf", shared_by(150, two_fonts, truetype), "pdf", read_as(150)),
      reads("cid-font-file-150-pages.pdf", shared_by(150, two_fonts, cid_file), "pdf", read_as(150)),
      ends("icc-profile-150-pages.pdf", shared_by(150, icc, {}, "/CS0 cs 1 0 0 sc ")),
      reads("icc-profile-20-pages.pdf", shared_by(20, icc, {}, "/CS0 cs 1 0 0 sc "), "pdf", read_as(20)),
      ends("form-drawn-150-times.pdf", shared_by(1, with_form, in_form, repeat("/X0 Do ", 150))),
      reads("form-drawn-20-times.pdf", shared_by(1, with_form, in_form, repeat("/X0 Do ", 20)), "pdf", read_as(1)),
      ends("appearance-on-150-pages.pdf", shared_by(150, "/Font << /F1 5 0 R >>", in_form, "", "/Annots [12 0 R]")),
      ends("resources-text-200-pages.pdf", shared_by(200, padded, {})),
      reads("resources-text-20-pages.pdf", shared_by(20, padded, {}), "pdf", read_as(20)),
      ends("widgets-of-2000-fields-on-100-pages.pdf",
           shared_by(100, "/Font << /F1 5 0 R >>", widgets, "", "/Annots 14 0 R", false,
                     "/AcroForm << /Fields 14 0 R >>")),
      reads(
          "widgets-of-2000-fields-on-5-pages.pdf",
          shared_by(5, "/Font << /F1 5 0 R >>", widgets, "", "/Annots 14 0 R", false, "/AcroForm << /Fields 14 0 R >>"),
          "pdf", read_as(5)),
      ends("action-chain-on-300-pages.pdf", shared_by(300, "/Font << /F1 5 0 R >>", chained, "", "/Annots [12 0 R]")),
      reads("action-chain-on-20-pages.pdf", shared_by(20, "/Font << /F1 5 0 R >>", chained, "", "/Annots [12 0 R]"),
            "pdf", read_as(20)),
  };
}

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
std::vector<HostileFile> functions_shadings_and_optional_content_are_charged_for_every_use() {
  const std::string past = "pdf_error: functions, shadings and optional content expands past ";
  const std::string read = "[Page 1]\npage words\n\n";
  const std::string huge = sampled_function(100'000'000);
  const std::string third = sampled_function(EXPANSION_FLOOR_BYTES / 8 / 3);
  const std::string twentieth = sampled_function(EXPANSION_FLOOR_BYTES / 8 / 20);
  // One page drawing `content` then its words with `resources` (the font
  // included); objects from 6 on are `objects`.
  auto page_with = [=](const std::string& resources, const std::string& content,
                       const std::map<int, std::string>& objects, const std::string& catalog_extra = "",
                       const std::string& page_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("/Filter /FlateDecode", deflated_bytes(content + " " + pdf_text("page words"))));
      pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
      pdf.plain(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 "
                "0 R >> " +
                    resources + " >> " + page_extra + " >>");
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
  const std::string mesh = pdf_stream(
      "/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 32 /BitsPerComponent 8 "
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
  auto pages_sharing = [=](int pages) {
    return [=] {
      PdfObjectWriter pdf;
      many_pages(pdf, pages, "/Resources 7 0 R", "/C1 cs 1 sc ", [](int) { return "page words"; });
      pdf.plain(7, "<< /Font << /F1 5 0 R >> " +
                       std::string("/ColorSpace << /C1 [/Separation /X /DeviceGray 8 0 R] >>") + " >>");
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
        {6,
         pdf_stream("/ShadingType 4 /ColorSpace /DeviceGray /BitsPerCoordinate 32 /BitsPerComponent 8 /BitsPerFlag 8 "
                    "/Decode [0 1 0 1 0 1] /Filter /FlateDecode",
                    deflated_bytes(std::string(10 * static_cast<std::size_t>(vertices), '\0')))}};
  };
  // A form (7) drawing `content` with `resources` of its own (none when
  // empty), which looks up what they lack in the resources of what draws it.
  auto form = [](const std::string& content, const std::string& resources = "") {
    return pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792]" + resources, content);
  };
  const std::string axial = "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 1 1] /Function 6 0 R >>";
  return {
      ends("transfer-copied-into-10-saved-states.pdf", page_with(transfer, "/G1 gs " + saved(10), {{6, quarter}})),
      reads("transfer-in-2-saved-states.pdf", page_with(transfer, "/G1 gs " + saved(2), {{6, quarter}}), "pdf", read),
      // A dash pattern of 500,000 numbers (4 MB to poppler) from a few bytes.
      ends("dash-copied-into-10-saved-states.pdf", page_with("", dash + saved(10), {})),
      reads("dash-in-2-saved-states.pdf", page_with("", dash + saved(2), {}), "pdf", read),
      ends("dash-of-a-graphics-state-copied-into-30-saved-states.pdf",
           page_with("/ExtGState << /G1 << /D 6 0 R >> >>", "/G1 gs " + saved(30), {{6, dash_state}})),
      ends("tint-copied-into-10-saved-states.pdf", page_with(separation, "/C1 cs 1 sc " + saved(10), {{6, quarter}})),
      reads("pattern-filled-100-times.pdf",
            page_with("/Pattern << /P1 8 0 R >>", repeat("/Pattern cs /P1 scn 0 0 9 9 re f ", 100), calculator_shading),
            "pdf", read),
      ends("function-shading-filled.pdf", page_with("/Shading << /S1 7 0 R >>", "/S1 sh", calculator_shading)),
      ends("gouraud-mesh-of-60000-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(60'000))),
      // A plot's mesh.
      reads("gouraud-mesh-of-2000-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(2000)), "pdf",
            read),
      reads("gouraud-mesh-of-10-vertices.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", gouraud(10)), "pdf",
            read),
      // Each page that shares the resources pays for its own uses.
      ends("tint-transform-once-on-300-pages.pdf", pages_sharing(300)),
      reads(
          "tint-transform-once-on-5-pages.pdf", pages_sharing(5), "pdf",
          read +
              "\n\n[Page 2]\npage words\n\n\n\n[Page 3]\npage words\n\n\n\n[Page 4]\npage words\n\n\n\n[Page 5]\npage "
              "words\n\n"),
      ends("transfer.pdf", page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, huge}})),
      ends("transfer-2.pdf", page_with("/ExtGState << /G1 << /TR2 6 0 R >> >>", "/G1 gs", {{6, huge}})),
      ends("transfer-of-each-component.pdf",
           page_with("/ExtGState << /G1 << /TR [6 0 R 6 0 R 6 0 R 6 0 R] >> >>", "/G1 gs", {{6, third}})),
      ends("soft-mask-transfer.pdf",
           page_with("/ExtGState << /G1 << /SMask << /S /Luminosity /G 7 0 R /TR 6 0 R >> >> >>", "/G1 gs",
                     {{6, huge}, {7, pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "")}})),
      // Not on the text path.
      reads("halftone-and-generation.pdf",
            page_with("/ExtGState << /G1 << /BG 6 0 R /UCR2 6 0 R /HT << /HalftoneType 1 /Frequency 60 /Angle 0 "
                      "/SpotFunction 6 0 R >> >> >>",
                      "/G1 gs", {{6, huge}}),
            "pdf", read),
      // Past 16 inputs poppler builds no table.
      reads("sampled-many-inputs.pdf",
            page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, sampled_function(1, 30)}}), "pdf", read),
      ends("tint-transform.pdf", page_with(separation, "/C1 cs 1 sc", {{6, huge}})),
      reads("tint-transform-once.pdf", page_with(separation, "/C1 cs 1 sc", {{6, twentieth}}), "pdf", read),
      ends("tint-transform-300-times.pdf", page_with(separation, repeat("/C1 cs 1 sc ", 300), {{6, twentieth}})),
      reads("tint-transform-thirty-times.pdf", page_with(separation, repeat("/C1 cs 1 sc ", 30), {{6, twentieth}}),
            "pdf", read),
      ends("stitched-tint-transform.pdf", page_with(separation, "/C1 cs 1 sc", stitched)),
      reads("calculator-tint-few-colours.pdf", page_with(separation, "/C1 cs" + colours(3), {{6, calculator_tint}}),
            "pdf", "[Page 1]\npage words\n\na\n\n"),
      ends("calculator-tint-many-colours.pdf", page_with(separation, "/C1 cs" + colours(4000), {{6, calculator_tint}})),
      // The space set by the page, its colours set by a form it draws.
      ends(
          "calculator-tint-colours-in-a-form.pdf",
          page_with(separation + " /XObject << /X1 7 0 R >>", "/C1 cs /X1 Do",
                    {{6, calculator_tint},
                     {7, pdf_stream(
                             "/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F1 5 0 R >> >>",
                             colours(4000))}})),
      ends("stitched-shading.pdf", page_with("/Shading << /S1 100 0 R >>", "/S1 sh", stitched_shading)),
      ends("stitched-shading-pattern.pdf",
           page_with("/Pattern << /P1 101 0 R >>", "/Pattern cs /P1 scn 0 0 9 9 re f", shading_pattern)),
      ends("calculator.pdf", page_with("/ExtGState << /G1 << /TR 6 0 R >> >>", "/G1 gs", {{6, calculator}})),
      ends("mesh.pdf", page_with("/Shading << /S1 6 0 R >>", "/S1 sh", {{6, mesh}})),
      // Run at every point of the fill.
      ends("calculator-function-shading.pdf",
           page_with("/Shading << /S1 7 0 R >>", "/S1 sh",
                     {{6, pdf_stream("/FunctionType 4 /Domain [0 1 0 1] /Range [0 1] /Filter /FlateDecode",
                                     deflated_bytes("{ pop " + repeat("dup pop ", 150'000) + "}"))},
                      {7, "<< /ShadingType 1 /ColorSpace /DeviceGray /Domain [0 1 0 1] /Function 6 0 R >>"}})),
      reads("exponential-axial-shading.pdf",
            page_with("/Shading << /S1 7 0 R >>", "/S1 sh",
                      {{6, "<< /FunctionType 2 /Domain [0 1] /C0 [0] /C1 [1] /N 1 >>"},
                       {7, "<< /ShadingType 2 /ColorSpace /DeviceGray /Coords [0 0 612 0] /Function 6 0 R >>"}}),
            "pdf", read),
      ends("membership-of-many-groups.pdf",
           page_with(
               "/Properties << /M0 7 0 R >>", repeat("/OC /M0 BDC EMC ", 2000),
               {{6, "<< /Type /OCG /Name (a) >>"}, {7, "<< /Type /OCMD /OCGs [" + repeat("6 0 R ", 20'000) + "] >>"}},
               optional)),
      ends("visibility-expression.pdf",
           page_with("/Properties << /M0 7 0 R >>", "/OC /M0 BDC EMC", expression, optional)),
      ends("form-visibility-expression.pdf",
           page_with("/XObject << /X1 49 0 R >>", "/X1 Do", shown_by_expression, optional)),
      ends("annotation-visibility-expression.pdf",
           page_with("", "", shown_by_expression, optional, "/Annots [50 0 R]")),
      // A device's colour is parsed as the default space the resources give.
      ends("default-gray.pdf", page_with(default_gray, "0.5 g", {{6, huge}})),
      ends("default-rgb-by-name.pdf", page_with("/ColorSpace << /DefaultRGB [/DeviceN [/A /B /C] /DeviceGray 6 0 R] >>",
                                                "/DeviceRGB cs", {{6, huge}})),
      reads("default-gray-once.pdf", page_with(default_gray, "0.5 G", {{6, twentieth}}), "pdf", read),
      ends("default-gray-300-times.pdf", page_with(default_gray, repeat("0.5 G ", 300), {{6, twentieth}})),
      ends("inline-image-space.pdf", page_with(separation, "BI /W 1 /H 1 /BPC 8 /CS /C1 ID \x01 EI", {{6, huge}})),
      ends("form-group-space.pdf",
           page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                     {{6, huge}, {7, pdf_stream(group_form + "/CS [/Separation /X /DeviceGray 6 0 R] >>", "")}})),
      // A name there is looked up where the form is drawn, not in its own
      // resources.
      reads("form-group-space-named.pdf",
            page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                      {{6, huge}, {7, pdf_stream(group_form + "/CS /C1 >> /Resources << " + separation + " >>", "")}}),
            "pdf", read),
      // A name a form's resources lack is looked up in those of what draws
      // it: the form drawing it, then the page, for every time it is drawn.
      ends("form-borrows-the-pages-transfer.pdf",
           page_with(transfer + " /XObject << /X1 7 0 R >>", "/X1 Do", {{6, huge}, {7, form("/G1 gs")}})),
      ends("form-with-empty-shadings-fills-the-pages-300-times.pdf",
           page_with("/Shading << /S1 8 0 R >> /XObject << /X1 7 0 R >>", repeat("/X1 Do ", 300),
                     {{6, twentieth}, {7, form("/S1 sh", "/Resources << /Shading << >> >>")}, {8, axial}})),
      reads("form-with-empty-shadings-fills-the-pages-once.pdf",
            page_with("/Shading << /S1 8 0 R >> /XObject << /X1 7 0 R >>", "/X1 Do",
                      {{6, twentieth}, {7, form("/S1 sh", "/Resources << /Shading << >> >>")}, {8, axial}}),
            "pdf", read),
      ends("form-borrows-from-the-form-drawing-it.pdf",
           page_with("/XObject << /X1 7 0 R >>", "/X1 Do",
                     {{6, huge},
                      {7, form("/X2 Do", "/Resources << " + transfer + " /XObject << /X2 8 0 R >> >>")},
                      {8, pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", "/G1 gs")}})),
      reads("form-borrows-the-pages-tint-transform-once.pdf",
            page_with(separation + " /XObject << /X1 7 0 R >>", "/X1 Do", {{6, twentieth}, {7, form("/C1 cs 1 sc")}}),
            "pdf", read),
      // Its own resources come first.
      reads("form-shadows-the-pages-transfer.pdf",
            page_with(transfer + " /XObject << /X1 7 0 R >>", "/X1 Do",
                      {{6, huge}, {7, form("/G1 gs", "/Resources << /ExtGState << /G1 << >> >> >>")}}),
            "pdf", read),
      ends("annotation-borrows-the-pages-transfer.pdf", page_with(transfer, "",
                                                                  {{6, huge},
                                                                   {7, form("/G1 gs")},
                                                                   {50,
                                                                    "<< /Type /Annot /Subtype /Square /Rect [0 0 9 9] "
                                                                    "/AP << /N 7 0 R >> >>"}},
                                                                  "", "/Annots [50 0 R]")),
      ends("soft-mask-borrows-the-pages-transfer.pdf",
           page_with("/ExtGState << /G1 << /TR 6 0 R >> /G2 << /SMask << /S /Luminosity /G 7 0 R >> >> >>", "/G2 gs",
                     {{6, huge}, {7, form("/G1 gs", " /Group << /S /Transparency /CS /DeviceGray >>")}})),
  };
}

// poppler reads the catalog's optional content configuration with the
// first page: each group its /OCGs lists, as often as listed, and each the
// default configuration names.
std::vector<HostileFile> the_optional_content_configuration_is_charged_as_poppler_reads_it() {
  // Groups listed `listed` times, the list held in object stream 9; group 6
  // named `name`.
  auto configuration = [](std::size_t listed, const std::string& name) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("", "/OC /M0 BDC EMC " + pdf_text("page words")));
      pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R /OCProperties << /OCGs 8 0 R /D << /ON 8 0 R >> >> >>");
      pdf.plain(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 "
                "0 R >> /Properties << /M0 6 0 R >> >> >>");
      pdf.plain(6, "<< /Type /OCG /Name (" + name + ") >>");
      pdf.held(9, 8, "[" + repeat("6 0 R ", listed) + "]");
      pdf.stream_dictionary(9, "/Filter /FlateDecode");
      return pdf.write(1);
    };
  };
  return {
      reads("groups.pdf", configuration(3, "layer"), "pdf", "[Page 1]\npage words\n\n"),
      ends("groups-listed-three-million-times.pdf", configuration(3'000'000, "layer")),
      ends("long-group-listed-often.pdf", configuration(2'000, std::string(10'000, 'n'))),
  };
}

}  // namespace

std::vector<HostileFile> pdf_resource_files() {
  std::vector<HostileFile> rows;
  for (auto family : {what_pages_share_is_charged_for_every_page_that_builds_it,
                      functions_shadings_and_optional_content_are_charged_for_every_use,
                      the_optional_content_configuration_is_charged_as_poppler_reads_it}) {
    for (HostileFile& row : family()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zirn::readers::hostile
