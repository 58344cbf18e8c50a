// The readers' table of attack cases: hostile files, made here, read the way
// an ingest reads them (read_file by suffix). Files nested past the bound,
// and files that expand far past their size, end in a status that names the
// cause; formats that keep no nesting state read deep files as text. None
// may crash the process or take memory out of proportion to the file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/text.h"
#include "ingest/chunker.h"
#include "ingest/ocr/ocr_engines.h"
#include "ingest/ocr/pdf_page_images.h"
#include "ingest/ocr/test_ocr_engines.h"
#include "ingest/readers/biff_test_writer.h"
#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/pdf_content_bounds.h"
#include "ingest/readers/pdf_structure_bounds.h"
#include "ingest/readers/pdf_hostile_generator.h"
#include "ingest/readers/pdf_test_writer.h"
#include "ingest/readers/pdf_xref_bounds.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_ooxml_files.h"
#include "ingest/readers/test_zip_writer.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;
using testing::ZipMember;
using testing::write_zip;

constexpr int DEEP = 100000;

std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

std::string nested(std::string_view open, std::string_view close, int times, std::string_view inner = "") {
  return repeat(open, times) + std::string(inner) + repeat(close, times);
}

std::string zip_bytes(const FileMaker& files, const std::vector<ZipMember>& members) {
  const std::string path = files.path("scratch.zip");
  write_zip(path, members);
  return testing::read_bytes(path);
}

// ---- OpenDocument, EPUB and e-mail --------------------------------------

std::string odf_content(std::string_view body) {
  return "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
         " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
         std::string(body) + "</office:text></office:body></office:document-content>";
}

std::vector<ZipMember> odf_members(std::string_view body) {
  return {{"mimetype", "application/vnd.oasis.opendocument.text", false, true}, {"content.xml", odf_content(body)}};
}

// A book whose package document is `opf` and whose chapters are `chapters`
// (name, XHTML), all in OEBPS/.
std::vector<ZipMember> epub_members(const std::string& opf, const std::vector<std::pair<std::string, std::string>>& chapters) {
  std::vector<ZipMember> members = {
      {"mimetype", "application/epub+zip", false, true},
      {"META-INF/container.xml",
       "<container><rootfiles><rootfile full-path=\"OEBPS/content.opf\"/></rootfiles></container>"},
      {"OEBPS/content.opf", opf},
  };
  for (const auto& [name, xhtml] : chapters) members.push_back({"OEBPS/" + name, xhtml});
  return members;
}

// A package document with one chapter, named `times` times by the spine.
std::string opf_naming(int times) {
  return "<package><manifest><item id=\"c\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
         "<spine>" + repeat("<itemref idref=\"c\"/>", times) + "</spine></package>";
}

// Multiparts nested `depth` deep around one line of text.
std::string nested_multipart(int depth) {
  std::string part = "Content-Type: text/plain\n\ninner words\n";
  for (int level = depth; level >= 1; --level) {
    const std::string boundary = "b" + std::to_string(level);
    part = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\n" + part + "\n--" +
           boundary + "--\n";
  }
  return "From: a@example.org\nSubject: deep\n" + part;
}

std::string nested_attachments(int depth) {
  std::string message = "Subject: inner\n\ninner words\n";
  for (int level = 0; level < depth; ++level) message = "Content-Type: message/rfc822\n\n" + message;
  return "From: a@example.org\n" + message;
}

// A ZIP holding a text member and a ZIP like itself, `depth` levels down.
std::string zip_in_zip(const FileMaker& files, int depth) {
  std::string inner = zip_bytes(files, {{"deepest.txt", "deepest words"}});
  for (int level = 0; level < depth; ++level) {
    inner = zip_bytes(files, {{"level.txt", "level " + std::to_string(level)}, {"next.zip", inner}});
  }
  return zip_bytes(files, {{"outer.txt", "outer words"}, {"next.zip", inner}});
}

// ---- PDF -------------------------------------------------------------------

std::string deflated(std::string_view data) { return testing::deflated_bytes(std::string(data)); }

