// The readers' attack table, PDF objects: files whose streams, object
// streams and pages ask the PDF library for work the measure in front of
// it must see first. Each file is read the way an ingest reads it; a file
// is refused with a status that names the cause, or read as poppler reads
// it, never read past what was measured.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/pdf_object_writer.h"
#include "ingest/readers/reader_attack_pdf_cases.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {
namespace {

using testing::PdfObjectWriter;
using testing::deflated_bytes;
using testing::pdf_ref;
using testing::pdf_stream;
using testing::pdf_text;

using attack::FONT;
using attack::PdfCase;
using attack::expect_cases;
using attack::many_pages;
using attack::one_page;
using attack::repeat;

// ---- Stream filters ---------------------------------------------------------

std::string filter_names(std::size_t count) { return repeat("/AHx ", count); }

std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : data) out += {digits[c >> 4], digits[c & 15]};
  return out + ">";
}

// poppler builds one decoder per filter a stream or an inline image names,
// and reads and deletes the chain by recursion: past the bound a file is
// refused before either library opens it, wherever the array stands.
TEST(ReaderAttackPdfObjects, LongFilterChainsAreRefusedBeforeTheLibraryOpensTheFile) {
  const std::size_t past = MAX_STREAM_FILTERS + 1;
  const std::string refused = "pdf_error: " + filter_chain_message();
  const std::string words = pdf_text("filtered words");
  const std::string inline_image = "BI /W 1 /H 1 /BPC 8 /CS /G /F ";
  const std::vector<PdfCase> cases = {
      {"content-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("/Filter [" + filter_names(past) + "]", hex(words)));
         return pdf.write(1);
       },
       refused},
      // The array held in an object stream, named by the content.
      {"held-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("/Filter 6 0 R", hex(words)));
         pdf.held(7, 6, "[" + filter_names(past) + "]");
         pdf.stream_dictionary(7, "/Filter /FlateDecode");
         return pdf.write(1);
       },
       refused},
      // An object stream holding the catalog, whose filters another object
      // stream holds: qpdf cannot open the file without decoding it.
      {"object-stream-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("", words));
         pdf.held(8, 1, "<< /Type /Catalog /Pages 2 0 R >>");
         pdf.stream_dictionary(8, "/Filter 6 0 R");
         pdf.held(7, 6, "[/FlateDecode " + filter_names(past) + "]");
         pdf.stream_dictionary(7, "/Filter /FlateDecode");
         return pdf.write(1);
       },
       refused},
      // The catalog's stream decodes no further than its first filter: the
      // measure cannot open the file, the library must not either.
      {"unopened-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("", words));
         pdf.held(8, 1, "<< /Type /Catalog /Pages 2 0 R >>");
         pdf.stream_dictionary(8, "/Filter [/FlateDecode " + filter_names(past) + "]");
         return pdf.write(1);
       },
       refused},
      // Inline images in content the raw bytes don't show.
      {"inline-image-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("/Filter /FlateDecode",
                                  deflated_bytes(inline_image + "[" + filter_names(past) + "] ID 00> EI " + words)));
         return pdf.write(1);
       },
       refused},
      {"inline-image-filters-by-reference.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("/Filter /FlateDecode", deflated_bytes(inline_image + "6 0 R ID 00> EI " + words)));
         pdf.held(7, 6, "[" + filter_names(past) + "]");
         pdf.stream_dictionary(7, "/Filter /FlateDecode");
         return pdf.write(1);
       },
       refused},
      {"inline-image-short-filters.pdf",
       [&] {
         PdfObjectWriter pdf;
         one_page(pdf, pdf_stream("/Filter /FlateDecode", deflated_bytes(inline_image + "[/AHx] ID 00> EI " + words)));
         return pdf.write(1);
       },
       "pdf", "[Page 1]\nfiltered words\n\n"},
  };
  expect_cases(cases);
}

// ---- Where an object stream's objects are ----------------------------------

// Content that nests more graphics states than the measure takes: a page
// drawing it is refused once measured.
std::string nesting_past_the_bound() { return repeat("q ", MAX_NESTING_DEPTH + 1) + pdf_text("DECOY words"); }

