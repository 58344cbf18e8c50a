// zirn-read: the document readers' format report, or one file read and shown.
//   zirn-read                 usage on stderr, exit 2 (nothing was asked)
//   zirn-read -h | --help     usage
//   zirn-read --formats       which suffixes this build reads, and what to
//                             install for the others
//   zirn-read /path/to/file   read it: format tag, length, a preview; exits 1
//                             with the reason on stderr when it gives no text
//                             (or names no file at all)
// Any other argument starting with "-", and a second argument, are refused
// (exit 2).

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/program_args.h"
#include "common/text.h"
#include "ingest/reader_pool.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

namespace {

constexpr std::size_t PREVIEW_CHARACTERS = 500;

constexpr std::string_view USAGE =
    "ZIRN Universal Document Reader\n"
    "  zirn-read --formats       Show supported formats\n"
    "  zirn-read /path/to/file   Test reading a file\n";

std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = zirn::code_point_count(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

void print_formats() {
  zirn::readers::SupportedFormats formats = zirn::readers::get_supported_formats();
  std::sort(formats.begin(), formats.end());
  std::vector<std::string> ready;
  std::vector<std::pair<std::string, std::string>> install;
  for (auto& [suffix, status] : formats) {
    if (status.starts_with("supported")) {
      ready.push_back(suffix);
    } else {
      install.emplace_back(suffix, status);
    }
  }
  std::cout << "\nReady to search (" << ready.size() << " formats):\n";
  std::cout << "  " << zirn::join(ready, "  ") << "\n";
  if (install.empty()) return;
  std::cout << "\nInstall to unlock (" << install.size() << " more):\n";
  for (const auto& [suffix, status] : install) {
    std::cout << "  " << padded(suffix, 8) << " -> " << status << "\n";
  }
}

// Why `path` cannot be read at all, or nothing when it names a file. The
// readers take an existing file for granted: a missing one would otherwise
// be reported by its suffix alone ("unsupported" for "/no/such/file").
std::optional<std::string> not_a_file(const std::string& path) {
  std::error_code error;
  const std::filesystem::file_status status = std::filesystem::status(path, error);
  if (status.type() == std::filesystem::file_type::not_found) return "no such file";
  if (error) return error.message();
  if (status.type() == std::filesystem::file_type::directory) return "is a folder, not a file";
  return std::nullopt;
}

// Why a read that gave `tag` and no text gave none. A failure's tag carries
// its reason ("pdf_error: ...", "needs: ..."); a format tag means the file
// was read and held no text.
std::string no_text_reason(const std::string& path, const std::string& tag) {
  if (tag == "unsupported") {
    const std::string suffix = zirn::readers::suffix_of(path);
    if (suffix.empty()) return "no reader for files without a suffix";
    if (suffix == ".ppt") return "no reader for .ppt: save it as .pptx";
    return "no reader for " + suffix + " files";
  }
  if (tag == "read_error") {
    // The plain-text reader's one tag for every failure: ask the file again.
    const zirn::readers::ReaderLimits limits = zirn::readers::reader_limits();
    const auto loaded = zirn::readers::load_file(path, limits);
    if (const auto* error = std::get_if<zirn::readers::LoadError>(&loaded)) return error->message;
    return zirn::readers::text_too_large_message(limits);
  }
  if (tag == "ocr_no_text") return "no text found in the image (ocr_no_text)";
  if (tag.starts_with("needs: ") || tag.find("_error") != std::string::npos) return tag;
  return "the file holds no text (" + tag + ")";
}

void report_failure(const std::string& path, const std::string& reason) {
  std::cout.flush();
  std::cerr << "zirn-read: " << path << ": " << reason << "\n";
}

// Returns false when the file gave no text, with the reason on stderr.
bool print_reading(const std::string& path) {
  std::cout << "Reading: " << path << "\n";
  if (std::optional<std::string> problem = not_a_file(path)) {
    report_failure(path, *problem);
    return false;
  }
  const zirn::readers::ReadResult result = zirn::read_document(path);
  std::cout << "Format: " << result.tag << "\n";
  std::cout << "Length: " << zirn::code_point_count(result.text) << " chars\n";
  std::cout << "Preview: " << zirn::cut_code_points(result.text, PREVIEW_CHARACTERS) << "\n";
  if (!zirn::strip(result.text).empty()) return true;
  report_failure(path, no_text_reason(path, result.tag));
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (zirn::wants_help(argc, argv)) {
    std::cout << USAGE;
    return 0;
  }
  if (argc < 2) {
    std::cerr << USAGE;
    return zirn::EXIT_USAGE;
  }
  const std::string first = argv[1];
  if (first != "--formats" && first.starts_with("-")) return zirn::usage_error(std::cerr, "zirn-read", first, USAGE);
  if (argc > 2) {
    std::cerr << "zirn-read: one argument at a time; unexpected '" << argv[2] << "'\n\n" << USAGE;
    return zirn::EXIT_USAGE;
  }
  if (first == "--formats") {
    print_formats();
    return 0;
  }
  return print_reading(first) ? 0 : 1;
}