std::string stream_object(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF of `objects` (object 1 first), with an object 1 catalog of pages
// object 2 expected among them.
std::string pdf_of(const std::vector<std::string>& objects) {
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t id = 0; id < objects.size(); ++id) {
    offsets.push_back(pdf.size());
    pdf += std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (const std::size_t offset : offsets) {
    std::string line = std::to_string(offset);
    pdf += std::string(10 - line.size(), '0') + line + " 00000 n \n";
  }
  return pdf + "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
}

// One page (object 3) of `page_extra` keys, drawing `content` (object 4,
// written as given), with Helvetica as /F1 (object 5) and `more` objects
// from 6 on.
std::string one_page_pdf(const std::string& content, const std::string& page_extra = "/MediaBox [0 0 612 792]",
                         const std::string& resources_extra = "", const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R " + page_extra + " /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> " +
          resources_extra + " >> >>",
      content,
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  objects.insert(objects.end(), more.begin(), more.end());
  return pdf_of(objects);
}

std::string text_ops(std::string_view text) { return "BT /F1 12 Tf 72 700 Td (" + std::string(text) + ") Tj ET"; }

// Forms 6, 7, ... each drawing the next, `depth` of them.
std::string chained_forms_pdf(int depth) {
  std::vector<std::string> forms;
  for (int level = 0; level < depth; ++level) {
    const bool last = level + 1 == depth;
    const std::string resources = last ? "" : "/Resources << /XObject << /F " + std::to_string(7 + level) + " 0 R >> >>";
    forms.push_back(stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10] " + resources, last ? "" : "/F Do"));
  }
  return one_page_pdf(stream_object("", "/F Do " + text_ops("chained")), "/MediaBox [0 0 612 792]",
                      "/XObject << /F 6 0 R >>", forms);
}

// Object `from`, `from + 1`, ... made by `node(level, id)`, `count` of them.
void add_chain(std::vector<std::string>& objects, int count, const std::function<std::string(int, int)>& node) {
  const int from = static_cast<int>(objects.size()) + 1;
  for (int level = 0; level < count; ++level) objects.push_back(node(level, from + level));
}

std::string ref(int id) { return std::to_string(id) + " 0 R"; }

// The first objects of a one-page file with `catalog_extra` in its catalog
// and `page_extra` on its page: catalog, pages, page, content, font; more
// objects follow from 6 on.
std::vector<std::string> page_objects(const std::string& catalog_extra = "", const std::string& page_extra = "") {
  return {"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> " +
              page_extra + " >>",
          stream_object("", text_ops("tree words")),
          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
}

// Pages nodes 2, 3, ... each the one kid of the last, `depth` of them, over
// one page.
std::string page_chain_pdf(int depth) {
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>"};
  add_chain(objects, depth, [](int level, int id) {
    return "<< /Type /Pages /Kids [" + ref(id + 1) + "] /Count 1" + (level > 0 ? " /Parent " + ref(id - 1) : "") + " >>";
  });
  const int page = static_cast<int>(objects.size()) + 1;
  objects.push_back("<< /Type /Page /Parent " + ref(page - 1) + " /MediaBox [0 0 612 792] /Contents " + ref(page + 1) +
                    " /Resources << /Font << /F1 " + ref(page + 2) + " >> >> >>");
  objects.push_back(stream_object("", text_ops("tree words")));
  objects.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  return pdf_of(objects);
}

// `chains` form fields from 6 on, each a chain of `depth` fields (each the
// one kid of the last, or only its /Parent with `kids` false) ending in a
// widget on the page.
std::string field_chains_pdf(int chains, int depth, bool kids = true) {
  const int per_chain = depth;
  std::string roots;
  std::string widgets;
  for (int chain = 0; chain < chains; ++chain) {
    roots += ref(6 + chain * per_chain) + " ";
    widgets += ref(6 + chain * per_chain + depth - 1) + " ";
  }
  std::vector<std::string> objects =
      page_objects("/AcroForm << /Fields [" + (kids ? roots : "") + "] >>", "/Annots [" + widgets + "]");
  for (int chain = 0; chain < chains; ++chain) {
    add_chain(objects, depth, [&](int level, int id) {
      const bool last = level + 1 == depth;
      return "<< /T (f" + std::to_string(level) + ")" + (level == 0 ? " /FT /Tx" : " /Parent " + ref(id - 1)) +
             (kids && !last ? " /Kids [" + ref(id + 1) + "]" : "") +
             (last ? " /Subtype /Widget /Rect [0 0 10 10] /P 3 0 R" : "") + " >>";
    });
  }
  return pdf_of(objects);
}

// A catalog entry `entry` naming object 6, the first of `count` objects
// made by `node`.
std::string chain_pdf(const std::string& entry, int count, const std::function<std::string(int, int)>& node) {
  std::vector<std::string> objects = page_objects(entry);
  add_chain(objects, count, node);
  return pdf_of(objects);
}

std::string outline_chain_pdf(int count, bool nested) {
  return chain_pdf("/Outlines 6 0 R", count, [=](int level, int id) {
    const bool last = level + 1 == count;
    std::string item = "<< /Title (o) /Parent " + ref(level == 0 ? 1 : (nested ? id - 1 : 6));
    if (!last) item += nested ? " /First " + ref(id + 1) + " /Last " + ref(id + 1) : " /Next " + ref(id + 1);
    return item + " >>";
  });
}

// The file of `base` updated `updates` times, each update writing its
// content stream again with a cross-reference section of its own.
std::string updated_pdf(const std::string& base, int updates) {
  std::string pdf = base;
  std::size_t previous = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  for (int update = 0; update < updates; ++update) {
    const std::size_t object = pdf.size();
    pdf += "4 0 obj\n" + stream_object("", text_ops("updated words")) + "\nendobj\n";
    const std::string offset = std::to_string(object);
    const std::size_t xref = pdf.size();
    pdf += "xref\n4 1\n" + std::string(10 - offset.size(), '0') + offset + " 00000 n \ntrailer\n<< /Size 6 /Root 1 0 R /Prev " +
           std::to_string(previous) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
    previous = xref;
  }
  return pdf;
}

enum class XrefSection { table, stream, hybrid };

std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

// A row of an xref stream of /W [1 4 1].
std::string xref_row(int type, std::size_t field, int index) {
  std::string row(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) row.push_back(static_cast<char>((field >> shift) & 0xff));
  row.push_back(static_cast<char>(index));
  return row;
}

// An xref stream, object 6, listing object 4 at `content`.
std::string xref_stream(std::size_t content, const std::string& extra) {
  const std::string row = xref_row(1, content, 0);
  return "6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 1] /Index [4 1] /Root 1 0 R " + extra + " /Length " +
         std::to_string(row.size()) + " >>\nstream\n" + row + "\nendstream\nendobj\n";
}

// The one-page file of page_objects() followed by `count` sections of
// `kind`, each listing its content object again and naming the section
// before by /Prev (a hybrid section: a table naming an xref stream by
// /XRefStm). With `loop` the oldest of them names the newest instead;
// `prev_at` overrides the newest's /Prev.
std::string chained_sections_pdf(XrefSection kind, int count, bool loop = false,
                                 std::optional<std::size_t> prev_at = std::nullopt) {
  std::string pdf = pdf_of(page_objects());
  const std::size_t content = pdf.find("4 0 obj\n");
  std::size_t previous = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  pdf.resize(pdf.rfind("startxref\n"));
  std::size_t first_prev = 0;  // where the first section's /Prev value is written
  for (int section = 0; section < count; ++section) {
    const bool newest = section + 1 == count;
    const std::string prev = "/Prev " + padded_offset(newest && prev_at ? *prev_at : previous);
    std::size_t at = pdf.size();
    std::string text;
    if (kind == XrefSection::stream) {
      text = xref_stream(content, prev);
    } else {
      const std::string side = kind == XrefSection::hybrid ? xref_stream(content, "") : "";
      const std::string stream_ref = kind == XrefSection::hybrid ? " /XRefStm " + std::to_string(at) : "";
      at += side.size();
      text = side + "xref\n4 1\n" + padded_offset(content) + " 00000 n \ntrailer\n<< /Size 7 /Root 1 0 R " + prev +
             stream_ref + " >>\n";
    }
    if (section == 0) first_prev = pdf.size() + text.find("/Prev ") + 6;
    pdf += text;
    previous = at;
  }
  if (loop) pdf.replace(first_prev, 10, padded_offset(previous));
  return pdf + "startxref\n" + std::to_string(previous) + "\n%%EOF\n";
}

// Object streams 6, 7, ... `count` of them, each /Extends the one before
// (the first the last, with `loop`); the newest holds the page tree, the
// others one dictionary each. One xref stream lists every object.
std::string extends_chain_pdf(int count, bool loop) {
  const std::vector<std::string> objects = page_objects();
  std::string pdf = "%PDF-1.7\n";
  std::vector<std::string> rows(static_cast<std::size_t>(2 * count + 7), xref_row(0, 0, 0));
  rows[0] = xref_row(0, 0, 255);
  rows[4] = xref_row(1, pdf.size(), 0);
  pdf += "4 0 obj\n" + objects[3] + "\nendobj\n";
  const int first = 6;
  for (int index = 0; index < count; ++index) {
    const int number = first + index;
    std::vector<std::pair<int, std::string>> held = {{first + count + index, "<< /F " + std::to_string(index) + " >>"}};
    if (index + 1 == count) held = {{1, objects[0]}, {2, objects[1]}, {3, objects[2]}, {5, objects[4]}};
    std::string header;
    std::string body;
    for (std::size_t slot = 0; slot < held.size(); ++slot) {
      header += std::to_string(held[slot].first) + " " + std::to_string(body.size()) + " ";
      body += held[slot].second + " ";
      rows[static_cast<std::size_t>(held[slot].first)] = xref_row(2, static_cast<std::size_t>(number), static_cast<int>(slot));
    }
    const int extended = index > 0 ? number - 1 : (loop ? first + count - 1 : 0);
    rows[static_cast<std::size_t>(number)] = xref_row(1, pdf.size(), 0);
    pdf += std::to_string(number) + " 0 obj\n<< /Type /ObjStm /N " + std::to_string(held.size()) + " /First " +
           std::to_string(header.size()) + (extended > 0 ? " /Extends " + ref(extended) : "") + " /Length " +
           std::to_string(header.size() + body.size()) + " >>\nstream\n" + header + body + "\nendstream\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  const int xref_number = 2 * count + 6;
  rows[static_cast<std::size_t>(xref_number)] = xref_row(1, xref, 0);
  std::string table;
  for (const std::string& row : rows) table += row;
  pdf += std::to_string(xref_number) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(rows.size()) +
         " /W [1 4 1] /Root 1 0 R /Length " + std::to_string(table.size()) + " >>\nstream\n" + table + "\nendstream\nendobj\n";
  return pdf + "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
}

// Forms 6, 7, ... each drawing the next inside `states` graphics states.
std::string chained_states_pdf(int forms, int states) {
  std::vector<std::string> objects = page_objects();
  objects[2] = "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> "
               "/XObject << /F 6 0 R >> >> >>";
  objects[3] = stream_object("", "/F Do " + text_ops("tree words"));
  add_chain(objects, forms, [=](int level, int id) {
    if (level + 1 == forms) return stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", nested("q ", "Q ", states));
    return stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /F " + ref(id + 1) + " >> >>",
                         nested("q ", "Q ", states, "/F Do "));
  });
  return pdf_of(objects);
}

// ---- The table -------------------------------------------------------------

struct AttackCase {
  const char* name;  // the file's name; its suffix picks the reader
  std::function<std::string(const FileMaker&)> bytes;
  std::string tag;   // the status, or the start of it (see prefix)
  bool prefix = false;
  std::string text;   // the text read, for files read within bounds
  bool plain = false;  // read as plain text: the text is the file itself
};

std::string docx_bytes(const FileMaker& files, const std::string& body) {
  return zip_bytes(files, testing::docx_members(body));
}

std::vector<AttackCase> deep_cases() {
  const std::string nesting = nesting_too_deep_message();
  const std::string xref_too_long = "xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);
  return {
      {"deep.docx", [](const FileMaker& f) { return docx_bytes(f, nested("<w:p>", "</w:p>", DEEP, "<w:r><w:t>x</w:t></w:r>")); },
       "docx_error: the document part: " + nesting},
      {"deep-table.docx",
       [](const FileMaker& f) { return docx_bytes(f, nested("<w:tbl><w:tr><w:tc>", "</w:tc></w:tr></w:tbl>", DEEP)); },
       "docx_error: the document part: " + nesting},
      {"deep.pptx",
       [](const FileMaker& f) {
         return zip_bytes(f, testing::pptx_members({{"<p:sp><p:txBody><a:p>" + nested("<a:r>", "</a:r>", DEEP) +
                                                        "</a:p></p:txBody></p:sp>",
                                                    ""}}));
       },
       "pptx_error: a slide part: " + nesting},
      {"deep.xlsx",
       [](const FileMaker& f) {
         testing::XlsxWorkbook book;
         book.sheets = {{"S", "<row r=\"1\">" + nested("<x>", "</x>", DEEP) + "</row>"}};
         return zip_bytes(f, testing::xlsx_members(book));
       },
       "xlsx_error: xl/worksheets/sheet1.xml: " + nesting},
      {"deep.odt", [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<text:span>", "</text:span>", DEEP))); },
       "odf_error: content.xml: " + nesting},
      {"deep.ods", [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<text:p>", "</text:p>", DEEP))); },
       "odf_error: content.xml: " + nesting},
      {"deep.odp", [](const FileMaker& f) { return zip_bytes(f, odf_members(nested("<x>", "</x>", DEEP))); },
       "odf_error: content.xml: " + nesting},
      // The HTML reducer keeps no stack: a deep chapter reads as text.
      {"deep-chapter.epub",
       [](const FileMaker& f) {
         return zip_bytes(f, epub_members(opf_naming(1), {{"c1.xhtml", nested("<div>", "</div>", DEEP, "deep words")}}));
       },
       "epub", false, "deep words"},
      // An unusable package document falls back to the HTML members.
      {"deep-package.epub",
       [](const FileMaker& f) {
         return zip_bytes(f, epub_members(nested("<package>", "</package>", DEEP), {{"c1.xhtml", "<p>fallback words</p>"}}));
       },
       "epub", false, "fallback words"},
      {"deep.html", [](const FileMaker&) { return nested("<div>", "</div>", DEEP, "deep words"); }, "html", false,
       "deep words"},
      {"deep.xml", [](const FileMaker&) { return nested("<a>", "</a>", DEEP); }, "xml_error: " + nesting, true},
      {"deep.json", [](const FileMaker&) { return nested("[", "]", DEEP); }, "json_error: " + nesting, true},
      {"deep-object.json", [](const FileMaker&) { return nested("{\"a\":", "}", DEEP, "1"); }, "json_error: " + nesting,
       true},
      // YAML and TOML that can't be read as data are read as plain text.
      {"deep.yaml", [](const FileMaker&) { return nested("[", "]", DEEP); }, "yaml", false, "", true},
      {"deep-block.yaml",
       [](const FileMaker&) {
         std::string yaml;
         for (int level = 0; level < 3000; ++level) yaml += std::string(level, ' ') + "a:\n";
         return yaml + std::string(3000, ' ') + "b\n";
       },
       "yaml", false, "", true},
      {"deep-keys.toml", [](const FileMaker&) { return "a" + repeat(".a", DEEP) + " = 1\n"; }, "toml", false, "", true},
      {"deep-header.toml", [](const FileMaker&) { return "[a" + repeat(".a", DEEP) + "]\nx = 1\n"; }, "toml", false, "",
       true},
      {"deep-inline.toml", [](const FileMaker&) { return "x = " + nested("{a = ", "}", DEEP, "1") + "\n"; }, "toml",
       false, "", true},
      {"deep.rtf", [](const FileMaker&) { return "{\\rtf1 " + nested("{", "}", DEEP, "x") + "}"; },
       "rtf_error: " + nesting},
      {"deep-states.pdf",
       [](const FileMaker&) { return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(repeat("q ", DEEP) + text_ops("x")))); },
       "pdf_error: graphics states: " + nesting},
      {"deep-marked.pdf",
       [](const FileMaker&) { return one_page_pdf(stream_object("", repeat("/P BMC ", 2000) + text_ops("x"))); },
       "pdf_error: marked content: " + nesting},
      {"deep-forms.pdf", [](const FileMaker&) { return chained_forms_pdf(2000); },
       "pdf_error: forms drawing forms: " + nesting},
      // Trees and chains of objects the PDF libraries walk by recursion.
      {"deep-page-tree.pdf", [](const FileMaker&) { return page_chain_pdf(40000); },
       "pdf_error: page tree: " + nesting},
      {"page-tree-loop.pdf",
       [](const FileMaker&) {
         std::vector<std::string> objects = page_objects();
         objects[1] = "<< /Type /Pages /Kids [3 0 R 6 0 R] /Count 2 >>";
         objects.push_back("<< /Type /Pages /Parent 2 0 R /Kids [7 0 R] /Count 1 >>");
         objects.push_back("<< /Type /Pages /Parent 6 0 R /Kids [6 0 R] /Count 1 >>");
         return pdf_of(objects);
       },
       "pdf_error: page tree: a loop of links"},
      {"deep-fields.pdf", [](const FileMaker&) { return field_chains_pdf(1, 40000); },
       "pdf_error: form fields: " + nesting_too_deep_message(MAX_FORM_FIELD_DEPTH)},
      // Fields a little deep are slow in the library only when there are
      // many of them.
      {"many-deep-fields.pdf", [](const FileMaker&) { return field_chains_pdf(120, 30); },
       "pdf_error: form fields: 3600 fields nested 30 levels deep, past the bound of 100000 for fields times levels"},
      {"widget-parents.pdf", [](const FileMaker&) { return field_chains_pdf(1, 40000, false); },
       "pdf_error: form fields: " + nesting_too_deep_message(MAX_FORM_FIELD_DEPTH)},
      {"field-loop.pdf",
       [](const FileMaker&) {
         return chain_pdf("/AcroForm << /Fields [6 0 R] >>", 2, [](int level, int id) {
           return "<< /T (f) /Kids [" + ref(level == 0 ? id + 1 : id - 1) + "] >>";
         });
       },
       "pdf_error: form fields: a loop of links"},
      // No one form nests deeply: the chain of them does.
      {"chained-states.pdf", [](const FileMaker&) { return chained_states_pdf(3, 400); },
       "pdf_error: graphics states: " + nesting},
      // Long chains that nest nothing are read.
      {"long-outline.pdf", [](const FileMaker&) { return outline_chain_pdf(40000, false); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      {"many-updates.pdf", [](const FileMaker&) { return updated_pdf(pdf_of(page_objects()), 5000); }, "pdf", false,
       "[Page 1]\nupdated words\n\n"},
      // Chains of cross-reference sections: the PDF library's open costs the
      // square of their length.
      {"long-xref-chain.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, DEEP); },
       "pdf_error: " + xref_too_long},
      {"long-xref-stream-chain.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, DEEP); },
       "pdf_error: " + xref_too_long},
      {"long-hybrid-chain.pdf",
       [](const FileMaker&) { return chained_sections_pdf(XrefSection::hybrid, static_cast<int>(MAX_XREF_SECTIONS) / 2 + 1); },
       "pdf_error: " + xref_too_long},
      // A link into the middle of an object ends the chain: the library
      // finds the objects by a scan of the file.
      {"xref-into-object.pdf",
       [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, DEEP, false, pdf_of(page_objects()).find("/Font")); },
       "pdf", false, "[Page 1]\ntree words\n\n"},
      // Object streams are found through the xref, whatever they extend.
      {"long-extends-chain.pdf", [](const FileMaker&) { return extends_chain_pdf(DEEP, false); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      {"extends-loop.pdf", [](const FileMaker&) { return extends_chain_pdf(3, true); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      // A page the measuring parser cannot read (qpdf gives up on nesting
      // that poppler cuts short) is not read unmeasured: its content could
      // be anything, as below.
      {"deep-arrays.pdf",
       [](const FileMaker&) {
         return one_page_pdf(stream_object("", text_ops("arrays are deep here")),
                             "/MediaBox [0 0 612 792] /Junk " + nested("[", "]", DEEP));
       },
       "pdf_error: page tree: the PDF library finds page 1 where 0 were measured"},
      {"deep-arrays-bomb.pdf",
       [](const FileMaker&) {
         return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(std::string(64u << 20, ' ') + text_ops("x"))),
                             "/MediaBox [0 0 612 792] /Junk " + nested("[", "]", DEEP));
       },
       "pdf_error: page tree: the PDF library finds page 1 where 0 were measured"},
      // Archives inside an archive are passed over, not opened.
      {"nested.zip", [](const FileMaker& f) { return zip_in_zip(f, 40); }, "zip", false, "[outer.txt]\nouter words"},
      {"deep.eml", [](const FileMaker&) { return nested_multipart(100); }, "eml_error: message parts nested deeper than 24 levels"},
      {"deep-attached.eml", [](const FileMaker&) { return nested_attachments(100); },
       "eml_error: message parts nested deeper than 24 levels"},
      {"deep.mbox",
       [](const FileMaker&) { return "From a@example.org Thu Jan  1 00:00:00 2024\n" + nested_multipart(100); },
       "mbox_error: message 1: message parts nested deeper than 24 levels"},
  };
}

void expect_case(const AttackCase& c, const FileMaker& files) {
  const std::string bytes = c.bytes(files);
  const std::string path = files.make(c.name, bytes);
  const ReadResult got = read_file(path);
  if (c.prefix) {
    EXPECT_TRUE(got.tag.starts_with(c.tag)) << c.name << " -> " << got.tag;
  } else {
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
  if (c.plain) {
    EXPECT_TRUE(got.text == bytes) << c.name << " is not read as its plain text";
  } else {
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

TEST(ReaderAttackCases, DeepNestingIsRefusedWithItsCauseOrReadFlat) {
  FileMaker files;
  for (const AttackCase& c : deep_cases()) expect_case(c, files);
}

// Just inside the bounds the same shapes are read.
TEST(ReaderAttackCases, NestingJustInsideTheBoundIsRead) {
  FileMaker files;
  const int depth = static_cast<int>(MAX_NESTING_DEPTH) - 10;
  const std::vector<AttackCase> cases = {
      {"within.docx",
       [&](const FileMaker& f) { return docx_bytes(f, nested("<w:p>", "</w:p>", depth, "<w:r><w:t>deep</w:t></w:r>")); },
       "docx", false, "deep"},
      {"within.xml", [&](const FileMaker&) { return nested("<a>", "</a>", depth, "deep"); }, "xml", false, "a: deep"},
      {"within.rtf", [&](const FileMaker&) { return "{\\rtf1 " + nested("{", "}", depth, "deep") + "}"; }, "rtf", false,
       "deep"},
      {"within.pdf",
       [&](const FileMaker&) { return one_page_pdf(stream_object("", nested("q ", "Q ", depth, text_ops("states")))); },
       "pdf", false, "[Page 1]\nstates\n\n"},
      {"within-page-tree.pdf", [&](const FileMaker&) { return page_chain_pdf(depth); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      {"within-fields.pdf",
       [](const FileMaker&) { return field_chains_pdf(3, static_cast<int>(MAX_FORM_FIELD_DEPTH) - 2); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      {"within-states.pdf", [](const FileMaker&) { return chained_states_pdf(3, 300); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      // The file's own table is the first section of each chain.
      {"within-xref-chain.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, static_cast<int>(MAX_XREF_SECTIONS) - 1); },
       "pdf", false, "[Page 1]\ntree words\n\n"},
      {"within-xref-stream-chain.pdf",
       [](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, static_cast<int>(MAX_XREF_SECTIONS) - 1); }, "pdf", false,
       "[Page 1]\ntree words\n\n"},
      {"within-hybrid-chain.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::hybrid, (static_cast<int>(MAX_XREF_SECTIONS) - 1) / 2); },
       "pdf", false, "[Page 1]\ntree words\n\n"},
      {"within.eml", [](const FileMaker&) { return nested_multipart(20); }, "eml", false,
       "From: a@example.org\n\nSubject: deep\n\ninner words\n"},
  };
  for (const AttackCase& c : cases) expect_case(c, files);
}

// ---- What the reader's libraries walk, and the sections they follow --------

// The newest section of `pdf` (the last before startxref) with the first
// `from` after its start written as `to`.
std::string newest_section_edited(std::string pdf, const std::string& from, const std::string& to) {
  const std::size_t newest = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  pdf.replace(pdf.find(from, newest), from.size(), to);
  return pdf;
}

// The one-page file as a linearized writer lays it out: the linearization
// dictionary first, the first page's section right after it naming the
// newest of `count` sections by /Prev, and startxref naming a last section
// that names none.
std::string linearized_chain_pdf(int count) {
  std::string pdf = "%PDF-1.7\n7 0 obj\n<< /Linearized 1 /L 0000000000 >>\nendobj\n";
  pdf += "xref\n0 1\n0000000000 65535 f \ntrailer\n<< /Size 8 /Root 1 0 R /Prev 0000000000 >>\n";
  const std::vector<std::string> objects = page_objects();
  std::string rows = "0000000000 65535 f \n";
  for (std::size_t id = 0; id < objects.size(); ++id) {
    rows += padded_offset(pdf.size()) + " 00000 n \n";
    pdf += std::to_string(id + 1) + " 0 obj\n" + objects[id] + "\nendobj\n";
  }
  rows += "0000000000 65535 f \n" + padded_offset(9) + " 00000 n \n";
  std::size_t previous = 0;
  for (int section = 0; section < count; ++section) {
    const std::size_t at = pdf.size();
    pdf += "xref\n" + (section == 0 ? "0 8\n" + rows : "0 1\n0000000000 65535 f \n") + "trailer\n<< /Size 8 /Root 1 0 R" +
           (section == 0 ? std::string() : " /Prev " + std::to_string(previous)) + " >>\n";
    previous = at;
  }
  pdf.replace(pdf.find("/Prev 0000000000") + 6, 10, padded_offset(previous));
  const std::size_t last = pdf.size();
  pdf += "xref\n0 8\n" + rows + "trailer\n<< /Size 8 /Root 1 0 R >>\nstartxref\n" + std::to_string(last) + "\n%%EOF\n";
  pdf.replace(pdf.find("/L 0000000000") + 3, 10, padded_offset(pdf.size()));
  return pdf;
}

// A file with `entry` in its catalog, `page_extra` on its page and `more`
// objects from 6 on, then a chain of `count` actions, each the /Next of the
// one before.
std::string action_chain_pdf(const std::string& entry, const std::string& page_extra, int count,
                             const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = page_objects(entry, page_extra);
  objects.insert(objects.end(), more.begin(), more.end());
  add_chain(objects, count, [=](int level, int id) {
    return "<< /S /Named /N /NextPage" + (level + 1 == count ? "" : " /Next " + ref(id + 1)) + " >>";
  });
  return pdf_of(objects);
}

// Trees and chains no library on the reader's way walks are read whatever
// their depth or loops; those poppler walks by recursion are bounded; the
// cross-reference chain is bounded for every spelling poppler follows,
// and a loop in it, where both libraries stop, is read.
std::vector<AttackCase> read_path_cases() {
  const std::string read = "[Page 1]\ntree words\n\n";
  const std::string nesting = nesting_too_deep_message();
  const std::string xref_too_long = "pdf_error: xref sections: a chain longer than " + std::to_string(MAX_XREF_SECTIONS);
  return {
      {"deep-outlines.pdf", [](const FileMaker&) { return outline_chain_pdf(40000, true); }, "pdf", false, read},
      {"outline-loop.pdf",
       [](const FileMaker&) {
         return chain_pdf("/Outlines 6 0 R /PageMode /UseOutlines", 3, [](int level, int id) {
           return "<< /Title (o) /Next " + ref(level == 2 ? id - 2 : id + 1) + (level == 2 ? " /First " + ref(id) : "") + " >>";
         });
       },
       "pdf", false, read},
      {"deep-names.pdf",
       [](const FileMaker&) {
         return chain_pdf("/Names << /Dests 6 0 R >>", 40000, [](int level, int id) {
           return level + 1 == 40000 ? std::string("<< /Names [(a) [3 0 R /Fit]] >>")
                                     : "<< /Kids [" + ref(id + 1) + "] /Limits [(a) (a)] >>";
         });
       },
       "pdf", false, read},
      {"name-tree-loops.pdf",
       [](const FileMaker&) {
         return chain_pdf("/Names << /Dests 6 0 R /JavaScript 7 0 R /EmbeddedFiles 6 0 R >> /PageLabels 7 0 R", 2,
                        [](int level, int id) { return "<< /Kids [" + ref(level == 0 ? id : id - 1) + "] >>"; });
       },
       "pdf", false, read},
      {"deep-structure.pdf",
       [](const FileMaker&) {
         return chain_pdf("/StructTreeRoot 6 0 R /MarkInfo << /Marked true >>", 40000, [](int level, int id) {
           return "<< /S /Div /K " + (level + 1 == 40000 ? std::string("0") : ref(id + 1)) + " >>";
         });
       },
       "pdf", false, read},
      {"structure-loop.pdf",
       [](const FileMaker&) {
         return chain_pdf("/StructTreeRoot 6 0 R /MarkInfo << /Marked true >>", 3, [](int level, int id) {
           if (level == 0) return "<< /Type /StructTreeRoot /K " + ref(id + 1) + " /ParentTree " + ref(id + 2) + " >>";
           if (level == 1) return "<< /S /P /P " + ref(id - 1) + " /K [" + ref(id) + " 0] /Pg 3 0 R >>";
           return "<< /Nums [0 [" + ref(id - 1) + "]] /Kids [" + ref(id) + "] >>";
         });
       },
       "pdf", false, read},
      // Actions poppler parses only when asked for them.
      {"deep-document-actions.pdf",
       [](const FileMaker&) { return action_chain_pdf("/OpenAction 6 0 R /AA << /WC 6 0 R >>", "/AA << /O 6 0 R >>", 40000); },
       "pdf", false, read},
      {"deep-event-actions.pdf",
       [](const FileMaker&) {
         const std::string chain = "7 0 R";
         return action_chain_pdf("/AcroForm << /Fields [6 0 R] >>", "/Annots [6 0 R] /AA << /C " + chain + " >>", 40000,
                                 {"<< /Type /Annot /Subtype /Widget /FT /Tx /T (f) /Rect [0 0 9 9] /AA << /E " + chain +
                                  " /K " + chain + " /F " + chain + " /V " + chain + " /C " + chain + " >> >>"});
       },
       "pdf", false, read},
      // An annotation's action is a dictionary; poppler passes over an array.
      {"deep-action-array.pdf",
       [](const FileMaker&) {
         return action_chain_pdf("", "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A [6 0 R] >>]", 40000);
       },
       "pdf", false, read},
      // Actions poppler parses for each annotation it draws and each field.
      {"deep-link-actions.pdf",
       [](const FileMaker&) {
         return action_chain_pdf("", "/Annots [<< /Type /Annot /Subtype /Link /Rect [0 0 9 9] /A 6 0 R >>]", 40000);
       },
       "pdf_error: actions: " + nesting},
      {"deep-field-actions.pdf",
       [](const FileMaker&) {
         // The first field is on no page; poppler parses its action all the same.
         return action_chain_pdf("/AcroForm << /Fields [6 0 R 7 0 R] >>", "/Annots [7 0 R]", 40000,
                                 {"<< /T (f) /FT /Btn /Subtype /Widget /Rect [0 0 9 9] /A 8 0 R >>",
                                  "<< /Type /Annot /Subtype /Widget /FT /Tx /T (g) /Rect [0 0 9 9] >>"});
       },
       "pdf_error: actions: " + nesting},
      // Both libraries stop at a section they have read and read the file.
      {"xref-loop.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::table, 3, true); }, "pdf", false, read},
      {"xref-stream-loop.pdf", [](const FileMaker&) { return chained_sections_pdf(XrefSection::stream, 3, true); }, "pdf",
       false, read},
      {"xref-self-loop.pdf",
       [](const FileMaker&) {
         const std::string once = chained_sections_pdf(XrefSection::table, 1);
         const std::size_t newest = std::stoul(once.substr(once.rfind("startxref\n") + 10));
         return chained_sections_pdf(XrefSection::table, 1, false, newest);
       },
       "pdf", false, read},
      // The newest section spelled as poppler still reads it: a sign or a
      // comment among its entries, letters glued to its /Prev.
      {"xref-chain-signed-offset.pdf",
       [](const FileMaker&) { return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), "4 1\n0", "4 1\n+"); },
       xref_too_long},
      {"xref-chain-negative-generation.pdf",
       [](const FileMaker&) { return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), " 00000 n", " -0000 n"); },
       xref_too_long},
      {"xref-chain-comment.pdf",
       [](const FileMaker&) { return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), "4 1\n", "4 1 % one\n"); },
       xref_too_long},
      {"xref-chain-glued-prev.pdf",
       [](const FileMaker&) { return newest_section_edited(chained_sections_pdf(XrefSection::table, DEEP), " >>\n", "abc >>\n"); },
       xref_too_long},
      {"xref-short-chain-signed.pdf",
       [](const FileMaker&) { return newest_section_edited(chained_sections_pdf(XrefSection::table, 3), "4 1\n0", "+4 1 % one\n+"); },
       "pdf", false, read},
      {"linearized-chain.pdf", [](const FileMaker&) { return linearized_chain_pdf(DEEP); }, xref_too_long},
      {"linearized.pdf", [](const FileMaker&) { return linearized_chain_pdf(2); }, "pdf", false, read},
      {"xref-deep-trailer.pdf",
       [](const FileMaker&) {
         return newest_section_edited(chained_sections_pdf(XrefSection::table, 3), "/Root",
                                      "/A " + nested("[", "]", static_cast<int>(MAX_XREF_SECTION_NESTING)) + " /Root");
       },
       "pdf_error: xref sections: " + nesting_too_deep_message(MAX_XREF_SECTION_NESTING)},
  };
}

TEST(ReaderAttackCases, WhatTheLibrariesLeaveAloneIsReadAndWhatTheyFollowIsBounded) {
  FileMaker files;
  for (const AttackCase& c : read_path_cases()) expect_case(c, files);
}

// A thousand pages under a balanced tree (ten kids a node) are a depth of
// three, whatever their number.
TEST(ReaderAttackCases, ABalancedTreeOfAThousandPagesIsRead) {
  constexpr int FANOUT = 10;
  std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string expected;
  std::string top_kids;
  for (int middle = 0; middle < FANOUT; ++middle) {
    const int middle_id = static_cast<int>(objects.size()) + 1;
    top_kids += ref(middle_id) + " ";
    objects.emplace_back();
    std::string kids;
    for (int lower = 0; lower < FANOUT; ++lower) {
      const int lower_id = static_cast<int>(objects.size()) + 1;
      kids += ref(lower_id) + " ";
      objects.emplace_back();
      std::string pages;
      for (int leaf = 0; leaf < FANOUT; ++leaf) {
        const int number = (middle * FANOUT + lower) * FANOUT + leaf + 1;
        const int page_id = static_cast<int>(objects.size()) + 1;
        pages += ref(page_id) + " ";
        objects.push_back("<< /Type /Page /Parent " + ref(lower_id) + " /MediaBox [0 0 612 792] /Contents " +
                          ref(page_id + 1) + " /Resources << /Font << /F1 3 0 R >> >> >>");
        objects.push_back(stream_object("", text_ops("page number " + std::to_string(number))));
        expected += (number > 1 ? "\n\n" : "") + ("[Page " + std::to_string(number) + "]\npage number " + std::to_string(number) + "\n\n");
      }
      objects[static_cast<std::size_t>(lower_id - 1)] =
          "<< /Type /Pages /Parent " + ref(middle_id) + " /Kids [" + pages + "] /Count " + std::to_string(FANOUT) + " >>";
    }
    objects[static_cast<std::size_t>(middle_id - 1)] =
        "<< /Type /Pages /Parent 2 0 R /Kids [" + kids + "] /Count " + std::to_string(FANOUT * FANOUT) + " >>";
  }
  objects[1] = "<< /Type /Pages /Kids [" + top_kids + "] /Count " + std::to_string(FANOUT * FANOUT * FANOUT) + " >>";
  FileMaker files;
  expect_case({"thousand-pages.pdf", [&](const FileMaker&) { return pdf_of(objects); }, "pdf", false, expected}, files);
}

// ---- Expansion: small files that would take gigabytes --------------------

std::vector<AttackCase> expansion_cases() {
  const std::size_t past_floor = EXPANSION_FLOOR_BYTES + (1u << 20);
  return {
      {"bomb.zip", [=](const FileMaker& f) { return zip_bytes(f, {{"a.txt", std::string(past_floor, 'a')}}); },
       "zip_error: archive expands past ", true},
      {"bomb.docx",
       [=](const FileMaker& f) { return docx_bytes(f, testing::w_p("x") + std::string(past_floor, ' ')); },
       "docx_error: archive expands past ", true},
      {"bomb.odt",
       [=](const FileMaker& f) { return zip_bytes(f, odf_members("<text:p>x</text:p>" + std::string(past_floor, ' '))); },
       "odf_error: archive expands past ", true},
      // One long shared string named by many cells.
      {"shared.xlsx",
       [](const FileMaker& f) {
         testing::XlsxWorkbook book;
         book.shared = {std::string(100000, 's')};
         std::string rows;
         for (int row = 1; row <= 200; ++row) rows += "<row r=\"" + std::to_string(row) + "\"><c t=\"s\"><v>0</v></c></row>";
         book.sheets = {{"S", rows}};
         return zip_bytes(f, testing::xlsx_members(book));
       },
       "xlsx_error: xl/worksheets/sheet1.xml: text expands past ", true},
      // One cell in the last column widens every row of the sheet.
      {"far-cell.xlsx",
       [](const FileMaker& f) {
         testing::XlsxWorkbook book;
         std::string rows = "<row r=\"1\"><c r=\"XFD1\"><v>1</v></c></row>";
         for (int row = 2; row <= 400; ++row) rows += "<row r=\"" + std::to_string(row) + "\"><c r=\"A" + std::to_string(row) + "\"><v>1</v></c></row>";
         book.sheets = {{"S", rows}};
         return zip_bytes(f, testing::xlsx_members(book));
       },
       "xlsx_error: xl/worksheets/sheet1.xml: text expands past ", true},
      // A long cell repeated down a vertical merge.
      {"merged.docx",
       [](const FileMaker& f) {
         std::string table = "<w:tbl><w:tr><w:tc><w:tcPr><w:vMerge w:val=\"restart\"/></w:tcPr>" +
                             testing::w_p(std::string(1000000, 'm')) + "</w:tc></w:tr>";
         table += repeat("<w:tr><w:tc><w:tcPr><w:vMerge/></w:tcPr><w:p/></w:tc></w:tr>", 20);
         return docx_bytes(f, table + "</w:tbl>");
       },
       "docx_error: text expands past ", true},
      {"spine.epub",
       [](const FileMaker& f) {
         return zip_bytes(f, epub_members(opf_naming(100000), {{"c1.xhtml", "<p>" + repeat("chapter words ", 150) + "</p>"}}));
       },
       "epub_error: text expands past ", true},
      {"spaces.odt",
       [](const FileMaker& f) { return zip_bytes(f, odf_members("<text:p>" + repeat("<text:s text:c=\"1000\"/>", 20000) + "</text:p>")); },
       "odf_error: content.xml: text expands past ", true},
      {"labels.xls",
       [](const FileMaker&) {
         testing::XlsSheet sheet{"S", {}};
         for (std::uint16_t row = 0; row < 600; ++row) sheet.records.push_back(testing::labelsst(row, 0, 0));
         const std::string stream =
             testing::biff_workbook({sheet}, testing::sst_records({{std::string(30000, 'l')}}));
         return testing::write_cfb({{"Workbook", stream}}).bytes;
       },
       "xls_error: text expands past ", true},
      {"bomb.pdf",
       [=](const FileMaker&) {
         return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(std::string(past_floor, ' ') + text_ops("x"))));
       },
       "pdf_error: page content expands past ", true},
      // A small form drawn over and over.
      {"drawn-form.pdf",
       [](const FileMaker&) {
         const std::string form = stream_object("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Filter /FlateDecode",
                                                deflated(std::string(20000, ' ')));
         return one_page_pdf(stream_object("/Filter /FlateDecode", deflated(repeat("/F Do ", 1000))),
                             "/MediaBox [0 0 612 792]", "/XObject << /F 6 0 R >>", {form});
       },
       "pdf_error: page content expands past ", true},
  };
}

TEST(ReaderAttackCases, ExpansionPastTheBoundIsRefusedWithItsCause) {
  FileMaker files;
  for (const AttackCase& c : expansion_cases()) expect_case(c, files);
}

// ---- Objects a PDF parser must trust --------------------------------------

// The generator's file of `pages` pages, each object in an object stream of
// its own, the one holding the first page lying as `lie` says.
testing::HostileShape lying_stream(testing::StreamLie lie, std::size_t chain = 3) {
  testing::HostileShape shape;
  shape.per_stream = 1;
  shape.lie = lie;
  shape.chain = chain;
  return shape;
}

std::vector<AttackCase> object_cases() {
  using testing::HostileShape;
  using testing::StreamLie;
  using testing::TreeLie;
  const auto file = [](HostileShape shape) { return [shape](const FileMaker&) { return testing::hostile_pdf(shape); }; };
  const auto with = [](HostileShape shape, auto change) {
    change(shape);
    return shape;
  };
  const std::string lost = "pdf_error: page 1 could not be read";
  const std::string read = "[Page 1]\npage 1 words\n\n";
  const std::string too_long = "pdf_error: object streams: " + nesting_too_deep_message(500);
  const std::string streams_expand = "pdf_error: object stream data expands past ";
  const std::string content_expands = "pdf_error: page content expands past ";
  return {
      // A stream whose /N or /First is held in itself, or in a stream whose
      // /N it holds, holds nothing, as the libraries have it; a chain of
      // streams is followed as far as poppler follows one.
      {"count-in-itself.pdf", file(lying_stream(StreamLie::count_in_itself)), lost},
      {"first-in-itself.pdf", file(lying_stream(StreamLie::first_in_itself)), lost},
      {"counts-in-each-other.pdf", file(lying_stream(StreamLie::count_in_other)), lost},
      {"count-chain.pdf", file(lying_stream(StreamLie::count_chain, 5)), "pdf", false, read},
      {"length-chain.pdf", file(lying_stream(StreamLie::length_chain, 5)), "pdf", false, read},
      {"long-count-chain.pdf", file(lying_stream(StreamLie::count_chain, 30000)), too_long},
      {"long-length-chain.pdf", file(lying_stream(StreamLie::length_chain, 30000)), too_long},
      // Headers that lie leave the stream holding nothing.
      {"first-huge.pdf", file(lying_stream(StreamLie::first_huge)), lost},
      {"count-huge.pdf", file(lying_stream(StreamLie::count_huge)), lost},
      {"offset-negative.pdf", file(lying_stream(StreamLie::offset_negative)), lost},
      {"stream-in-a-stream.pdf", file(lying_stream(StreamLie::inside_stream)), lost},
      // Decoding object streams counts against the file's allowance, once
      // for each stream while the streams fit in what is kept.
      {"large-object-stream.pdf",
       file(with(lying_stream(StreamLie::none), [](HostileShape& s) { s.per_stream = 100, s.flate = true, s.padding = 40u << 20; })),
       streams_expand, true},
      {"padded-streams.pdf",
       file(with(lying_stream(StreamLie::none),
                 [](HostileShape& s) { s.pages = 200, s.per_stream = 41, s.dealt = true, s.flate = true, s.padding = 4u << 20; })),
       streams_expand, true},
      // Pages are measured as poppler lists them: a page that carries /Kids
      // is a page, and so is a root that is a page.
      {"page-with-kids.pdf", file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::page_with_kids; })), "pdf",
       false, read},
      {"page-with-kids-bomb.pdf",
       file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::page_with_kids, s.bomb = 64u << 20; })),
       content_expands, true},
      {"root-page-bomb.pdf", file(with(HostileShape{}, [](HostileShape& s) { s.tree = TreeLie::root_is_page, s.bomb = 64u << 20; })),
       content_expands, true},
      // The library parses every annotation again for each page that lists
      // it: pages sharing a thousand are a million to it.
      {"shared-annotations.pdf",
       file(with(HostileShape{}, [](HostileShape& s) { s.pages = 1000, s.shared_annotations = 1000, s.per_stream = 100, s.flate = true; })),
       "pdf_error: object stream data expands past ", true},
  };
}

