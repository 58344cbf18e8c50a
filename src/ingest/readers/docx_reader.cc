// Word .docx: body paragraphs (headings as "#" runs), then body tables, then
// picture captions when the caption model is available.

#include <unordered_map>

#include "common/text.h"
#include "ingest/captions/caption_model.h"
#include "ingest/captions/captions.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/ooxml_xml.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/registry.h"

namespace zirn::readers {
namespace {

// Caps the "#" count and sizes each paragraph's charge: up to nine "#", a blank and the two-LF
// separator are the 9 + 3 added to its length.
constexpr std::size_t MAX_HEADING_LEVEL = 9;

// Paragraph styles by id; default_paragraph names the style used when a paragraph's id is not
// found, and it stays empty when no paragraph style is marked default.
struct Styles {
  std::unordered_map<std::string, std::string> names;  // style id -> displayed name
  std::string default_paragraph;
};

// Built-in heading styles are stored as "heading N"; Word shows "Heading N".
std::string displayed_style_name(std::string_view stored) {
  // Only "heading " plus one digit 1-9 is recapitalised, e.g. "heading 3" to "Heading 3"; "heading
  // 12" or a bare "heading" stay lower case and so later get no "#".
  if (stored.size() == 9 && stored.starts_with("heading ") && stored[8] >= '1' && stored[8] <= '9') {
    return "H" + std::string(stored.substr(1));
  }
  return std::string(stored);
}

Styles parse_styles(std::string xml) {
  Styles styles;
  pugi::xml_document document;
  // A styles part that fails to parse leaves every paragraph unstyled rather than failing the
  // read.
  if (!parse_xml(document, xml).empty()) return styles;
  for (pugi::xml_node style : child(document, "styles").children()) {
    if (!is(style, "style") || attr(style, "type") != "paragraph") continue;
    std::string name = displayed_style_name(attr(child(style, "name"), "val"));
    const std::string_view def = attr(style, "default");
    if (def == "1" || def == "true") styles.default_paragraph = name;
    styles.names.emplace(std::string(attr(style, "styleId")), std::move(name));
  }
  return styles;
}

// Deleted or moved-away runs, drawings, pictures, objects, text boxes and property blocks are
// treated as holding no body text; collect_text does not enter them.
bool skipped_inline(std::string_view name) {
  return name == "del" || name == "moveFrom" || name == "drawing" || name == "pict" || name == "object" ||
         name == "AlternateContent" || name == "txbxContent" || name == "pPr" || name == "rPr";
}

// Any other element is descended into, so runs and hyperlinks yield their "t" text, while text
// held directly by other elements, such as field instructions, is never read.
void collect_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "tab" || name == "ptab") {
      out += '\t';
    } else if (name == "br" || name == "cr") {
      out += '\n';
    } else if (name == "noBreakHyphen") {
      out += '-';
    } else if (!skipped_inline(name)) {
      collect_text(c, out);
    }
  }
}

std::string paragraph_text(const pugi::xml_node& paragraph) {
  std::string out;
  collect_text(paragraph, out);
  return out;
}

std::string style_name(const pugi::xml_node& paragraph, const Styles& styles) {
  const std::string_view id = attr(child(child(paragraph, "pPr"), "pStyle"), "val");
  const auto found = styles.names.find(std::string(id));
  // Ids not in the map fall to the default style; a paragraph with no pStyle looks up the empty
  // id.
  return found != styles.names.end() ? found->second : styles.default_paragraph;
}

std::string heading_prefix(const std::string& style) {
  // "Heading 3" leaves "3" and gives three "#"; "Heading 12" has two significant digits and gets
  // the cap of nine; "Heading Extra" or a bare "Heading" leave no digits and get one "#"; leading
  // zeros are skipped.
  const std::string level(strip(replace_all(style, "Heading ", "")));
  const bool digits = !level.empty() && level.find_first_not_of("0123456789") == std::string::npos;
  if (!digits) return "#";
  const std::size_t first = level.find_first_not_of('0');
  if (first == std::string::npos) return "";
  const std::size_t count = level.size() - first > 1 ? MAX_HEADING_LEVEL
                                                     : std::min<std::size_t>(level[first] - '0', MAX_HEADING_LEVEL);
  return std::string(count, '#');
}

// Throws once the text made so far passes the package's bound: a merged or
// spanning cell repeats its text, so a small table can stand for a large one.
void charge(TextMeter& meter, std::size_t bytes) {
  // The PackageError ends the whole read; read_docx turns its message into a docx_error status.
  if (!meter.charge(bytes)) throw PackageError(meter.message());
}

