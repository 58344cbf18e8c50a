// Rows of the hostile files' table: files of every format nested past the
// readers' bounds, and small files that expand to gigabytes. Formats that
// keep no nesting state read deep files as text.

#include <string>
#include <vector>

#include "ingest/readers/attack_files.h"
#include "ingest/readers/biff_test_writer.h"
#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/hostile_files.h"
#include "ingest/readers/pdf_xref_bounds.h"
#include "ingest/readers/reader_bounds.h"

namespace zirn::readers::hostile {

using namespace attack;

// These rows nest each format past its bound. Readers that track depth refuse with their own
// prefix and the shared nesting message. HTML and EPUB chapters read through, YAML and TOML fall
// back to plain text, and the PDF rows only have to end.
std::vector<HostileFile> nesting_files() {
  // This message is appended to each refusing row's tag, so the rows follow its wording.
  const std::string nesting = nesting_too_deep_message();
  // The xref refusal names MAX_XREF_SECTIONS, so the expected tag follows the bound if the bound
  // changes.
  const std::string xref_too_long = "xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);
  return {
      refused(
          "deep.docx",
          [](const FileMaker& f) { return docx_bytes(f, nested("<w:p>", "</w:p>", DEEP, "<w:r><w:t>x</w:t></w:r>")); },
          "docx_error: the document part: " + nesting),
      refused(
          "deep-table.docx",
          [](const FileMaker& f) {
            // Tables are nested inside table cells DEEP levels down, with no text at the bottom.
            return docx_bytes(f, nested("<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", DEEP));
          },
          "docx_error: the document part: " + nesting),
      refused(
          "deep.pptx",
          [](const FileMaker& f) {
            // There is one slide whose single paragraph holds runs nested DEEP levels.
            return zip_bytes(
                f, testing::pptx_members(
                       {{"<p:sp><p:txBody><a:p>" + nested("<a:r>", "</a:r>", DEEP) + "</a:p></p:txBody></p:sp>", ""}}));
          },
          "pptx_error: a slide part: " + nesting),
      refused(
          "deep.xlsx",
          [](const FileMaker& f) {
            testing::XlsxWorkbook book;
            // One sheet named S has a first row that wraps DEEP nested x elements.
            book.sheets = {{"S", "<row r=\"1\">" + nested("<x>", "</x>", DEEP) + "</row>"}};
            // The refusal names the sheet's part, xl/worksheets/sheet1.xml.
            return zip_bytes(f, testing::xlsx_members(book));
          },
          "xlsx_error: xl/worksheets/sheet1.xml: " + nesting),
      refused(
          "deep.odt",
          [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<text:span>", "</text:span>", DEEP))); },
          "odf_error: content.xml: " + nesting),
      refused(
          "deep.ods",
          [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<text:p>", "</text:p>", DEEP))); },
          "odf_error: content.xml: " + nesting),
      refused(
          "deep.odp", [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<x>", "</x>", DEEP))); },
          "odf_error: content.xml: " + nesting),
      // The HTML reducer keeps no stack: a deep chapter reads as text.
      reads(
          "deep-chapter.epub",
          [](const FileMaker& f) {
            // The package document names one chapter, and c1.xhtml wraps the words in divs nested
            // DEEP levels.
            return zip_bytes(
                f, epub_members(opf_naming(1), {{"c1.xhtml", nested("<div>", "</div>", DEEP, "deep words")}}));
          },
          "epub", "deep words"),
      // An unusable package document falls back to the HTML members.
      reads(
          "deep-package.epub",
          [](const FileMaker& f) {
            // The package document itself is nested DEEP levels, so the text can only come from
            // the chapter's HTML.
            return zip_bytes(
                f, epub_members(nested("<package>", "</package>", DEEP), {{"c1.xhtml", "<p>fallback words</p>"}}));
          },
          "epub", "fallback words"),
      reads(
          "deep.html", [](const FileMaker&) { return nested("<div>", "</div>", DEEP, "deep words"); }, "html",
          "deep words"),
      refused(
          "deep.xml", [](const FileMaker&) { return nested("<a>", "</a>", DEEP); }, "xml_error: " + nesting),
      refused(
          "deep.json", [](const FileMaker&) { return nested("[", "]", DEEP); }, "json_error: " + nesting),
      refused(
          "deep-object.json", [](const FileMaker&) { return nested("{\"a\":", "}", DEEP, "1"); },
          "json_error: " + nesting),
      // YAML and TOML that can't be read as data are read as plain text.
      reads_as_plain_text(
          "deep.yaml", [](const FileMaker&) { return nested("[", "]", DEEP); }, "yaml"),
      reads_as_plain_text(
          "deep-block.yaml",
          [](const FileMaker&) {
            // This is a block mapping nested 3000 levels: line N is indented N spaces, and the
            // scalar b sits 3000 spaces in, at the bottom.
            std::string yaml;
            for (int level = 0; level < 3000; ++level) yaml += std::string(level, ' ') + "a:\n";
            return yaml + std::string(3000, ' ') + "b\n";
          },
          "yaml"),
      reads_as_plain_text(
          "deep-keys.toml", [](const FileMaker&) { return "a" + repeat(".a", DEEP) + " = 1\n"; }, "toml"),
      reads_as_plain_text(
          "deep-header.toml", [](const FileMaker&) { return "[a" + repeat(".a", DEEP) + "]\nx = 1\n"; }, "toml"),
      reads_as_plain_text(
          "deep-inline.toml", [](const FileMaker&) { return "x = " + nested("{a = ", "}", DEEP, "1") + "\n"; }, "toml"),
      refused(
          "deep.rtf", [](const FileMaker&) { return "{\\rtf1 " + nested("{", "}", DEEP, "x") + "}"; },
          "rtf_error: " + nesting),
      ends("deep-states.pdf",
           [](const FileMaker&) {
             // The page does DEEP saves of the graphics state (q) with no restore, compressed,
             // ahead of one line of text.
             return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(repeat("q ", DEEP) + text_ops("x"))));
           }),
      ends("deep-marked.pdf",
           [](const FileMaker&) { return one_page_pdf(stream_object("", repeat("/P BMC ", 2000) + text_ops("x"))); }),
      ends("deep-forms.pdf", [](const FileMaker&) { return chained_forms_pdf(2000); }),
      // Trees and chains of objects the PDF libraries walk by recursion.
      ends("deep-page-tree.pdf", [](const FileMaker&) { return page_chain_pdf(40000); }),
      ends("page-tree-loop.pdf",
           [](const FileMaker&) {
             std::vector<std::string> objects = page_objects();
             // The root Pages object gets a second kid, object 6.
             objects[1] = "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>";
             objects.push_back("<< /Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 1 >>");
             // Object 7 lists object 6 as its kid while 6 lists 7, so walking the page tree loops.
             objects.push_back("<< /Type /Pages /Parent 6 0 R /Kids [6 0 R] /Count 1 >>");
             return pdf_of(objects);
           }),
      ends("deep-fields.pdf", [](const FileMaker&) { return field_chains_pdf(1, 40000); }),
      // Fields a little deep are slow in the library only when there are
      // many of them.
      ends("many-deep-fields.pdf", [](const FileMaker&) { return field_chains_pdf(120, 30); }),
      ends("widget-parents.pdf", [](const FileMaker&) { return field_chains_pdf(1, 40000, false); }),
      ends("field-loop.pdf",
           [](const FileMaker&) {
             // There are two field levels that are each other's kid: level 0 points to id + 1 and
             // level 1 back to id - 1.
             return chain_pdf("/AcroForm << /Fields [6 0 R] >>", 2, [](int level, int id) {
               return "<< /T (f) /Kids [" + ref(level == 0 ? id + 1 : id - 1) + "] >>";
             });
           }),
      // No one form nests deeply: the chain of them does.
      ends("chained-states.pdf", [](const FileMaker&) { return chained_states_pdf(3, 400); }),
      // Long chains that nest nothing are read.
      reads(
          "long-outline.pdf", [](const FileMaker&) { return outline_chain_pdf(40000, false); }, "pdf",
          "[Page 1]\ntree words\n\n"),
      reads(
          "many-updates.pdf", [](const FileMaker&) { return updated_pdf(pdf_of(page_objects()), 5000); }, "pdf",
          "[Page 1]\nupdated words\n\n"),
      // Chains of cross-reference sections: the PDF library's open costs the
      // square of their length.
      refused(
          "long-xref-chain.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, DEEP); },
          "pdf_error: " + xref_too_long),
      refused(
          "long-xref-stream-chain.pdf",
          [](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, DEEP); },
          "pdf_error: " + xref_too_long),
      refused(
          "long-hybrid-chain.pdf",
          [](const FileMaker&) {
            // The chain has only MAX_XREF_SECTIONS / 2 + 1 hybrid links, for example 51 when the
            // bound is 100, yet the refusal is still expected, so each hybrid link must count for
            // more than one section.
            return chained_sections_pdf(XrefSection::hybrid, static_cast<int>(MAX_XREF_SECTIONS) / 2 + 1);
          },
          "pdf_error: " + xref_too_long),
      // A link into the middle of an object ends the chain: the library
      // finds the objects by a scan of the file.
      reads(
          "xref-into-object.pdf",
          [](const FileMaker&) {
            // The last argument is the offset of "/Font" in the plain file, so a section link
            // lands in the middle of an object.
            return chained_sections_pdf(XrefSection::table, DEEP, false, pdf_of(page_objects()).find("/Font"));
          },
          "pdf", "[Page 1]\ntree words\n\n"),
      // Object streams are found through the xref, whatever they extend.
      reads(
          "long-extends-chain.pdf", [](const FileMaker&) { return extends_chain_pdf(DEEP, false); }, "pdf",
          "[Page 1]\ntree words\n\n"),
      reads(
          "extends-loop.pdf", [](const FileMaker&) { return extends_chain_pdf(3, true); }, "pdf",
          "[Page 1]\ntree words\n\n"),
      // Nesting that qpdf gives up on and poppler cuts short.
      ends("deep-arrays.pdf",
           [](const FileMaker&) {
             // A Junk entry of arrays nested DEEP levels sits beside a normal media box in the
             // page dictionary.
             return one_page_pdf(stream_object("", text_ops("arrays are deep here")),
                                 "/MediaBox [0 0 612 792] /Junk " + nested("[", "]", DEEP));
           }),
      ends("deep-arrays-bomb.pdf",
           [](const FileMaker&) {
             // These are the same deep arrays, with a content stream that inflates to 64 MiB of
             // spaces before its text.
             return one_page_pdf(
                 stream_object("/Filter /FlateDecode", deflated(std::string(64u << 20, ' ') + text_ops("x"))),
                 "/MediaBox [0 0 612 792] /Junk " + nested("[", "]", DEEP));
           }),
      // Archives inside an archive are passed over, not opened.
      reads(
          "nested.zip", [](const FileMaker& f) { return zip_in_zip(f, 40); }, "zip", "[outer.txt]\nouter words"),
      refused(
          "deep.eml", [](const FileMaker&) { return nested_multipart(100); },
          "eml_error: message parts nested deeper than 24 levels"),
      refused(
          "deep-attached.eml", [](const FileMaker&) { return nested_attachments(100); },
          "eml_error: message parts nested deeper than 24 levels"),
      refused(
          "deep.mbox",
          [](const FileMaker&) { return "From a@example.org Thu Jan  1 00:00:00 2024\n" + nested_multipart(100); },
          "mbox_error: message 1: message parts nested deeper than 24 levels"),
  };
}

// These rows are small files that grow far past the bounds. Archives refuse when they expand past
// the allowance, and the format readers refuse when their text grows past its bound.
std::vector<HostileFile> expansion_files() {
  // This size is 1 MiB past EXPANSION_FLOOR_BYTES, so no member built from it stays under the
  // floor.
  const std::size_t past_floor = EXPANSION_FLOOR_BYTES + (1u << 20);
  return {
      refused(
          "bomb.zip",
          [=](const FileMaker& f) {
            // The archive has a single text member of past_floor 'a' bytes. The lambda captures
            // past_floor by value.
            return zip_bytes(f, {{"a.txt", std::string(past_floor, 'a')}});
          },
          "zip_error: archive expands past "),
      refused(
          "bomb.docx",
          [=](const FileMaker& f) { return docx_bytes(f, testing::w_p("x") + std::string(past_floor, ' ')); },
          "docx_error: archive expands past "),
      refused(
          "bomb.odt",
          [=](const FileMaker& f) {
            return zip_bytes(f, odf_members("<text:p>x</text:p>" + std::string(past_floor, ' ')));
          },
          "odf_error: archive expands past "),
      // One long shared string named by many cells.
      refused(
          "shared.xlsx",
          [](const FileMaker& f) {
            testing::XlsxWorkbook book;
            // One shared string of 100000 bytes is named by each of 200 cells: 100000 × 200 is
            // 20,000,000 bytes of text.
            book.shared = {std::string(100000, 's')};
            std::string rows;
            for (int row = 1; row <= 200; ++row)
              rows += "<row r=\"" + std::to_string(row) + "\"><c t=\"s\"><v>0</v></c></row>";
            book.sheets = {{"S", rows}};
            return zip_bytes(f, testing::xlsx_members(book));
          },
          "xlsx_error: xl/worksheets/sheet1.xml: text expands past "),
      // One cell in the last column widens every row of the sheet.
      refused(
          "far-cell.xlsx",
          [](const FileMaker& f) {
            testing::XlsxWorkbook book;
            // Row 1 has a cell in XFD, the last column. Rows 2 to 400 each hold one cell in column
            // A. Rows as wide as row 1 give 400 × 16384 = 6,553,600 cells.
            std::string rows = "<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>";
            for (int row = 2; row <= 400; ++row)
              rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>1</v></c></row>";
            book.sheets = {{"S", rows}};
            return zip_bytes(f, testing::xlsx_members(book));
          },
          "xlsx_error: xl/worksheets/sheet1.xml: text expands past "),
      // A long cell repeated down a vertical merge.
      refused(
          "merged.docx",
          [](const FileMaker& f) {
            // A vertical merge starts with a cell of 1000000 bytes and continues down 20 more
            // rows. Repeating the text down the merge gives 21 × 1000000 = 21,000,000 bytes.
            std::string table = "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr>" +
                                testing::w_p(std::string(1000000, 'm')) + "</w:tc></w:tr>";
            table += repeat("<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc></w:tr>", 20);
            return docx_bytes(f, table + "</w:tbl>");
          },
          "docx_error: text expands past "),
      refused(
          "spine.epub",
          [](const FileMaker& f) {
            // opf_naming(100000) names the chapter in the package document, and the chapter holds
            // 150 × 14 = 2100 bytes of words. Read at each naming, that text passes the bound.
            return zip_bytes(
                f, epub_members(opf_naming(100000), {{"c1.xhtml", "<p>" + repeat("chapter words ", 150) + "</p>"}}));
          },
          "epub_error: text expands past "),
      refused(
          "spaces.odt",
          [](const FileMaker& f) {
            // There are 20000 ODF space elements (text:s), each asking for 1000 spaces: 20,000,000
            // spaces from one short paragraph.
            return zip_bytes(f, odf_members("<text:p>" + repeat("<text:s text:c=\"1000\"/>", 20000) + "</text:p>"));
          },
          "odf_error: content.xml: text expands past "),
      refused(
          "labels.xls",
          [](const FileMaker&) {
            testing::XlsSheet sheet{"S", {}};
            // There are 600 label cells, one per row in column 0, each naming the one shared
            // string of 30000 bytes: 600 × 30000 = 18,000,000 bytes of text.
            for (std::uint16_t row = 0; row < 600; ++row) sheet.records.push_back(testing::labelsst(row, 0, 0));
            const std::string stream =
                testing::biff_workbook({sheet}, testing::sst_records({{std::string(30000, 'l')}}));
            // The BIFF stream is wrapped as the "Workbook" stream of a compound file, the form
            // read_xls takes.
            return testing::write_cfb({{"Workbook", stream}}).bytes;
          },
          "xls_error: text expands past "),
      ends("bomb.pdf",
           [=](const FileMaker&) {
             // This PDF row only has to end. Its content stream inflates past the floor before its
             // text.
             return one_page_pdf(
                 stream_object("/Filter /FlateDecode", deflated(std::string(past_floor, ' ') + text_ops("x"))));
           }),
      // A small form drawn over and over.
      ends("drawn-form.pdf",
           [](const FileMaker&) {
             // A form of 20000 spaces is drawn 1000 times by the page, which gives 20,000,000
             // bytes of form content to run.
             const std::string form =
                 stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode",
                               deflated(std::string(20000, ' ')));
             // The page's resources bind the name F to object 6, which the extra form passed last
             // is expected to be.
             return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(repeat("/F Do ", 1000))),
                                 "/MediaBox [0 0 612 792]", "/XObject << /F 6 0 R >>", {form});
           }),
  };
}

}  // namespace zirn::readers::hostile
