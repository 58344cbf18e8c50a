// read_dump: the whole text and tag of files as the programs read them
// (read_document: through the reader workers, under the bounds the
// environment sets), to compare two builds file by file.
//   read_dump [--full] [--threads N] PATH...   a path "-" reads paths from stdin
// One line per file, in the order given: "<sha256 of the text>\t<bytes>\t<tag>\t<path>";
// with --full the record is "== <path>\n== <tag>\n== <bytes>\n<text>\n" instead.
// Two builds' outputs are equal exactly when every file reads alike. The
// readers' console lines (OCR notes) go to stderr.

#include <algorithm>
#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/console.h"
#include "common/hash.h"
#include "ingest/reader_pool.h"

namespace {

struct Options {
  bool full = false;
  std::size_t threads = 2;
  std::vector<std::string> paths;
};

Options parse_options(int argc, char** argv) {
  Options options;
  for (int arg = 1; arg < argc; ++arg) {
    const std::string value = argv[arg];
    if (value == "--full") {
      options.full = true;
    } else if (value == "--threads" && arg + 1 < argc) {
      options.threads = std::max<std::size_t>(1, std::stoul(argv[++arg]));
    } else if (value == "-") {
      for (std::string line; std::getline(std::cin, line);) {
        if (!line.empty()) options.paths.push_back(line);
      }
    } else {
      options.paths.push_back(value);
    }
  }
  return options;
}

std::string record(const Options& options, const std::string& path, const zirn::readers::ReadResult& result) {
  const std::string bytes = std::to_string(result.text.size());
  if (options.full) return "== " + path + "\n== " + result.tag + "\n== " + bytes + "\n" + result.text + "\n";
  return zirn::sha256_hex(result.text) + "\t" + bytes + "\t" + result.tag + "\t" + path + "\n";
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  if (options.paths.empty()) {
    std::cerr << "usage: read_dump [--full] [--threads N] PATH... (\"-\": paths from stdin)\n";
    return 2;
  }
  zirn::set_console_sink([](std::string_view line) { std::cerr << line << "\n"; });
  std::vector<std::string> records(options.paths.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> threads;
  for (std::size_t thread = 0; thread < options.threads; ++thread) {
    threads.emplace_back([&] {
      for (std::size_t index = next++; index < options.paths.size(); index = next++) {
        records[index] = record(options, options.paths[index], zirn::read_document(options.paths[index]));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& line : records) std::cout << line;
  return 0;
}
