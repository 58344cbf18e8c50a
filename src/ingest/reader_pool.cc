#include "ingest/reader_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <variant>

#include "common/console.h"
#include "common/files.h"
#include "common/json.h"
#include "ingest/checked_open.h"
#include "ingest/reader_wire.h"
#include "ingest/reader_worker.h"
#include "ingest/readers/file_input.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

extern char** environ;

namespace zirn {
namespace {

constexpr std::uint64_t MB = 1u << 20;
// OCR in a worker stops this share of the file's CPU time before the limit.
constexpr double OCR_SHARE_OF_CPU = 0.8;
// A worker left this much of its memory limit resident after a read is replaced.
constexpr std::uint64_t RECYCLE_SHARE_DIVISOR = 4;
// Room in a reply beside the text (tag, notes).
constexpr std::size_t REPLY_OVERHEAD_BYTES = 4u << 20;
// Most files kept as refused, and the largest file of them that is read.
constexpr std::size_t MAX_REFUSALS = 10000;
constexpr std::size_t MAX_REFUSALS_FILE_BYTES = 64u << 20;
// How often idle workers that ended (killed from outside) are reaped.
constexpr std::chrono::seconds IDLE_SWEEP_INTERVAL{2};

double env_positive(const char* name, double fallback) {
  const std::optional<std::string> value = env_var(name);
  if (!value) return fallback;
  char* end = nullptr;
  const double parsed = std::strtod(value->c_str(), &end);
  if (end == value->c_str() || *end != '\0' || !std::isfinite(parsed) || parsed <= 0) return fallback;
  return parsed;
}

std::uint64_t physical_memory_mb() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 4096;
  return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size) / MB;
}

// The environment a worker was started with (its readers' settings, the
// PATH of the programs they run): a worker started under another is not reused.
std::string reading_environment() {
  std::string key;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    key.append(*entry);
    key.push_back('\n');
  }
  return key;
}

std::string crashed_reason(int signal_number) {
  return "the reader crashed (signal " + std::to_string(signal_number) + ")";
}

// Signals that a fault of the reading raises, as against one sent from outside.
bool is_fault_signal(int signal_number) {
  switch (signal_number) {
    case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGABRT: case SIGSYS: case SIGTRAP:
      return true;
    default:
      return false;
  }
}

// CPU seconds (user and system) the process `pid` has used; 0 when unknown.
double cpu_seconds_of(pid_t pid) {
  const std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return 0;
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos) return 0;
  // After the name: state, then fields 4..; utime and stime are fields 14 and 15.
  unsigned long long user = 0, system = 0;
  if (std::sscanf(stat->c_str() + name_end + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                  &system) != 2) {
    return 0;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  return ticks > 0 ? static_cast<double>(user + system) / static_cast<double>(ticks) : 0;
}

bool has_reader(std::string_view suffix) {
  return readers::find_reader(suffix) != nullptr || suffix == ".html" || suffix == ".htm" ||
         readers::TEXT_EXTENSIONS.contains(suffix);
}

// Plain text is read here: its reader decodes bytes, it parses nothing.
bool read_in_process(std::string_view suffix) {
  return readers::find_reader(suffix) == nullptr && suffix != ".html" && suffix != ".htm" &&
         readers::TEXT_EXTENSIONS.contains(suffix);
}

readers::ReadResult failed(const std::string& reason) { return {"", std::string(READER_ERROR) + ": " + reason}; }

}  // namespace

// ReaderBounds -------------------------------------------------------------

ReaderBounds ReaderBounds::from_environment() {
  const auto megabytes = [](const char* name, double fallback) {
    const double value = std::clamp(env_positive(name, fallback), static_cast<double>(MIN_MEMORY_MB),
                                    static_cast<double>(MAX_MEMORY_MB));
    return static_cast<std::uint64_t>(value);
  };
  ReaderBounds bounds;
  bounds.memory_mb = megabytes("ZIRN_READER_MEMORY_MB", DEFAULT_MEMORY_MB);
  bounds.memory_budget_mb =
      megabytes("ZIRN_READER_MEMORY_BUDGET_MB", static_cast<double>(physical_memory_mb() / 2));
  bounds.cpu_seconds = env_positive("ZIRN_READER_CPU_SECONDS", DEFAULT_CPU_SECONDS);
  bounds.cpu_seconds_per_mb = env_positive("ZIRN_READER_CPU_SECONDS_PER_MB", DEFAULT_CPU_SECONDS_PER_MB);
  // One worker's limit never passes the budget of all of them.
  bounds.memory_mb = std::min(bounds.memory_mb, bounds.memory_budget_mb);
  return bounds;
}