TEST(ReaderAttackCases, ObjectsThatLieAreReadAsTheLibrariesReadThemOrRefused) {
  FileMaker files;
  for (const AttackCase& c : object_cases()) expect_case(c, files);
}

// An item named again is read once: each of these names a part of about
// 200 KB of markup (and a few words) a hundred times. Read once, the text is
// small; read each time, the archive would inflate past its bound.
TEST(ReaderAttackCases, ItemsNamedAgainAreReadOnce) {
  FileMaker files;
  const std::string padding = repeat("<b></b>", 30000);
  const int times = 100;

  std::string slide_list;
  for (int slide = 0; slide < times; ++slide) slide_list += "<p:sldId r:id=\"rId1\"/>";
  std::vector<ZipMember> pptx = testing::pptx_members({{testing::p_shape({"hello"}) + padding, ""}});
  for (ZipMember& member : pptx) {
    if (member.name == "ppt/presentation.xml") member.data = replace_all(member.data, "<p:sldId id=\"256\" r:id=\"rId1\"/>", slide_list);
  }
  std::string slides_text;
  for (int slide = 1; slide <= times; ++slide) slides_text += (slide > 1 ? "\n\n" : "") + ("[Slide " + std::to_string(slide) + "]\nhello");

  testing::XlsxWorkbook book;
  book.sheets = {{"S", "<row r=\"1\"><c t=\"inlineStr\"><is><t>cell</t></is></c></row>" + repeat("<row/>", 30000)}};
  std::vector<ZipMember> xlsx = testing::xlsx_members(book);
  for (ZipMember& member : xlsx) {
    if (member.name == "xl/workbook.xml") {
      member.data = replace_all(member.data, "<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>",
                                repeat("<sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>", times));
    }
  }
  std::string sheets_text;
  for (int sheet = 0; sheet < times; ++sheet) sheets_text += (sheet > 0 ? "\n\n" : "") + std::string("[Sheet: S]\ncell");

  std::string chapters_text;
  for (int chapter = 0; chapter < times; ++chapter) chapters_text += (chapter > 0 ? "\n\n" : "") + std::string("hello");

  struct Case {
    const char* name;
    std::vector<ZipMember> members;
    std::string text;
  };
  const Case cases[] = {
      {"slides.pptx", pptx, slides_text},
      {"sheets.xlsx", xlsx, sheets_text},
      {"chapters.epub", epub_members(opf_naming(times), {{"c1.xhtml", "<p>hello</p>" + padding}}), chapters_text},
  };
  for (const Case& c : cases) {
    const std::string path = files.path(c.name);
    write_zip(path, c.members);
    const ReadResult got = read_file(path);
    EXPECT_EQ(got.tag, suffix_tag(path)) << c.name;
    EXPECT_EQ(got.text, c.text) << c.name;
  }
}

