/*
 * Runs a program and collects its output. spawn starts it through posix_spawnp with stdin on
 * /dev/null, stdout and stderr on pipes, and the chosen descriptors placed at 3 and up, in a
 * process group of its own. collect then keeps the last bytes of both streams until they close or
 * the timeout passes. The order in run_process matters: the parent closes its write ends right
 * after spawning so that end of file arrives when the child closes, kills the group on time-out,
 * closes the read ends, reaps the child, then trims the tails to their limit.
 */
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>

extern char** environ;

namespace zirn {
namespace {

class Pipe {
 public:
  // O_CLOEXEC keeps the pipe ends out of the child except where spawn dup2's them. On failure both
  // ends are -1, so ok() needs to check only one.
  Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int fds_[2];
};

// Keeps the last `limit` bytes of a stream.
struct TailBuffer {
  std::string& text;
  bool& truncated;
  std::size_t limit;
  // Trimming waits until the text exceeds twice the limit plus 64 KiB, so the erase runs rarely.
  // With a limit of 1000, text grows to 67537 bytes before it is cut back to 1000. The final
  // trim() in run_process enforces the limit exactly.
  void append(const char* data, std::size_t size) {
    text.append(data, size);
    if (text.size() > 2 * limit + 65536) trim();
  }
  void trim() {
    if (text.size() <= limit) return;
    text.erase(0, text.size() - limit);
    truncated = true;
  }
};

// "PATH=/bin" names PATH, while "PATHX=1" and a bare "PATH" without '=' do not.
bool names_variable(std::string_view item, std::string_view name) {
  return item.size() > name.size() && item.substr(0, name.size()) == name && item[name.size()] == '=';
}

// Inherited entries whose names appear in env_set or env_unset are dropped, then every env_set
// pair is appended. A name present in both lists therefore ends up set.
std::vector<std::string> build_environment(const ProcessOptions& options) {
  std::vector<std::string> env;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    bool dropped = false;
    for (const auto& [name, value] : options.env_set) dropped = dropped || names_variable(item, name);
    for (const std::string& name : options.env_unset) dropped = dropped || names_variable(item, name);
    if (!dropped) env.emplace_back(item);
  }
  for (const auto& [name, value] : options.env_set) env.push_back(name + "=" + value);
  return env;
}

// The pointers refer into `strings` and end with the null the exec interface requires. The vector
// must stay unchanged and alive until the spawn call.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (std::string& text : strings) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

// Copies of the descriptors to hand on, above every number the child will
// take them as (3 up to 3 + count), so that putting one in place never
// overwrites another not yet placed. Closed when it goes.
class HandedFds {
 public:
  // Example: for pass_fds {4, 3}, lowest is 5, so both copies get numbers of 5 or more before they
  // are dup2'd onto 3 and 4. If a dup fails, the copies made so far are closed by the destructor.
  explicit HandedFds(const std::vector<int>& fds) {
    const int lowest = 3 + static_cast<int>(fds.size());
    for (const int fd : fds) {
      const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, lowest);
      if (copy < 0) {
        error_ = errno;
        return;
      }
      copies_.push_back(copy);
    }
  }
  ~HandedFds() {
    for (const int copy : copies_) ::close(copy);
  }
  HandedFds(const HandedFds&) = delete;
  HandedFds& operator=(const HandedFds&) = delete;
  int error() const { return error_; }
  const std::vector<int>& copies() const { return copies_; }

 private:
  std::vector<int> copies_;
  int error_ = 0;
};