// Page 3 held in object stream 7, whose data is `data` with /First
// `first`; page dictionaries drawing content 4 (the bound's excess) and 6
// (words) are given to the test to place.
std::string held_page_file(const std::function<std::string(const std::string& nesting, const std::string& words)>& data,
                           std::size_t first) {
  PdfObjectWriter pdf;
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.plain(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.plain(4, pdf_stream("", nesting_past_the_bound()));
  pdf.plain(5, FONT);
  pdf.plain(6, pdf_stream("", pdf_text("placed words")));
  auto page = [](int content) {
    return "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " + pdf_ref(content) +
           " /Resources << /Font << /F1 5 0 R >> >> >>";
  };
  pdf.held(7, 3, "");
  pdf.raw_data(7, data(page(4), page(6)), first);
  return pdf.write(1);
}

// `data` run-length encoded, in literal runs.
std::string run_length(const std::string& data) {
  std::string out;
  for (std::size_t at = 0; at < data.size(); at += 128) {
    const std::string run = data.substr(at, 128);
    out += static_cast<char>(run.size() - 1) + run;
  }
  return out + static_cast<char>(128);
}

// `text` padded with blanks to `size` bytes.
std::string padded(std::string text, std::size_t size) {
  text.resize(std::max(size, text.size()), ' ');
  return text;
}

// poppler reads an object stream's first object at /First, or at its
// offset when that is past /First, and every other one as far after it as
// its offset is after the first offset, cut where the next begins; qpdf
// adds each offset to /First. The measure must measure what poppler reads.
TEST(ReaderAttackPdfObjects, ObjectsOfAnObjectStreamAreMeasuredWherePopplerReadsThem) {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::vector<PdfCase> cases = {
      // Offset 200 below /First 210: poppler reads at /First, qpdf 200 on.
      {"offset-below-first-poppler-nests.pdf",
       [] {
         return held_page_file([](const std::string& nests, const std::string& words) {
           return padded(padded("3 200", 210) + nests, 410) + words; }, 210);
       },
       nesting},
      {"offset-below-first-poppler-reads-words.pdf",
       [] {
         return held_page_file([](const std::string& nests, const std::string& words) {
           return padded(padded("3 200", 210) + words, 410) + nests; }, 210);
       },
       "pdf", "[Page 1]\nplaced words\n\n"},
      // Offset 300 past /First 20: poppler skips to byte 300, qpdf to 320.
      {"offset-past-first-poppler-nests.pdf",
       [] {
         return held_page_file([](const std::string& nests, const std::string& words) {
           return padded(padded("3 300", 300) + nests, 320) + words; }, 20);
       },
       nesting},
      // Skipped byte by byte: a skip past the data is charged as decoded.
      {"offset-far-past-first.pdf",
       [] {
         return held_page_file([](const std::string&, const std::string& words) {
           return padded("3 4000000000", 20) + words; }, 20);
       },
       "pdf_error: object stream data expands past "},
      // poppler reads the header's first /N pairs and starts at /First
      // whatever follows them.
      {"header-with-a-word-more.pdf",
       [] {
         return held_page_file([](const std::string&, const std::string& words) {
           return padded("3 0 /More", 20) + words; }, 20);
       },
       "pdf", "[Page 1]\nplaced words\n\n"},
      {"header-with-a-word-more-nests.pdf",
       [] {
         return held_page_file([](const std::string& nests, const std::string&) {
           return padded("3 0 /More", 20) + nests; }, 20);
       },
       nesting},
      {"header-with-a-pair-more.pdf",
       [] {
         return held_page_file([](const std::string& nests, const std::string& words) {
           return padded(padded("3 0 3 200", 20) + words, 220) + nests; }, 20);
       },
       "pdf", "[Page 1]\nplaced words\n\n"},
  };
  expect_cases(cases);
}

// The page tree as poppler walks it: a kid's /Type is compared as written,
// and a reference finds an object of an object stream whatever generation
// it gives. A page poppler lists and the measure does not (its dictionary
// cut short where the next object of its stream begins: null to the
// measure, a page to poppler) refuses the file before any page is read.
TEST(ReaderAttackPdfObjects, PagesAreListedAsPopplerListsThem) {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string page_4 = "/MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>";
  auto two_pages = [&](const std::string& kids, const std::function<void(PdfObjectWriter&)>& first_page) {
    PdfObjectWriter pdf;
    pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count 2 >>");
    pdf.plain(4, pdf_stream("", nesting_past_the_bound()));
    pdf.plain(5, FONT);
    pdf.plain(6, pdf_stream("", pdf_text("placed words")));
    pdf.plain(9, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 5 0 R >> >> >>");
    first_page(pdf);
    return pdf.write(1);
  };
  const std::vector<PdfCase> cases = {
      // A node to poppler: its kid (the page drawing 4) is a page.
      {"type-by-reference.pdf",
       [&] {
         return two_pages("3 0 R 9 0 R", [&](PdfObjectWriter& pdf) {
           pdf.plain(3, "<< /Type 10 0 R /Parent 2 0 R /Kids [11 0 R] /Count 1 >>");
           pdf.plain(10, "/Page");
           pdf.plain(11, "<< /Type /Page /Parent 3 0 R " + page_4 + " >>");
         });
       },
       nesting},
      {"held-page-by-generation-1.pdf",
       [&] {
         return two_pages("3 1 R 9 0 R", [&](PdfObjectWriter& pdf) {
           pdf.held(7, 3, "<< /Type /Page /Parent 2 0 R " + page_4 + " >>");
         });
       },
       nesting},
      {"page-cut-short.pdf",
       [&] {
         return two_pages("3 0 R 9 0 R", [&](PdfObjectWriter& pdf) {
           const std::string page = "<< /Type /Page /Parent 2 0 R " + page_4 + " >>";
           const std::string cut = std::to_string(page.size() - 3);
           pdf.held(7, 3, "");
           pdf.held(7, 8, "");
           pdf.raw_data(7, padded("3 0 8 " + cut, 20) + page + " 8", 20);
         });
       },
       "pdf_error: page tree: the PDF library finds page 2 where 1 were measured"},
  };
  expect_cases(cases);
}

// The appearance poppler draws for an annotation: of a dictionary of
// states written under /AP /N, the one a name in /AS gives, else the only
// one, else /Off; a reference under /N must be the stream itself. Stream 8
// nests past the bound, stream 9 draws nothing.
TEST(ReaderAttackPdfObjects, AnnotationAppearancesAreMeasuredAsPopplerChoosesThem) {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  auto annotated = [&](const std::string& annotation_keys) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("", pdf_text("page words")), "/Annots [7 0 R]");
      pdf.plain(7, "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] " + annotation_keys + " >>");
      pdf.plain(8, pdf_stream(form, nesting_past_the_bound()));
      pdf.plain(9, pdf_stream(form, ""));
      pdf.plain(10, "<< /Off 8 0 R >>");
      return pdf.write(1);
    };
  };
  const std::string read = "[Page 1]\npage words\n\n";
  const std::vector<PdfCase> cases = {
      {"only-state.pdf", annotated("/AP << /N << /On 8 0 R >> >>"), nesting},
      {"off-of-two.pdf", annotated("/AP << /N << /On 9 0 R /Off 8 0 R >> >>"), nesting},
      {"state-string.pdf", annotated("/AS (On) /AP << /N << /On 9 0 R /Off 8 0 R >> >>"), nesting},
      {"state-named.pdf", annotated("/AS /On /AP << /N << /On 9 0 R /Off 8 0 R >> >>"), "pdf", read},
      {"states-by-reference.pdf", annotated("/AS /Off /AP << /N 10 0 R >>"), "pdf", read},
  };
  expect_cases(cases);
}

