// zirn-read: the document readers' format report, or one file read and shown.
//   zirn-read                 usage
//   zirn-read -h | --help     usage
//   zirn-read --formats       which suffixes this build reads, then every
//                             admitted suffix with its reader and status
//   zirn-read /path/to/file   read it: format tag, length, a preview; exits 1
//                             when the file could not be read
// Any other argument starting with "-" is refused (exit 2).

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "common/program_args.h"
#include "common/text.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

namespace {

constexpr std::size_t PREVIEW_CHARACTERS = 500;

constexpr std::string_view USAGE =
    "ZIRN Universal Document Reader\n"
    "  zirn-read --formats       Show supported formats\n"
    "  zirn-read /path/to/file   Test reading a file\n";

// A tag that says the file was not read: a failure or a missing component.
bool read_failed(std::string_view tag) {
  return tag.starts_with("needs: ") || tag.find("_error") != std::string_view::npos || tag == "unsupported";
}

std::string padded(const std::string& text, std::size_t width) {
  const std::size_t length = zirn::code_point_count(text);
  return length >= width ? text : text + std::string(width - length, ' ');
}

std::string reader_name(const std::string& suffix) {
  if (const zirn::readers::ReaderEntry* entry = zirn::readers::find_reader(suffix)) {
    return std::string(entry->name);
  }
  if (suffix == ".html" || suffix == ".htm") return "_strip_html";
  if (zirn::readers::TEXT_EXTENSIONS.contains(suffix)) return "_read_text";
  return "none";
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

// Every admitted suffix with the reader that takes it and its status.
void print_readers() {
  const zirn::readers::SupportedFormats formats = zirn::readers::get_supported_formats();
  std::vector<std::string> suffixes(zirn::readers::ALL_EXTENSIONS.begin(),
                                    zirn::readers::ALL_EXTENSIONS.end());
  std::sort(suffixes.begin(), suffixes.end());
  std::cout << "\nReaders by suffix (" << suffixes.size() << "):\n";
  for (const std::string& suffix : suffixes) {
    std::string status = "unsupported";
    for (const auto& [known, text] : formats) {
      if (known == suffix) status = text;
    }
    std::cout << "  " << padded(suffix, 12) << padded(reader_name(suffix), 16) << status << "\n";
  }
}

// Returns false when the file could not be read.
bool print_reading(const std::string& path) {
  std::cout << "Reading: " << path << "\n";
  const zirn::readers::ReadResult result = zirn::readers::read_file(path);
  std::cout << "Format: " << result.tag << "\n";
  std::cout << "Length: " << zirn::code_point_count(result.text) << " chars\n";
  std::cout << "Preview: " << zirn::cut_code_points(result.text, PREVIEW_CHARACTERS) << "\n";
  return !(result.text.empty() && read_failed(result.tag));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || zirn::wants_help(argc, argv)) {
    std::cout << USAGE;
    return 0;
  }
  const std::string first = argv[1];
  if (first == "--formats") {
    print_formats();
    print_readers();
    return 0;
  }
  if (first.starts_with("-")) return zirn::usage_error(std::cerr, "zirn-read", first, USAGE);
  return print_reading(first) ? 0 : 1;
}
