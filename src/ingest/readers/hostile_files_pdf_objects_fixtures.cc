// Rows of the hostile files' table: PDF streams and object streams, their
// filters, predictors and headers, and the objects a parser finds through
// them.

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ingest/readers/attack_files.h"
#include "ingest/readers/hostile_files.h"
#include "ingest/readers/pdf_filter_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers::hostile {
namespace {

using namespace attack;
using testing::deflated_bytes;
using testing::pdf_ref;
using testing::pdf_stream;
using testing::pdf_text;
using testing::PdfObjectWriter;

// ---- Stream filters ---------------------------------------------------------

std::string filter_names(std::size_t count) { return repeat("/AHx ", count); }

std::string hex(const std::string& data) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : data) out += {digits[c >> 4], digits[c & 15]};
  return out + ">";
}

// poppler builds one decoder per filter a stream or an inline image names,
// and reads and deletes the chain by recursion: past the bound an array the
// raw bytes show is refused before the library opens the file; one named by
// reference, held in an object stream or in compressed content is the
// worker's to bear.
std::vector<HostileFile> long_filter_chains() {
  const std::size_t past = MAX_STREAM_FILTERS + 1;
  const std::string chain_refused = "pdf_error: " + filter_chain_message();
  const std::string words = pdf_text("filtered words");
  const std::string inline_image = "BI /W 1 /H 1 /BPC 8 /CS /G /F ";
  return {
      refused(
          "content-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf, pdf_stream("/Filter [" + filter_names(past) + "]", hex(words)));
            return pdf.write(1);
          },
          chain_refused),
      // The array held in an object stream, named by the content.
      ends(
          "held-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf, pdf_stream("/Filter 6 0 R", hex(words)));
            pdf.held(7, 6, "[" + filter_names(past) + "]");
            pdf.stream_dictionary(7, "/Filter /FlateDecode");
            return pdf.write(1);
          }),
      // An object stream holding the catalog, whose filters another object
      // stream holds: qpdf cannot open the file without decoding it.
      ends(
          "object-stream-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf, pdf_stream("", words));
            pdf.held(8, 1, "<< /Type /Catalog /Pages 2 0 R >>");
            pdf.stream_dictionary(8, "/Filter 6 0 R");
            pdf.held(7, 6, "[/FlateDecode " + filter_names(past) + "]");
            pdf.stream_dictionary(7, "/Filter /FlateDecode");
            return pdf.write(1);
          }),
      // The catalog's stream decodes no further than its first filter; its
      // array stands in the raw bytes.
      refused(
          "unopened-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf, pdf_stream("", words));
            pdf.held(8, 1, "<< /Type /Catalog /Pages 2 0 R >>");
            pdf.stream_dictionary(8, "/Filter [/FlateDecode " + filter_names(past) + "]");
            return pdf.write(1);
          },
          chain_refused),
      // Inline images in content the raw bytes don't show.
      ends(
          "inline-image-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf, pdf_stream("/Filter /FlateDecode",
                                     deflated_bytes(inline_image + "[" + filter_names(past) + "] ID 00> EI " + words)));
            return pdf.write(1);
          }),
      ends(
          "inline-image-filters-by-reference.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf,
                     pdf_stream("/Filter /FlateDecode", deflated_bytes(inline_image + "6 0 R ID 00> EI " + words)));
            pdf.held(7, 6, "[" + filter_names(past) + "]");
            pdf.stream_dictionary(7, "/Filter /FlateDecode");
            return pdf.write(1);
          }),
      reads(
          "inline-image-short-filters.pdf",
          [=] {
            PdfObjectWriter pdf;
            one_page(pdf,
                     pdf_stream("/Filter /FlateDecode", deflated_bytes(inline_image + "[/AHx] ID 00> EI " + words)));
            return pdf.write(1);
          },
          "pdf", "[Page 1]\nfiltered words\n\n"),
  };
}

// ---- Where an object stream's objects are ----------------------------------