// ---- Page renders for OCR ----------------------------------------------

// Renders the PDF's pages for a scripted OCR engine that answers `answer`;
// returns the images it was given.
std::vector<Image> rendered_pages(const std::string& path, ReadResult& result, const std::string& answer = "") {
  const auto tesseract = std::make_shared<testing::ScriptedTesseract>();
  tesseract->text = [answer](const Image&) { return answer; };
  OcrComponents components;
  components.tesseract = tesseract;
  const testing::ScopedOcrComponents installed(std::move(components));
  result = read_file(path);
  return tesseract->seen();
}

// The 434-byte page of the report: a media box of 200 inches whose unit is
// 75,000 points. A page that draws nothing is not rendered; one that draws
// a line is rendered at the size its content can fill, not at the cap.
TEST(ReaderAttackCases, PageRendersFollowWhatThePageDraws) {
  const zirn::testing::ScopedEnv cap("ZIRN_OCR_MAX_PIXELS", "40000000");
  FileMaker files;
  const std::string huge = "/MediaBox [0 0 14400 14400] /UserUnit 75000";
  ReadResult result;
  const std::string blank = files.make("blank.pdf", one_page_pdf(stream_object("", ""), huge));
  EXPECT_LE(testing::read_bytes(blank).size(), 700u);
  EXPECT_TRUE(rendered_pages(blank, result).empty());
  EXPECT_EQ(result, (ReadResult{"", "pdf"}));

  const std::string line = files.make("line.pdf", one_page_pdf(stream_object("", "0 0 m 14400 14400 l S"), huge));
  const std::vector<Image> seen = rendered_pages(line, result);
  ASSERT_FALSE(seen.empty());
  for (const Image& image : seen) {
    EXPECT_LE(static_cast<std::uint64_t>(image.width) * static_cast<std::uint64_t>(image.height), RENDER_FLOOR_PIXELS);
  }
}

