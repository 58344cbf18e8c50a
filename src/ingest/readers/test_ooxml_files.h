/*
 * Builds the ZIP members of tiny .docx, .xlsx and .pptx packages for reader tests. rels and
 * root_rels write relationship parts; docx_members, xlsx_members and pptx_members assemble each
 * package's parts and link them through those relationships, while w_p, w_style, w_table, p_shape
 * and p_table make the inner XML callers pass in. Only sheet names, shared strings and format
 * codes go through xml_escape; all other text is inserted as given, so markup in it stays markup.
 */
#pragma once
// Test helper: minimal but well-formed .docx, .xlsx and .pptx packages built
// from XML snippets, written with the test ZIP writer.

#include <string>
#include <utility>
#include <vector>

#include "ingest/readers/test_zip_writer.h"

namespace zirn::readers::testing {

// Relationship types are built from REL_NS, "/" and a suffix such as "styles".
inline constexpr const char* REL_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* PKG_REL_NS = "http://schemas.openxmlformats.org/package/2006/relationships";

// A .rels part from (id, type suffix, target) triples.
inline std::string rels(const std::vector<std::vector<std::string>>& items) {
  std::string out = "<?xml version=\"1.0\"?><Relationships xmlns=\"";
  out += PKG_REL_NS;
  out += "\">";
  for (const auto& item : items) {
    out += "<Relationship Id=\"" + item[0] + "\" Type=\"" + REL_NS + "/" + item[1] + "\" Target=\"" + item[2] + "\"/>";
  }
  return out + "</Relationships>";
}

// The package-level relationship that names the main part as officeDocument.
inline std::string root_rels(const std::string& main) { return rels({{"rId1", "officeDocument", main}}); }

// word/document.xml body content (w:p and w:tbl elements) and optional styles.
inline std::vector<ZipMember> docx_members(const std::string& body, const std::string& styles = "") {
  const std::string ns = "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";
  std::vector<ZipMember> members = {
      {"[Content_Types].xml", "<Types/>"},
      {"_rels/.rels", root_rels("word/document.xml")},
      {"word/document.xml", "<w:document " + ns + "><w:body>" + body + "</w:body></w:document>"},
  };
  if (!styles.empty()) {
    members.push_back({"word/_rels/document.xml.rels", rels({{"rId1", "styles", "styles.xml"}})});
    members.push_back({"word/styles.xml", "<w:styles " + ns + ">" + styles + "</w:styles>"});
  }
  return members;
}

// xml:space="preserve" keeps leading and trailing spaces of the run's text.
inline std::string w_p(const std::string& text, const std::string& style = "") {
  const std::string properties = style.empty() ? "" : "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return "<w:p>" + properties + "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r></w:p>";
}

inline std::string w_style(const std::string& id, const std::string& name) {
  return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/></w:style>";
}

// Each cell holds one unstyled paragraph made by w_p.
inline std::string w_table(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<w:tbl>";
  for (const auto& row : rows) {
    out += "<w:tr>";
    for (const auto& cell : row) out += "<w:tc>" + w_p(cell) + "</w:tc>";
    out += "</w:tr>";
  }
  return out + "</w:tbl>";
}

// A workbook of (sheet name, sheetData inner XML) pairs, with shared strings
// and cellXfs (each entry a numFmtId; custom formats as id -> code).
struct XlsxWorkbook {
  std::vector<std::pair<std::string, std::string>> sheets;
  std::vector<std::string> shared;
  // cellXfs entry 0 is always written with numFmtId 0 before these, so cell_formats[i] is style
  // index i + 1.
  std::vector<int> cell_formats;
  std::vector<std::pair<int, std::string>> custom_formats;
  bool date1904 = false;
  // The same range is written into every sheet.
  std::string dimension;  // written as <dimension ref=...> when set
};

// Escapes the four characters that matter in element text and double-quoted attributes;
// apostrophes pass unchanged.
inline std::string xml_escape(const std::string& text) {
  std::string out;
  for (const char c : text) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else if (c == '"') out += "&quot;";
    else out += c;
  }
  return out;
}