// Content that nests more graphics states than poppler keeps: a decoy
// behind the objects a parser may find.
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
// adds each offset to /First.
std::vector<HostileFile> objects_of_an_object_stream() {
  const std::string nesting = "pdf_error: graphics states: ";
  return {
      // Offset 200 below /First 210: poppler reads at /First, qpdf 200 on.
      ends("offset-below-first-poppler-nests.pdf",
           [] {
             return held_page_file(
                 [](const std::string& nests, const std::string& words) {
                   return padded(padded("3 200", 210) + nests, 410) + words;
                 },
                 210);
           }),
      reads(
          "offset-below-first-poppler-reads-words.pdf",
          [] {
            return held_page_file(
                [](const std::string& nests, const std::string& words) {
                  return padded(padded("3 200", 210) + words, 410) + nests;
                },
                210);
          },
          "pdf", "[Page 1]\nplaced words\n\n"),
      // Offset 300 past /First 20: poppler skips to byte 300, qpdf to 320.
      ends("offset-past-first-poppler-nests.pdf",
           [] {
             return held_page_file(
                 [](const std::string& nests, const std::string& words) {
                   return padded(padded("3 300", 300) + nests, 320) + words;
                 },
                 20);
           }),
      // Skipped byte by byte: a skip past the data is charged as decoded.
      ends("offset-far-past-first.pdf",
           [] {
             return held_page_file(
                 [](const std::string&, const std::string& words) { return padded("3 4000000000", 20) + words; }, 20);
           }),
      // poppler reads the header's first /N pairs and starts at /First
      // whatever follows them.
      reads(
          "header-with-a-word-more.pdf",
          [] {
            return held_page_file(
                [](const std::string&, const std::string& words) { return padded("3 0 /More", 20) + words; }, 20);
          },
          "pdf", "[Page 1]\nplaced words\n\n"),
      ends("header-with-a-word-more-nests.pdf",
           [] {
             return held_page_file(
                 [](const std::string& nests, const std::string&) { return padded("3 0 /More", 20) + nests; }, 20);
           }),
      reads(
          "header-with-a-pair-more.pdf",
          [] {
            return held_page_file(
                [](const std::string& nests, const std::string& words) {
                  return padded(padded("3 0 3 200", 20) + words, 220) + nests;
                },
                20);
          },
          "pdf", "[Page 1]\nplaced words\n\n"),
  };
}

// The page tree as poppler walks it: a kid's /Type is compared as written,
// and a reference finds an object of an object stream whatever generation
// it gives. A page dictionary cut short where the next object of its
// stream begins is null to one reading, a page to poppler.
std::vector<HostileFile> pages_are_listed_as_poppler_lists_them() {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string page_4 = "/MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >>";
  auto two_pages = [=](const std::string& kids, const std::function<void(PdfObjectWriter&)>& first_page) {
    PdfObjectWriter pdf;
    pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
    pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count 2 >>");
    pdf.plain(4, pdf_stream("", nesting_past_the_bound()));
    pdf.plain(5, FONT);
    pdf.plain(6, pdf_stream("", pdf_text("placed words")));
    pdf.plain(9,
              "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 5 0 R "
              ">> >> >>");
    first_page(pdf);
    return pdf.write(1);
  };
  return {
      // A node to poppler: its kid (the page drawing 4) is a page.
      ends("type-by-reference.pdf",
           [=] {
             return two_pages("3 0 R 9 0 R", [=](PdfObjectWriter& pdf) {
               pdf.plain(3, "<< /Type 10 0 R /Parent 2 0 R /Kids [11 0 R] /Count 1 >>");
               pdf.plain(10, "/Page");
               pdf.plain(11, "<< /Type /Page /Parent 3 0 R " + page_4 + " >>");
             });
           }),
      ends("held-page-by-generation-1.pdf",
           [=] {
             return two_pages("3 1 R 9 0 R", [=](PdfObjectWriter& pdf) {
               pdf.held(7, 3, "<< /Type /Page /Parent 2 0 R " + page_4 + " >>");
             });
           }),
      ends("page-cut-short.pdf",
           [=] {
             return two_pages("3 0 R 9 0 R", [=](PdfObjectWriter& pdf) {
               const std::string page = "<< /Type /Page /Parent 2 0 R " + page_4 + " >>";
               const std::string cut = std::to_string(page.size() - 3);
               pdf.held(7, 3, "");
               pdf.held(7, 8, "");
               pdf.raw_data(7, padded("3 0 8 " + cut, 20) + page + " 8", 20);
             });
           }),
  };
}