// A page's unit of length is UserUnit points: 300 dpi are 300 per inch of
// the page as it is meant, twice as many pixels per unit at UserUnit 2.
TEST(ReaderAttackCases, PageRendersHonourTheUserUnit) {
  FileMaker files;
  ReadResult result;
  for (const auto& [unit, width] : {std::pair{"1", 500}, std::pair{"2", 1000}}) {
    const std::string path = files.make("unit.pdf", one_page_pdf(stream_object("", "0 0 m 100 100 l S"),
                                                                   "/MediaBox [0 0 120 120] /UserUnit " + std::string(unit)));
    const std::vector<Image> seen = rendered_pages(path, result);
    ASSERT_FALSE(seen.empty()) << unit;
    EXPECT_NEAR(seen.front().width, width, 2) << unit;
  }
}

// Compressing writers keep most objects inside object streams, which the
// measure reads one object at a time rather than through qpdf: the same
// files packed so are refused and read alike, and measured to the same
// facts page by page.
TEST(ReaderAttackCases, FilesWithObjectStreamsAreMeasuredAndReadAlike) {
  FileMaker files;
  std::vector<AttackCase> cases = deep_cases();
  for (AttackCase& c : expansion_cases()) cases.push_back(std::move(c));
  for (AttackCase& c : read_path_cases()) cases.push_back(std::move(c));
  // Two pages draw one content stream with the resources they inherit; the
  // third shows an annotation whose appearance, picked by its state, nests
  // graphics states (past the bound in the state named `deep`).
  const auto inherited = [](const std::string& deep) {
    const std::string appearance = "/Type /XObject /Subtype /Form /BBox [0 0 10 10]";
    const auto states = [&](const char* state) {
      const int depth = deep == state ? 1200 : 600;
      return stream_object(appearance, repeat("q ", depth) + repeat("Q ", depth));
    };
    return pdf_of({"<< /Type /Catalog /Pages 2 0 R >>",
                   "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 /Resources 7 0 R /MediaBox [0 0 612 792] >>",
                   "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
                   "<< /Type /Page /Parent 2 0 R /Contents 6 0 R >>",
                   "<< /Type /Page /Parent 2 0 R /Contents [6 0 R] /UserUnit 2 /Annots [8 0 R] >>",
                   stream_object("", text_ops("inherited words")),
                   "<< /Font << /F1 11 0 R >> >>",
                   "<< /Type /Annot /Subtype /Widget /Rect [0 0 10 10] /AS /On /AP << /N << /On 9 0 R /Off 10 0 R >> >> >>",
                   states("/On"), states("/Off"),
                   "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"});
  };
  cases.push_back({"inherited.pdf", [&](const FileMaker&) { return inherited("/Off"); }, "pdf", false,
                   "[Page 1]\ninherited words\n\n\n\n[Page 2]\ninherited words\n\n\n\n[Page 3]\ninherited words\n\n"});
  cases.push_back({"deep-appearance.pdf", [&](const FileMaker&) { return inherited("/On"); },
                   "pdf_error: graphics states: " + nesting_too_deep_message()});
  for (const AttackCase& c : cases) {
    if (!std::string_view(c.name).ends_with(".pdf")) continue;
    const std::string classic = c.bytes(files);
    // Only files of one cross-reference table are packed again.
    if (classic.find("/Prev") != std::string::npos || classic.find("/XRef") != std::string::npos) continue;
    const std::string packed = testing::in_object_streams(classic);
    const std::string name = std::string("packed-") + c.name;
    AttackCase again = c;
    again.name = name.c_str();
    again.bytes = [&](const FileMaker&) { return packed; };
    expect_case(again, files);

    const PdfContentReport plain_facts = measure_pdf_content(classic, 1u << 26);
    const PdfContentReport packed_facts = measure_pdf_content(packed, 1u << 26);
    // Refusals past the expansion bound name the file's size, which differs.
    EXPECT_EQ(plain_facts.fault.value_or("").substr(0, 30), packed_facts.fault.value_or("").substr(0, 30)) << c.name;
    ASSERT_EQ(plain_facts.pages.size(), packed_facts.pages.size()) << c.name;
    for (std::size_t page = 0; page < plain_facts.pages.size(); ++page) {
      EXPECT_EQ(plain_facts.pages[page].key, packed_facts.pages[page].key) << c.name << " page " << page;
      EXPECT_EQ(plain_facts.pages[page].stored_bytes, packed_facts.pages[page].stored_bytes) << c.name << " page " << page;
      EXPECT_EQ(plain_facts.pages[page].user_unit, packed_facts.pages[page].user_unit) << c.name << " page " << page;
    }
    if (std::string_view(c.name) == "inherited.pdf") {
      ASSERT_EQ(packed_facts.pages.size(), 3u);
      EXPECT_FALSE(packed_facts.pages[0].key.empty());
      EXPECT_EQ(packed_facts.pages[0].key, packed_facts.pages[1].key) << "one content, the same inherited resources";
      EXPECT_TRUE(packed_facts.pages[2].key.empty()) << "a page with annotations is read on its own";
      EXPECT_EQ(packed_facts.pages[2].user_unit, 2.0);
    }
  }
}

