#include "tool_bridge/run_mcp.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "common/console.h"
#include "common/thread_pool.h"
#include "corpus_keeper/corpus_keeper.h"
#include "ranking/stages.h"
#include "services/llm_choice.h"
#include "tool_bridge/mcp_server.h"
#include "tool_bridge/tool_catalog.h"

namespace zirn {

namespace {

// How long a session's end waits for a start-up that has not finished: as
// long as the corpus database waits for another writer (the start-up would
// wait for another process's lock on sources.json without end).
constexpr std::chrono::seconds EXIT_WAIT{5};

bool loopback(const std::string& host) { return host == "127.0.0.1" || host == "localhost" || host == "::1"; }

sigset_t stop_signals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Serves on `transport`, bound to `port` already; a stop signal runs
// `on_stop` and ends the serving.
int serve_sse(SseTransport& transport, int port, const SseOptions& options, const std::function<void()>& on_stop) {
  if (!loopback(options.host)) {
    console_error("WARNING: the MCP server listens on " + options.host +
                  " beyond this machine; it has no authentication and its tools read local files.");
  }
  console_error("ZIRN MCP over SSE: http://" + (options.host.find(':') != std::string::npos ? "[" + options.host + "]" : options.host) +
                ":" + std::to_string(port) + "/sse");
  const sigset_t signals = stop_signals();
  std::atomic<bool> served_out{false};
  std::thread stopper([&transport, &on_stop, &served_out, signals] {
    int received = 0;
    if (sigwait(&signals, &received) != 0 || served_out) return;
    on_stop();
    transport.stop();
  });
  const bool served = transport.serve();
  served_out = true;  // the signal below only wakes the stopper
  pthread_kill(stopper.native_handle(), SIGTERM);
  stopper.join();
  return served ? 0 : 1;
}

}  // namespace

int run_mcp(const McpOptions& options, const StdioChannel& channel) {
  if (options.transport != "stdio" && options.transport != "sse") {
    throw std::invalid_argument("Unknown transport: " + options.transport + " (use stdio or sse)");
  }
  // Signals reach the SSE stopper thread only, whatever thread they hit.
  if (options.transport == "sse") {
    const sigset_t signals = stop_signals();
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  }
  register_ranking_stages();
  register_builtin_backend();
  BridgeServices bridge(options.bridge);
  ToolRegistry registry;
  register_bridge_catalog(registry, bridge);

  std::thread init;
  std::promise<void> init_done;
  int status = 0;
  {
    McpServer server(bridge_identity(), registry, [&bridge] { bridge.ensure_init(); });
    // Bound before initialisation starts: a port that can't be had ends the
    // program here, with the reason, while no other thread runs.
    std::optional<SseTransport> transport;
    int port = 0;
    if (options.transport == "sse") {
      transport.emplace(server, options.sse);
      port = transport->bind();
    }
    // A data folder that can't be made ends the program here, with the
    // reason; the port is checked first, so a start without it makes none.
    bridge.make_data_dir();
    init = start_thread("zirn-mcp-init", [&] {
      try {
        bridge.ensure_init();
        console_error("ZIRN tool_bridge starting (transport=" + options.transport + ")...");
      } catch (const std::exception& error) {
        console_error(std::string("ZIRN tool_bridge initialisation failed: ") + error.what());
      }
      init_done.set_value();
    });
    // A stop signal cancels the calls under way: the replies still go out,
    // without waiting for an ingest or a read to run its course.
    status = transport ? serve_sse(*transport, port, options.sse, [&bridge] { bridge.cancel_work(); })
                       : (serve_stdio(server, channel), 0);
    transport.reset();
    server.drain();
  }
  // Every reply is out. The start-up is waited for, less what only serves
  // later calls, so a corpus that can't be opened is known however soon the
  // session ended.
  bridge.prepare_for_exit();
  if (init_done.get_future().wait_for(EXIT_WAIT) == std::future_status::timeout) {
    // The start-up thread is left where it waits: nothing has been written.
    console_error("zirn-mcp: ended without initialising: the start-up still waited " +
                  std::to_string(EXIT_WAIT.count()) +
                  " s after the session ended (does another process hold the data folder's sources.json.lock?)");
    std::fflush(nullptr);
    std::_Exit(status == 0 ? 1 : status);
  }
  init.join();
  // A session that never had the services has failed, however it ended.
  if (std::optional<std::string> failure = bridge.init_failure()) {
    console_error("zirn-mcp: ended without initialising: " + *failure);
    status = status == 0 ? 1 : status;
  }
  // The keeper's indexing may still run for a while; nothing is written
  // then, so the process may end as is (the corpus database is consistent
  // after every commit).
  if (bridge.initialized() && bridge.keeper().indexing()) {
    std::fflush(nullptr);
    std::_Exit(status);
  }
  return status;
}

}  // namespace zirn
