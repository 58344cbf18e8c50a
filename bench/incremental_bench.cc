// What a change costs, beside a full rebuild, on the shared benchmark corpus:
//   incremental_bench build   CHUNKS.jsonl           the whole core index with
//                                                    every ranking stage (index_corpus)
//   incremental_bench changes CHUNKS.jsonl [REPS]    the corpus keeper's roads
//   incremental_bench engine  CHUNKS.jsonl [REPS]    the core index's road alone
// `changes` stores the corpus as files of ten chunks (the real term widener
// attached, the ranking stages registered), times a full rebuild, then
// times from the call to searchable (the call's return): adding one file,
// adding 100 files, removing a one-file source, refreshing a folder of 100
// files with one edited file; then 50 one-file adds in a row. Each is
// measured REPS times (100 files: REPS / 4) once the background of the one
// before is done, with the process's peak RSS during the call; the
// background re-index that follows (none in builds without one) is timed
// apart, on the keeper's own schedule (where it rebuilds the core index
// only once the changes have earned it, the mean holds those rebuilds and
// the p50 the typical change). The last 2,000 chunks of the file are kept out of the
// corpus to be added. Compiles against builds with and without the
// incremental road, so one source measures both in the same run.
//
// On a large corpus storing it and settling after every sample cost far more
// than the changes; two settings make `changes` measure the calls alone:
//   INCR_KEEP_DATA=DIR  the stored corpus is kept in DIR (made by the first
//                       run, copied into each later run's temp folder, whose
//                       start-up index is then waited for); the timed full
//                       rebuild is left out
//   INCR_QUIET=SECONDS  no settle between samples: the background re-index
//                       waits this long after the last change (keepers that
//                       can be told), so the calls are measured without it
//   INCR_OPS=a,b        only these operations (add_one_file, add_100_files,
//                       remove_one_file_source, refresh_one_edited_file,
//                       add_files_in_a_row, drift, exact_time,
//                       first_change: the first one-file add after the
//                       corpus is stored whole, and after the data is
//                       opened again as after a restart)
//   INCR_ROW=K          files added in a row by add_files_in_a_row (50)
//   INCR_QUERIES=FILE   with the op "drift": after INCR_DRIFT_FILES (20)
//                       one-file adds, each left to its upkeep, the top 10
//                       of each query, its widening and every term's first
//                       three neighbours as served, beside the same after a
//                       whole rebuild
//   exact_time (an op)  seconds from a change until the served index is a
//                       whole rebuild's on the keeper's own schedule: one
//                       add left alone, then INCR_EXACT_EVERY (20 s) apart
//                       for INCR_EXACT_FOR (1200 s) seconds, the longest a
//                       change waited; each wait at most INCR_EXACT_MAX
//   INCR_CHECK_GRAPH=1  at the end, settle and compare the stored term graph
//                       with a whole build of the stored chunks (one more
//                       whole graph build)
// Each change reports the call's time, and from its return until settled
// the background CPU seconds of every thread (core index and term graph)
// and the term graph's share of them.

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench_clock.h"
#include "bench_data.h"
#include "common/allocator.h"
#include "common/files.h"
#include "common/sqlite.h"
#include "corpus_keeper/corpus_keeper.h"
#include "corpus_keeper/neighbours.h"
#include "engine/engine.h"
#include "engine/generation.h"
#include "ingest/chunker.h"
#include "ranking/stages.h"
#include "ranking/term_widener.h"

namespace {

using zirn::bench::cpu_s;
using zirn::bench::memory_mb;
using zirn::bench::now_s;
namespace fs = std::filesystem;
using zirn::ChunkRecord;
using zirn::CorpusKeeper;
using zirn::engine::CorpusSnapshot;
using zirn::engine::SnapshotDoc;

constexpr std::size_t CHUNKS_PER_FILE = 10;
constexpr std::size_t HELD_BACK = 2000;
constexpr std::size_t FOLDER_FILES = 100;

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5))];
}

// CPU seconds (all threads) spent in the term graph's background steps.
std::atomic<double> graph_cpu{0};

void add_graph_cpu(double seconds) {
  double now = graph_cpu.load();
  while (!graph_cpu.compare_exchange_weak(now, now + seconds)) {
  }
}

// The widener as the server attaches it; in two steps where the keeper has
// them, from its kept counts where it keeps them.
template <typename Base, typename Widener = zirn::TermWidener>
struct WidenerHook : Base {
  explicit WidenerHook(std::shared_ptr<Widener> widener) : widener(std::move(widener)) {}
  void build_from_corpus(zirn::Database& db, bool merge) override {
    const double before = cpu_s();
    widener->build_from_corpus(db, merge);
    add_graph_cpu(cpu_s() - before);
  }
  std::shared_ptr<Widener> widener;
};