// Pages that draw the same content with the same resources are read once:
// six scanned-looking pages cost the OCR calls of one, and each page still
// has its block.
TEST(ReaderAttackCases, PagesSharingTheirContentAreReadOnce) {
  FileMaker files;
  const auto shared_pages = [](int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", ""};
    std::string kids;
    for (int page = 0; page < pages; ++page) {
      objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents " + std::to_string(3 + pages) +
                        " 0 R /Resources " + std::to_string(4 + pages) + " 0 R >>");
      kids += std::to_string(3 + page) + " 0 R ";
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    objects.push_back(stream_object("", "0 0 m 200 200 l S"));
    objects.push_back("<< >>");
    return pdf_of(objects);
  };
  ReadResult one;
  const std::size_t calls_for_one = rendered_pages(files.make("one.pdf", shared_pages(1)), one, "scanned words").size();
  ASSERT_GT(calls_for_one, 0u);
  EXPECT_EQ(one, (ReadResult{"[Page 1]\nscanned words", "pdf+ocr"}));
  ReadResult six;
  EXPECT_EQ(rendered_pages(files.make("six.pdf", shared_pages(6)), six, "scanned words").size(), calls_for_one);
  std::string expected;
  for (int page = 1; page <= 6; ++page) expected += (page > 1 ? "\n\n" : "") + ("[Page " + std::to_string(page) + "]\nscanned words");
  EXPECT_EQ(six, (ReadResult{expected, "pdf+ocr"}));
}

