// Document readers' throughput on the anchors' mixed folder, per format and
// per folder, and our PDF reader beside Debian's `pdftotext`.
//
//   readers_bench [MIXED_DIR] [--threads N] [--pdf-repeats N]
//
// MIXED_DIR defaults to $BENCH_DATA/mixed (else ~/.cache/zirn-bench/mixed),
// made by ../shared/bench-anchors/make_corpus.sh. Every file goes through
// `read_file` once to warm the page cache, then once timed; with --threads
// the timed pass runs on N threads (files handed out in order). Figures are
// files/s and MB/s of input. The PDF comparison reads every PDF with
// `read_pdf` and with `pdftotext FILE /dev/null` (one process per file, as
// a user would run it), `--pdf-repeats` times each, best run kept; the cost
// of starting pdftotext is measured on a one-page PDF and reported apart.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Defaults: one thread and three PDF repeats. The folder is filled in by parse_options.
struct Options {
  fs::path folder;
  std::size_t threads = 1;
  int pdf_repeats = 3;
};

struct FileEntry {
  fs::path path;
  std::string format;  // lower-case suffix without its dot
  std::string folder;  // first component below the mixed folder
  std::uintmax_t bytes = 0;
};

// seconds is a sum of per-file times, not wall time, so with several threads it can exceed the
// wall clock.
struct Tally {
  std::size_t files = 0;
  std::uintmax_t bytes = 0;
  double seconds = 0;
  std::size_t failures = 0;  // status tags: errors, "needs: ", "unsupported"
  std::size_t empty = 0;
};

// BENCH_DATA wins; otherwise HOME, or "." when HOME is unset, prefixes the cache path. Any
// argument that is not a recognised flag with a value becomes the folder, and the last one wins.
// So a trailing "--threads" with no number is taken as the folder.
Options parse_options(int argc, char** argv) {
  Options options;
  const char* data = std::getenv("BENCH_DATA");
  const char* home = std::getenv("HOME");
  options.folder = data ? fs::path(data) / "mixed" : fs::path(home ? home : ".") / ".cache/zirn-bench/mixed";
  for (int arg = 1; arg < argc; ++arg) {
    const std::string value = argv[arg];
    if (value == "--threads" && arg + 1 < argc) {
      options.threads = std::max<std::size_t>(1, std::stoul(argv[++arg]));
    } else if (value == "--pdf-repeats" && arg + 1 < argc) {
      options.pdf_repeats = std::max(1, std::stoi(argv[++arg]));
    } else {
      options.folder = value;
    }
  }
  return options;
}

// Walks the tree recursively and keeps regular files only. suffix_of returns the suffix with its
// dot, which substr(1) drops; no suffix becomes "(none)". folder is the first relative component:
// root/mail/a.eml gives "mail", but root/x.pdf gives "x.pdf". Sorting by path fixes the order, so
// both passes and the tallies line up by index.
std::vector<FileEntry> list_files(const fs::path& root) {
  std::vector<FileEntry> files;
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    FileEntry file{entry.path(), "", "", entry.file_size()};
    const std::string suffix = zirn::readers::suffix_of(entry.path().string());
    file.format = suffix.empty() ? "(none)" : suffix.substr(1);
    file.folder = fs::relative(entry.path(), root).begin()->string();
    files.push_back(std::move(file));
  }
  std::sort(files.begin(), files.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return files;
}