// Keepers that prepare the graph in two steps.
template <typename Base, typename Widener>
struct TwoStepHook : Base {
  explicit TwoStepHook(std::shared_ptr<Widener> widener) : widener(std::move(widener)) {}
  void build_from_corpus(zirn::Database& db, bool merge) override { widener->build_from_corpus(db, merge); }
  static constexpr bool KEPT = requires(Widener& w, zirn::Database& db) { w.prepare_graph_kept(db, nullptr); };
  static constexpr bool HELD = requires { typename Widener::KeptPrecision; };
  typename Base::GraphWriter prepare(zirn::Database& db, bool merge, const std::atomic<bool>* cancel, bool exact) {
    const double before = cpu_s();
    auto graph = [&] {
      if constexpr (HELD) {
        using Precision = typename Widener::KeptPrecision;
        return widener->prepare_graph_kept(db, cancel, exact || merge ? Precision::exact : Precision::held);
      } else if constexpr (KEPT) {
        return widener->prepare_graph_kept(db, cancel);
      } else {
        return widener->prepare_graph(db, cancel);
      }
    }();
    add_graph_cpu(cpu_s() - before);
    if (!graph) return nullptr;
    if constexpr (std::is_invocable_v<typename Base::GraphWriter, zirn::Database&>) {
      return [widener = widener, graph, merge](zirn::Database&) {
        const double start = cpu_s();
        widener->write_graph(*graph, merge);
        add_graph_cpu(cpu_s() - start);
      };
    } else {
      return [widener = widener, graph, merge, cancel](const typename Base::WriteTurn& turn) {
        const double start = cpu_s();
        if constexpr (requires { widener->write_graph_in_place(*graph, turn, cancel); }) {
          if (!merge) {
            widener->write_graph_in_place(*graph, turn, cancel);
          } else {
            widener->write_graph_in_turns(*graph, merge, turn, cancel);
          }
        } else {
          widener->write_graph_in_turns(*graph, merge, turn, cancel);
        }
        add_graph_cpu(cpu_s() - start);
      };
    }
  }
  std::shared_ptr<Widener> widener;
};

template <typename Base, typename Widener>
  requires requires(Base& base, zirn::Database& db, const std::atomic<bool>* cancel) {
    base.prepare_graph(db, true, cancel);
  }
struct WidenerHook<Base, Widener> : TwoStepHook<Base, Widener> {
  using TwoStepHook<Base, Widener>::TwoStepHook;
  typename Base::GraphWriter prepare_graph(zirn::Database& db, bool merge, const std::atomic<bool>* cancel) override {
    return this->prepare(db, merge, cancel, true);
  }
};

// Keepers that say how exact the graph must be.
template <typename Base, typename Widener>
  requires requires(Base& base, zirn::Database& db, const std::atomic<bool>* cancel) {
    base.prepare_graph(db, true, cancel, true);
  }
struct WidenerHook<Base, Widener> : TwoStepHook<Base, Widener> {
  using TwoStepHook<Base, Widener>::TwoStepHook;
  typename Base::GraphWriter prepare_graph(zirn::Database& db, bool merge, const std::atomic<bool>* cancel,
                                           bool exact) override {
    return this->prepare(db, merge, cancel, exact);
  }
};

// The keeper's change hooks, where it has them.
template <typename Base, typename Widener = zirn::TermWidener>
struct ChangeHook : WidenerHook<Base, Widener> {
  using WidenerHook<Base, Widener>::WidenerHook;
};

#if __has_include("ranking/term_graph_tally.h")  // builds whose widener keeps its counts
template <typename Base, typename Widener>
  requires requires(Base& base) { base.pin_changes(); }
struct ChangeHook<Base, Widener> : WidenerHook<Base, Widener> {
  using WidenerHook<Base, Widener>::WidenerHook;
  void record_changes(std::vector<zirn::ChunkChange> changes) override {
    std::vector<zirn::term_graph::DocChange> moved;
    for (zirn::ChunkChange& change : changes)
      moved.push_back({std::move(change.doc_id), std::move(change.old_text), std::move(change.new_text)});
    this->widener->record_changes(std::move(moved));
  }
  void pin_changes() override { this->widener->pin_changes(); }
  void drop_counts() override { this->widener->drop_counts(); }
#if __has_include("ranking/term_graph_saved.h")  // and keeps them across a restart
  void save_counts(std::int64_t graph_mark) override { this->widener->save_counts(graph_mark); }
  bool resume_counts(std::int64_t graph_mark) override { return this->widener->resume_counts(graph_mark); }
#endif
};
#endif

// What the widener's kept counts hold, where it keeps them.
template <typename Widener>
void print_kept_counts(Widener& widener) {
  if constexpr (requires { widener.kept_counts(); }) {
    const auto counts = widener.kept_counts();
    std::printf("incr_counts\tdocuments=%zu\tterms=%zu\tpairs=%zu\tMB=%.0f\trecounts=%zu\n", counts.documents,
                counts.terms, counts.pairs, static_cast<double>(counts.bytes) / 1048576.0, counts.recounts);
  }
}