inline std::vector<ZipMember> xlsx_members(const XlsxWorkbook& book) {
  const std::string ns = "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" xmlns:r=\"" +
                         std::string(REL_NS) + "\"";
  std::string workbook = "<workbook " + ns + ">";
  if (book.date1904) workbook += "<workbookPr date1904=\"1\"/>";
  workbook += "<sheets>";
  // The fixed ids rIdS and rIdY cannot clash with the rId1, rId2, ... given to sheets.
  std::vector<std::vector<std::string>> wb_rels = {{"rIdS", "sharedStrings", "sharedStrings.xml"},
                                                   {"rIdY", "styles", "styles.xml"}};
  std::vector<ZipMember> members = {{"[Content_Types].xml", "<Types/>"}, {"_rels/.rels", root_rels("xl/workbook.xml")}};
  // Sheet i becomes rId{i+1}, sheetId i+1 and part xl/worksheets/sheet{i+1}.xml, so workbook order
  // matches the part numbering.
  for (std::size_t i = 0; i < book.sheets.size(); ++i) {
    const std::string id = "rId" + std::to_string(i + 1);
    const std::string part = "worksheets/sheet" + std::to_string(i + 1) + ".xml";
    workbook += "<sheet name=\"" + xml_escape(book.sheets[i].first) + "\" sheetId=\"" + std::to_string(i + 1) +
                "\" r:id=\"" + id + "\"/>";
    wb_rels.push_back({id, "worksheet", part});
    const std::string dimension = book.dimension.empty() ? "" : "<dimension ref=\"" + book.dimension + "\"/>";
    members.push_back({"xl/" + part, "<worksheet " + ns + ">" + dimension + "<sheetData>" + book.sheets[i].second +
                                         "</sheetData></worksheet>"});
  }
  members.push_back({"xl/workbook.xml", workbook + "</sheets></workbook>"});
  members.push_back({"xl/_rels/workbook.xml.rels", rels(wb_rels)});
  // Shared strings and styles are written even when empty, so the relationships added above always
  // resolve.
  std::string shared = "<sst " + ns + ">";
  for (const std::string& s : book.shared) shared += "<si><t xml:space=\"preserve\">" + xml_escape(s) + "</t></si>";
  members.push_back({"xl/sharedStrings.xml", shared + "</sst>"});
  std::string styles = "<styleSheet " + ns + "><numFmts>";
  for (const auto& [id, code] : book.custom_formats) {
    styles += "<numFmt numFmtId=\"" + std::to_string(id) + "\" formatCode=\"" + xml_escape(code) + "\"/>";
  }
  styles += "</numFmts><cellXfs><xf numFmtId=\"0\"/>";
  for (const int id : book.cell_formats) styles += "<xf numFmtId=\"" + std::to_string(id) + "\"/>";
  members.push_back({"xl/styles.xml", styles + "</cellXfs></styleSheet>"});
  return members;
}

// Slides as (shape-tree inner XML, notes text or "" for no notes slide).
inline std::vector<ZipMember> pptx_members(const std::vector<std::pair<std::string, std::string>>& slides) {
  const std::string ns = "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\" "
                         "xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" xmlns:r=\"" +
                         std::string(REL_NS) + "\"";
  std::vector<ZipMember> members = {{"[Content_Types].xml", "<Types/>"},
                                    {"_rels/.rels", root_rels("ppt/presentation.xml")}};
  std::string presentation = "<p:presentation " + ns + "><p:sldIdLst>";
  std::vector<std::vector<std::string>> pres_rels;
  for (std::size_t i = 0; i < slides.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    presentation += "<p:sldId id=\"" + std::to_string(256 + i) + "\" r:id=\"rId" + n + "\"/>";
    pres_rels.push_back({"rId" + n, "slide", "slides/slide" + n + ".xml"});
    members.push_back({"ppt/slides/slide" + n + ".xml",
                       "<p:sld " + ns + "><p:cSld><p:spTree>" + slides[i].first + "</p:spTree></p:cSld></p:sld>"});
    if (slides[i].second.empty()) continue;
    members.push_back({"ppt/slides/_rels/slide" + n + ".xml.rels",
                       rels({{"rId1", "notesSlide", "../notesSlides/notesSlide" + n + ".xml"}})});
    members.push_back({"ppt/notesSlides/notesSlide" + n + ".xml",
                       "<p:notes " + ns + "><p:cSld><p:spTree><p:sp><p:nvSpPr><p:nvPr><p:ph type=\"body\"/>"
                       "</p:nvPr></p:nvSpPr><p:txBody><a:p><a:r><a:t>" + slides[i].second +
                       "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:notes>"});
  }
  // The presentation part is added after the loop because its slide list is completed there.
  members.push_back({"ppt/presentation.xml", presentation + "</p:sldIdLst></p:presentation>"});
  members.push_back({"ppt/_rels/presentation.xml.rels", rels(pres_rels)});
  return members;
}

// A text shape with one paragraph per entry.
inline std::string p_shape(const std::vector<std::string>& paragraphs) {
  std::string out = "<p:sp><p:txBody>";
  for (const auto& p : paragraphs) out += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return out + "</p:txBody></p:sp>";
}

// Each cell holds a single paragraph with one run.
inline std::string p_table(const std::vector<std::vector<std::string>>& rows) {
  std::string out = "<p:graphicFrame><a:graphic><a:graphicData><a:tbl>";
  for (const auto& row : rows) {
    out += "<a:tr>";
    for (const auto& cell : row) out += "<a:tc><a:txBody><a:p><a:r><a:t>" + cell + "</a:t></a:r></a:p></a:txBody></a:tc>";
    out += "</a:tr>";
  }
  return out + "</a:tbl></a:graphicData></a:graphic></p:graphicFrame>";
}

}  // namespace zirn::readers::testing
