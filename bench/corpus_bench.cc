// Corpus keeper benchmarks on the shared anchor corpus:
//   BM_AddChunks100k      100k chunks stored in batches of 1,000 (each add
//                         re-indexes the whole corpus, as the keeper does)
//   BM_StoreOnly100k      the same rows through the keeper's transaction path
//                         without the re-index: the storing rate alone
//   BM_FirstBuild100k     one whole-corpus index of the 100k chunks
//   BM_RefreshOneFile10k  a 10,000-file directory source, one file changed:
//                         check, re-chunk, replace and re-index
// Data: $BENCH_DATA/chunks-100k.jsonl (default ~/.cache/zirn-bench), written
// by the anchors' make_corpus.sh. Each benchmark runs once (Iterations(1)).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/files.h"
#include "common/json.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ingest/dir_walk.h"

namespace {

namespace fs = std::filesystem;
using zirn::ChunkRecord;
using zirn::CorpusKeeper;

// Sets the number of chunks per add_chunks call or per write. The 100k corpus therefore takes 100
// calls.
constexpr std::size_t BATCH = 1000;
// BATCH is a multiple of this, so each file's chunks fall within a single batch.
constexpr std::size_t CHUNKS_PER_FILE = 10;
// The refresh benchmark writes the first this-many corpus records as files, so the corpus must
// hold at least this many.
constexpr std::size_t REFRESH_FILES = 10000;

// BENCH_DATA wins. Otherwise the path falls back to HOME, or /root if HOME is unset.
fs::path bench_data() {
  if (const char* dir = std::getenv("BENCH_DATA")) return dir;
  const char* home = std::getenv("HOME");
  return fs::path(home ? home : "/root") / ".cache" / "zirn-bench";
}

const std::vector<ChunkRecord>& corpus_100k() {
  // Loaded once per process through a static local and shared by every benchmark. A missing file
  // throws, and lines that fail to parse as JSON are skipped.
  static const std::vector<ChunkRecord> records = [] {
    fs::path file = bench_data() / "chunks-100k.jsonl";
    std::ifstream in(file);
    if (!in) throw std::runtime_error("missing " + file.string() + " (run the anchors' make_corpus.sh)");
    std::vector<ChunkRecord> out;
    std::string line;
    while (std::getline(in, line)) {
      std::optional<zirn::Json> row = zirn::parse_json(line);
      if (!row) continue;
      ChunkRecord record;
      record.doc_id = row->at("id").get<std::string>();
      record.title = row->at("title").get<std::string>();
      record.text = row->at("text").get<std::string>();
      // Ten chunks per file, never split across batches.
      record.source_file = "bench/file-" + std::to_string(out.size() / CHUNKS_PER_FILE);
      record.line = 1;
      out.push_back(std::move(record));
    }
    return out;
  }();
  return records;
}

// Each iteration starts from an empty temporary store.
void BM_AddChunks100k(benchmark::State& state) {
  const std::vector<ChunkRecord>& records = corpus_100k();
  for (auto _ : state) {
    zirn::TempDir dir("zirn-bench-");
    CorpusKeeper keeper((dir.path() / "data").string());
    double index_ms = 0;
    zirn::Stopwatch total;
    for (std::size_t start = 0; start < records.size(); start += BATCH) {
      std::vector<ChunkRecord> batch(records.begin() + start,
                                     records.begin() + std::min(records.size(), start + BATCH));
      // Each batch becomes its own source, named bench-0 through bench-99, and the keeper reports
      // the re-index time of each add.
      index_ms += keeper.add_chunks("bench-" + std::to_string(start / BATCH), "file", "bench", batch).index_time_ms;
    }
    double total_ms = total.elapsed_ms();
    // Storing time is whatever the re-indexes did not use. For example, a 50 s total with 40 s of
    // re-indexing leaves 10 s, which gives 10,000 rows/s for 100k rows.
    double store_ms = total_ms - index_ms;
    state.counters["total_s"] = total_ms / 1000;
    state.counters["reindex_s"] = index_ms / 1000;
    state.counters["store_s"] = store_ms / 1000;
    state.counters["stored_rows_per_s"] = static_cast<double>(records.size()) / (store_ms / 1000);
  }
}

void BM_StoreOnly100k(benchmark::State& state) {
  const std::vector<ChunkRecord>& records = corpus_100k();
  for (auto _ : state) {
    zirn::TempDir dir("zirn-bench-");
    CorpusKeeper keeper((dir.path() / "data").string());
    zirn::Stopwatch total;
    for (std::size_t start = 0; start < records.size(); start += BATCH) {
      std::size_t end = std::min(records.size(), start + BATCH);
      keeper.run_write([&](zirn::Database& db) {
        // The statement is prepared once per batch, and reset after each row so it can be bound
        // again.
        zirn::Statement insert = db.prepare(
            "INSERT OR REPLACE INTO chunks (doc_id, title, text, source_name, source_file, line, file_mtime) "
            "VALUES (?, ?, ?, ?, ?, ?, ?)");
        for (std::size_t i = start; i < end; ++i) {
          insert.bind(1, records[i].doc_id).bind(2, *records[i].title).bind(3, records[i].text);
          insert.bind(4, "bench").bind(5, *records[i].source_file).bind(6, 1).bind(7, nullptr);
          insert.run();
          insert.reset();
        }
      });
    }
    double seconds = total.elapsed_seconds();
    state.counters["store_s"] = seconds;
    state.counters["stored_rows_per_s"] = static_cast<double>(records.size()) / seconds;
  }
}

void BM_FirstBuild100k(benchmark::State& state) {
  const std::vector<ChunkRecord>& records = corpus_100k();
  zirn::TempDir dir("zirn-bench-");
  {
    // The loader lives in its own scope so it closes before the second keeper opens the same
    // folder. Its rows bypass add_chunks, so no index is built while loading.
    CorpusKeeper loader((dir.path() / "data").string());
    loader.run_write([&](zirn::Database& db) {
      zirn::Statement insert = db.prepare(
          "INSERT INTO chunks (doc_id, title, text, source_name, source_file) VALUES (?, ?, ?, 'bench', ?)");
      for (const ChunkRecord& record : records) {
        insert.bind(1, record.doc_id).bind(2, *record.title).bind(3, record.text).bind(4, *record.source_file);
        insert.run();
        insert.reset();
      }
    });
  }
  CorpusKeeper keeper((dir.path() / "data").string());
  while (keeper.indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (auto _ : state) {
    zirn::Stopwatch build;
    keeper.rebuild_index();
    state.counters["build_s"] = build.elapsed_seconds();
  }
}

// One file per chunk of the corpus, in 100 subfolders.
fs::path write_source_folder(const fs::path& root) {
  const std::vector<ChunkRecord>& records = corpus_100k();
  for (std::size_t i = 0; i < REFRESH_FILES; ++i) {
    // Places file i in subfolder i % 100, so file 7 lands at d7/f7.txt, the file the refresh
    // benchmark edits.
    fs::path file = root / ("d" + std::to_string(i % 100)) / ("f" + std::to_string(i) + ".txt");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << records[i].text;
  }
  return root;
}

// Chunks a whole file into a single record whose id is the path plus ":0". An unreadable file
// throws, and an empty file gives no records.
std::vector<ChunkRecord> whole_file_chunk(const std::string& path, const std::string& source_name) {
  std::optional<std::string> text = zirn::read_file(path);
  if (!text) throw std::system_error(std::make_error_code(std::errc::io_error), path);
  if (text->empty()) return {};
  ChunkRecord record;
  record.doc_id = path + ":0";
  record.title = fs::path(path).filename().string();
  record.text = *text;
  record.source_file = path;
  record.source_name = source_name;
  record.line = 1;
  return {record};
}

void BM_RefreshOneFile10k(benchmark::State& state) {
  zirn::TempDir dir("zirn-bench-");
  fs::path folder = write_source_folder(dir.path() / "source");
  CorpusKeeper keeper((dir.path() / "data").string());
  // The same chunker builds the first records and re-chunks changed files, so ids and texts come
  // out the same way both times.
  keeper.set_chunk_file(whole_file_chunk);
  std::vector<ChunkRecord> records;
  for (const zirn::WalkedFile& file : zirn::walk_source_files(folder.string()).files) {
    for (ChunkRecord record : whole_file_chunk(file.path, "source")) {
      // Each record carries the modification time the walk saw.
      record.file_mtime = file.mtime;
      records.push_back(std::move(record));
    }
  }
  zirn::Stopwatch first;
  double first_index_ms = keeper.add_chunks("source", "directory", folder.string(), records).index_time_ms;
  state.counters["ingest_s"] = first.elapsed_seconds();
  state.counters["first_index_s"] = first_index_ms / 1000;
  fs::path changed = folder / "d7" / "f7.txt";
  int round = 0;
  for (auto _ : state) {
    // The round number makes each append differ from the ones before it.
    std::ofstream(changed, std::ios::app) << "\nappended line " << ++round;
    zirn::Stopwatch check;
    zirn::ChangeSet changes = keeper.check_for_changes("source");
    double check_ms = check.elapsed_ms();
    zirn::Stopwatch refresh;
    zirn::RefreshResult result = keeper.refresh_source("source");
    double refresh_ms = refresh.elapsed_ms();
    // Exactly one changed file is expected, namely the edited f7.txt. Any other count marks the
    // run as an error.
    if (result.changed_files != 1) state.SkipWithError("the change was not detected");
    zirn::Stopwatch reindex;
    keeper.rebuild_index();
    double reindex_ms = reindex.elapsed_ms();
    state.counters["check_ms"] = check_ms;
    state.counters["refresh_ms"] = refresh_ms;
    state.counters["reindex_ms"] = reindex_ms;
    // Compares the first index time with the time of one whole rebuild after the change.
    state.counters["first_index_over_reindex"] = first_index_ms / reindex_ms;
    (void)changes;
  }
}

BENCHMARK(BM_StoreOnly100k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_FirstBuild100k)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_RefreshOneFile10k)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddChunks100k)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

// Provides main, which runs the registered benchmarks.
BENCHMARK_MAIN();
