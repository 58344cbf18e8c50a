// PowerPoint .pptx: per slide, the text of its top-level shapes and tables,
// then its speaker notes, under a "[Slide N]" marker.

#include <map>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/ooxml_xml.h"

namespace zirn::readers {
namespace {

// Appends only the text of `t` elements, a newline for each `br`, and recurses into `r` and `fld`;
// every other element, such as run properties, adds nothing.
void collect_run_text(const pugi::xml_node& node, std::string& out) {
  for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = local_name(c);
    if (name == "t") {
      out += c.text().get();
    } else if (name == "br") {
      out += '\n';
    } else if (name == "r" || name == "fld") {
      collect_run_text(c, out);
    }
  }
}

// Yields one string per `p` child, empty paragraphs included, so callers decide what to drop. A
// null body yields none, since pugixml's null node has no children.
std::vector<std::string> frame_paragraphs(const pugi::xml_node& body) {
  std::vector<std::string> out;
  for (pugi::xml_node p = body.first_child(); p; p = p.next_sibling()) {
    if (!is(p, "p")) continue;
    std::string text;
    collect_run_text(p, text);
    out.push_back(std::move(text));
  }
  return out;
}

// Each `tr` becomes one line of its cells joined by " | ", each cell's paragraphs joined by
// newlines and stripped. A row is kept only if some cell has text, and empty cells keep their
// place: cells "a", "", "b" give "a |  | b".
void add_table_rows(const pugi::xml_node& frame, std::vector<std::string>& lines) {
  const pugi::xml_node table = child(child(child(frame, "graphic"), "graphicData"), "tbl");
  for (pugi::xml_node row = table.first_child(); row; row = row.next_sibling()) {
    if (!is(row, "tr")) continue;
    std::vector<std::string> cells;
    bool any = false;
    for (pugi::xml_node cell = row.first_child(); cell; cell = cell.next_sibling()) {
      if (!is(cell, "tc")) continue;
      std::string text(strip(join(frame_paragraphs(child(cell, "txBody")), "\n")));
      any = any || !text.empty();
      cells.push_back(std::move(text));
    }
    if (any) lines.push_back(join(cells, " | "));
  }
}

// Only top-level `sp` and `graphicFrame` elements give text; any other element, a group among
// them, adds nothing.
void add_shape_text(const pugi::xml_node& shape, std::vector<std::string>& lines) {
  if (is(shape, "sp")) {
    for (const std::string& paragraph : frame_paragraphs(child(shape, "txBody"))) {
      std::string text(strip(paragraph));
      if (!text.empty()) lines.push_back(std::move(text));
    }
  } else if (is(shape, "graphicFrame")) {
    add_table_rows(shape, lines);
  }
}

// The path root, then `cSld`, then `spTree`.
pugi::xml_node shape_tree(const pugi::xml_document& document, std::string_view root) {
  return child(child(child(document, root), "cSld"), "spTree");
}

// The notes placeholder (a body placeholder) of a notes slide, trimmed.
std::string notes_text(OoxmlPackage& package, const std::string& slide) {
  // Without a notesSlide relationship, or with one whose target part is absent, the notes are
  // empty rather than an error.
  const std::vector<Relationship> rels = package.relationships(slide);
  const Relationship* rel = find_relationship(rels, "notesSlide");
  if (rel == nullptr || !package.has_part(rel->target)) return "";
  std::string xml = package.read_part(rel->target);
  pugi::xml_document document;
  parse_part_xml(document, xml, "a notes part");
  // Only the first `sp` whose placeholder has type "body" is read; the loop returns on it.
  for (pugi::xml_node shape = shape_tree(document, "notes").first_child(); shape; shape = shape.next_sibling()) {
    if (!is(shape, "sp")) continue;
    const pugi::xml_node placeholder = child(child(child(shape, "nvSpPr"), "nvPr"), "ph");
    if (!placeholder || attr(placeholder, "type") != "body") continue;
    return std::string(strip(join(frame_paragraphs(child(shape, "txBody")), "\n")));
  }
  return "";
}

// Slide order comes from `sldIdLst`, and each id is resolved to a part through the presentation's
// relationships. One id with no relationship throws, which fails the whole file.
std::vector<std::string> slide_parts(OoxmlPackage& package, const std::string& presentation) {
  std::string xml = package.read_part(presentation);
  pugi::xml_document document;
  parse_part_xml(document, xml, "the presentation part");
  const std::vector<Relationship> rels = package.relationships(presentation);
  std::vector<std::string> slides;
  for (pugi::xml_node id : child(child(document, "presentation"), "sldIdLst").children()) {
    if (!is(id, "sldId")) continue;
    const Relationship* rel = find_relationship_id(rels, prefixed_attr(id, "id"));
    if (rel == nullptr) throw PackageError("a slide relationship is missing");
    slides.push_back(rel->target);
  }
  return slides;
}

// The lines of one slide: its shapes' text, then its notes.
std::vector<std::string> slide_lines(OoxmlPackage& package, const std::string& slide) {
  std::string xml = package.read_part(slide);
  pugi::xml_document document;
  parse_part_xml(document, xml, "a slide part");
  std::vector<std::string> lines;
  for (pugi::xml_node shape = shape_tree(document, "sld").first_child(); shape; shape = shape.next_sibling()) {
    add_shape_text(shape, lines);
  }
  if (std::string notes = notes_text(package, slide); !notes.empty()) lines.push_back("[Notes] " + notes);
  return lines;
}

std::string read_presentation(const std::string& path) {
  OoxmlPackage package(path);
  const std::string presentation = package.main_part("ppt/presentation.xml");
  const TextBound bound = package.text_bound(reader_limits());
  // A slide part named again is read once; its block comes again.
  std::map<std::string, std::string, std::less<>> read_slides;
  std::vector<std::string> parts;
  std::uint64_t total = 0;
  std::size_t number = 0;
  // `number` counts every listed slide, empty ones too, so markers keep the slide's position: an
  // empty first slide and a second with text give "[Slide 2]".
  for (const std::string& slide : slide_parts(package, presentation)) {
    ++number;
    auto found = read_slides.find(slide);
    if (found == read_slides.end()) found = read_slides.emplace(slide, join(slide_lines(package, slide), "\n")).first;
    if (found->second.empty()) continue;
    // The 20 bytes per block allow for the marker and the separator, and a slide listed twice is
    // charged twice. With a bound of 100, blocks of 50 and 40 bytes total 70 and then 130, which
    // throws; empty blocks cost nothing.
    total += found->second.size() + 20;
    if (total > bound.bytes) throw PackageError(bound.message);
    parts.push_back("[Slide " + std::to_string(number) + "]\n" + found->second);
  }
  return join(parts, "\n\n");
}

}  // namespace

// Any std::exception, std::bad_alloc among them, becomes empty text with a "pptx_error: " status,
// so no exception leaves the reader.
ReadResult read_pptx(const std::string& path) {
  try {
    return {read_presentation(path), "pptx"};
  } catch (const std::exception& e) {
    return {"", std::string("pptx_error: ") + e.what()};
  }
}

}  // namespace zirn::readers
