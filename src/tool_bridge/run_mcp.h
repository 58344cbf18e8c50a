#pragma once
// The tool bridge program: its service objects, the MCP server with the
// catalog, and one transport, served until the client goes away.
//
// `initialize`, `ping` and the lists are answered from the first message
// on; initialisation (which may wait a minute for a large corpus to index)
// runs beside them, and tool calls wait for it. The start line
// "ZIRN tool_bridge starting (transport=...)..." goes to standard error once
// initialisation has finished; a failed initialisation is reported there and
// tried again by the next tool call.

#include <string>

#include "tool_bridge/bridge_services.h"
#include "tool_bridge/sse_transport.h"
#include "tool_bridge/stdio_transport.h"

namespace zirn {

struct McpOptions {
  std::string transport = "stdio";  // "stdio" or "sse"
  SseOptions sse;
  BridgeConfig bridge;
};

// Serves until standard input ends (stdio) or SIGINT/SIGTERM (sse), then
// waits for the start-up's initialisation (less its wait on indexing and
// its choice of LLM);
// the process's exit status: 1 when the last initialisation failed and none
// succeeded. `channel` is the one claim_stdio() made (stdio).
// Throws std::invalid_argument for an unknown transport, std::runtime_error
// when the SSE address can't be bound, and what
// BridgeServices::make_data_dir() throws for a data folder that can't be
// made (before anything is served).
int run_mcp(const McpOptions& options, const StdioChannel& channel = {});

}  // namespace zirn