// Spawns the child; returns its pid or -1 with `error` set.
pid_t spawn(const ProcessOptions& options, Pipe& out, Pipe& err, std::string& error) {
  HandedFds handed(options.pass_fds);
  if (handed.error() != 0) {
    error = "cannot hand a descriptor to " + options.argv[0] + ": " + std::strerror(handed.error());
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write_end(), 1);
  posix_spawn_file_actions_adddup2(&actions, err.write_end(), 2);
  // dup2 onto another number clears close-on-exec on the child's copy.
  for (std::size_t idx = 0; idx < handed.copies().size(); ++idx) {
    posix_spawn_file_actions_adddup2(&actions, handed.copies()[idx], 3 + static_cast<int>(idx));
  }
  // Closes every other descriptor in the child from the first number above the handed ones.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(handed.copies().size()));
  std::string cwd = options.cwd ? options.cwd->string() : std::string();
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());

  sigset_t no_signals, default_signals;
  sigemptyset(&no_signals);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  // The child starts with no signals blocked and with SIGPIPE, SIGINT and SIGTERM at their
  // defaults, because a disposition the parent set to ignore would otherwise survive exec.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  // Process group 0 makes the child the leader of a new group whose id is its pid, which
  // kill(-pid) relies on.
  posix_spawnattr_setpgroup(&attributes, 0);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  // A copy, because pointers() needs mutable strings and options is const.
  std::vector<std::string> argv_strings = options.argv;
  std::vector<char*> argv = pointers(argv_strings);
  std::vector<std::string> env_strings = build_environment(options);
  std::vector<char*> envp = pointers(env_strings);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    error = "cannot start " + options.argv[0] + ": " + std::strerror(rc);
    // posix_spawn gives the same errno for a working folder it can't enter
    // as for a missing program: name the folder when that is the cause.
    std::error_code ec;
    if (options.cwd && !std::filesystem::is_directory(*options.cwd, ec)) {
      error = "cannot start " + options.argv[0] + " in " + cwd + ": no such folder";
    }
    return -1;
  }
  return pid;
}

// Reads both pipes until they close or the deadline passes; true on time-out.
bool collect(Pipe& out, Pipe& err, TailBuffer& out_tail, TailBuffer& err_tail, double timeout_seconds) {
  using Clock = std::chrono::steady_clock;
  // When timeout_seconds is 0 or less, the deadline is never used and poll waits without limit.
  auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeout_seconds));
  char buffer[65536];
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    int wait_ms = -1;
    if (timeout_seconds > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return true;
      // The wait is capped at 2^30 ms so it fits poll's int argument.
      wait_ms = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    // A pipe already closed has fd -1, which poll ignores and leaves with revents 0, so the loop
    // skips it.
    pollfd fds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
    int ready = ::poll(fds, 2, wait_ms);
    // A poll error other than EINTR ends collection as if the streams had closed, not as a
    // time-out.
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    Pipe* pipes[2] = {&out, &err};
    TailBuffer* tails[2] = {&out_tail, &err_tail};
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        tails[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pipes[i]->close_read();
      }
    }
  }
  return false;
}

void wait_for(pid_t pid, ProcessResult& result) {
  int status = 0;
  // waitpid is retried when a signal interrupts it. On any other failure, exit_code and signal are
  // left as they were.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
  if (WIFEXITED(status)) {
    result.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
}

}  // namespace

ProcessResult run_process(const ProcessOptions& options) {
  ProcessResult result;
  if (options.argv.empty() || options.argv[0].empty()) {
    result.error = "no program given";
    return result;
  }
  Pipe out, err;
  if (!out.ok() || !err.ok()) {
    result.error = std::string("cannot create pipes: ") + std::strerror(errno);
    return result;
  }
  pid_t pid = spawn(options, out, err, result.error);
  if (pid < 0) return result;
  result.started = true;
  out.close_write();
  err.close_write();

  std::size_t limit = options.max_output_bytes;
  TailBuffer out_tail{result.out, result.out_truncated, limit};
  TailBuffer err_tail{result.err, result.err_truncated, limit};
  result.timed_out = collect(out, err, out_tail, err_tail, options.timeout_seconds);
  if (result.timed_out) {
    ::kill(-pid, SIGKILL);  // the whole group: grandchildren holding the pipes go too
    ::kill(pid, SIGKILL);
  }
  // Closing the read ends before waiting means nothing left writing can block on a full pipe while
  // waitpid runs.
  out.close_read();
  err.close_read();
  wait_for(pid, result);
  out_tail.trim();
  err_tail.trim();
  if (result.timed_out) {
    char text[64];
    // %g keeps the text short: 2.5 gives "timed out after 2.5 s" and 30 gives "timed out after 30
    // s".
    std::snprintf(text, sizeof text, "timed out after %g s", options.timeout_seconds);
    result.error = text;
  }
  return result;
}

}  // namespace zirn
