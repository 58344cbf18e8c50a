/*
 * Turns the content.xml of an OpenDocument ZIP into text blocks. After parsing, ParagraphWalk
 * visits every node in document order and counts the paragraphs enclosing each one. Each text:p or
 * text:h that is enclosed by fewer than MAX_NESTED_PARAGRAPHS others becomes a block through
 * odf_element_text_within. A TextMeter charges each block and its separator against the archive's
 * text bound. read_odf turns every failure (open, missing part, parse, bound or exception) into an
 * "odf_error: " tag.
 */
#include "ingest/readers/odf_reader.h"

#include <exception>
#include <variant>
#include <vector>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/odf_element_text.h"
#include "ingest/readers/package_xml.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/zip_archive.h"

namespace zirn::readers {
namespace {

// A paragraph nested this deep in other paragraphs gives no block of its
// own (its text still shows in the enclosing ones); without the cap, nested
// paragraphs would cost time quadratic in their depth.
constexpr std::size_t MAX_NESTED_PARAGRAPHS = 16;

bool is_paragraph(const pugi::xml_node& node, const OdfNames& names) {
  return names.is_text_element(node, "p") || names.is_text_element(node, "h");
}

// Document-order traversal that tracks how many paragraphs enclose the
// current node.
class ParagraphWalk {
 public:
  ParagraphWalk(const pugi::xml_document& document, const OdfNames& names)
      : root_(document), names_(names), node_(document.first_child()) {}

  pugi::xml_node node() const { return node_; }
  std::size_t enclosing_paragraphs() const { return depth_; }

  // Steps in pre-order. If the node has children, the walk goes down to the first one, counting
  // the node if it is a paragraph. Otherwise it goes to the next sibling, climbing parents as
  // needed and uncounting each paragraph it climbs out of. depth_ thus counts only the paragraphs
  // strictly above node_, and a childless paragraph is never counted.
  void advance() {
    if (pugi::xml_node child = node_.first_child()) {
      if (is_paragraph(node_, names_)) ++depth_;
      node_ = child;
      return;
    }
    // Climbing stops at the document node, and node_ becomes null once no sibling is left, which
    // ends the loop in odf_content_text.
    for (pugi::xml_node at = node_; at && at != root_;) {
      if (pugi::xml_node sibling = at.next_sibling()) {
        node_ = sibling;
        return;
      }
      at = at.parent();
      if (at && at != root_ && is_paragraph(at, names_)) --depth_;
    }
    node_ = {};
  }

 private:
  pugi::xml_node root_;
  const OdfNames& names_;
  pugi::xml_node node_;
  std::size_t depth_ = 0;
};

// The file's suffix, lower-cased, without its dot ("A.ODT" -> "odt").
std::string odf_tag(const std::string& path) {
  const std::string suffix = suffix_of(path);
  return suffix.empty() ? suffix : suffix.substr(1);
}

ReadResult odf_error(std::string_view message) { return {"", "odf_error: " + std::string(message)}; }

}  // namespace

std::string odf_content_text(std::string content_xml, std::string& error) {
  // Unbounded: the byte limit can never be passed, so the empty message is never used.
  return odf_content_text(std::move(content_xml), error, TextBound{UINT64_MAX, ""});
}

std::string odf_content_text(std::string content_xml, std::string& error, const TextBound& bound) {
  pugi::xml_document document;
  // The reason from parse_package_xml, such as malformed XML or too deep nesting, is passed back
  // through `error` as it stands.
  error = parse_package_xml(document, content_xml);
  if (!error.empty()) return {};
  const OdfNames names(document);
  TextMeter meter(bound);
  std::vector<std::string> blocks;
  for (ParagraphWalk walk(document, names); walk.node(); walk.advance()) {
    // Paragraphs 16 or more levels deep give no block of their own. For example, 900 nested
    // paragraphs give blocks only for depths 0 to 15.
    if (!is_paragraph(walk.node(), names) || walk.enclosing_paragraphs() >= MAX_NESTED_PARAGRAPHS) continue;
    // Passing the meter's remaining room stops a single huge paragraph before it is fully built.
    std::optional<std::string> text = odf_element_text_within(walk.node(), names, meter.room());
    // The 2 bytes pay for the "\n\n" separator. They are charged before the blank check, so blank
    // paragraphs use up budget too.
    if (!text || !meter.charge(text->size() + 2)) {
      error = meter.message();
      return {};
    }
    // Blankness is judged on the stripped text, but the block keeps its padding.
    if (!strip(*text).empty()) blocks.push_back(std::move(*text));
  }
  return join(blocks, "\n\n");
}

// The function-try-block also turns exceptions from the ZIP and XML layers, such as
// std::bad_alloc, into error tags.
ReadResult read_odf(const std::string& path) try {
  std::variant<ZipArchive, ZipError> opened = ZipArchive::open(path);
  if (const auto* failure = std::get_if<ZipError>(&opened)) return odf_error(failure->message);
  ZipArchive& archive = std::get<ZipArchive>(opened);
  std::variant<std::string, ZipError> content = archive.read("content.xml");
  if (const auto* failure = std::get_if<ZipError>(&content)) return odf_error(failure->message);
  std::string error;
  const TextBound bound = text_bound(reader_limits(), archive.expansion_allowance(), archive.expansion_message());
  std::string text = odf_content_text(std::move(std::get<std::string>(content)), error, bound);
  if (!error.empty()) return odf_error("content.xml: " + error);
  return {std::move(text), odf_tag(path)};
} catch (const std::exception& failure) {
  return odf_error(failure.what());
}

}  // namespace zirn::readers