// Counts as a status any tag that starts with "needs: ", contains "_error" or "_empty", or equals
// "unsupported".
bool is_status(const zirn::readers::ReadResult& result) {
  const std::string& tag = result.tag;
  return tag.rfind("needs: ", 0) == 0 || tag.find("_error") != std::string::npos || tag == "unsupported" ||
         tag.find("_empty") != std::string::npos;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Timed {
  double seconds = 0;
  bool status = false;
  bool empty = false;
};

// Reads every file once, on `threads` threads; per-file times in file order.
std::vector<Timed> read_all(const std::vector<FileEntry>& files, std::size_t threads, double& wall) {
  std::vector<Timed> timed(files.size());
  std::atomic<std::size_t> next{0};
  const Clock::time_point start = Clock::now();
  auto work = [&] {
    for (std::size_t index = next++; index < files.size(); index = next++) {
      const Clock::time_point begin = Clock::now();
      const zirn::readers::ReadResult result = zirn::readers::read_file(files[index].path.string());
      timed[index] = {seconds_since(begin), is_status(result), result.text.empty()};
    }
  };
  std::vector<std::thread> pool;
  for (std::size_t k = 1; k < threads; ++k) pool.emplace_back(work);
  work();
  for (std::thread& thread : pool) thread.join();
  wall = seconds_since(start);
  return timed;
}

void add(Tally& tally, const FileEntry& file, const Timed& timed) {
  ++tally.files;
  tally.bytes += file.bytes;
  tally.seconds += timed.seconds;
  tally.failures += timed.status ? 1 : 0;
  tally.empty += timed.empty ? 1 : 0;
}

// MB means 2^20 bytes. Rates divide by seconds clamped to 1e-9 to avoid dividing by zero, while
// the seconds column prints the raw sum.
void print_tallies(const char* title, const std::map<std::string, Tally>& tallies) {
  std::printf("\n%-18s %7s %9s %9s %10s %9s %6s %6s\n", title, "files", "MB", "seconds", "files/s", "MB/s",
              "status", "empty");
  for (const auto& [name, tally] : tallies) {
    const double mb = static_cast<double>(tally.bytes) / (1 << 20);
    const double seconds = std::max(tally.seconds, 1e-9);
    std::printf("%-18s %7zu %9.1f %9.3f %10.1f %9.2f %6zu %6zu\n", name.c_str(), tally.files, mb, tally.seconds,
                static_cast<double>(tally.files) / seconds, mb / seconds, tally.failures, tally.empty);
  }
}

// Writing to /dev/null times extraction plus process start-up only. If pdftotext cannot start, the
// whole program exits with status 1.
double time_pdftotext(const fs::path& pdf) {
  zirn::ProcessOptions options;
  options.argv = {"pdftotext", pdf.string(), "/dev/null"};
  options.timeout_seconds = 300;
  const Clock::time_point start = Clock::now();
  const zirn::ProcessResult result = zirn::run_process(options);
  const double seconds = seconds_since(start);
  if (!result.started) {
    std::fprintf(stderr, "pdftotext did not start: %s\n", result.error.c_str());
    std::exit(1);
  }
  return seconds;
}

// The result is discarded; only the elapsed time counts.
double time_read_pdf(const fs::path& pdf) {
  const Clock::time_point start = Clock::now();
  (void)zirn::readers::read_pdf(pdf.string());
  return seconds_since(start);
}

// Runs the timer over every file repeats times and keeps the lowest total. The 1e300 start means
// any real run replaces it.
template <typename Timer>
double best_total(const std::vector<FileEntry>& pdfs, int repeats, Timer timer) {
  double best = 1e300;
  for (int run = 0; run < repeats; ++run) {
    double total = 0;
    for (const FileEntry& pdf : pdfs) total += timer(pdf.path);
    best = std::min(best, total);
  }
  return best;
}

void compare_pdf(const std::vector<FileEntry>& files, int repeats) {
  std::vector<FileEntry> pdfs;
  for (const FileEntry& file : files) {
    if (file.format == "pdf") pdfs.push_back(file);
  }
  if (pdfs.empty()) return;
  std::uintmax_t bytes = 0;
  for (const FileEntry& pdf : pdfs) bytes += pdf.bytes;
  // The smallest PDF stands in for process start-up.
  const auto smallest = std::min_element(pdfs.begin(), pdfs.end(), [](const auto& a, const auto& b) {
    return a.bytes < b.bytes;
  });
  // Start-up cost is taken as pdftotext's best time on the smallest PDF minus read_pdf's best time
  // on it. For example, 12 ms − 2 ms = 10 ms per file.
  const double start_cost = best_total({*smallest}, 5, time_pdftotext) - best_total({*smallest}, 5, time_read_pdf);
  const double ours = best_total(pdfs, repeats, time_read_pdf);
  const double theirs = best_total(pdfs, repeats, time_pdftotext);
  // A negative estimate is clamped to 0. With 40 PDFs at 10 ms each, 0.4 s comes off pdftotext's
  // total.
  const double theirs_net = theirs - std::max(0.0, start_cost) * static_cast<double>(pdfs.size());
  const double mb = static_cast<double>(bytes) / (1 << 20);
  std::printf("\nPDF: %zu files, %.1f MB, best of %d runs, one thread\n", pdfs.size(), mb, repeats);
  std::printf("  read_pdf            %8.3f s  %7.2f MB/s  %7.1f files/s\n", ours, mb / ours,
              static_cast<double>(pdfs.size()) / ours);
  std::printf("  pdftotext           %8.3f s  %7.2f MB/s  %7.1f files/s  (one process per file)\n", theirs,
              mb / theirs, static_cast<double>(pdfs.size()) / theirs);
  std::printf("  pdftotext, net      %8.3f s  (less %.1f ms start-up per file, measured on %s)\n", theirs_net,
              start_cost * 1000, smallest->path.filename().c_str());
  // The net denominator is clamped to 1e-9 in case the subtraction leaves zero or less.
  std::printf("  ratio read_pdf / pdftotext: %.2f (net: %.2f); target <= 1.5\n", ours / theirs,
              ours / std::max(theirs_net, 1e-9));
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parse_options(argc, argv);
  // Exits with status 1 before any work when the folder is missing.
  if (!fs::is_directory(options.folder)) {
    std::fprintf(stderr, "no folder %s: run ../shared/bench-anchors/make_corpus.sh first\n",
                 options.folder.c_str());
    return 1;
  }
  const std::vector<FileEntry> files = list_files(options.folder);
  double wall = 0;
  (void)read_all(files, options.threads, wall);  // warm the page cache
  const std::vector<Timed> timed = read_all(files, options.threads, wall);
  std::map<std::string, Tally> by_format;
  std::map<std::string, Tally> by_folder;
  Tally total;
  // Each file is added to three tallies: its format, its folder and the total.
  for (std::size_t index = 0; index < files.size(); ++index) {
    add(by_format[files[index].format], files[index], timed[index]);
    add(by_folder[files[index].folder], files[index], timed[index]);
    add(total, files[index], timed[index]);
  }
  const double mb = static_cast<double>(total.bytes) / (1 << 20);
  std::printf("read_file over %s: %zu files, %.1f MB, %zu thread(s)\n", options.folder.c_str(), total.files, mb,
              options.threads);
  // These rates use wall time; the tables below use summed per-file times instead.
  std::printf("wall %.3f s: %.1f files/s, %.2f MB/s; status tags %zu, empty texts %zu\n", wall,
              static_cast<double>(total.files) / wall, mb / wall, total.failures, total.empty);
  std::printf("(per-format and per-folder seconds are the sum of per-file times)\n");
  print_tallies("format", by_format);
  print_tallies("folder", by_folder);
  compare_pdf(files, options.pdf_repeats);
  return 0;
}