// Only the cell's direct paragraphs count, joined by LF; a table nested inside the cell is left
// out.
std::string cell_text(const pugi::xml_node& cell) {
  std::vector<std::string> paragraphs;
  for (pugi::xml_node p = cell.first_child(); p; p = p.next_sibling()) {
    if (is(p, "p")) paragraphs.push_back(paragraph_text(p));
  }
  return join(paragraphs, "\n");
}

// Cells by grid column: a cell spanning columns repeats, a vertically merged
// continuation shows the cell above.
std::vector<std::string> row_cells(const pugi::xml_node& row, const std::vector<std::string>& above,
                                   TextMeter& meter) {
  std::vector<std::string> cells;
  for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
    if (!is(cell, "tc")) continue;
    const pugi::xml_node properties = child(cell, "tcPr");
    const pugi::xml_node merge = child(properties, "vMerge");
    std::string text = std::string(strip(cell_text(cell)));
    // cells.size() is the grid column reached so far, so a continuation copies that column of the
    // row above, when that row reached it.
    if (merge && attr(merge, "val") != "restart" && cells.size() < above.size()) text = above[cells.size()];
    long span = std::strtol(std::string(attr(child(properties, "gridSpan"), "val")).c_str(), nullptr, 10);
    // A missing or unparsable gridSpan reads as 0 and becomes 1; larger spans stop at 64.
    span = std::clamp(span, 1L, 64L);
    // Charges each copy plus its " | " separator: a span of 2 over "wide" costs 2 × 7 = 14 bytes.
    charge(meter, static_cast<std::size_t>(span) * (text.size() + 3));
    for (long i = 0; i < span; ++i) cells.push_back(text);
  }
  return cells;
}

std::string table_text(const pugi::xml_node& table, TextMeter& meter) {
  std::vector<std::string> rows;
  std::vector<std::string> above;
  for (pugi::xml_node row = table.first_child(); row; row = row.next_sibling()) {
    if (!is(row, "tr")) continue;
    std::vector<std::string> cells = row_cells(row, above, meter);
    // An all-empty row is not printed, but it still serves as the row above for merges below it.
    const bool any = std::any_of(cells.begin(), cells.end(), [](const std::string& c) { return !c.empty(); });
    if (any) rows.push_back(join(cells, " | "));
    above = std::move(cells);
  }
  return join(rows, "\n");
}

ReadResult read_document(const std::string& path) {
  OoxmlPackage package(path);
  const std::string main = package.main_part("word/document.xml");
  const std::vector<Relationship> rels = package.relationships(main);
  Styles styles;
  // No styles relationship, or a target missing from the package, means no styles rather than an
  // error.
  if (const Relationship* rel = find_relationship(rels, "styles"); rel && package.has_part(rel->target)) {
    styles = parse_styles(package.read_part(rel->target));
  }
  std::string xml = package.read_part(main);
  pugi::xml_document document;
  parse_part_xml(document, xml, "the document part");
  const pugi::xml_node body = child(child(document, "document"), "body");
  TextMeter meter(package.text_bound(reader_limits()));

  std::vector<std::string> parts;
  std::vector<pugi::xml_node> tables;
  // Only direct body children are walked, so paragraphs inside tables are not taken here; tables
  // are printed after every paragraph.
  for (pugi::xml_node node = body.first_child(); node; node = node.next_sibling()) {
    if (is(node, "tbl")) tables.push_back(node);
    if (!is(node, "p")) continue;
    const std::string text(strip(paragraph_text(node)));
    if (text.empty()) continue;
    const std::string style = style_name(node, styles);
    charge(meter, text.size() + MAX_HEADING_LEVEL + 3);
    parts.push_back(style.starts_with("Heading") ? heading_prefix(style) + " " + text : text);
  }
  for (const pugi::xml_node& table : tables) {
    std::string text = table_text(table, meter);
    if (!text.empty()) parts.push_back(std::move(text));
  }
  // Captions are not charged to the meter, and the tag becomes "docx+visual" only when some
  // caption text came back.
  if (caption_runtime_present() && HAS_PILLOW) {
    std::string captions = _caption_docx_images(package, main);
    if (!captions.empty()) {
      parts.push_back(std::move(captions));
      return {join(parts, "\n\n"), "docx+visual"};
    }
  }
  return {join(parts, "\n\n"), "docx"};
}

}  // namespace

ReadResult read_docx(const std::string& path) {
  try {
    return read_document(path);
  } catch (const std::exception& e) {
    return {"", std::string("docx_error: ") + e.what()};
  }
}

}  // namespace zirn::readers