// Rows of the stored graph, edges in key order and hubs in storage order
// (widening reads ties among hubs in that order), folded into one hash
// (reals by their bits), and how many.
std::pair<std::uint64_t, std::size_t> graph_digest(zirn::Database& db) {
  std::uint64_t hash = 1469598103934665603ULL;
  auto fold = [&hash](std::string_view bytes) {
    for (unsigned char c : bytes) hash = (hash ^ c) * 1099511628211ULL;
  };
  std::size_t rows = 0;
  for (const char* sql : {"SELECT term1, term2, pmi FROM cooccurrence ORDER BY term1, term2",
                          "SELECT term, degree, diversity FROM hub_terms ORDER BY rowid"}) {
    zirn::Statement st = db.prepare(sql);
    while (st.step()) {
      ++rows;
      fold(st.column_text(0));
      fold("\t");
      fold(st.column_text(1));
      const double real = st.column_double(2);
      fold(std::string_view(reinterpret_cast<const char*>(&real), sizeof real));
    }
  }
  return {hash, rows};
}

// Whether the stored graph is what a whole build of the stored chunks (in
// storage order, into a database of its own) stores.
void check_graph(CorpusKeeper& keeper, const fs::path& scratch) {
  const fs::path path = scratch / "reference.db";
  fs::remove(path);
  {
    zirn::Database reference(path);
    reference.exec("CREATE TABLE chunks (doc_id TEXT PRIMARY KEY, title TEXT NOT NULL, text TEXT NOT NULL)");
    zirn::Transaction tx(reference);
    zirn::Statement rows = keeper.database().prepare("SELECT doc_id, text FROM chunks");
    zirn::Statement insert = reference.prepare("INSERT INTO chunks (doc_id, title, text) VALUES (?, '', ?)");
    while (rows.step()) {
      insert.bind(1, rows.column_text(0)).bind(2, rows.column_text(1)).run();
      insert.reset();
    }
    tx.commit();
    const double start = now_s();
    zirn::TermWidener widener(reference);
    widener.build_from_corpus(reference, false);
    const auto [want, want_rows] = graph_digest(reference);
    const auto [got, got_rows] = graph_digest(keeper.database());
    std::printf("incr_graph\tequal_to_whole_build=%d\trows=%zu\twhole_rows=%zu\twhole_build_s=%.1f\n",
                want == got && want_rows == got_rows ? 1 : 0, got_rows, want_rows, now_s() - start);
    std::fflush(stdout);
  }
  fs::remove(path);
}

bool settling = true;  // false under INCR_QUIET

// Waits for the background re-index, where the keeper has one.
template <typename Keeper>
void settle(Keeper& keeper) {
  if constexpr (requires { keeper.settle_index(); }) {
    if (settling) keeper.settle_index();
  }
}

// Waits for the background re-index on its own schedule (keepers that
// rebuild the core index only once the changes have earned it); a settle
// where the keeper has no other wait.
template <typename Keeper>
void await_upkeep(Keeper& keeper) {
  if constexpr (requires { keeper.await_upkeep(); }) {
    if (settling) keeper.await_upkeep();
  } else {
    settle(keeper);
  }
}

template <typename Keeper>
void hold_off_reindex(Keeper& keeper, double seconds) {
  if constexpr (requires { keeper.set_min_reindex_quiet(seconds); }) keeper.set_min_reindex_quiet(seconds);
}