// ---- Streams poppler decodes besides the content -----------------------------

// Decodes the library does on the read path and the measure must count:
// content behind a filter qpdf leaves alone unless asked, and the streams
// read whole with a page (an embedded font, an ICC profile, a link's
// script, the last once for every page that lists it).
TEST(ReaderAttackPdfObjects, StreamsThePageReadsWholeAreCharged) {
  const std::string past = "pdf_error: font, profile and script data expands past ";
  const std::string zeros = pdf_stream("/N 3 /Filter /FlateDecode", deflated_bytes(std::string(EXPANSION_FLOOR_BYTES + 1, '\0')));
  const std::string words = pdf_text("page words");
  const std::string font = "/Font << /F1 5 0 R >>";
  // One page drawing `content` with `resources`; stream 6 decodes past the
  // allowance; font 7 embeds it; `objects` are the test's.
  auto page_with = [&](const std::string& resources, const std::string& content,
                       const std::map<int, std::string>& objects = {}, const std::string& page_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, content);
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " + resources +
                       " >> " + page_extra + " >>");
      pdf.plain(6, zeros);
      pdf.plain(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Embedded /FontDescriptor 8 0 R >>");
      pdf.plain(8, "<< /Type /FontDescriptor /FontName /Embedded /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 "
                   "/Descent 0 /CapHeight 1 /StemV 1 /FontFile 6 0 R >>");
      for (const auto& [number, body] : objects) pdf.plain(number, body);
      return pdf.write(1);
    };
  };
  // `pages` pages listing one link whose script (stream 6) decodes to a
  // fifth of the allowance.
  auto script_on_pages = [&](int pages) {
    return [=] {
      PdfObjectWriter pdf;
      std::string kids;
      for (int page = 0; page < pages; ++page) {
        kids += pdf_ref(10 + page) + " ";
        pdf.plain(10 + page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots 8 0 R "
                             "/Resources << /Font << /F1 5 0 R >> >> >>");
      }
      pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
      pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>");
      pdf.plain(4, pdf_stream("", words));
      pdf.plain(5, FONT);
      pdf.plain(6, pdf_stream("/Filter /FlateDecode", deflated_bytes(std::string(EXPANSION_FLOOR_BYTES / 5, ' '))));
      pdf.plain(7, "<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A << /S /JavaScript /JS 6 0 R >> >>");
      pdf.plain(8, "[7 0 R]");
      return pdf.write(1);
    };
  };
  const std::vector<PdfCase> cases = {
      {"run-length-content.pdf",
       page_with(font, pdf_stream("/Filter [/FlateDecode /RunLengthDecode]",
                                  deflated_bytes(run_length(nesting_past_the_bound())))),
       "pdf_error: graphics states: "},
      {"font-file.pdf", page_with("/Font << /F1 5 0 R /F2 7 0 R >>", pdf_stream("", words)), past},
      {"icc-profile.pdf",
       page_with(font + " /ColorSpace << /CS0 [/ICCBased 6 0 R] >>", pdf_stream("", "/CS0 cs 1 0 0 sc " + words)), past},
      {"icc-profile-of-a-base.pdf",
       page_with(font + " /ColorSpace << /CS0 [/Indexed [/ICCBased 6 0 R] 1 <000000ffffff>] >>",
                 pdf_stream("", "/CS0 cs 1 sc " + words)),
       past},
      // The script of the action after the link's own.
      {"link-script.pdf",
       page_with(font, pdf_stream("", words), {{9, "<< /S /URI /URI (x) /Next [<< /S /JavaScript /JS 6 0 R >>] >>"}},
                 "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A 9 0 R >>]"),
       past},
      {"script-on-one-page.pdf", script_on_pages(1), "pdf", "[Page 1]\npage words\n\n"},
      {"script-on-six-pages.pdf", script_on_pages(6), past},
  };
  expect_cases(cases);
}

