#pragma once
// Documents read in worker processes. The readers parse files through
// libraries and parsers that a hostile file can crash, hang or swell; the
// pool runs them in reused worker processes (the program zirn-read-worker),
// so that a file can take down a worker, never the program that asked.
//
// What crosses the socket. The caller opens the file itself, as a reader
// would (readers::open_regular_file: the checked open, the thread's read
// rules, the size limit), and hands the worker the opened descriptor with
// the path; the worker reads that descriptor and opens nothing by path (the
// path picks the reader by suffix and names the file in messages). It
// says at once that it took the file (an empty frame: a worker that ends
// before, such as an idle one that died after its last answer, is replaced
// and the file handed to another), then answers with the reader's
// ReadResult and the console lines the read wrote (OCR notes), which the
// caller writes to its own console. A file the
// caller cannot open never reaches a worker: the reader runs in the caller
// on the open's failure alone, so its status reads as before.
//
// Bounds, set from outside the readers (ReaderBounds, from the environment):
//  - memory: every worker runs under an address-space limit of
//    ZIRN_READER_MEMORY_MB (default 2048), and the limits of the workers
//    alive at once stay within ZIRN_READER_MEMORY_BUDGET_MB (default half
//    the machine's memory): a read waits for a worker when the budget is
//    spent.
//  - CPU time: a file may use ZIRN_READER_CPU_SECONDS (default 60) plus
//    ZIRN_READER_CPU_SECONDS_PER_MB (default 10) for each MB of it.
//  - wall clock: the caller kills the worker at twice its CPU time plus 30 s.
// OCR inside a worker stops, as it stops at its own time budget, a fifth of
// the file's CPU time before the limit, so that a long scan keeps the text
// read by then.
//
// Statuses. A worker that dies by a signal, passes a bound or answers what
// is no answer is killed and reaped; only its file is skipped, with the
// tag READER_ERROR and one of these reasons:
//   "the reader crashed (signal 11)"
//   "the reader passed its time limit of 60 s"
//   "the reader passed its memory limit of 2048 MB"
//   "the reader ended without an answer (exit 3)"
// A file that did it itself (a crash by a fault signal, the CPU or memory
// limit, the deadline while its worker kept reading) is refused: the same
// unchanged file (device, inode, size, modification and change times) is
// not handed to a worker again while the bounds are no wider, and gets the
// same status at once. A worker killed or stopped from outside, or one that
// could not start or exited on its own, is no verdict on the file: it is
// tried again next time. The pool keeps refusals in a file when given one
// (keep_refusals_in), so a restart does not try them again either; the file
// is read again whenever it changed, and deleting it tries them all again.
//
// Lifetime. Workers start when a read needs one, are reused file after
// file, and are replaced after a file that failed or left them large; one
// that ends while idle is reaped within seconds. They
// inherit no descriptor but their socket (standard streams lead to
// /dev/null), hold the handed file only while they read it, run in a
// session of their own and die with the program (PR_SET_PDEATHSIG) or with
// the pool, which kills and reaps them.
//
// Thread-safe: any number of threads may read at once.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/cancel.h"
#include "ingest/readers/read_result.h"

namespace zirn {

// The status tag of a file whose worker failed; ": " and the reason follow.
inline constexpr std::string_view READER_ERROR = "reader_error";
// Where a program keeps, in its data folder, the files that passed a bound.
inline constexpr std::string_view READER_REFUSALS_FILE = "reader_refusals.json";

struct ReaderBounds {
  std::uint64_t memory_mb = DEFAULT_MEMORY_MB;         // one worker's address space
  std::uint64_t memory_budget_mb = 0;                  // all workers' limits together
  double cpu_seconds = DEFAULT_CPU_SECONDS;            // a file's CPU time, the floor
  double cpu_seconds_per_mb = DEFAULT_CPU_SECONDS_PER_MB;
  std::uint64_t deadline_slack_seconds = DEADLINE_SLACK_SECONDS;  // see deadline_for

  static constexpr std::uint64_t DEFAULT_MEMORY_MB = 2048;
  static constexpr double DEFAULT_CPU_SECONDS = 60;
  static constexpr double DEFAULT_CPU_SECONDS_PER_MB = 10;
  static constexpr std::uint64_t DEADLINE_SLACK_SECONDS = 30;
  // A worker starts in about 150 MB of address space; the most is far past
  // any machine (and its bytes still fit 64 bits).
  static constexpr std::uint64_t MIN_MEMORY_MB = 256;
  static constexpr std::uint64_t MAX_MEMORY_MB = std::uint64_t{1} << 24;

  // The bounds the environment sets now (see the file's header); a value
  // that is not a positive number keeps the default, and memory settings
  // are held within [MIN_MEMORY_MB, MAX_MEMORY_MB].
  static ReaderBounds from_environment();