// Waits for the index a keeper starts on a stored corpus.
template <typename Keeper>
void wait_for_startup_index(Keeper& keeper) {
  while (keeper.indexing()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value && *value ? value : nullptr;
}

ChunkRecord to_record(const SnapshotDoc& doc, const std::string& id, const std::string& file) {
  ChunkRecord record;
  record.doc_id = id;
  record.title = doc.title;
  record.text = doc.text;
  record.source_file = file;
  record.line = 1;
  return record;
}

struct Sample {
  double call_ms = 0;
  double peak_mb = 0;
  double settle_ms = 0;
  double settle_peak_mb = 0;
  double background_cpu_s = 0;  // from the call's return until settled, every thread
  double graph_cpu_s = 0;       // the term graph's share of it
};

// Runs `prepare` (untimed, then its background waited for), times `call`,
// then the background it starts.
Sample measure(CorpusKeeper& keeper, const std::function<void()>& prepare, const std::function<void()>& call) {
  if (prepare) prepare();
  await_upkeep(keeper);
  Sample sample;
  reset_peak();
  double start = now_s();
  call();
  sample.call_ms = (now_s() - start) * 1e3;
  sample.peak_mb = memory_mb("VmHWM:");
  reset_peak();
  start = now_s();
  const double cpu_before = cpu_s();
  const double graph_before = graph_cpu.load();
  await_upkeep(keeper);
  sample.settle_ms = (now_s() - start) * 1e3;
  sample.background_cpu_s = cpu_s() - cpu_before;
  sample.graph_cpu_s = graph_cpu.load() - graph_before;
  sample.settle_peak_mb = memory_mb("VmHWM:");
  return sample;
}

void report(const char* what, const std::vector<Sample>& samples) {
  std::vector<double> call, peak, settle_ms, settle_peak, background_cpu, graph;
  for (const Sample& s : samples) {
    background_cpu.push_back(s.background_cpu_s);
    graph.push_back(s.graph_cpu_s);
    call.push_back(s.call_ms);
    peak.push_back(s.peak_mb);
    settle_ms.push_back(s.settle_ms);
    settle_peak.push_back(s.settle_peak_mb);
  }
  std::string each;
  for (double ms : call) each += (each.empty() ? "" : ",") + std::to_string(static_cast<long long>(ms + 0.5));
  double cpu_sum = 0;
  for (double cpu : background_cpu) cpu_sum += cpu;
  std::printf("incr_op\top=%s\tn=%zu\tp50_ms=%.1f\tmax_ms=%.1f\tpeak_rss_MB=%.0f\tbackground_p50_ms=%.1f\t"
              "background_peak_rss_MB=%.0f\tbackground_cpu_p50_s=%.2f\tbackground_cpu_mean_s=%.2f\t"
              "graph_cpu_p50_s=%.2f\tgraph_cpu_max_s=%.2f\tcalls_ms=%s\n",
              what, samples.size(), percentile(call, 0.5), percentile(call, 1.0), percentile(peak, 1.0),
              percentile(settle_ms, 0.5), percentile(settle_peak, 1.0), percentile(background_cpu, 0.5),
              cpu_sum / static_cast<double>(std::max<std::size_t>(1, samples.size())), percentile(graph, 0.5),
              percentile(graph, 1.0), each.c_str());
  std::fflush(stdout);
}

void write_folder_file(const fs::path& path, const std::vector<SnapshotDoc>& docs, std::size_t first, int edit) {
  std::ofstream out(path, std::ios::trunc);
  for (std::size_t i = 0; i < CHUNKS_PER_FILE; ++i) out << docs[first + i].text << "\n\n";
  if (edit > 0) out << "Edited " << edit << " times.\n";
}

void stamp(std::vector<ChunkRecord>& records, const fs::path& file) {
  const double mtime =
      std::chrono::duration<double>(std::chrono::file_clock::to_sys(fs::last_write_time(file)).time_since_epoch())
          .count();
  for (ChunkRecord& record : records) record.file_mtime = mtime;
}

// The folder's files as stored: the same texts and times on every run.
void write_folder(const fs::path& folder, const std::vector<SnapshotDoc>& extra) {
  fs::create_directories(folder);
  const auto stored_time = std::chrono::file_clock::from_sys(
      std::chrono::sys_seconds{std::chrono::sys_days{std::chrono::year{2026} / 1 / 1}});
  for (std::size_t f = 0; f < FOLDER_FILES; ++f) {
    const fs::path file = folder / ("file" + std::to_string(f) + ".txt");
    write_folder_file(file, extra, f * CHUNKS_PER_FILE, 0);
    fs::last_write_time(file, stored_time);
  }
}

int run_build(const std::string& chunks_path) {
  zirn::register_ranking_stages();
  const double start = now_s();
  CorpusSnapshot corpus = zirn::bench::read_chunks(chunks_path);
  const std::size_t chunks = corpus.size();
  const double loaded = now_s();
  const double rss_loaded = memory_mb("VmRSS:");
  const double cpu_before = cpu_s();
  zirn::engine::index_corpus(std::move(corpus));
  const double built = now_s();
  std::printf("incr_build\tchunks=%zu\tread_s=%.2f\tindex_corpus_s=%.2f\tcpu_s=%.2f\trss_after_load_MB=%.0f\t"
              "rss_after_index_MB=%.0f\tpeak_rss_MB=%.0f\n",
              chunks, loaded - start, built - loaded, cpu_s() - cpu_before, rss_loaded, memory_mb("VmRSS:"),
              memory_mb("VmHWM:"));
  return 0;
}

// The core index's own share of a change: update_index on a built index with
// every ranking stage, no store, no background work. Each add is undone by a
// remove, so tombstones pile up as they do between two rebuilds.
int run_engine(const std::string& chunks_path, int reps) {
  zirn::register_ranking_stages();
  CorpusSnapshot docs = zirn::bench::read_chunks(chunks_path);
  if (docs.size() <= HELD_BACK) {
    std::fprintf(stderr, "corpus too small\n");
    return 1;
  }
  const std::vector<SnapshotDoc> extra(std::make_move_iterator(docs.end() - HELD_BACK),
                                       std::make_move_iterator(docs.end()));
  docs.resize(docs.size() - HELD_BACK);
  zirn::engine::index_corpus(std::move(docs));
  auto batch = [&](const std::string& name, std::size_t files) {
    zirn::engine::IndexChanges changes;
    for (std::size_t i = 0; i < files * CHUNKS_PER_FILE; ++i) {
      SnapshotDoc doc = extra[1000 + i % 1000];
      doc.doc_id = name + ":" + std::to_string(i);
      changes.added.push_back(std::move(doc));
    }
    return changes;
  };
  auto removal = [](const zirn::engine::IndexChanges& added) {
    zirn::engine::IndexChanges changes;
    for (const SnapshotDoc& doc : added.added) changes.removed.push_back(doc.doc_id);
    return changes;
  };
  auto timed = [](zirn::engine::IndexChanges changes) {
    const double start = now_s();
    zirn::engine::update_index(std::move(changes));
    return (now_s() - start) * 1e3;
  };
  for (std::size_t files : {std::size_t{1}, std::size_t{100}}) {
    std::vector<double> add, replace, remove;
    for (int rep = 0; rep < reps; ++rep) {
      zirn::engine::IndexChanges added = batch("e" + std::to_string(files) + "-" + std::to_string(rep), files);
      add.push_back(timed(added));
      replace.push_back(timed(added));
      remove.push_back(timed(removal(added)));
    }
    for (auto [what, values] : {std::pair{"add", &add}, std::pair{"replace", &replace}, std::pair{"remove", &remove}})
      std::printf("incr_engine\top=%s\tfiles=%zu\tn=%d\tp50_ms=%.2f\tmax_ms=%.2f\n", what, files, reps,
                  percentile(*values, 0.5), percentile(*values, 1.0));
  }
  std::printf("incr_engine_peak\tdocs=%zu\tpeak_rss_MB=%.0f\n", zirn::engine::current_generation()->doc_count(),
              memory_mb("VmHWM:"));
  return 0;
}

int run_changes(const std::string& chunks_path, int reps) {
  zirn::register_ranking_stages();
  CorpusSnapshot docs = zirn::bench::read_chunks(chunks_path);
  if (docs.size() <= HELD_BACK + FOLDER_FILES * CHUNKS_PER_FILE) {
    std::fprintf(stderr, "corpus too small\n");
    return 1;
  }
  const std::vector<SnapshotDoc> extra(std::make_move_iterator(docs.end() - HELD_BACK),
                                       std::make_move_iterator(docs.end()));
  docs.resize(docs.size() - HELD_BACK);

  const char* keep = env("INCR_KEEP_DATA");
  const char* quiet = env("INCR_QUIET");
  settling = quiet == nullptr;
  const fs::path kept = keep ? fs::path(keep) : fs::path();
  const bool reuse = keep && fs::exists(kept / "data" / "corpus.db");
  zirn::TempDir dir("zirn-incr-bench-", keep ? kept.parent_path() : fs::temp_directory_path());
  const fs::path data = dir.path() / "data";
  // A kept corpus's folder source lives beside it, at the path it was stored with.
  const fs::path folder = keep ? kept / "folder" : dir.path() / "folder";
  double start = now_s();
  if (reuse) {
    CorpusSnapshot().swap(docs);
    fs::copy(kept / "data", data, fs::copy_options::recursive);
    write_folder(folder, extra);
  }
  std::printf("incr_setup\tkept=%d\tcopy_s=%.2f\n", reuse ? 1 : 0, now_s() - start);
  std::fflush(stdout);
  // Chunks 1,000 .. 1,999 of the held-back ones are what the adds add.
  auto file_of = [&](const std::string& name, std::size_t first) {
    std::vector<ChunkRecord> file;
    for (std::size_t i = 0; i < CHUNKS_PER_FILE; ++i)
      file.push_back(to_record(extra[first + i], name + ":" + std::to_string(i), "added/" + name));
    return file;
  };
  // INCR_OPS: the operations to time, comma-separated (default all).
  const std::string ops = env("INCR_OPS") ? "," + std::string(env("INCR_OPS")) + "," : "";
  auto wanted = [&](const std::string& op) { return ops.empty() || ops.find("," + op + ",") != std::string::npos; };
  // The keeper as the server opens it on `data`, its widener attached.
  auto open_keeper = [&](std::shared_ptr<zirn::TermWidener>& widener) {
    auto opened = std::make_unique<CorpusKeeper>(data.string());
    opened->set_chunk_file([cancel = opened->cancel_token()](const std::string& path, const std::string& source) {
      return zirn::chunk_file(path, source, &cancel);
    });
    widener = std::make_shared<zirn::TermWidener>(opened->database());
    opened->attach_term_widener(std::make_shared<ChangeHook<zirn::TermGraphBuilder>>(widener));
    if (quiet) hold_off_reindex(*opened, std::atof(quiet));
    return opened;
  };
  std::shared_ptr<zirn::TermWidener> widener;
  std::unique_ptr<CorpusKeeper> opened = open_keeper(widener);
  CorpusKeeper& keeper = *opened;

  if (reuse) {
    start = now_s();
    wait_for_startup_index(keeper);
    std::printf("incr_load\tchunks=%lld\tstartup_index_s=%.2f\n", static_cast<long long>(keeper.total_chunks()),
                now_s() - start);
    std::fflush(stdout);
  } else {
    // The corpus: one source, files of ten chunks; the folder source beside it.
    std::vector<ChunkRecord> records;
    records.reserve(docs.size());
    for (std::size_t i = 0; i < docs.size(); ++i)
      records.push_back(to_record(docs[i], docs[i].doc_id, "bench/file-" + std::to_string(i / CHUNKS_PER_FILE)));
    CorpusSnapshot().swap(docs);
    start = now_s();
    keeper.add_chunks("corpus", "file", "bench", std::move(records));
    const double stored_s = now_s() - start;
    settle(keeper);
    const double first_s = now_s() - start;
    if (wanted("first_change")) {
      // The first change after the corpus was stored whole, as after an ingest.
      report("first_add_after_store",
             {measure(keeper, nullptr, [&] { keeper.add_chunks("first", "file", "first", file_of("first", 1000)); })});
      keeper.remove_source("first");
      await_upkeep(keeper);
    }

    write_folder(folder, extra);
    std::vector<ChunkRecord> folder_records;
    for (std::size_t f = 0; f < FOLDER_FILES; ++f) {
      const fs::path file = folder / ("file" + std::to_string(f) + ".txt");
      std::vector<ChunkRecord> chunks = zirn::chunk_file(file.string(), "folder");
      stamp(chunks, file);
      folder_records.insert(folder_records.end(), chunks.begin(), chunks.end());
    }
    keeper.add_chunks("folder", "directory", folder.string(), std::move(folder_records));
    settle(keeper);
    std::printf("incr_load\tchunks=%lld\tfirst_add_call_s=%.2f\tfirst_add_settled_s=%.2f\n",
                static_cast<long long>(keeper.total_chunks()), stored_s, first_s);
    std::fflush(stdout);
    if (keep) {
      // Nothing is timed on this run: every measured run starts from the
      // kept copy, with the index its start-up builds.
      fs::create_directories(kept);
      const fs::path copy = kept / "data.partial";
      fs::remove_all(copy);
      keeper.database().exec("PRAGMA wal_checkpoint(TRUNCATE)");
      fs::copy(data, copy, fs::copy_options::recursive);
      fs::rename(copy, kept / "data");
      std::printf("incr_kept\tpath=%s\n", (kept / "data").c_str());
      return 0;
    }
  }

  if (!keep) {
    reset_peak();
    start = now_s();
    const double cpu_before = cpu_s();
    keeper.rebuild_index();
    std::printf("incr_full_rebuild\tcall_ms=%.1f\tcpu_s=%.2f\tpeak_rss_MB=%.0f\n", (now_s() - start) * 1e3,
                cpu_s() - cpu_before, memory_mb("VmHWM:"));
    std::fflush(stdout);
  }

  std::vector<Sample> samples;
  for (int rep = 0; rep < (wanted("add_one_file") ? reps : 0); ++rep) {
    const std::string name = "one" + std::to_string(rep);
    samples.push_back(measure(keeper, nullptr, [&] { keeper.add_chunks(name, "file", name, file_of(name, 1000)); }));
    keeper.remove_source(name);
  }
  if (!samples.empty()) report("add_one_file", samples);

  samples.clear();
  for (int rep = 0; rep < (wanted("add_100_files") ? std::max(1, reps / 4) : 0); ++rep) {
    const std::string name = "hundred" + std::to_string(rep);
    std::vector<ChunkRecord> hundred;
    for (std::size_t f = 0; f < 100; ++f) {
      std::vector<ChunkRecord> file = file_of(name + "-" + std::to_string(f), 1000 + (f % 100) * CHUNKS_PER_FILE % 1000);
      hundred.insert(hundred.end(), file.begin(), file.end());
    }
    samples.push_back(measure(keeper, nullptr, [&] { keeper.add_chunks(name, "directory", name, std::move(hundred)); }));
    keeper.remove_source(name);
  }
  if (!samples.empty()) report("add_100_files", samples);

  samples.clear();
  for (int rep = 0; rep < (wanted("remove_one_file_source") ? reps : 0); ++rep) {
    const std::string name = "gone" + std::to_string(rep);
    samples.push_back(measure(
        keeper, [&] { keeper.add_chunks(name, "file", name, file_of(name, 1010)); },
        [&] { keeper.remove_source(name); }));
  }
  if (!samples.empty()) report("remove_one_file_source", samples);

  samples.clear();
  for (int rep = 0; rep < (wanted("refresh_one_edited_file") ? reps : 0); ++rep) {
    const fs::path file = folder / ("file" + std::to_string(rep % FOLDER_FILES) + ".txt");
    samples.push_back(measure(
        keeper,
        [&] {
          write_folder_file(file, extra, (rep % FOLDER_FILES) * CHUNKS_PER_FILE, rep + 1);
          fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(rep + 2));
        },
        [&] { keeper.refresh_source("folder"); }));
  }
  if (!samples.empty()) report("refresh_one_edited_file", samples);

  // One-file adds in a row, each waited for: the mean holds the share of
  // every whole rebuild they earn between them.
  samples.clear();
  const int row = env("INCR_ROW") ? std::max(1, std::atoi(env("INCR_ROW"))) : 50;
  for (int rep = 0; rep < (wanted("add_files_in_a_row") ? row : 0); ++rep) {
    const std::string name = "row" + std::to_string(rep);
    samples.push_back(
        measure(keeper, nullptr, [&] { keeper.add_chunks(name, "file", name, file_of(name, 1000 + (rep % 100) * 10)); }));
  }
  if (!samples.empty()) report("add_files_in_a_row", samples);

  // What the index serves between whole rebuilds: the top 10 of the shared
  // queries after one-file adds, beside the same index rebuilt whole.
  if (wanted("drift") && env("INCR_QUERIES")) {
    const std::vector<std::string> queries = zirn::bench::read_queries(env("INCR_QUERIES"));
    const int files = env("INCR_DRIFT_FILES") ? std::max(1, std::atoi(env("INCR_DRIFT_FILES"))) : 20;
    settle(keeper);
    // One add first: the first change after a start counts the corpus.
    // Then the adds one at a time, each followed by its upkeep, as a user
    // who adds files now and then leaves the keeper.
    for (int f = -1; f < files; ++f) {
      const std::string name = "drift" + std::to_string(f);
      keeper.add_chunks(name, "file", name, file_of(name, 1000 + ((f + 100) % 100) * 10));
      await_upkeep(keeper);
    }
    auto top_ten = [&] {
      std::vector<std::vector<std::string>> tops;
      for (const std::string& query : queries) {
        std::vector<std::string> ids;
        for (const auto& hit : zirn::engine::retrieve(query, 10)) ids.push_back(hit.doc_id);
        tops.push_back(std::move(ids));
      }
      return tops;
    };
    // BM25 alone (keyword_search), ids and scores.
    auto keyword_ten = [&] {
      std::vector<std::vector<std::pair<std::string, double>>> tops;
      for (const std::string& query : queries) {
        std::vector<std::pair<std::string, double>> hits;
        for (const auto& hit : zirn::engine::keyword_search(query, 10)) hits.emplace_back(hit.doc_id, hit.score);
        tops.push_back(std::move(hits));
      }
      return tops;
    };
    // The widened queries, from the graph as served and as a whole build leaves it.
    auto widened = [&] {
      std::vector<std::string> all;
      for (const std::string& query : queries) all.push_back(widener->expand(query));
      return all;
    };
    // Each term's first three stored neighbours: what widening appends.
    auto first_three = [&] {
      std::unordered_map<std::string, std::vector<std::string>> lists;
      zirn::Statement rows =
          keeper.database().prepare("SELECT term1, term2 FROM cooccurrence ORDER BY term1, pmi DESC, term2 DESC");
      while (rows.step()) {
        std::vector<std::string>& list = lists[rows.column_text(0)];
        if (list.size() < 3) list.push_back(rows.column_text(1));
      }
      return lists;
    };
    const std::size_t changed = zirn::engine::changes_since_build();
    const auto served = top_ten();
    const auto served_keyword = keyword_ten();
    const auto served_widened = widened();
    const auto served_three = first_three();
    settle(keeper);
    const auto whole = top_ten();
    const auto whole_keyword = keyword_ten();
    const auto whole_widened = widened();
    const auto whole_three = first_three();
    std::size_t same_three = 0;
    for (const auto& [term, list] : whole_three) {
      const auto found = served_three.find(term);
      same_three += found != served_three.end() && found->second == list ? 1 : 0;
    }
    std::size_t same_widened = 0;
    std::size_t widened_queries = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      same_widened += served_widened[q] == whole_widened[q] ? 1 : 0;
      widened_queries += whole_widened[q] != queries[q] ? 1 : 0;
    }
    std::size_t same = 0;
    double overlap = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      same += served[q] == whole[q] ? 1 : 0;
      std::size_t shared = 0;
      for (const std::string& id : served[q]) shared += std::count(whole[q].begin(), whole[q].end(), id);
      overlap += whole[q].empty() ? 1.0 : static_cast<double>(shared) / static_cast<double>(whole[q].size());
    }
    // BM25 alone: the same ids in order, and the largest relative score difference.
    std::size_t same_keyword = 0;
    double keyword_score_diff = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
      bool ids_same = served_keyword[q].size() == whole_keyword[q].size();
      for (std::size_t i = 0; ids_same && i < served_keyword[q].size(); ++i) {
        ids_same = served_keyword[q][i].first == whole_keyword[q][i].first;
        const double a = served_keyword[q][i].second, b = whole_keyword[q][i].second;
        keyword_score_diff = std::max(keyword_score_diff, std::abs(a - b) / std::max(1e-9, std::abs(b)));
      }
      same_keyword += ids_same ? 1 : 0;
    }
    std::printf("incr_drift\tfiles=%d\tchanged_documents=%zu\tqueries=%zu\tsame_top10=%zu\tmean_top10_overlap=%.4f"
                "\tsame_bm25_top10=%zu\tbm25_max_rel_score_diff=%.2e"
                "\twidened=%zu\tsame_widening=%zu\tterms=%zu\tsame_first_three_neighbours=%zu\n",
                files, changed, queries.size(), same, overlap / static_cast<double>(std::max<std::size_t>(1, queries.size())),
                same_keyword, keyword_score_diff, widened_queries, same_widened, whole_three.size(), same_three);
  }
  // How long after a change the served index is a whole rebuild's, on the
  // keeper's own schedule (no settle): one one-file add left alone, then
  // one-file adds every INCR_EXACT_EVERY seconds for INCR_EXACT_FOR seconds
  // (changes that never leave the corpus alone). Waits at most
  // INCR_EXACT_MAX seconds for each.
  if (!ops.empty() && wanted("exact_time")) {
    const double every = env("INCR_EXACT_EVERY") ? std::atof(env("INCR_EXACT_EVERY")) : 20.0;
    const double stream = env("INCR_EXACT_FOR") ? std::atof(env("INCR_EXACT_FOR")) : 1200.0;
    const double most = env("INCR_EXACT_MAX") ? std::atof(env("INCR_EXACT_MAX")) : 1200.0;
    settling = true;
    settle(keeper);
    auto wait_exact = [&](double since, double until) {
      while (zirn::engine::changes_since_build() > 0 && now_s() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      return zirn::engine::changes_since_build() == 0 ? now_s() - since : -1.0;
    };
    int added = 0;
    auto add_one = [&] {
      const std::string name = "exact" + std::to_string(added);
      keeper.add_chunks(name, "file", name, file_of(name, 1000 + (added % 100) * 10));
      ++added;
    };
    double start = now_s();
    add_one();
    const double alone = wait_exact(start, start + most);
    std::printf("incr_exact\tcase=one_change_left_alone\tseconds_to_exact=%.1f\n", alone);
    std::fflush(stdout);
    settle(keeper);
    // A stream: the longest any change waited for a whole rebuild to hold it.
    start = now_s();
    double first_unbuilt = -1, longest = 0;
    int landed = 0;
    double next_change = start;
    std::size_t before = 0;
    while (now_s() - start < stream) {
      if (now_s() >= next_change) {
        if (first_unbuilt < 0) first_unbuilt = now_s();
        add_one();
        next_change += every;
      }
      const std::size_t changed = zirn::engine::changes_since_build();
      if (changed < before || (changed == 0 && before > 0)) {  // a whole rebuild landed
        if (first_unbuilt >= 0) longest = std::max(longest, now_s() - first_unbuilt);
        ++landed;
        // Changes the rebuild's snapshot missed wait from about when it read the store.
        first_unbuilt = changed == 0 ? -1.0 : now_s();
      }
      before = changed;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const double tail_start = first_unbuilt >= 0 ? first_unbuilt : now_s();
    const double tail = wait_exact(tail_start, now_s() + most);
    if (tail >= 0) longest = std::max(longest, tail);
    std::printf("incr_exact\tcase=a_change_every_%.0fs_for_%.0fs\tchanges=%d\twhole_rebuilds=%d\t"
                "longest_seconds_to_exact=%.1f\tlast_exact=%s\n",
                every, stream, added - 1, landed, tail >= 0 ? longest : -1.0, tail >= 0 ? "yes" : "no");
    std::fflush(stdout);
  }
  std::printf("incr_peak\tpeak_rss_MB=%.0f\n", memory_mb("VmHWM:"));
  print_kept_counts(*widener);
  std::fflush(stdout);
  if (env("INCR_CHECK_GRAPH")) {
    settling = true;
    settle(keeper);
    check_graph(keeper, dir.path());
  }
  if (wanted("first_change")) {
    // The same data opened again, as after a restart: its first change.
    await_upkeep(keeper);
    opened.reset();
    widener.reset();
    std::unique_ptr<CorpusKeeper> reopened = open_keeper(widener);
    wait_for_startup_index(*reopened);
    await_upkeep(*reopened);
    report("first_add_after_restart", {measure(*reopened, nullptr, [&] {
             reopened->add_chunks("restarted", "file", "restarted", file_of("restarted", 1000));
           })});
    print_kept_counts(*widener);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: incremental_bench build|changes|engine CHUNKS.jsonl [REPS]\n");
    return 2;
  }
  zirn::tune_allocator();  // as the server runs: what a change costs there
  const std::string mode = argv[1];
  if (mode == "build") return run_build(argv[2]);
  if (mode == "changes") return run_changes(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 10);
  if (mode == "engine") return run_engine(argv[2], argc > 3 ? std::max(1, std::atoi(argv[3])) : 10);
  std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
  return 2;
}