// ---- What pages share -------------------------------------------------------

// poppler fetches and builds what pages share again for every page that
// draws with it, and for every time a form is drawn: the text of a shared
// resource dictionary, and the streams read whole when a font or colour
// space is built (the file of a simple font other than TrueType, read for
// its encoding; a /ToUnicode; a /CIDToGIDMap; an ICC profile). Each is
// charged that often. The font files the text path leaves alone (TrueType,
// those of a composite font) are charged once.
TEST(ReaderAttackPdfObjects, WhatPagesShareIsChargedForEveryPageThatBuildsIt) {
  const std::string decoded_past = "pdf_error: font, profile and script data expands past ";
  const std::string descriptor =
      "/Type /FontDescriptor /FontName /Shared /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 /Descent 0 "
      "/CapHeight 1 /StemV 1";
  // `pages` pages, each drawing its own words after `content`, with
  // `page_extra`, sharing resources 7, or `resources` written in their
  // node when `inherited`; stream 6 decodes to a tenth of the allowance;
  // `objects` are the test's, from 8 on.
  auto shared_by = [&](int pages, const std::string& resources, const std::map<int, std::string>& objects,
                       const std::string& content = "", const std::string& page_extra = "", bool inherited = false,
                       const std::string& catalog_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      many_pages(pdf, pages, (inherited ? "" : "/Resources 7 0 R ") + page_extra, content,
                 [](int page) { return "page " + std::to_string(page + 1); }, catalog_extra,
                 inherited ? "/Resources << " + resources + " >>" : "");
      pdf.plain(6, pdf_stream("/N 3 /Filter /FlateDecode", deflated_bytes(std::string(EXPANSION_FLOOR_BYTES / 10, '\0'))));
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
  in_form[11] = pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << /F2 8 0 R >> >>", "");
  in_form[12] = "<< /Type /Annot /Subtype /Square /Rect [0 0 612 792] /AP << /N 11 0 R >> >>";
  const std::string with_form = "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>";
  // A resource dictionary of 200 KB of text.
  const std::string padded = "/Font << /F1 5 0 R >> /Pad [" + repeat("1 ", 100000) + "]";
  const std::string drawn_past = "pdf_error: page content expands past ";
  // A link whose action goes on to 2,000 more, listed in array 14: poppler
  // parses them with each page that lists the link, and keeps them.
  std::map<int, std::string> chained = {
      {12, "<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A 13 0 R >>"},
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
  const std::vector<std::string> cmaps = {"UniJIS-UCS2-H", "UniJIS-UCS2-V", "90ms-RKSJ-H", "90ms-RKSJ-V",
                                          "UniGB-UCS2-H",  "UniCNS-UCS2-H", "UniKS-UCS2-H", "EUC-H"};
  auto cmap_fonts = [&](int count, bool embedded, bool distinct = false) {
    std::map<int, std::string> objects = {
        {19, "<< /Type /Font /Subtype /CIDFontType0 /BaseFont /Shared /CIDSystemInfo << /Registry (Adobe) /Ordering "
             "(Japan1) /Supplement 4 >> >>"},
        {31, pdf_stream("/Type /CMap", "/UniJIS-UCS2-H usecmap")}};
    std::string names;
    for (int font = 0; font < count; ++font) {
      objects[200 + font] = "<< /Type /Font /Subtype /Type0 /BaseFont /Shared /Encoding " +
                           (embedded ? "31 0 R" : "/" + cmaps[distinct ? font % cmaps.size() : 0]) +
                           " /DescendantFonts [19 0 R] >>";
      names += "/C" + std::to_string(font) + " " + pdf_ref(200 + font) + " ";
    }
    objects[11] = pdf_stream("/Type /XObject /Subtype /Form /BBox [0 0 612 792] /Resources << /Font << " + names + ">> >>", "");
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
  const std::vector<PdfCase> cases = {
      {"predefined-cmaps-100-in-one-dictionary.pdf", shared_by(1, hundred_names, hundred_cmaps), decoded_past},
      // One CMap poppler keeps, shared.
      {"one-predefined-cmap-100-fonts-in-one-dictionary.pdf", shared_by(1, hundred_shared_names, hundred_shared), "pdf",
       read_as(1)},
      // Half the loads come before the file shows it loads more than poppler
      // keeps: charged too.
      {"predefined-cmaps-in-a-form-drawn-300-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", distinct_cmap_form, repeat("/X0 Do ", 300)),
       "pdf_error: page content expands past "},
      {"one-predefined-cmap-in-a-form-drawn-400-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_form, repeat("/X0 Do ", 400)), "pdf",
       read_as(1)},
      {"used-cmaps-in-a-form-drawn-400-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", embedded_cmap_form, repeat("/X0 Do ", 400)),
       "pdf_error: page content expands past "},
      {"cmaps-that-use-each-other.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_loop, "/X0 Do "),
       "pdf_error: CMaps: a loop of CMaps that use one another"},
      {"cmap-that-uses-itself.pdf", shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_self, "/X0 Do "),
       "pdf_error: CMaps: a loop of CMaps that use one another"},
      {"cmap-using-8-predefined-ones-in-a-form-drawn-100-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_many, repeat("/X0 Do ", 100)),
       "pdf_error: page content expands past "},
      {"cmap-using-one-that-uses-a-predefined-one-in-a-form-drawn-400-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", cmap_chain, repeat("/X0 Do ", 400)),
       "pdf_error: page content expands past "},
      {"predefined-cmaps-in-a-form-drawn-20-times.pdf",
       shared_by(1, "/Font << /F1 5 0 R >> /XObject << /X0 11 0 R >>", distinct_cmap_form, repeat("/X0 Do ", 20)), "pdf",
       read_as(1)},
      {"type1-file-150-pages.pdf", shared_by(150, two_fonts, type1), decoded_past},
      {"type1-file-20-pages.pdf", shared_by(20, two_fonts, type1), "pdf", read_as(20)},
      {"type1-file-inherited-150-pages.pdf", shared_by(150, two_fonts, type1, "", "", true), decoded_past},
      {"compact-font-file-150-pages.pdf", shared_by(150, two_fonts, compact), decoded_past},
      {"to-unicode-150-pages.pdf", shared_by(150, two_fonts, to_unicode), decoded_past},
      {"cid-to-gid-map-150-pages.pdf", shared_by(150, two_fonts, cid_to_gid), decoded_past},
      {"truetype-file-150-pages.pdf", shared_by(150, two_fonts, truetype), "pdf", read_as(150)},
      {"cid-font-file-150-pages.pdf", shared_by(150, two_fonts, cid_file), "pdf", read_as(150)},
      {"icc-profile-150-pages.pdf", shared_by(150, icc, {}, "/CS0 cs 1 0 0 sc "), decoded_past},
      {"icc-profile-20-pages.pdf", shared_by(20, icc, {}, "/CS0 cs 1 0 0 sc "), "pdf", read_as(20)},
      {"form-drawn-150-times.pdf", shared_by(1, with_form, in_form, repeat("/X0 Do ", 150)), drawn_past},
      {"form-drawn-20-times.pdf", shared_by(1, with_form, in_form, repeat("/X0 Do ", 20)), "pdf", read_as(1)},
      {"appearance-on-150-pages.pdf", shared_by(150, "/Font << /F1 5 0 R >>", in_form, "", "/Annots [12 0 R]"),
       drawn_past},
      {"resources-text-200-pages.pdf", shared_by(200, padded, {}), "pdf_error: object text expands past "},
      {"resources-text-20-pages.pdf", shared_by(20, padded, {}), "pdf", read_as(20)},
      {"widgets-of-2000-fields-on-100-pages.pdf",
       shared_by(100, "/Font << /F1 5 0 R >>", widgets, "", "/Annots 14 0 R", false, "/AcroForm << /Fields 14 0 R >>"),
       "pdf_error: form field search expands past "},
      {"widgets-of-2000-fields-on-5-pages.pdf",
       shared_by(5, "/Font << /F1 5 0 R >>", widgets, "", "/Annots 14 0 R", false, "/AcroForm << /Fields 14 0 R >>"),
       "pdf", read_as(5)},
      {"action-chain-on-300-pages.pdf", shared_by(300, "/Font << /F1 5 0 R >>", chained, "", "/Annots [12 0 R]"),
       "pdf_error: object text expands past "},
      {"action-chain-on-20-pages.pdf", shared_by(20, "/Font << /F1 5 0 R >>", chained, "", "/Annots [12 0 R]"), "pdf",
       read_as(20)},
  };
  expect_cases(cases);
}

