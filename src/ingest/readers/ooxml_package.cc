/*
 * Wraps an OOXML ZIP package, opened in the constructor, which also reads the package's own
 * relationships once. Parts are then found and read by name, or their relationships are resolved,
 * and every failure throws PackageError. If the ZIP open fails on a regular file that starts with
 * the compound-file signature, the error says the file is encrypted or password-protected. The
 * free functions search a relationship list by type suffix or by id.
 */
#include "ingest/readers/ooxml_package.h"

#include <unistd.h>

#include <variant>

#include "ingest/checked_open.h"
#include "ingest/readers/ooxml_xml.h"

namespace zirn::readers {
namespace {

constexpr std::string_view CFB_MAGIC("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);

bool is_compound_file(const std::string& path) {
  struct stat info {};
  std::variant<UniqueFd, OpenRefusal> opened = open_checked(path, info);
  const UniqueFd* fd = std::get_if<UniqueFd>(&opened);
  // Refused opens and non-regular files, such as directories, give false, so their original ZIP
  // error is kept.
  if (fd == nullptr || !S_ISREG(info.st_mode)) return false;
  char head[8] = {};
  const ssize_t got = ::pread(fd->get(), head, sizeof head, 0);
  // Files shorter than 8 bytes never match.
  return got == sizeof head && std::string_view(head, sizeof head) == CFB_MAGIC;
}

ZipArchive open_or_throw(const std::string& path) {
  auto opened = ZipArchive::open(path);
  if (auto* failure = std::get_if<ZipError>(&opened)) {
    // Only the open_failed kind triggers the signature check. Any other ZIP error passes its own
    // message through.
    if (failure->kind == ZipErrorKind::open_failed && is_compound_file(path)) {
      throw PackageError("the file is encrypted or password-protected (not a ZIP package)");
    }
    throw PackageError(failure->message);
  }
  return std::move(std::get<ZipArchive>(opened));
}

std::string rels_name(std::string_view part) {
  const std::string dir = package_dir(part);
  // For example, if package_dir gives "word/" for "word/document.xml", the result is
  // "word/_rels/document.xml.rels". A part at the top level maps to "_rels/<part>.rels".
  return dir + "_rels/" + std::string(part.substr(dir.size())) + ".rels";
}

}  // namespace

OoxmlPackage::OoxmlPackage(const std::string& path) : archive_(open_or_throw(path)) {
  // This runs after archive_ is set, so a malformed root relationships part makes the constructor
  // throw.
  root_relationships_ = relationships("");
}

std::string OoxmlPackage::main_part(std::string_view fallback) const {
  // The officeDocument target is used only if that part exists. Otherwise the fallback is tried,
  // and if that is missing too, the call throws.
  if (const Relationship* main = find_relationship(root_relationships_, "officeDocument")) {
    if (has_part(main->target)) return main->target;
  }
  if (has_part(fallback)) return std::string(fallback);
  throw PackageError("the package has no main document part");
}

std::string OoxmlPackage::read_part(std::string_view name) {
  const std::optional<std::uint64_t> index = archive_.find(name);
  if (!index) throw PackageError("There is no item named '" + std::string(name) + "' in the archive");
  auto data = archive_.read(*index);
  if (auto* failure = std::get_if<ZipError>(&data)) throw PackageError(failure->message);
  return std::move(std::get<std::string>(data));
}

void OoxmlPackage::stream_part(std::string_view name, const std::function<bool(std::string_view)>& sink) {
  const std::optional<std::uint64_t> index = archive_.find(name);
  if (!index) throw PackageError("There is no item named '" + std::string(name) + "' in the archive");
  if (auto failure = archive_.read_stream(*index, sink)) throw PackageError(failure->message);
}

std::vector<Relationship> OoxmlPackage::relationships(std::string_view part) {
  std::vector<Relationship> out;
  const std::string name = part.empty() ? "_rels/.rels" : rels_name(part);
  // A part without a relationships part yields an empty list, not an error. A relationships part
  // that exists but does not parse throws.
  if (!has_part(name)) return out;
  std::string xml = read_part(name);
  pugi::xml_document document;
  if (const std::string why = parse_xml(document, xml); !why.empty()) {
    throw PackageError("bad relationships part '" + name + "': " + why);
  }
  // Targets are resolved relative to the directory of the source part.
  const std::string base = package_dir(part);
  for (pugi::xml_node rel : child(document, "Relationships").children()) {
    // External targets, and targets that resolve_package_path rejects, are skipped rather than
    // treated as errors.
    if (!is(rel, "Relationship") || attr(rel, "TargetMode") == "External") continue;
    std::optional<std::string> target = resolve_package_path(base, attr(rel, "Target"));
    if (!target) continue;
    out.push_back({std::string(attr(rel, "Id")), std::string(attr(rel, "Type")), std::move(*target)});
  }
  return out;
}

TextBound OoxmlPackage::text_bound(const ReaderLimits& limits) const {
  return readers::text_bound(limits, archive_.expansion_allowance(), archive_.expansion_message());
}

const Relationship* find_relationship(const std::vector<Relationship>& relationships, std::string_view suffix) {
  for (const Relationship& rel : relationships) {
    const std::string_view type = rel.type;
    // The type must end in "/" + suffix. For example, ".../relationships/officeDocument" matches
    // "officeDocument", but ".../xofficeDocument" and a type equal to the suffix do not. The first
    // match in list order is returned.
    if (type.size() > suffix.size() && type.ends_with(suffix) && type[type.size() - suffix.size() - 1] == '/') {
      return &rel;
    }
  }
  return nullptr;
}

const Relationship* find_relationship_id(const std::vector<Relationship>& relationships, std::string_view id) {
  for (const Relationship& rel : relationships) {
    // The first relationship with this id wins, and any later duplicates are never returned.
    if (rel.id == id) return &rel;
  }
  return nullptr;
}

}  // namespace zirn::readers
