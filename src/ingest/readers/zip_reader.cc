// .zip archives: the plain-text members, each under a "[name]" marker line.
// Members are read by entry index, so entries sharing a name each give their
// own content; nested archives and documents are passed over.

#include "common/text.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/zip_archive.h"

namespace zirn::readers {
namespace {

// The suffix of the last path component from its last dot, lower-cased;
// empty for no dot, a leading-only dot or a trailing dot.
std::string member_suffix(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const std::size_t dot = base.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == base.size()) return "";
  return ascii_lower(base.substr(dot));
}

}  // namespace

ReadResult read_zip(const std::string& path) {
  try {
    auto opened = ZipArchive::open(path);
    if (auto* failure = std::get_if<ZipError>(&opened)) return {"", "zip_error: " + failure->message};
    ZipArchive& archive = std::get<ZipArchive>(opened);
    const ReaderLimits limits = reader_limits();
    std::string text;
    for (const ZipEntry& entry : archive.entries()) {
      if (entry.is_directory || !TEXT_EXTENSIONS.contains(member_suffix(entry.name))) continue;
      auto data = archive.read(entry.index);
      if (auto* failure = std::get_if<ZipError>(&data)) {
        if (failure->kind == ZipErrorKind::archive_budget || failure->kind == ZipErrorKind::expansion) {
          return {"", "zip_error: " + failure->message};
        }
        continue;  // encrypted, corrupt or oversized member: skipped
      }
      std::string member = repair_utf8(std::get<std::string>(data));
      if (strip(member).empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += "[" + entry.name + "]\n" + member;
      if (text.size() > limits.max_text_bytes) return {"", "zip_error: " + text_too_large_message(limits)};
    }
    return {text, "zip"};
  } catch (const std::exception& e) {
    return {"", std::string("zip_error: ") + e.what()};
  }
}

}  // namespace zirn::readers