// ---- A folder of hostile files ---------------------------------------------

// A folder ingest reads the good files around the hostile ones and says why
// each hostile one gave nothing.
TEST(ReaderAttackCases, FolderWithHostileFilesKeepsItsGoodFiles) {
  FileMaker files;
  const std::filesystem::path folder = files.dir() / "library";
  std::filesystem::create_directories(folder);
  write_zip((folder / "deep.docx").string(), testing::docx_members(nested("<w:p>", "</w:p>", DEEP)));
  std::ofstream(folder / "deep.rtf") << "{\\rtf1 " << nested("{", "}", DEEP, "x") << "}";
  std::ofstream(folder / "deep.json") << nested("[", "]", DEEP);
  std::ofstream(folder / "bomb.pdf", std::ios::binary)
      << one_page_pdf(stream_object("/Filter /FlateDecode", deflated(repeat("q ", DEEP))));
  std::ofstream(folder / "alpha.txt") << "Quokkas live on Rottnest Island.";
  std::ofstream(folder / "omega.md") << "The zebrafish regrows its heart.";
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    ::testing::internal::CaptureStdout();
    ChunkOptions options;
    options.threads = threads;
    const DirectoryChunks chunks = chunk_directory(folder.string(), "library", options);
    const std::string output = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> read;
    for (const ChunkRecord& record : chunks.records) read.push_back(record.text);
    std::sort(read.begin(), read.end());
    EXPECT_EQ(read, (std::vector<std::string>{"Quokkas live on Rottnest Island.", "The zebrafish regrows its heart."}))
        << threads;
    for (const char* why : {"deep.docx: docx_error: the document part: nesting deeper than 1000 levels",
                            "deep.rtf: rtf_error: nesting deeper than 1000 levels",
                            "deep.json: json_error: nesting deeper than 1000 levels",
                            "bomb.pdf: pdf_error: graphics states: nesting deeper than 1000 levels"}) {
      EXPECT_NE(output.find(why), std::string::npos) << why << "\n" << output;
    }
  }
}

}  // namespace
}  // namespace zirn::readers
