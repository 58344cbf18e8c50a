// Chunker throughput: a folder walk chunked on 1..N threads.
//
//   chunker_bench [DATA_DIR] [THREADS...]
//
// BENCH_REPEAT=N (default 3) runs each thread count N times and reports the
// median run (speed-ups are medians over medians) and the best time.
// BENCH_ONLY=mixed or BENCH_ONLY=10k runs one of the two folders.
// DATA_DIR (default $BENCH_DATA, else ~/.cache/zirn-bench) must hold the
// anchors' mixed folder (`mixed/`, from ../shared/bench-anchors/make_corpus.sh).
// A 10,000-file folder of its plain-text files is linked once under
// DATA_DIR/chunker-10k (hard links, no copies). Each corpus is chunked once
// to warm the page cache, then once per thread count; every run must give
// exactly the records of the single-threaded run (checked by digest).

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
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

// Every record's id, line and text, in order (one hash per record, then a
// hash over those, so no copy of the whole output is made).
std::string digest(const std::vector<ChunkRecord>& records) {
  std::string hashes;
  hashes.reserve(records.size() * 32);
  std::string fields;
  for (const ChunkRecord& record : records) {
    fields.assign(record.doc_id);
    fields += '\x1f';
    fields += std::to_string(record.line.value_or(0));
    fields += '\x1f';
    fields += record.text;
    hashes += zirn::md5_hex(fields);
  }
  return zirn::md5_hex(hashes);
}

std::size_t repeat_count() {
  const char* env = std::getenv("BENCH_REPEAT");
  const int count = env ? std::atoi(env) : 3;
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

struct Run {
  double seconds = 0;
  double cpu = 0;
  std::size_t records = 0;
  bool identical = true;
};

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

// One timed chunking of `root` on `threads` threads, checked against `want`.
Run timed_run(const std::string& root, std::size_t threads, const std::string& want) {
  zirn::Stopwatch watch;
  const double cpu_before = cpu_seconds();
  const zirn::DirectoryChunks chunks = zirn::chunk_directory(root, "bench", {.threads = threads});
  Run run;
  run.seconds = watch.elapsed_seconds();
  run.cpu = cpu_seconds() - cpu_before;
  run.records = chunks.records.size();
  run.identical = digest(chunks.records) == want;
  return run;
}

// The median run by time (the upper one of an even count).
Run median_of(std::vector<Run> runs) {
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.seconds < b.seconds; });
  return runs[runs.size() / 2];
}

bool run_corpus(const std::string& name, const std::string& root, const std::vector<std::size_t>& threads) {
  const zirn::WalkResult walk = zirn::walk_source_files(root);
  const double megabytes = megabytes_of(walk);
  const std::size_t repeats = repeat_count();
  std::printf("\n%s: %s (%zu files, %.1f MB; load %s; median of %zu)\n", name.c_str(), root.c_str(),
              walk.files.size(), megabytes, load_average().c_str(), repeats);
  std::printf("  %-8s %10s %10s %10s %12s %10s %10s %9s %9s\n", "threads", "seconds", "best", "files/s",
              "chunks/s", "MB/s", "chunks", "speed-up", "cpu/wall");
  const std::string want = digest(zirn::chunk_directory(root, "bench").records);  // warm-up
  double single_seconds = 0;
  bool same = true;
  for (std::size_t count : threads) {
    std::vector<Run> runs;
    for (std::size_t repeat = 0; repeat < repeats; ++repeat) runs.push_back(timed_run(root, count, want));
    bool identical = true;
    double best = runs.front().seconds;
    for (const Run& run : runs) {
      identical = identical && run.identical;
      best = std::min(best, run.seconds);
    }
    same = same && identical;
    const Run median = median_of(runs);
    if (count == 1 || single_seconds == 0) single_seconds = median.seconds;
    std::printf("  %-8zu %10.2f %10.2f %10.1f %12.1f %10.2f %10zu %8.2fx %9.2f%s\n", count, median.seconds, best,
                static_cast<double>(walk.files.size()) / median.seconds,
                static_cast<double>(median.records) / median.seconds, megabytes / median.seconds, median.records,
                single_seconds / median.seconds, median.cpu / median.seconds, identical ? "" : "  RECORDS DIFFER");
  }
  std::printf("  (load %s at the end)\n", load_average().c_str());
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
  const char* only_env = std::getenv("BENCH_ONLY");
  const std::string only = only_env ? only_env : "";
  bool same = true;
  if (only.empty() || only == "mixed") same = run_corpus("mixed folder", mixed, threads);
  if (only.empty() || only == "10k") {
    const std::string repeated = repeated_text_folder(mixed, data);
    if (!repeated.empty()) same = run_corpus("10,000 text files", repeated, threads) && same;
  }
  if (!same) std::fprintf(stderr, "parallel runs did not give the single-threaded records\n");
  return same ? 0 : 2;
}
