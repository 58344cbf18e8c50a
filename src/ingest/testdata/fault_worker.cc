// zirn-read-worker-faults: a reader worker for tests, with readers that
// fail as no real reader should, chosen by the file's name before its
// suffix (the suffix must be one the pool hands to workers, e.g. ".json"):
//   crash    dies of SIGSEGV            abort   aborts
//   spin     spins on the CPU           sleep   sleeps without using the CPU
//   swell    allocates without bound (operator new)
//   grow     allocates without bound (malloc, touching each block)
//   exit     exits 3 in the middle of the read
//   fds      answers with the descriptors it holds, one line each
//   peek     tries to open the path written in the file, and says what came of it
//   note     writes a console line and answers "noted"
//   cut      sends the first N bytes (N: the file's text) of a whole reply
//            ("whole", tagged "cut", with a note), then dies of SIGSEGV
//   term, kill, stop   get SIGTERM, SIGKILL or SIGSTOP, as from outside
// Any other name is read by the real readers.

#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/console.h"
#include "ingest/reader_wire.h"
#include "ingest/reader_worker.h"
#include "ingest/readers/file_input.h"

namespace {

using zirn::readers::ReadResult;

ReadResult crash(const std::string&) {
  ::raise(SIGSEGV);
  return {"", "crash"};
}

ReadResult abort_now(const std::string&) { std::abort(); }

ReadResult spin(const std::string&) {
  volatile unsigned long long turns = 0;
  for (;;) turns = turns + 1;
}

ReadResult sleep_long(const std::string&) {
  for (;;) ::pause();
}

ReadResult swell(const std::string&) {
  std::list<std::vector<char>> kept;
  for (;;) kept.emplace_back(64u << 20, 'x');
}

ReadResult grow(const std::string&) {
  for (;;) {
    char* block = static_cast<char*>(std::malloc(64u << 20));
    if (block == nullptr) std::abort();  // as a C library without a check would end
    std::memset(block, 'x', 64u << 20);
  }
}

ReadResult exit_early(const std::string&) { ::_exit(3); }

ReadResult list_descriptors(const std::string&) {
  std::string text;
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder == nullptr) return {"", "fds_error"};
  const int own = ::dirfd(folder);
  while (const dirent* entry = ::readdir(folder)) {
    if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == own) continue;
    char target[PATH_MAX] = {};
    const std::string link = std::string("/proc/self/fd/") + entry->d_name;
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
    text += std::string(entry->d_name) + " " + (length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "?") + "\n";
  }
  ::closedir(folder);
  return {text, "fds"};
}

ReadResult peek(const std::string& path) {
  const zirn::readers::ReaderLimits limits = zirn::readers::reader_limits();
  auto own = zirn::readers::load_file(path, limits);
  if (auto* failure = std::get_if<zirn::readers::LoadError>(&own)) return {"", "peek_error: " + failure->message};
  std::string other = std::get<std::string>(own);
  while (!other.empty() && (other.back() == '\n' || other.back() == '\r')) other.pop_back();
  auto opened = zirn::readers::load_file(other, limits);
  if (auto* failure = std::get_if<zirn::readers::LoadError>(&opened)) return {"refused: " + failure->message, "peek"};
  return {"read: " + std::get<std::string>(opened), "peek"};
}

ReadResult note(const std::string&) {
  zirn::console_line("  [TEST] a note from the worker");
  return {"noted", "note"};
}

ReadResult cut(const std::string& path) {
  auto own = zirn::readers::load_file(path, zirn::readers::reader_limits());
  if (auto* failure = std::get_if<zirn::readers::LoadError>(&own)) return {"", "cut_error: " + failure->message};
  const std::size_t keep = std::strtoull(std::get<std::string>(own).c_str(), nullptr, 10);
  // The reply as the worker would send it, caught on a socket pair.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return {"", "cut_error: socketpair"};
  zirn::reader_wire::Reply reply{"cut", "whole", {"  [TEST] cut"}, 1};
  zirn::reader_wire::send_reply(pair[0], reply);
  ::close(pair[0]);
  std::string frame;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pair[1], buffer, sizeof buffer)) > 0;) frame.append(buffer, static_cast<std::size_t>(got));
  frame.resize(std::min(frame.size(), keep));
  constexpr int SOCKET_FD = 3;
  for (std::size_t sent = 0; sent < frame.size();) {
    const ssize_t wrote = ::write(SOCKET_FD, frame.data() + sent, frame.size() - sent);
    if (wrote <= 0) break;
    sent += static_cast<std::size_t>(wrote);
  }
  ::raise(SIGSEGV);
  return {"", "cut"};
}

ReadResult term(const std::string&) {
  ::raise(SIGTERM);
  return {"", "term"};
}

ReadResult kill_now(const std::string&) {
  ::raise(SIGKILL);
  return {"", "kill"};
}

ReadResult stop(const std::string&) {
  ::raise(SIGSTOP);
  return {"", "stop"};
}

}  // namespace

int main(int argc, char** argv) {
  const zirn::ExtraReaders extra = {
      {"crash", crash}, {"abort", abort_now}, {"spin", spin}, {"sleep", sleep_long}, {"swell", swell},
      {"grow", grow},   {"exit", exit_early}, {"fds", list_descriptors}, {"peek", peek}, {"note", note},
      {"cut", cut},     {"term", term}, {"kill", kill_now}, {"stop", stop},
  };
  return zirn::run_reader_worker(argc, argv, extra);
}
