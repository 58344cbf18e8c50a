/*
 * Turns an .epub archive into text. It finds the package document (named in
 * META-INF/container.xml, else the first ".opf" member), lists the spine's members, strips each
 * with _strip_html and joins the non-blank results with blank lines. When that gives nothing,
 * every HTML member outside META-INF is read instead, in sorted name order. Member reads go
 * through read_member, which throws BookTooLarge on archive-wide inflation failures. read_epub's
 * function-try-block turns that, or any other std::exception, into an "epub_error: " tag. A
 * TextBound built from the reader limits and the archive's expansion allowance caps the joined
 * text.
 */
#include "ingest/readers/epub_reader.h"

#include <algorithm>
#include <exception>
#include <map>
#include <stdexcept>
#include <variant>

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/markup.h"
#include "ingest/readers/package_xml.h"
#include "ingest/readers/reader_bounds.h"
#include "ingest/readers/zip_archive.h"

namespace zirn::readers {
namespace {

ReadResult epub_error(std::string_view message) { return {"", "epub_error: " + std::string(message)}; }

// Elements only, in document order.
template <typename Visit>
void for_each_element(const pugi::xml_document& document, Visit visit) {
  // Walks nodes in the order xml_next gives, visiting only elements; a visitor returning false
  // ends the walk at once.
  for (pugi::xml_node node = document.first_child(); node; node = xml_next(node, document)) {
    if (node.type() == pugi::node_element && !visit(node)) return;
  }
}

// Reading stops for the whole book once the archive has inflated past its
// budget or its expansion bound: the rest would only fail the same way.
struct BookTooLarge : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Any other ZipError, such as a missing or encrypted member, gives nullopt so the caller skips
// just that member. Good bytes pass through repair_utf8, so a member in an undeclared encoding
// still comes out as UTF-8, as the iso-8859-1 test expects.
std::optional<std::string> read_member(ZipArchive& archive, std::string_view name) {
  std::variant<std::string, ZipError> bytes = archive.read(name);
  if (const auto* failure = std::get_if<ZipError>(&bytes)) {
    if (failure->kind == ZipErrorKind::archive_budget || failure->kind == ZipErrorKind::expansion) {
      throw BookTooLarge(failure->message);
    }
    return std::nullopt;
  }
  return repair_utf8(std::get<std::string>(bytes));
}

// The container's package document, else the first member ending ".opf".
std::optional<std::string> locate_package(ZipArchive& archive) {
  if (std::optional<std::string> container = read_member(archive, "META-INF/container.xml")) {
    std::optional<std::string> rootfile = epub_rootfile(std::move(*container));
    // An empty full-path counts as no answer and falls through to the ".opf" scan.
    if (rootfile && !rootfile->empty()) return rootfile;
  }
  // Takes the first match in archive entry order, unsorted: the no-container test expects
  // x/first.opf over y/second.opf.
  for (const ZipEntry& entry : archive.entries()) {
    if (entry.name.ends_with(".opf")) return entry.name;
  }
  return std::nullopt;
}

// The HTML members outside META-INF, in ascending byte order.
std::vector<std::string> html_members(const ZipArchive& archive) {
  std::vector<std::string> names;
  for (const ZipEntry& entry : archive.entries()) {
    const std::string& name = entry.name;
    // Skips a name containing META-INF anywhere, not only at the top. The suffix tests are
    // case-sensitive, so "UPPER.HTML" is never picked.
    if (name.find("META-INF") != std::string::npos) continue;
    if (name.ends_with(".xhtml") || name.ends_with(".html") || name.ends_with(".htm")) names.push_back(name);
  }
  // Sorts by bytes, so "a.xhtml" comes before "b.html", and upper-case names would come before
  // lower-case ones.
  std::sort(names.begin(), names.end());
  return names;
}

// The non-blank text of each readable member, in order; unreadable members
// (missing, encrypted, over the member budget) are skipped. A member named
// again is read once and its block repeated; the blocks together may not
// pass `bound`.
std::vector<std::string> read_documents(ZipArchive& archive, const std::vector<std::string>& names,
                                        const TextBound& bound) {
  // Caches each name's text. A nullopt value marks a member already tried that gave no text, so a
  // repeat skips it without reading the archive again.
  std::map<std::string, std::optional<std::string>, std::less<>> texts;
  TextMeter meter(bound);
  std::vector<std::string> blocks;
  for (const std::string& name : names) {
    // try_emplace inserts an empty optional only on a name's first appearance; for a repeat, first
    // is false and the cached text is reused.
    auto [at, first] = texts.try_emplace(name);
    if (first) {
      if (const std::optional<std::string> html = read_member(archive, name)) {
        std::string text = _strip_html(*html);
        // Whitespace-only text leaves the entry nullopt, so that member adds no block.
        if (!strip(text).empty()) at->second = std::move(text);
      }
    }
    if (!at->second) continue;
    // Each block is charged its size plus 2 for the "\n\n" that join puts between blocks. For
    // example, two 5-byte blocks charge 14, two more than the 12-byte joined text. Going over
    // fails the whole book rather than truncating it.
    if (!meter.charge(at->second->size() + 2)) throw BookTooLarge(meter.message());
    blocks.push_back(*at->second);
  }
  return blocks;
}

}  // namespace

std::optional<std::string> epub_rootfile(std::string container_xml) {
  pugi::xml_document document;
  // Any message from parse_package_xml counts as a parse failure.
  if (!parse_package_xml(document, container_xml).empty()) return std::nullopt;
  std::optional<std::string> full_path;
  for_each_element(document, [&](const pugi::xml_node& node) {
    // Matching the local-name suffix accepts both prefixed and bare rootfile elements. Returning
    // false stops at the first one even when it lacks full-path, which then yields nullopt.
    if (!xml_local_name(node).ends_with("rootfile")) return true;
    if (const pugi::xml_attribute attribute = node.attribute("full-path")) full_path = attribute.value();
    return false;
  });
  return full_path;
}

std::vector<std::string> epub_spine(std::string opf_xml, std::string_view opf_dir) {
  pugi::xml_document document;
  if (!parse_package_xml(document, opf_xml).empty()) return {};
  std::map<std::string, std::string, std::less<>> id_to_member;
  // The manifest pass. insert_or_assign lets a later item with the same id win, and an href that
  // cannot be resolved erases any earlier mapping for that id.
  for_each_element(document, [&](const pugi::xml_node& node) {
    if (xml_local_name(node) != "item") return true;
    const std::string_view media_type = node.attribute("media-type").value();
    const std::string_view id = node.attribute("id").value();
    const std::string_view href = node.attribute("href").value();
    if (media_type.find("html") == std::string_view::npos && media_type.find("xml") == std::string_view::npos) return true;
    if (id.empty() || href.empty()) return true;
    std::optional<std::string> member = resolve_package_path(opf_dir, href);
    if (member) {
      id_to_member.insert_or_assign(std::string(id), std::move(*member));
    } else {
      id_to_member.erase(std::string(id));
    }
    return true;
  });
  std::vector<std::string> spine;
  // A second pass runs after the whole manifest is mapped, so each itemref sees the final mapping.
  // Unknown idrefs are dropped and repeats are kept.
  for_each_element(document, [&](const pugi::xml_node& node) {
    if (xml_local_name(node) != "itemref") return true;
    const auto found = id_to_member.find(std::string_view(node.attribute("idref").value()));
    if (found != id_to_member.end()) spine.push_back(found->second);
    return true;
  });
  return spine;
}

ReadResult read_epub(const std::string& path) try {
  std::variant<ZipArchive, ZipError> opened = ZipArchive::open(path);
  if (const auto* failure = std::get_if<ZipError>(&opened)) return epub_error(failure->message);
  ZipArchive& archive = std::get<ZipArchive>(opened);
  // Built once per book, so the text cap also reflects how far this archive may expand.
  const TextBound bound = text_bound(reader_limits(), archive.expansion_allowance(), archive.expansion_message());
  std::vector<std::string> blocks;
  if (const std::optional<std::string> opf_path = locate_package(archive)) {
    if (std::optional<std::string> opf = read_member(archive, *opf_path)) {
      // hrefs resolve against the package document's own folder, e.g. "OEBPS/" for
      // "OEBPS/content.opf".
      blocks = read_documents(archive, epub_spine(std::move(*opf), package_dir(*opf_path)), bound);
    }
  }
  // This second call builds a fresh cache and meter, so members the spine already read may be read
  // again.
  if (blocks.empty()) blocks = read_documents(archive, html_members(archive), bound);  // spine gave no text
  // An archive that opens but gives no text is tagged "epub_empty", not an error.
  if (blocks.empty()) return {"", "epub_empty"};
  return {join(blocks, "\n\n"), "epub"};
} catch (const std::exception& failure) {
  return epub_error(failure.what());
}

}  // namespace zirn::readers