// poppler draws the group of a soft mask a graphics state sets, on the
// text path too: it is measured as a form the page draws.
TEST(ReaderAttackPdfObjects, SoftMaskGroupsAreMeasuredAsFormsDrawn) {
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  const std::string words = pdf_text("page words");
  // Page content `content` with ExtGState /G1 setting `mask`; group 6
  // draws `group`; form 7 sets /G1 itself.
  auto masked = [&](const std::string& mask, const std::string& group, const std::string& content) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("", content));
      const std::string states = "/ExtGState << /G1 << /SMask " + mask + " >> >>";
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
                   ">> " + states + " /XObject << /X7 7 0 R >> >> >>");
      pdf.plain(6, pdf_stream(form + " /Group << /S /Transparency >> /Filter /FlateDecode", deflated_bytes(group)));
      pdf.plain(7, pdf_stream(form + " /Resources << " + states + " >>", "/G1 gs"));
      return pdf.write(1);
    };
  };
  const std::string group_mask = "<< /S /Luminosity /G 6 0 R >>";
  const std::string nesting = "pdf_error: graphics states: ";
  const std::vector<PdfCase> cases = {
      {"mask-group-nests.pdf", masked(group_mask, nesting_past_the_bound(), "/G1 gs " + words), nesting},
      {"mask-group-in-a-form.pdf", masked(group_mask, nesting_past_the_bound(), "/X7 Do " + words), nesting},
      {"mask-group-expands.pdf", masked(group_mask, std::string(EXPANSION_FLOOR_BYTES + 1, ' '), "/G1 gs " + words),
       "pdf_error: page content expands past "},
      {"mask-none.pdf", masked("/None", nesting_past_the_bound(), "/G1 gs " + words), "pdf", "[Page 1]\npage words\n\n"},
      {"mask-unset.pdf", masked(group_mask, nesting_past_the_bound(), words), "pdf", "[Page 1]\npage words\n\n"},
  };
  expect_cases(cases);
}