std::uint64_t ReaderBounds::cpu_limit_for(std::uint64_t bytes) const {
  const double seconds = cpu_seconds + cpu_seconds_per_mb * static_cast<double>(bytes) / static_cast<double>(MB);
  return static_cast<std::uint64_t>(std::ceil(std::min(seconds, 1e9)));
}

std::uint64_t ReaderBounds::deadline_for(std::uint64_t bytes) const {
  return 2 * cpu_limit_for(bytes) + deadline_slack_seconds;
}

std::size_t ReaderBounds::max_workers() const {
  if (memory_budget_mb == 0 || memory_mb == 0) return 1;
  return static_cast<std::size_t>(std::max<std::uint64_t>(memory_budget_mb / memory_mb, 1));
}

// Workers ------------------------------------------------------------------

struct ReaderPool::Worker {
  pid_t pid = -1;
  UniqueFd socket;
  UniqueFd pidfd;  // readable once the process has ended
  std::string env_key;
  bool reaped = false;

  // Waits until the process ends or `deadline` passes; true when it ended.
  bool wait_for_end(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd ended{pidfd.get(), POLLIN, 0};
      const int got = ::poll(&ended, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
      if (got > 0) return true;
      if (got == 0) return false;
      if (errno != EINTR) return false;
    }
  }

  // Kills the worker's whole session (a program it runs among it) and reaps
  // it; the status it ended with.
  int kill_and_reap() {
    if (reaped) return 0;
    ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
    return reap();
  }

  int reap() {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }

  // True when it has ended on its own (then reaped).
  bool ended() {
    if (reaped) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    reaped = true;
    return true;
  }
};

// Starts workers on one thread that lives as long as the pool: a worker
// dies with the thread that started it (PR_SET_PDEATHSIG), and the threads
// that ask for workers come and go.
class ReaderPool::Spawner {
 public:
  // `sweep` runs on the thread every IDLE_SWEEP_INTERVAL.
  explicit Spawner(std::function<void()> sweep) : sweep_(std::move(sweep)), thread_([this] { run(); }) {}
  ~Spawner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  // Runs `job` on the spawner's thread and waits for it.
  void run_there(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      job();
      std::lock_guard done_lock(mutex_);
      done = true;
    });
    wake_.notify_all();
    finished_.wait(lock, [&] { return done; });
  }

 private:
  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!wake_.wait_for(lock, IDLE_SWEEP_INTERVAL, [&] { return stopping_ || !jobs_.empty(); })) {
        lock.unlock();
        sweep_();
        lock.lock();
        continue;
      }
      if (jobs_.empty()) return;
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      finished_.notify_all();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable finished_;
  std::deque<std::function<void()>> jobs_;  // GUARDED_BY(mutex_)
  bool stopping_ = false;                   // GUARDED_BY(mutex_)
  const std::function<void()> sweep_;
  std::thread thread_;
};

ReaderPool::ReaderPool(Options options)
    : program_(options.worker_program.empty() ? find_worker_program() : options.worker_program),
      bounds_(options.bounds),
      max_workers_(options.bounds.max_workers()),
      spawner_(std::make_unique<Spawner>([this] { reap_ended_idle(); })) {}

ReaderPool::~ReaderPool() {
  // First the spawner's thread: no sweep runs past this point (and the
  // workers, which die with that thread, are killed).
  spawner_.reset();
  std::vector<std::unique_ptr<Worker>> idle;
  {
    std::lock_guard lock(mutex_);
    idle.swap(idle_);
  }
  for (const std::unique_ptr<Worker>& worker : idle) worker->kill_and_reap();
}

