#pragma once
// Test helper: the makings of hostile files for the readers' tables, each
// built from a recipe in memory: nesting past the bounds, files that
// expand far past their size, and PDF files whose trees, chains and
// cross-reference sections a library walks.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/readers/pdf_hostile_generator.h"
#include "ingest/readers/pdf_object_writer.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_ooxml_files.h"
#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers::attack {

using testing::FileMaker;
using testing::ZipMember;
using testing::write_zip;

inline constexpr int DEEP = 100000;

inline std::string repeat(std::string_view piece, int times) {
  std::string out;
  out.reserve(piece.size() * static_cast<std::size_t>(times));
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

inline std::string nested(std::string_view open, std::string_view close, int times, std::string_view inner = "") {
  return repeat(open, times) + std::string(inner) + repeat(close, times);
}

inline std::string zip_bytes(const FileMaker& files, const std::vector<ZipMember>& members) {
  const std::string path = files.path("scratch.zip");
  write_zip(path, members);
  return testing::read_bytes(path);
}

// ---- OpenDocument, EPUB and e-mail ------------------------------------------

inline std::string odf_content(std::string_view body) {
  return "<office:document-content xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
         " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\"><office:body><office:text>" +
         std::string(body) + "</office:text></office:body></office:document-content>";
}

inline std::vector<ZipMember> odf_members(std::string_view body) {
  return {{"mimetype", "application/vnd.oasis.opendocument.text", false, true}, {"content.xml", odf_content(body)}};
}

// A book whose package document is `opf` and whose chapters are `chapters`
// (name, XHTML), all in OEBPS/.
inline std::vector<ZipMember> epub_members(const std::string& opf, const std::vector<std::pair<std::string, std::string>>& chapters) {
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
inline std::string opf_naming(int times) {
  return "<package><manifest><item id=\"c\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/></manifest>"
         "<spine>" + repeat("<itemref idref=\"c\"/>", times) + "</spine></package>";
}

// Multiparts nested `depth` deep around one line of text.
inline std::string nested_multipart(int depth) {
  std::string part = "Content-Type: text/plain\n\ninner words\n";
  for (int level = depth; level >= 1; --level) {
    const std::string boundary = "b" + std::to_string(level);
    part = "Content-Type: multipart/mixed; boundary=" + boundary + "\n\n--" + boundary + "\n" + part + "\n--" +
           boundary + "--\n";
  }
  return "From: a@example.org\nSubject: deep\n" + part;
}

inline std::string nested_attachments(int depth) {
  std::string message = "Subject: inner\n\ninner words\n";
  for (int level = 0; level < depth; ++level) message = "Content-Type: message/rfc822\n\n" + message;
  return "From: a@example.org\n" + message;
}

// A ZIP holding a text member and a ZIP like itself, `depth` levels down.
inline std::string zip_in_zip(const FileMaker& files, int depth) {
  std::string inner = zip_bytes(files, {{"deepest.txt", "deepest words"}});
  for (int level = 0; level < depth; ++level) {
    inner = zip_bytes(files, {{"level.txt", "level " + std::to_string(level)}, {"next.zip", inner}});
  }
  return zip_bytes(files, {{"outer.txt", "outer words"}, {"next.zip", inner}});
}

// ---- PDF -------------------------------------------------------------------

inline std::string deflated(std::string_view data) { return testing::deflated_bytes(std::string(data)); }

inline std::string stream_object(const std::string& dictionary, const std::string& data) {
  return "<< " + dictionary + " /Length " + std::to_string(data.size()) + " >>\nstream\n" + data + "\nendstream";
}

// A PDF of `objects` (object 1 first), with an object 1 catalog of pages
// object 2 expected among them.
inline std::string pdf_of(const std::vector<std::string>& objects) {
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
inline std::string one_page_pdf(const std::string& content, const std::string& page_extra = "/MediaBox [0 0 612 792]",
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

inline std::string text_ops(std::string_view text) { return "BT /F1 12 Tf 72 700 Td (" + std::string(text) + ") Tj ET"; }

// Forms 6, 7, ... each drawing the next, `depth` of them.
inline std::string chained_forms_pdf(int depth) {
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
inline void add_chain(std::vector<std::string>& objects, int count, const std::function<std::string(int, int)>& node) {
  const int from = static_cast<int>(objects.size()) + 1;
  for (int level = 0; level < count; ++level) objects.push_back(node(level, from + level));
}

inline std::string ref(int id) { return std::to_string(id) + " 0 R"; }

// The first objects of a one-page file with `catalog_extra` in its catalog
// and `page_extra` on its page: catalog, pages, page, content, font; more
// objects follow from 6 on.
inline std::vector<std::string> page_objects(const std::string& catalog_extra = "", const std::string& page_extra = "") {
  return {"<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>",
          "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
          "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> " +
              page_extra + " >>",
          stream_object("", text_ops("tree words")),
          "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
}

// Pages nodes 2, 3, ... each the one kid of the last, `depth` of them, over
// one page.
inline std::string page_chain_pdf(int depth) {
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
inline std::string field_chains_pdf(int chains, int depth, bool kids = true) {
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
inline std::string chain_pdf(const std::string& entry, int count, const std::function<std::string(int, int)>& node) {
  std::vector<std::string> objects = page_objects(entry);
  add_chain(objects, count, node);
  return pdf_of(objects);
}

inline std::string outline_chain_pdf(int count, bool nested) {
  return chain_pdf("/Outlines 6 0 R", count, [=](int level, int id) {
    const bool last = level + 1 == count;
    std::string item = "<< /Title (o) /Parent " + ref(level == 0 ? 1 : (nested ? id - 1 : 6));
    if (!last) item += nested ? " /First " + ref(id + 1) + " /Last " + ref(id + 1) : " /Next " + ref(id + 1);
    return item + " >>";
  });
}

// The file of `base` updated `updates` times, each update writing its
// content stream again with a cross-reference section of its own.
inline std::string updated_pdf(const std::string& base, int updates) {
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

inline std::string padded_offset(std::size_t offset) {
  const std::string digits = std::to_string(offset);
  return std::string(10 - digits.size(), '0') + digits;
}

// A row of an xref stream of /W [1 4 1].
inline std::string xref_row(int type, std::size_t field, int index) {
  std::string row(1, static_cast<char>(type));
  for (int shift = 24; shift >= 0; shift -= 8) row.push_back(static_cast<char>((field >> shift) & 0xff));
  row.push_back(static_cast<char>(index));
  return row;
}

// An xref stream, object 6, listing object 4 at `content`.
inline std::string xref_stream(std::size_t content, const std::string& extra) {
  const std::string row = xref_row(1, content, 0);
  return "6 0 obj\n<< /Type /XRef /Size 7 /W [1 4 1] /Index [4 1] /Root 1 0 R " + extra + " /Length " +
         std::to_string(row.size()) + " >>\nstream\n" + row + "\nendstream\nendobj\n";
}

// The one-page file of page_objects() followed by `count` sections of
// `kind`, each listing its content object again and naming the section
// before by /Prev (a hybrid section: a table naming an xref stream by
// /XRefStm). With `loop` the oldest of them names the newest instead;
// `prev_at` overrides the newest's /Prev.
inline std::string chained_sections_pdf(XrefSection kind, int count, bool loop = false,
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
inline std::string extends_chain_pdf(int count, bool loop) {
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
inline std::string chained_states_pdf(int forms, int states) {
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

// ---- What the reader's libraries walk, and the sections they follow --------

// The newest section of `pdf` (the last before startxref) with the first
// `from` after its start written as `to`.
inline std::string newest_section_edited(std::string pdf, const std::string& from, const std::string& to) {
  const std::size_t newest = std::stoul(pdf.substr(pdf.rfind("startxref\n") + 10));
  pdf.replace(pdf.find(from, newest), from.size(), to);
  return pdf;
}

// The one-page file as a linearized writer lays it out: the linearization
// dictionary first, the first page's section right after it naming the
// newest of `count` sections by /Prev, and startxref naming a last section
// that names none.
inline std::string linearized_chain_pdf(int count) {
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
inline std::string action_chain_pdf(const std::string& entry, const std::string& page_extra, int count,
                                           const std::vector<std::string>& more = {}) {
  std::vector<std::string> objects = page_objects(entry, page_extra);
  objects.insert(objects.end(), more.begin(), more.end());
  add_chain(objects, count, [=](int level, int id) {
    return "<< /S /Named /N /NextPage" + (level + 1 == count ? "" : " /Next " + ref(id + 1)) + " >>";
  });
  return pdf_of(objects);
}

// ---- Objects a PDF parser must trust --------------------------------------

// The generator's shape of a file whose objects are each in an object
// stream of their own, the one holding the first page lying as `lie` says.
inline testing::HostileShape lying_stream(testing::StreamLie lie, std::size_t chain = 3) {
  testing::HostileShape shape;
  shape.per_stream = 1;
  shape.lie = lie;
  shape.chain = chain;
  return shape;
}

// A .docx whose document part's body is `body`.
inline std::string docx_bytes(const FileMaker& files, const std::string& body) {
  return zip_bytes(files, testing::docx_members(body));
}

// ---- Pages the object writer lays out ---------------------------------------

inline constexpr const char* FONT = "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>";

// Catalog 1, pages 2, page 3 with `page_extra`, drawing content 4, font 5;
// all plain unless the test holds them elsewhere. Objects from 6 on are the
// test's.
inline void one_page(testing::PdfObjectWriter& pdf, const std::string& content, const std::string& page_extra = "") {
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R >>");
  pdf.plain(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  pdf.plain(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> " +
                   page_extra + " >>");
  pdf.plain(4, content);
  pdf.plain(5, FONT);
}

// Catalog 1 with `catalog_extra`, pages 2 with `node_extra` and font 5;
// `pages` pages from 100 on with `page_extra`, each drawing `content` then
// `words(page)` (from 101 on).
inline void many_pages(testing::PdfObjectWriter& pdf, int pages, const std::string& page_extra,
                       const std::string& content, const std::function<std::string(int)>& words,
                       const std::string& catalog_extra = "", const std::string& node_extra = "") {
  std::string kids;
  for (int page = 0; page < pages; ++page) {
    kids += testing::pdf_ref(100 + 2 * page) + " ";
    pdf.plain(100 + 2 * page, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] " + page_extra + " /Contents " +
                                  testing::pdf_ref(101 + 2 * page) + " >>");
    pdf.plain(101 + 2 * page, testing::pdf_stream("", content + testing::pdf_text(words(page))));
  }
  pdf.plain(1, "<< /Type /Catalog /Pages 2 0 R " + catalog_extra + " >>");
  pdf.plain(2, "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " " + node_extra + " >>");
  pdf.plain(5, FONT);
}

}  // namespace zirn::readers::attack
