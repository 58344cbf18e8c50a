#pragma once
// The MCP server over JSON-RPC 2.0, whatever carries the messages.
//
// Requests are answered through the sink given with them, notifications
// are not answered, replies from the client are ignored, and request ids are
// echoed unchanged. `initialize`, `ping`, `tools/list`, `resources/list`
// and `resources/templates/list` are answered at once, on the caller's
// thread, so a client never waits on them while the corpus indexes. Tool
// calls and resource reads wait for the bridge's initialisation and run one
// at a time, in arrival order, on the server's own worker thread.
//
// Thread-safety: handle() may be called from any number of threads. Sinks
// are called from the caller's thread or the worker and must be safe there.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/json.h"
#include "tool_bridge/tool_registry.h"

namespace zirn {

// Protocol versions this server speaks, oldest first; the last is offered to
// clients that ask for one it doesn't know.
extern const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS;

// JSON-RPC error codes.
inline constexpr int PARSE_ERROR = -32700;
inline constexpr int INVALID_REQUEST = -32600;
inline constexpr int METHOD_NOT_FOUND = -32601;
inline constexpr int INVALID_PARAMS = -32602;
inline constexpr int INTERNAL_ERROR = -32603;
inline constexpr int RESOURCE_NOT_FOUND = -32002;

struct ServerIdentity {
  std::string name;
  std::string version;
  std::string instructions;
};

// Receives one outgoing message.
using ReplySink = std::function<void(const Json& message)>;

class McpServer {
 public:
  // `before_work` runs before every tool call and resource read (the
  // bridge's initialisation); when it throws, the call fails with its text.
  McpServer(ServerIdentity identity, const ToolRegistry& registry, std::function<void()> before_work);
  // Finishes the queued calls, then stops the worker.
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  // One incoming message as text (a line of the stdio transport, a POST body
  // of SSE). Text that is not JSON is answered with a parse error.
  void handle_text(std::string_view text, const ReplySink& sink);
  void handle(const Json& message, const ReplySink& sink);

  // Blocks until every queued call has sent its reply.
  void drain();

  // A tool call's result as MCP content: the JSON text of `result`.
  static Json tool_result(const Json& result);
  static Json tool_error(const std::string& message);

 private:
  void handle_request(const Json& id, const std::string& method, const Json& params, const ReplySink& sink);
  Json initialize_result(const Json& params) const;
  void call_tool(const Json& id, const Json& params, const ReplySink& sink);
  void read_resource(const Json& id, const Json& params, const ReplySink& sink);
  void enqueue(std::function<void()> work);
  void worker_loop();

  ServerIdentity identity_;
  const ToolRegistry& registry_;
  std::function<void()> before_work_;

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> queue_;  // GUARDED_BY(mutex_)
  bool busy_ = false;                        // GUARDED_BY(mutex_)
  bool stopping_ = false;                    // GUARDED_BY(mutex_)
  std::thread worker_;
};

// {"jsonrpc": "2.0", "id": id, "result": result}
Json rpc_result(const Json& id, Json result);
// {"jsonrpc": "2.0", "id": id, "error": {"code": code, "message": message}}
Json rpc_error(const Json& id, int code, const std::string& message);

}  // namespace zirn