std::unique_ptr<ReaderPool::Worker> ReaderPool::spawn(const std::string& env_key) {
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) != 0) return nullptr;
  UniqueFd ours(sockets[0]);
  UniqueFd theirs(sockets[1]);
  const std::string program = program_.string();
  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(parent.c_str()), nullptr};

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  // The socket becomes descriptor 3; dup2 clears its close-on-exec there.
  posix_spawn_file_actions_adddup2(&actions, theirs.get(), 3);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigfillset(&default_signals);
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int spawned = 0;
  spawner_->run_there([&] { spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ); });
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    console_line("  [READ] cannot start the reader worker " + program + ": " + std::strerror(spawned));
    return nullptr;
  }
  auto worker = std::make_unique<Worker>();
  worker->pid = pid;
  worker->socket = std::move(ours);
  worker->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  worker->env_key = env_key;
  if (worker->pidfd.get() < 0) {
    console_line(std::string("  [READ] cannot watch the reader worker: ") + std::strerror(errno));
    worker->kill_and_reap();
    return nullptr;
  }
  // Bounds from outside, before it is handed anything.
  const rlimit memory{bounds_.memory_mb * MB, bounds_.memory_mb * MB};
  const rlimit no_core{0, 0};
  if (::prlimit(pid, RLIMIT_AS, &memory, nullptr) != 0 || ::prlimit(pid, RLIMIT_CORE, &no_core, nullptr) != 0) {
    console_line(std::string("  [READ] cannot bound the reader worker: ") + std::strerror(errno));
    worker->kill_and_reap();
    return nullptr;
  }
  return worker;
}

void ReaderPool::reap_ended_idle() {
  std::size_t ended = 0;
  {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->ended()) {
        it = idle_.erase(it);
        --alive_;
        ++ended;
      } else {
        ++it;
      }
    }
  }
  if (ended > 0) freed_.notify_all();
}

std::unique_ptr<ReaderPool::Worker> ReaderPool::acquire(const std::string& env_key) {
  std::vector<std::unique_ptr<Worker>> gone;  // reaped outside the lock
  std::unique_ptr<Worker> taken;
  {
    std::unique_lock lock(mutex_);
    for (;;) {
      // Idle workers that ended on their own, or read by another environment, go.
      for (auto it = idle_.begin(); it != idle_.end();) {
        if ((*it)->ended() || (*it)->env_key != env_key) {
          gone.push_back(std::move(*it));
          it = idle_.erase(it);
          --alive_;
        } else {
          ++it;
        }
      }
      if (!idle_.empty()) {
        taken = std::move(idle_.back());
        idle_.pop_back();
        break;
      }
      if (alive_ < max_workers_) {
        ++alive_;
        ++started_;
        break;
      }
      freed_.wait(lock);
    }
  }
  for (const std::unique_ptr<Worker>& worker : gone) worker->kill_and_reap();
  if (taken) return taken;
  std::unique_ptr<Worker> fresh = spawn(env_key);
  if (!fresh) {
    std::lock_guard lock(mutex_);
    --alive_;
    freed_.notify_one();
  }
  return fresh;
}

void ReaderPool::release(std::unique_ptr<Worker> worker, bool keep) {
  if (!keep) worker->kill_and_reap();
  {
    std::lock_guard lock(mutex_);
    if (keep) {
      idle_.push_back(std::move(worker));
    } else {
      --alive_;
      ++replaced_;
    }
  }
  freed_.notify_one();
}

ReaderPool::Counts ReaderPool::counts() const {
  std::lock_guard lock(mutex_);
  Counts counts{alive_, idle_.size(), started_, replaced_, {}};
  for (const std::unique_ptr<Worker>& worker : idle_) counts.idle_pids.push_back(worker->pid);
  return counts;
}

// Reading ------------------------------------------------------------------