// Predictor parameters as poppler reads them: none where they make no row
// it takes, or name no predictor it knows (qpdf then scrambles the data,
// leaves it undecoded or throws); a row past the allowance is refused
// before either library allocates it.
TEST(ReaderAttackPdfObjects, PredictorsAreReadAsPopplerReadsThem) {
  auto predicted = [](const std::string& parameters, const std::string& content) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("/Filter /FlateDecode /DecodeParms << " + parameters + " >>", deflated_bytes(content)));
      return pdf.write(1);
    };
  };
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string read = "[Page 1]\npredicted words\n\n";
  const std::string words = pdf_text("predicted words");
  const std::vector<PdfCase> cases = {
      {"too-many-colors.pdf", predicted("/Predictor 2 /Colors 33 /Columns 4", nesting_past_the_bound()), nesting},
      {"no-such-predictor.pdf", predicted("/Predictor 3 /Columns 4", nesting_past_the_bound()), nesting},
      {"negative-columns.pdf", predicted("/Predictor 12 /Columns -5", words), "pdf", read},
      {"wide-rows.pdf", predicted("/Predictor 12 /Columns 10000000", words), "pdf_error: page content expands past "},
  };
  expect_cases(cases);
}

// poppler decodes by /F where /Filter is missing and by /DP where
// /DecodeParms is, each on its own; the measure must decode as it does.
TEST(ReaderAttackPdfObjects, StreamsAreDecodedByPopplersShortKeys) {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string words = pdf_text("page words");
  const std::string read = "[Page 1]\npage words\n\n";
  auto content = [](const std::string& keys, const std::string& data) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream(keys, deflated_bytes(data)));
      return pdf.write(1);
    };
  };
  // The page's /Contents array held in object stream 7, filtered by `keys`.
  auto held_contents = [](const std::string& keys, const std::string& data) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, "", "");
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 5 0 R "
                   ">> >> >>");
      pdf.plain(4, pdf_stream("", data));
      pdf.held(7, 6, "[4 0 R]");
      pdf.stream_dictionary(7, keys);
      return pdf.write(1);
    };
  };
  const std::vector<PdfCase> cases = {
      {"f-flate.pdf", content("/F /FlateDecode", nesting_past_the_bound()), nesting},
      {"f-flate-array.pdf", content("/F [/FlateDecode]", nesting_past_the_bound()), nesting},
      {"f-fl.pdf", content("/F /Fl", nesting_past_the_bound()), nesting},
      {"f-flate-words.pdf", content("/F /FlateDecode", words), "pdf", read},
      // /Filter wins over /F.
      {"filter-over-f.pdf", content("/Filter /FlateDecode /F /ASCIIHexDecode", words), "pdf", read},
      {"dp-wide-rows.pdf", content("/Filter /FlateDecode /DP << /Predictor 12 /Columns 10000000 >>", words),
       "pdf_error: page content expands past "},
      {"f-dp-wide-rows.pdf", content("/F /FlateDecode /DP << /Predictor 12 /Columns 10000000 >>", words),
       "pdf_error: page content expands past "},
      {"object-stream-by-f.pdf", held_contents("/F /FlateDecode", nesting_past_the_bound()), nesting},
      {"object-stream-by-f-words.pdf", held_contents("/F /FlateDecode", words), "pdf", read},
  };
  expect_cases(cases);
}

// A file the measure cannot open is left to the library only to say why,
// and not at all when its raw bytes name a stream's filters by reference.
TEST(ReaderAttackPdfObjects, AnUnopenedFileNamingFiltersByReferenceIsNotOpenedByTheLibrary) {
  const PdfContentReport plain = measure_pdf_content("plain text", 1u << 20);
  EXPECT_FALSE(plain.opened);
  const PdfContentReport named = measure_pdf_content("plain text << /Filter 5 0 R >>", 1u << 20);
  ASSERT_TRUE(named.fault);
  EXPECT_EQ(named.fault->rfind("could not be measured (", 0), 0u) << *named.fault;
  EXPECT_TRUE(named.opened);
}

}  // namespace
}  // namespace zirn::readers
