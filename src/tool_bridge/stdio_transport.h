#pragma once
// The stdio transport: one JSON message per line on standard input and
// standard output, UTF-8.
//
// Standard output is reserved for the protocol at the descriptor level:
// claim_stdio() moves the protocol onto private descriptors, points fd 1 at
// standard error (so whatever a library or a child process prints lands
// there) and fd 0 at /dev/null (so no child process can swallow protocol
// bytes). Call it first thing in main, before any thread starts.

#include <cstddef>
#include <mutex>
#include <string_view>

namespace zirn {

class McpServer;

struct StdioChannel {
  int in_fd = -1;   // protocol input (close-on-exec)
  int out_fd = -1;  // protocol output (close-on-exec)
};

// Throws std::system_error when the descriptors can't be set up.
StdioChannel claim_stdio();

// Longest message line accepted; a longer one is answered with a parse
// error and skipped.
inline constexpr std::size_t MAX_MESSAGE_BYTES = 64u << 20;

// Reads messages from `channel.in_fd` until end of input, hands each to
// `server`, writes the replies whole, one per line, then waits for queued
// calls to reply. Blank lines and a "\r" before "\n" are tolerated.
void serve_stdio(McpServer& server, const StdioChannel& channel);

}  // namespace zirn