readers::ReadResult ReaderPool::read(const std::string& path, const CancelToken* cancel) {
  const std::string suffix = readers::suffix_of(path);
  if (!has_reader(suffix)) return {"", "unsupported"};
  if (read_in_process(suffix)) return readers::read_file(path);
  const readers::ReaderLimits limits = readers::reader_limits();
  std::variant<readers::OpenedFile, readers::LoadError> opened = readers::open_regular_file(path, limits);
  if (const auto* failure = std::get_if<readers::LoadError>(&opened)) {
    // Nothing to parse: the reader words the failure, here, from the failure alone.
    HandedFileScope handed(path, failure->message);
    return readers::read_file(path);
  }
  const readers::OpenedFile& file = std::get<readers::OpenedFile>(opened);
  const FileKey key{static_cast<std::uint64_t>(file.info.st_dev), static_cast<std::uint64_t>(file.info.st_ino),
                    static_cast<std::uint64_t>(file.info.st_size),
                    file.info.st_mtim.tv_sec * 1'000'000'000LL + file.info.st_mtim.tv_nsec,
                    file.info.st_ctim.tv_sec * 1'000'000'000LL + file.info.st_ctim.tv_nsec};
  const std::uint64_t size = static_cast<std::uint64_t>(file.info.st_size);
  if (std::optional<std::string> reason = remembered(key, bounds_.cpu_limit_for(size))) return failed(*reason);
  return read_in_worker(path, file.fd.get(), size, key, limits.max_text_bytes + REPLY_OVERHEAD_BYTES, cancel);
}

readers::ReadResult ReaderPool::read_in_worker(const std::string& path, int fd, std::uint64_t size,
                                               const FileKey& key, std::size_t max_reply_bytes,
                                               const CancelToken* cancel) {
  const std::string env_key = reading_environment();
  const std::uint64_t cpu_limit = bounds_.cpu_limit_for(size);
  const std::uint64_t deadline_seconds = bounds_.deadline_for(size);
  reader_wire::Request request{path, static_cast<std::uint64_t>(static_cast<double>(cpu_limit) * OCR_SHARE_OF_CPU)};
  const std::string payload = reader_wire::encode(request);
  // A worker that ended while it waited is no fault of this file: another takes it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::unique_ptr<Worker> worker = acquire(env_key);
    if (!worker) return failed("the reader could not start");
    const rlim_t used = static_cast<rlim_t>(std::ceil(cpu_seconds_of(worker->pid)));
    const rlimit cpu{used + cpu_limit, RLIM_INFINITY};
    if (::prlimit(worker->pid, RLIMIT_CPU, &cpu, nullptr) != 0 ||
        !reader_wire::send_frame(worker->socket.get(), payload, fd)) {
      release(std::move(worker), false);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(deadline_seconds);
    std::string answer;
    // The worker says it took the file (an empty frame). One that ended
    // before (an idle worker that died after its last answer) did so
    // through no fault of this file: another worker takes it.
    reader_wire::Received received = reader_wire::receive_frame(worker->socket.get(), answer, nullptr,
                                                                reader_wire::ReceiveLimits{0, deadline, cancel});
    if (received == reader_wire::Received::closed) {
      release(std::move(worker), false);
      continue;
    }
    if (received == reader_wire::Received::frame) {
      received = reader_wire::receive_frame(worker->socket.get(), answer, nullptr,
                                            reader_wire::ReceiveLimits{max_reply_bytes, deadline, cancel});
    }
    if (received == reader_wire::Received::cancelled) {
      release(std::move(worker), false);
      throw Cancelled();
    }
    std::optional<reader_wire::Reply> reply;
    if (received == reader_wire::Received::frame) reply = reader_wire::decode_reply(std::move(answer));
    if (reply) {
      for (const std::string& note : reply->notes) console_line(note);
      const bool keep = reply->resident_kb * 1024 < bounds_.memory_mb * MB / RECYCLE_SHARE_DIVISOR;
      release(std::move(worker), keep);
      return {std::move(reply->text), std::move(reply->tag)};
    }
    // A frame that is no reply counts as what a reader that answers nonsense is.
    const int how = received == reader_wire::Received::frame ? static_cast<int>(reader_wire::Received::failed)
                                                              : static_cast<int>(received);
    const Failure failure = failure_of(*worker, how, cpu_limit, used, deadline_seconds, deadline);
    release(std::move(worker), false);
    if (failure.files_fault) remember(key, Refusal{path, failure.reason, bounds_.memory_mb, cpu_limit});
    return failed(failure.reason);
  }
  return failed("the reader could not start");
}

ReaderPool::Failure ReaderPool::failure_of(Worker& worker, int received, std::uint64_t cpu_limit,
                                           std::uint64_t cpu_used_before, std::uint64_t deadline_seconds,
                                           std::chrono::steady_clock::time_point deadline) {
  using reader_wire::Received;
  const std::string time_limit = "the reader passed its time limit of ";
  // At the deadline the file is at fault only when the worker was reading
  // all along: one stopped, or starved by a busy machine, is tried again.
  const auto past_deadline = [&] {
    const double spent = cpu_seconds_of(worker.pid) - static_cast<double>(cpu_used_before);
    worker.kill_and_reap();
    return Failure{time_limit + std::to_string(deadline_seconds) + " s", spent * 2 >= static_cast<double>(cpu_limit)};
  };
  if (received == static_cast<int>(Received::timed_out)) return past_deadline();
  // It closed its end: it is ending, or it went astray and the deadline ends it.
  if (received != static_cast<int>(Received::closed) || !worker.wait_for_end(deadline)) {
    if (std::chrono::steady_clock::now() >= deadline) return past_deadline();
    worker.kill_and_reap();
    return {"the reader ended without an answer (a malformed reply)", false};
  }
  const int status = worker.reap();
  if (WIFSIGNALED(status)) {
    const int signal_number = WTERMSIG(status);
    if (signal_number == SIGXCPU) return {time_limit + std::to_string(cpu_limit) + " s", true};
    // A kill or a stop from outside (a user, the system short of memory) may
    // have nothing to do with the file.
    return {crashed_reason(signal_number), is_fault_signal(signal_number)};
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == WORKER_EXIT_MEMORY) {
    return {"the reader passed its memory limit of " + std::to_string(bounds_.memory_mb) + " MB", true};
  }
  // A worker that could not start or ended on its own is no verdict on the file.
  return {"the reader ended without an answer (exit " + std::to_string(code) + ")", false};
}

// Files that passed a bound -------------------------------------------------

std::optional<std::string> ReaderPool::remembered(const FileKey& key, std::uint64_t cpu_limit) {
  std::lock_guard lock(refusals_mutex_);
  take_changed_file_locked();
  const auto found = refusals_.find(key);
  if (found == refusals_.end()) return std::nullopt;
  // Wider bounds than the ones it passed may read it now.
  if (found->second.memory_mb < bounds_.memory_mb || found->second.cpu_seconds < cpu_limit) return std::nullopt;
  return found->second.reason;
}

namespace {

Json refusal_json(const auto& key, const auto& refusal) {
  return Json{{"device", key.device},          {"inode", key.inode},
              {"size", key.size},              {"modified_ns", key.modified_ns},
              {"changed_ns", key.changed_ns},  {"path", refusal.path},
              {"reason", refusal.reason},      {"memory_mb", refusal.memory_mb},
              {"cpu_seconds", refusal.cpu_seconds}};
}

// What identifies one state of the kept file; nullopt while there is none.
template <typename Stamp>
std::optional<Stamp> stamp_of(const struct stat& info) {
  return Stamp{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
               static_cast<std::uint64_t>(info.st_size),
               info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

// The entries of the kept file, at most MAX_REFUSALS, and the state they
// were read in; nothing of what does not read. Only a regular file of
// sound size is read (a pipe in its place would block).
template <typename Stamp, typename Key, typename Refusal>
std::optional<Stamp> read_refusals(const std::filesystem::path& file, std::map<Key, Refusal>& into) {
  into.clear();
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat info{};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return std::nullopt;
  const std::optional<Stamp> stamp = stamp_of<Stamp>(info);
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > MAX_REFUSALS_FILE_BYTES) return stamp;
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  const std::optional<Json> parsed = parse_json(text);
  if (!parsed || !parsed->is_array()) return stamp;
  for (const Json& entry : *parsed) {
    if (into.size() >= MAX_REFUSALS) break;
    try {
      Key key{entry.at("device").get<std::uint64_t>(), entry.at("inode").get<std::uint64_t>(),
              entry.at("size").get<std::uint64_t>(), entry.at("modified_ns").get<std::int64_t>(),
              entry.at("changed_ns").get<std::int64_t>()};
      into.try_emplace(key, Refusal{entry.at("path").get<std::string>(), entry.at("reason").get<std::string>(),
                                    entry.at("memory_mb").get<std::uint64_t>(),
                                    entry.at("cpu_seconds").get<std::uint64_t>()});
    } catch (const std::exception&) {
      // An entry another version wrote, or a damaged one: left out.
    }
  }
  return stamp;
}

}  // namespace

void ReaderPool::take_changed_file_locked() {
  if (refusals_file_.empty()) return;
  struct stat info{};
  const std::optional<FileStamp> now =
      ::stat(refusals_file_.c_str(), &info) == 0 ? stamp_of<FileStamp>(info) : std::nullopt;
  if (now == refusals_stamp_) return;
  // Deleted (to try them all again), or written by another program on the
  // same data folder: the file is what holds.
  refusals_stamp_ = read_refusals<FileStamp>(refusals_file_, refusals_);
}

void ReaderPool::remember(const FileKey& key, Refusal refusal) {
  std::filesystem::path file;
  {
    std::lock_guard lock(refusals_mutex_);
    refusals_.insert_or_assign(key, refusal);
    while (refusals_.size() > MAX_REFUSALS) refusals_.erase(refusals_.begin());
    file = refusals_file_;
  }
  if (file.empty()) return;
  // Written outside the lock that reads take: read, added to, written whole.
  std::lock_guard saving(refusals_save_mutex_);
  std::map<FileKey, Refusal> kept;
  read_refusals<FileStamp>(file, kept);
  kept.insert_or_assign(key, std::move(refusal));
  while (kept.size() > MAX_REFUSALS) kept.erase(kept.begin());
  Json all = Json::array();
  for (const auto& [kept_key, kept_refusal] : kept) all.push_back(refusal_json(kept_key, kept_refusal));
  try {
    write_file_atomic(file, dumps(all), 0600, Durability::unsynced);
  } catch (const std::exception& error) {
    console_line(std::string("  [READ] cannot keep the files the readers refused: ") + error.what());
    return;
  }
  std::lock_guard lock(refusals_mutex_);
  struct stat info{};
  if (file == refusals_file_ && ::stat(file.c_str(), &info) == 0) {
    refusals_ = std::move(kept);
    refusals_stamp_ = stamp_of<FileStamp>(info);
  }
}

void ReaderPool::keep_refusals_in(const std::filesystem::path& file) {
  std::lock_guard lock(refusals_mutex_);
  refusals_file_ = file;
  refusals_stamp_ = read_refusals<FileStamp>(file, refusals_);
}

// The process's pool -------------------------------------------------------

std::filesystem::path find_worker_program() {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    std::filesystem::path beside = self.parent_path() / "zirn-read-worker";
    if (std::filesystem::exists(beside, error)) return beside;
  }
  return ZIRN_READ_WORKER_BUILT;
}

namespace {

// The process's pool: bounds from the environment, and the test hook (see
// the header).
ReaderPool::Options process_pool_options() {
  ReaderPool::Options options;
  if (std::optional<std::string> program = env_var(TEST_WORKER_VARIABLE)) {
    options.worker_program = *program;
    options.bounds.deadline_slack_seconds = 0;
  }
  return options;
}

}  // namespace

ReaderPool& reader_pool() {
  // Never destroyed: threads of the program may read until it ends, and its
  // workers die with it.
  static ReaderPool* const pool = new ReaderPool(process_pool_options());
  return *pool;
}

readers::ReadResult read_document(const std::string& path, const CancelToken* cancel) {
  return reader_pool().read(path, cancel);
}

}  // namespace zirn
