#include "ingest/reader_worker.h"

#include <malloc.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <new>
#include <optional>

#include "common/console.h"
#include "ingest/checked_open.h"
#include "ingest/ocr/ocr_budget.h"
#include "ingest/reader_wire.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/registry.h"

namespace zirn {
namespace {

constexpr int SOCKET_FD = 3;
constexpr std::size_t MAX_REQUEST_BYTES = 1u << 20;

// The console lines of the read under way; only the reading thread writes.
std::vector<std::string>* job_notes = nullptr;

void keep_note(std::string_view line) {
  if (job_notes != nullptr) job_notes->emplace_back(line);
}

[[noreturn]] void on_allocation_failure() { ::_exit(WORKER_EXIT_MEMORY); }

// A library that meets a failed allocation under the memory limit aborts or
// follows a null pointer; errno still says why (a read starts with it 0).
void on_fatal_signal(int signal_number) {
  if (errno == ENOMEM) ::_exit(WORKER_EXIT_MEMORY);
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void install_fatal_handlers() {
  // Its own stack: a stack overflow leaves none to run on.
  static char alternate[64 * 1024];
  stack_t stack{};
  stack.ss_sp = alternate;
  stack.ss_size = sizeof alternate;
  ::sigaltstack(&stack, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (const int signal_number : {SIGABRT, SIGSEGV, SIGBUS}) ::sigaction(signal_number, &action, nullptr);
}

std::uint64_t resident_kb() {
  std::FILE* statm = std::fopen("/proc/self/statm", "re");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (got != 2) return 0;
  return resident * static_cast<unsigned long long>(::sysconf(_SC_PAGESIZE)) / 1024;
}

readers::ReadResult read_one(const std::string& path, const ExtraReaders& extra) {
  const std::string_view name = readers::file_name_of(path);
  const std::string_view stem = name.substr(0, name.size() - readers::suffix_of(path).size());
  for (const auto& [extra_stem, reader] : extra) {
    if (extra_stem == stem) return reader(path);
  }
  return readers::read_file(path);
}

reader_wire::Reply read_request(const reader_wire::Request& request, int fd, const ExtraReaders& extra) {
  reader_wire::Reply reply;
  job_notes = &reply.notes;
  readers::cap_ocr_file_time(std::chrono::seconds(request.ocr_seconds));
  errno = 0;
  readers::ReadResult result;
  {
    HandedFileScope handed(request.path, fd);
    result = read_one(request.path, extra);
  }
  job_notes = nullptr;
  reply.tag = std::move(result.tag);
  reply.text = std::move(result.text);
  return reply;
}

int serve(const ExtraReaders& extra) {
  for (;;) {
    std::string payload;
    UniqueFd fd;
    const reader_wire::Received got =
        reader_wire::receive_frame(SOCKET_FD, payload, &fd, reader_wire::ReceiveLimits{MAX_REQUEST_BYTES});
    if (got == reader_wire::Received::closed) return 0;
    if (got != reader_wire::Received::frame) return WORKER_EXIT_PROTOCOL;
    const std::optional<reader_wire::Request> request = reader_wire::decode_request(payload);
    if (!request || fd.get() < 0) return WORKER_EXIT_PROTOCOL;
    // Taken: from here on an end without an answer is this file's doing.
    if (!reader_wire::send_frame(SOCKET_FD, "")) return 0;
    reader_wire::Reply reply = read_request(*request, fd.get(), extra);
    fd = UniqueFd();  // the file is let go before the answer
    ::malloc_trim(0);
    reply.resident_kb = resident_kb();
    if (!reader_wire::send_reply(SOCKET_FD, reply)) return 0;
  }
}

std::optional<pid_t> parent_of(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view text(argv[1]);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (error != std::errc() || end != text.data() + text.size() || pid <= 1) return std::nullopt;
  return pid;
}

}  // namespace

int run_reader_worker(int argc, char** argv, const ExtraReaders& extra) {
  const std::optional<pid_t> parent = parent_of(argc, argv);
  if (!parent) {
    std::fputs("zirn-read-worker: started by ZIRN's reader pool, not by hand\n", stderr);
    return WORKER_EXIT_USAGE;
  }
  // Dies with the thread that started it (a pool's own, that lives as long
  // as the pool's program); a parent gone before this line is seen below.
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != *parent) return WORKER_EXIT_USAGE;
  // No core files: a hostile file may crash workers over and over.
  ::prctl(PR_SET_DUMPABLE, 0);
  std::set_new_handler(on_allocation_failure);
  install_fatal_handlers();
  set_console_sink(keep_note);
  return serve(extra);
}

}  // namespace zirn
