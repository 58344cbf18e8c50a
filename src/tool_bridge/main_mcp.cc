// zirn-mcp: the ZIRN tools for AI agents over the Model Context Protocol.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>

#include "common/console.h"
#include "common/program_args.h"
#include "common/secret_env.h"
#include "common/text.h"
#include "tool_bridge/run_mcp.h"

namespace {

// Printed in full for help and after every argument error.
constexpr const char* USAGE =
    "Usage: zirn-mcp [--sse [--host HOST] [--port PORT]] [--data-dir DIR]\n"
    "\n"
    "Serves the ZIRN tools (search, query, ingest, sources, weights, authority,\n"
    "memories, working memory, statistics) to an MCP client.\n"
    "\n"
    "  (no option)      stdio: one JSON-RPC message per line on standard input and\n"
    "                   output; this is what MCP clients start. Logs go to standard error.\n"
    "  --sse            HTTP with server-sent events: GET /sse, POST /messages/\n"
    "  --host HOST      address to listen on with --sse (default 127.0.0.1; any other\n"
    "                   address is reachable from other machines: there is no login)\n"
    "  --port PORT      port for --sse (default 8000; 0 picks a free one)\n"
    "  --data-dir DIR   the data folder (default $ZIRN_DATA_DIR, else ~/.zirn); give the\n"
    "                   server's folder to share its corpus\n"
    "  -h, --help       this text\n";

// Used for a known option with a bad or missing value; unknown options go to zirn::usage_error
// instead.
int usage_error(const std::string& message) {
  std::fprintf(stderr, "zirn-mcp: %s\n\n%s", message.c_str(), USAGE);
  return zirn::EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  zirn::keep_memory_private();
  zirn::take_secrets_from_environment();
  if (zirn::wants_help(argc, argv)) {
    std::fputs(USAGE, stdout);
    return 0;
  }
  zirn::McpOptions options;
  for (int idx = 1; idx < argc; ++idx) {
    const std::string arg = argv[idx];
    // Consumes the next argument by advancing idx, so "--port 80" takes two slots; returns nullptr
    // when the option is the last argument.
    auto value = [&]() -> const char* { return idx + 1 < argc ? argv[++idx] : nullptr; };
    // Options may come in any order, and --host and --port are stored even without --sse.
    if (arg == "--sse") {
      options.transport = "sse";
    } else if (arg == "--host") {
      const char* host = value();
      // An empty host is refused here, while an empty --data-dir passes and meets only the
      // bridge's empty-folder check.
      if (!host || !*host) return usage_error("--host needs an address");
      options.sse.host = host;
    } else if (arg == "--port") {
      const char* port = value();
      auto number = port ? zirn::parse_py_int(port) : std::nullopt;
      // Port 0 is accepted; a missing value or text that parse_py_int can't read also lands here.
      if (!number || *number < 0 || *number > 65535) return usage_error("--port needs a number from 0 to 65535");
      options.sse.port = static_cast<int>(*number);
    } else if (arg == "--data-dir") {
      const char* dir = value();
      if (!dir) return usage_error("--data-dir needs a folder");
      options.bridge.data_dir = dir;
    } else {
      return zirn::usage_error(std::cerr, "zirn-mcp", arg, USAGE);
    }
  }
  try {
    zirn::StdioChannel channel;
    // Standard input and output are claimed only for the stdio transport; with --sse the channel
    // stays default-constructed.
    if (options.transport == "stdio") channel = zirn::claim_stdio();
    return zirn::run_mcp(options, channel);
  } catch (const std::exception& error) {
    // Any exception escaping the server ends the process with status 1 after one console line.
    zirn::console_error(std::string("zirn-mcp: ") + error.what());
    return 1;
  }
}
