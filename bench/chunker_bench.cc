// Chunker throughput: a folder walk chunked on 1..N threads.
//
//   chunker_bench [DATA_DIR] [THREADS...]
//
// DATA_DIR (default $BENCH_DATA, else ~/.cache/zirn-bench) must hold the
// anchors' mixed folder (`mixed/`, from ../shared/bench-anchors/make_corpus.sh).
// A 10,000-file folder of its plain-text files is linked once under
// DATA_DIR/chunker-10k (hard links, no copies). Each corpus is chunked once
// to warm the page cache, then once per thread count; every run must give
// exactly the records of the single-threaded run (checked by digest).

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/hash.h"
#include "ingest/chunker.h"
#include "ingest/dir_walk.h"

namespace {

namespace fs = std::filesystem;
using zirn::ChunkRecord;

constexpr std::size_t REPEATED_FILES = 10'000;

std::string data_dir(int argc, char** argv) {
  if (argc > 1) return argv[1];
  if (const char* env = std::getenv("BENCH_DATA")) return env;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : ".") + "/.cache/zirn-bench";
}

std::vector<std::size_t> thread_counts(int argc, char** argv) {
  std::vector<std::size_t> counts;
  for (int arg = 2; arg < argc; ++arg) counts.push_back(std::stoul(argv[arg]));
  if (counts.empty()) counts = {1, 2, 4, 8};
  return counts;
}

// Every record's id, line and text, in order.
std::string digest(const std::vector<ChunkRecord>& records) {
  std::string all;
  for (const ChunkRecord& record : records) {
    all += record.doc_id + '\x1f' + std::to_string(record.line.value_or(0)) + '\x1f' + record.text + '\x1e';
  }
  return zirn::md5_hex(all);
}

// The 1-minute load average: speed-ups only mean something on an idle machine.
std::string load_average() {
  std::FILE* file = std::fopen("/proc/loadavg", "r");
  if (file == nullptr) return "?";
  char buffer[32] = {};
  const bool read = std::fscanf(file, "%31s", buffer) == 1;
  std::fclose(file);
  return read ? buffer : "?";
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double megabytes_of(const zirn::WalkResult& walk) {
  double bytes = 0;
  for (const zirn::WalkedFile& file : walk.files) {
    struct stat info {};
    if (stat(file.path.c_str(), &info) == 0) bytes += static_cast<double>(info.st_size);
  }
  return bytes / 1e6;
}

// DATA_DIR/chunker-10k: the plain-text files of `mixed`, hard-linked again
// and again under r0/, r1/, ... until there are REPEATED_FILES of them.
std::string repeated_text_folder(const std::string& mixed, const std::string& data) {
  const fs::path target = fs::path(data) / "chunker-10k";
  if (fs::exists(target / ".complete")) return target.string();
  fs::remove_all(target);
  std::vector<std::string> texts;
  for (const zirn::WalkedFile& file : zirn::walk_source_files(mixed).files) {
    const std::string suffix = fs::path(file.path).extension().string();
    if (suffix == ".txt" || suffix == ".md" || suffix == ".py" || suffix == ".h" || suffix == ".html") {
      texts.push_back(file.path);
    }
  }
  if (texts.empty()) return {};
  for (std::size_t made = 0; made < REPEATED_FILES; ++made) {
    const std::string& source = texts[made % texts.size()];
    const fs::path link = target / ("r" + std::to_string(made / texts.size())) /
                          fs::relative(source, mixed);
    fs::create_directories(link.parent_path());
    fs::create_hard_link(source, link);
  }
  std::FILE* marker = std::fopen((target / ".complete").c_str(), "w");
  if (marker) std::fclose(marker);
  return target.string();
}

bool run_corpus(const std::string& name, const std::string& root, const std::vector<std::size_t>& threads) {
  const zirn::WalkResult walk = zirn::walk_source_files(root);
  const double megabytes = megabytes_of(walk);
  std::printf("\n%s: %s (%zu files, %.1f MB; load %s)\n", name.c_str(), root.c_str(), walk.files.size(),
              megabytes, load_average().c_str());
  std::printf("  %-8s %10s %10s %12s %10s %10s %9s %9s\n", "threads", "seconds", "files/s", "chunks/s",
              "MB/s", "chunks", "speed-up", "cpu/wall");
  const std::string want = digest(zirn::chunk_directory(root, "bench").records);  // warm-up
  double single_seconds = 0;
  bool same = true;
  for (std::size_t count : threads) {
    zirn::Stopwatch watch;
    const double cpu_before = cpu_seconds();
    const zirn::DirectoryChunks chunks = zirn::chunk_directory(root, "bench", {.threads = count});
    const double seconds = watch.elapsed_seconds();
    const double cpu = cpu_seconds() - cpu_before;
    if (count == 1 || single_seconds == 0) single_seconds = seconds;
    const bool identical = digest(chunks.records) == want;
    same = same && identical;
    std::printf("  %-8zu %10.2f %10.1f %12.1f %10.2f %10zu %8.2fx %9.2f%s\n", count, seconds,
                static_cast<double>(walk.files.size()) / seconds,
                static_cast<double>(chunks.records.size()) / seconds, megabytes / seconds,
                chunks.records.size(), single_seconds / seconds, cpu / seconds,
                identical ? "" : "  RECORDS DIFFER");
  }
  return same;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string data = data_dir(argc, argv);
  const std::string mixed = data + "/mixed";
  if (!fs::is_directory(mixed)) {
    std::fprintf(stderr, "no mixed folder in %s: run BENCH_DATA=%s bash ../shared/bench-anchors/make_corpus.sh\n",
                 data.c_str(), data.c_str());
    return 1;
  }
  const std::vector<std::size_t> threads = thread_counts(argc, argv);
  bool same = run_corpus("mixed folder", mixed, threads);
  const std::string repeated = repeated_text_folder(mixed, data);
  if (!repeated.empty()) same = run_corpus("10,000 text files", repeated, threads) && same;
  if (!same) std::fprintf(stderr, "parallel runs did not give the single-threaded records\n");
  return same ? 0 : 2;
}