// The appearance poppler draws for an annotation: of a dictionary of
// states written under /AP /N, the one a name in /AS gives, else the only
// one, else /Off; a reference under /N must be the stream itself. Stream 8
// nests past the bound, stream 9 draws nothing.
std::vector<HostileFile> annotation_appearances() {
  const std::string nesting = "pdf_error: graphics states: ";
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  auto annotated = [=](const std::string& annotation_keys) {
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
  return {
      ends("only-state.pdf", annotated("/AP << /N << /On 8 0 R >> >>")),
      ends("off-of-two.pdf", annotated("/AP << /N << /On 9 0 R /Off 8 0 R >> >>")),
      ends("state-string.pdf", annotated("/AS (On) /AP << /N << /On 9 0 R /Off 8 0 R >> >>")),
      reads("state-named.pdf", annotated("/AS /On /AP << /N << /On 9 0 R /Off 8 0 R >> >>"), "pdf", read),
      reads("states-by-reference.pdf", annotated("/AS /Off /AP << /N 10 0 R >>"), "pdf", read),
  };
}

// ---- Streams poppler decodes besides the content -----------------------------

// Decodes the library does on the read path:
// content behind a filter qpdf leaves alone unless asked, and the streams
// read whole with a page (an embedded font, an ICC profile, a link's
// script, the last once for every page that lists it).
std::vector<HostileFile> streams_the_page_reads_whole_are_charged() {
  const std::string past = "pdf_error: font, profile and script data expands past ";
  const std::string zeros =
      pdf_stream("/N 3 /Filter /FlateDecode", deflated_bytes(std::string(EXPANSION_FLOOR_BYTES + 1, '\0')));
  const std::string words = pdf_text("page words");
  const std::string font = "/Font << /F1 5 0 R >>";
  // One page drawing `content` with `resources`; stream 6 decodes past the
  // allowance; font 7 embeds it; `objects` are the test's.
  auto page_with = [=](const std::string& resources, const std::string& content,
                       const std::map<int, std::string>& objects = {}, const std::string& page_extra = "") {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, content);
      pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << " + resources +
                       " >> " + page_extra + " >>");
      pdf.plain(6, zeros);
      pdf.plain(7, "<< /Type /Font /Subtype /Type1 /BaseFont /Embedded /FontDescriptor 8 0 R >>");
      pdf.plain(8,
                "<< /Type /FontDescriptor /FontName /Embedded /Flags 32 /FontBBox [0 0 1 1] /ItalicAngle 0 /Ascent 1 "
                "/Descent 0 /CapHeight 1 /StemV 1 /FontFile 6 0 R >>");
      for (const auto& [number, body] : objects) pdf.plain(number, body);
      return pdf.write(1);
    };
  };
  // `pages` pages listing one link whose script (stream 6) decodes to a
  // fifth of the allowance.
  auto script_on_pages = [=](int pages) {
    return [=] {
      PdfObjectWriter pdf;
      std::string kids;
      for (int page = 0; page < pages; ++page) {
        kids += pdf_ref(10 + page) + " ";
        pdf.plain(10 + page,
                  "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Annots 8 0 R "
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
  return {
      ends("run-length-content.pdf", page_with(font, pdf_stream("/Filter [/FlateDecode /RunLengthDecode]",
                                                                deflated_bytes(run_length(nesting_past_the_bound()))))),
      ends("font-file.pdf", page_with("/Font << /F1 5 0 R /F2 7 0 R >>", pdf_stream("", words))),
      ends("icc-profile.pdf",
           page_with(font + " /ColorSpace << /CS0 [/ICCBased 6 0 R] >>", pdf_stream("", "/CS0 cs 1 0 0 sc " + words))),
      ends("icc-profile-of-a-base.pdf",
           page_with(font + " /ColorSpace << /CS0 [/Indexed [/ICCBased 6 0 R] 1 <000000ffffff>] >>",
                     pdf_stream("", "/CS0 cs 1 sc " + words))),
      // The script of the action after the link's own.
      ends("link-script.pdf", page_with(font, pdf_stream("", words),
                                        {{9, "<< /S /URI /URI (x) /Next [<< /S /JavaScript /JS 6 0 R >>] >>"}},
                                        "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 10 10] /A 9 0 R >>]")),
      reads("script-on-one-page.pdf", script_on_pages(1), "pdf", "[Page 1]\npage words\n\n"),
      ends("script-on-six-pages.pdf", script_on_pages(6)),
  };
}

// poppler draws the group of a soft mask a graphics state sets, on the
// text path too, as a form the page draws.
std::vector<HostileFile> soft_mask_groups() {
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 612 792]";
  const std::string words = pdf_text("page words");
  // Page content `content` with ExtGState /G1 setting `mask`; group 6
  // draws `group`; form 7 sets /G1 itself.
  auto masked = [=](const std::string& mask, const std::string& group, const std::string& content) {
    return [=] {
      PdfObjectWriter pdf;
      one_page(pdf, pdf_stream("", content));
      const std::string states = "/ExtGState << /G1 << /SMask " + mask + " >> >>";
      pdf.plain(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R "
                ">> " +
                    states + " /XObject << /X7 7 0 R >> >> >>");
      pdf.plain(6, pdf_stream(form + " /Group << /S /Transparency >> /Filter /FlateDecode", deflated_bytes(group)));
      pdf.plain(7, pdf_stream(form + " /Resources << " + states + " >>", "/G1 gs"));
      return pdf.write(1);
    };
  };
  const std::string group_mask = "<< /S /Luminosity /G 6 0 R >>";
  const std::string nesting = "pdf_error: graphics states: ";
  return {
      ends("mask-group-nests.pdf", masked(group_mask, nesting_past_the_bound(), "/G1 gs " + words)),
      ends("mask-group-in-a-form.pdf", masked(group_mask, nesting_past_the_bound(), "/X7 Do " + words)),
      ends("mask-group-expands.pdf",
           masked(group_mask, std::string(EXPANSION_FLOOR_BYTES + 1, ' '), "/G1 gs " + words)),
      reads("mask-none.pdf", masked("/None", nesting_past_the_bound(), "/G1 gs " + words), "pdf",
            "[Page 1]\npage words\n\n"),
      reads("mask-unset.pdf", masked(group_mask, nesting_past_the_bound(), words), "pdf", "[Page 1]\npage words\n\n"),
  };
}

// Predictor parameters as poppler reads them: none where they make no row
// it takes, or name no predictor it knows (qpdf then scrambles the data,
// leaves it undecoded or throws); a row past the allowance is refused
// before either library allocates it.
std::vector<HostileFile> predictors_are_read_as_poppler_reads_them() {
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
  return {
      ends("too-many-colors.pdf", predicted("/Predictor 2 /Colors 33 /Columns 4", nesting_past_the_bound())),
      ends("no-such-predictor.pdf", predicted("/Predictor 3 /Columns 4", nesting_past_the_bound())),
      reads("negative-columns.pdf", predicted("/Predictor 12 /Columns -5", words), "pdf", read),
      ends("wide-rows.pdf", predicted("/Predictor 12 /Columns 10000000", words)),
  };
}

// poppler decodes by /F where /Filter is missing and by /DP where
// /DecodeParms is, each on its own.
std::vector<HostileFile> streams_are_decoded_by_popplers_short_keys() {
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
      pdf.plain(3,
                "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 6 0 R /Resources << /Font << /F1 5 0 R "
                ">> >> >>");
      pdf.plain(4, pdf_stream("", data));
      pdf.held(7, 6, "[4 0 R]");
      pdf.stream_dictionary(7, keys);
      return pdf.write(1);
    };
  };
  return {
      ends("f-flate.pdf", content("/F /FlateDecode", nesting_past_the_bound())),
      ends("f-flate-array.pdf", content("/F [/FlateDecode]", nesting_past_the_bound())),
      ends("f-fl.pdf", content("/F /Fl", nesting_past_the_bound())),
      reads("f-flate-words.pdf", content("/F /FlateDecode", words), "pdf", read),
      // /Filter wins over /F.
      reads("filter-over-f.pdf", content("/Filter /FlateDecode /F /ASCIIHexDecode", words), "pdf", read),
      ends("dp-wide-rows.pdf", content("/Filter /FlateDecode /DP << /Predictor 12 /Columns 10000000 >>", words)),
      ends("f-dp-wide-rows.pdf", content("/F /FlateDecode /DP << /Predictor 12 /Columns 10000000 >>", words)),
      ends("object-stream-by-f.pdf", held_contents("/F /FlateDecode", nesting_past_the_bound())),
      reads("object-stream-by-f-words.pdf", held_contents("/F /FlateDecode", words), "pdf", read),
  };
}

}  // namespace

std::vector<HostileFile> pdf_object_files() {
  std::vector<HostileFile> rows;
  for (auto family :
       {long_filter_chains,
        objects_of_an_object_stream, pages_are_listed_as_poppler_lists_them,
        annotation_appearances, streams_the_page_reads_whole_are_charged,
        soft_mask_groups, predictors_are_read_as_poppler_reads_them,
        streams_are_decoded_by_popplers_short_keys}) {
    for (HostileFile& row : family()) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace zirn::readers::hostile