  // The CPU seconds (whole) a file of `bytes` may use, and the wall-clock
  // seconds after which its worker is killed: twice the CPU seconds (a
  // loaded machine shares its cores) and the slack.
  std::uint64_t cpu_limit_for(std::uint64_t bytes) const;
  std::uint64_t deadline_for(std::uint64_t bytes) const;
  // Workers the budget lets live at once, at least one.
  std::size_t max_workers() const;
};

class ReaderPool {
 public:
  struct Options {
    std::filesystem::path worker_program;  // empty: find_worker_program()
    ReaderBounds bounds = ReaderBounds::from_environment();
  };
  explicit ReaderPool(Options options);
  // Kills and reaps every worker. REQUIRES: no read under way.
  ~ReaderPool();
  ReaderPool(const ReaderPool&) = delete;
  ReaderPool& operator=(const ReaderPool&) = delete;

  // Reads `path` as readers::read_file does, in a worker (see the header).
  // With `cancel`, a cancel during the read kills the worker and throws
  // Cancelled. Never throws otherwise.
  readers::ReadResult read(const std::string& path, const CancelToken* cancel = nullptr);

  // Keeps the files that passed a bound in `file` (JSON, rewritten whole),
  // and takes those it already holds.
  void keep_refusals_in(const std::filesystem::path& file);

  // What tests and reports look at.
  struct Counts {
    std::size_t alive = 0;     // workers started and not yet reaped
    std::size_t idle = 0;      // of them, waiting for a file
    std::size_t started = 0;   // since the pool was made
    std::size_t replaced = 0;  // killed after a failure or for their size
    std::vector<pid_t> idle_pids;
  };
  Counts counts() const;
  const ReaderBounds& bounds() const { return bounds_; }

 private:
  struct Worker;
  struct FileKey {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0, changed_ns = 0;
    auto tie() const { return std::tie(device, inode, size, modified_ns, changed_ns); }
    bool operator<(const FileKey& other) const { return tie() < other.tie(); }
  };
  struct Refusal {
    std::string path;
    std::string reason;
    std::uint64_t memory_mb = 0;
    std::uint64_t cpu_seconds = 0;
  };
  struct Failure {
    std::string reason;
    bool files_fault = false;  // kept as refused: the file itself did it
  };
  // One state of the file the refusals are kept in.
  struct FileStamp {
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };

  std::unique_ptr<Worker> acquire(const std::string& env_key);
  void release(std::unique_ptr<Worker> worker, bool keep);
  std::unique_ptr<Worker> spawn(const std::string& env_key);
  void retire(Worker& worker);
  readers::ReadResult read_in_worker(const std::string& path, int fd, std::uint64_t size, const FileKey& key,
                                     std::size_t max_reply_bytes, const CancelToken* cancel);
  // Why `worker`, which gave no answer (`received`), failed, and whether
  // its file did it; it is reaped. `cpu_used_before`: its CPU seconds when
  // it was handed the file.
  Failure failure_of(Worker& worker, int received, std::uint64_t cpu_limit, std::uint64_t cpu_used_before,
                     std::uint64_t deadline_seconds, std::chrono::steady_clock::time_point deadline);
  // Reaps idle workers that ended while they waited (killed from outside).
  void reap_ended_idle();
  std::optional<std::string> remembered(const FileKey& key, std::uint64_t cpu_limit);
  void remember(const FileKey& key, Refusal refusal);
  // Takes the kept file again when it is not as this pool last read or wrote it.
  void take_changed_file_locked();

  const std::filesystem::path program_;
  const ReaderBounds bounds_;
  const std::size_t max_workers_;

  mutable std::mutex mutex_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Worker>> idle_;  // GUARDED_BY(mutex_)
  std::size_t alive_ = 0;                      // GUARDED_BY(mutex_)
  std::size_t started_ = 0;                    // GUARDED_BY(mutex_)
  std::size_t replaced_ = 0;                   // GUARDED_BY(mutex_)

  std::mutex refusals_mutex_;
  std::map<FileKey, Refusal> refusals_;        // GUARDED_BY(refusals_mutex_)
  std::filesystem::path refusals_file_;        // GUARDED_BY(refusals_mutex_)
  std::optional<FileStamp> refusals_stamp_;    // GUARDED_BY(refusals_mutex_)
  std::mutex refusals_save_mutex_;             // one writer of the file at a time

  class Spawner;
  std::unique_ptr<Spawner> spawner_;
};

// The worker program: zirn-read-worker beside the running program, else the
// one this build made.
std::filesystem::path find_worker_program();

// A test hook, read only where the process-wide pool is made: the worker
// program that pool starts in place of zirn-read-worker (tests name one
// whose readers crash, hang or swell on purpose). With it the deadline has
// no slack, so that a hanging test reader is killed at twice its CPU time.
inline constexpr const char* TEST_WORKER_VARIABLE = "ZIRN_TEST_READER_WORKER";

// The process-wide pool, made on first use (bounds from the environment).
ReaderPool& reader_pool();

// Reads one file as readers::read_file does: plain text in this process,
// every other reader through reader_pool(). With `cancel` it may throw
// Cancelled (see ReaderPool::read); never throws otherwise.
readers::ReadResult read_document(const std::string& path, const CancelToken* cancel = nullptr);

}  // namespace zirn
