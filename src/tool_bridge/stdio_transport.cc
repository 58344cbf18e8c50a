/*
 * Carries newline-delimited JSON between a client and the McpServer over private copies of stdin
 * and stdout. claim_stdio moves the protocol onto descriptors numbered 3 or above and repoints fd
 * 0 and fd 1. serve_stdio then reads input in 64 KiB chunks, splits it at "\n", and hands each
 * line to the server with a sink that writes replies through one shared LineWriter. A line past
 * MAX_MESSAGE_BYTES is answered with one parse error, and the rest of it is skipped.
 */
#include "tool_bridge/stdio_transport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "common/console.h"
#include "tool_bridge/mcp_server.h"

namespace zirn {

namespace {

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

int private_copy(int fd) {
  // Takes the lowest free descriptor from 3 up, so the copy is never 0, 1 or 2, and close-on-exec
  // keeps child processes from inheriting it.
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) fail("dup");
  return copy;
}

// Writes one message line whole; several threads may reply at once.
class LineWriter {
 public:
  explicit LineWriter(int fd) : fd_(fd) {}
  // The lock keeps concurrent replies from interleaving; short writes resume where they stopped,
  // and EINTR retries.
  void write_line(const std::string& text) {
    std::lock_guard lock(mutex_);
    if (broken_) return;
    std::string line = text + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t written = ::write(fd_, line.data() + done, line.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        broken_ = true;  // the client is gone; later replies are dropped
        return;
      }
      done += static_cast<std::size_t>(written);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
  bool broken_ = false;  // GUARDED_BY(mutex_)
};

void handle_line(McpServer& server, std::string_view line, const ReplySink& sink) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return;
  server.handle_text(line, sink);
}

}  // namespace

StdioChannel claim_stdio() {
  // Flushed while fd 1 still points at the original output, so buffered text is not written to
  // stderr later.
  std::fflush(stdout);
  StdioChannel channel;
  channel.in_fd = private_copy(STDIN_FILENO);
  channel.out_fd = private_copy(STDOUT_FILENO);
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) fail("dup2");
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0) fail("open /dev/null");
  if (::dup2(null_fd, STDIN_FILENO) < 0) fail("dup2");
  ::close(null_fd);
  return channel;
}

void serve_stdio(McpServer& server, const StdioChannel& channel) {
  auto writer = std::make_shared<LineWriter>(channel.out_fd);
  const ReplySink sink = [writer](const Json& message) { writer->write_line(dumps(message)); };
  std::string pending;
  bool skipping = false;  // inside a line that was too long
  char buffer[1 << 16];
  while (true) {
    const ssize_t got = ::read(channel.in_fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    std::size_t start = 0;
    for (std::size_t idx = 0; idx < static_cast<std::size_t>(got); ++idx) {
      if (buffer[idx] != '\n') continue;
      if (!skipping) {
        pending.append(buffer + start, idx - start);
        handle_line(server, pending, sink);
      }
      pending.clear();
      skipping = false;
      start = idx + 1;
    }
    if (!skipping) pending.append(buffer + start, static_cast<std::size_t>(got) - start);
    // Checked after each chunk: a 100 MiB line draws one error, and skipping then ignores its
    // bytes until the next "\n".
    if (pending.size() > MAX_MESSAGE_BYTES) {
      sink(rpc_error(nullptr, PARSE_ERROR, "Message too long"));
      pending.clear();
      skipping = true;
    }
  }
  if (!skipping) handle_line(server, pending, sink);  // a last line without "\n"
  // Input has ended, but replies to queued calls may still be on their way.
  server.drain();
}

}  // namespace zirn
