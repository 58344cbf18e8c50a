// .xlsx workbooks: sheets streamed cell by cell, laid out by SheetLayout.

#include <algorithm>
#include <charconv>
#include <map>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/ooxml_package.h"
#include "ingest/readers/ooxml_xml.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/xlsx_stream.h"
#include "ingest/readers/xlsx_values.h"

namespace zirn::readers {
namespace {

// A sheet entry of the workbook part: its display name, and the relationship id that
// find_relationship_id resolves to a sheet part.
struct SheetRef {
  std::string name;
  std::string relationship_id;
};

// date1904 is handed to every SheetParser.
struct Workbook {
  bool date1904 = false;
  std::vector<SheetRef> sheets;
};

// Only a decimal int that fills the whole text is accepted. Empty text, trailing characters as in
// "12a", or overflow give fallback.
int to_int(std::string_view text, int fallback) {
  int value = fallback;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() ? value : fallback;
}

Workbook parse_workbook(std::string xml) {
  pugi::xml_document document;
  parse_part_xml(document, xml, "the workbook part");
  const pugi::xml_node root = child(document, "workbook");
  Workbook workbook;
  const std::string_view date1904 = attr(child(root, "workbookPr"), "date1904");
  // Only "1" and "true" turn on the 1904 date system; a missing attribute leaves it off.
  workbook.date1904 = date1904 == "1" || date1904 == "true";
  for (pugi::xml_node sheet : child(root, "sheets").children()) {
    if (!is(sheet, "sheet")) continue;
    workbook.sheets.push_back({std::string(attr(sheet, "name")), std::string(prefixed_attr(sheet, "id"))});
  }
  return workbook;
}

// Adds one date flag and one duration flag per xf, in the order of cellXfs. A custom numFmt
// overrides the built-in code with the same id. An xf whose numFmtId is unreadable is treated as
// id 0.
XlsxStyles parse_styles(std::string xml) {
  XlsxStyles styles;
  pugi::xml_document document;
  parse_part_xml(document, xml, "the styles part");
  const pugi::xml_node root = child(document, "styleSheet");
  std::unordered_map<int, std::string> custom;
  for (pugi::xml_node format : child(root, "numFmts").children()) {
    if (!is(format, "numFmt")) continue;
    custom[to_int(attr(format, "numFmtId"), -1)] = std::string(attr(format, "formatCode"));
  }
  for (pugi::xml_node xf : child(root, "cellXfs").children()) {
    if (!is(xf, "xf")) continue;
    const int id = to_int(attr(xf, "numFmtId"), 0);
    const auto found = custom.find(id);
    const std::string_view code = found != custom.end() ? std::string_view(found->second) : builtin_number_format(id);
    styles.date.push_back(is_date_format(code));
    styles.duration.push_back(is_duration_format(code));
  }
  return styles;
}

template <typename Parser>
void stream_into(OoxmlPackage& package, const std::string& part, Parser& parser) {
  package.stream_part(part, [&](std::string_view chunk) {
    // Chunks are fed as not final. The empty final feed after the stream ends lets the parser
    // finish.
    parser.feed(chunk, false, part);
    return true;
  });
  parser.feed({}, true, part);
}

std::string read_workbook(const std::string& path) {
  OoxmlPackage package(path);
  const std::string workbook_part = package.main_part("xl/workbook.xml");
  const Workbook workbook = parse_workbook(package.read_part(workbook_part));
  const std::vector<Relationship> rels = package.relationships(workbook_part);

  SharedStringsParser shared;
  // Both parts are optional. Without them the string list stays empty and no style has date or
  // duration flags.
  if (const Relationship* rel = find_relationship(rels, "sharedStrings"); rel && package.has_part(rel->target)) {
    stream_into(package, rel->target, shared);
  }
  XlsxStyles styles;
  if (const Relationship* rel = find_relationship(rels, "styles"); rel && package.has_part(rel->target)) {
    styles = parse_styles(package.read_part(rel->target));
  }

  const TextBound bound = package.text_bound(reader_limits());
  // A sheet part named again is read once.
  std::map<std::string, SheetLayout, std::less<>> read_sheets;
  std::vector<std::string> blocks;
  std::uint64_t total = 0;
  for (const SheetRef& sheet : workbook.sheets) {
    const Relationship* rel = find_relationship_id(rels, sheet.relationship_id);
    if (rel == nullptr || !rel->type.ends_with("/worksheet")) continue;  // chart and macro sheets
    auto found = read_sheets.find(rel->target);
    if (found == read_sheets.end()) {
      SheetLayout layout;
      // The parser gets what remains of the bound after the earlier blocks; std::min keeps that
      // from wrapping below zero.
      SheetParser parser(shared.strings, styles, workbook.date1904, layout, bound.bytes - std::min(total, bound.bytes),
                         bound.message);
      stream_into(package, rel->target, parser);
      found = read_sheets.emplace(rel->target, std::move(layout)).first;
    }
    // Each entry, repeated or not, adds the layout's approximate size, its name and 12 bytes: a
    // 1000-byte layout named "Data" adds 1016.
    total += found->second.approx_bytes() + sheet.name.size() + 12;
    if (total > bound.bytes) throw PackageError(bound.message);
    blocks.push_back(found->second.block(sheet.name));
  }
  return join_sheet_blocks(blocks);
}

}  // namespace

ReadResult read_xlsx(const std::string& path) {
  try {
    return {read_workbook(path), "xlsx"};
  } catch (const std::exception& e) {
    // Any exception becomes empty text with an xlsx_error tag.
    return {"", std::string("xlsx_error: ") + e.what()};
  }
}

}  // namespace zirn::readers
