/*
 * Speaks JSON-RPC 2.0 for MCP. handle_text parses a message, handle checks its shape and id, and
 * handle_request answers the light methods at once through the sink. Tool calls and resource reads
 * are validated first and then queued as closures, which one worker thread runs after
 * before_work_. queue_, busy_ and stopping_ are shared under mutex_: wake_ rouses the worker, and
 * idle_ releases drain().
 */
#include "tool_bridge/mcp_server.h"

#include <algorithm>
#include <exception>

#include "common/console.h"
#include "common/thread_pool.h"

namespace zirn {

const std::vector<std::string> SUPPORTED_PROTOCOL_VERSIONS = {"2024-11-05", "2025-03-26", "2025-06-18",
                                                              "2025-11-25"};

Json rpc_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json rpc_error(const Json& id, int code, const std::string& message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

McpServer::McpServer(ServerIdentity identity, const ToolRegistry& registry, std::function<void()> before_work)
    : identity_(std::move(identity)), registry_(registry), before_work_(std::move(before_work)) {
  // Started in the constructor body, after every member exists; worker_ is declared last.
  worker_ = start_thread("zirn-mcp-tools", [this] { worker_loop(); });
}

McpServer::~McpServer() {
  {
    std::lock_guard lock(mutex_);
    // Set under mutex_ so the worker's wait predicate can't miss it between its check and its
    // sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

Json McpServer::tool_result(const Json& result) {
  // The result goes out as JSON text indented by 2, not as structured content.
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", dumps(result, 2)}}})}, {"isError", false}};
}

Json McpServer::tool_error(const std::string& message) {
  return Json{{"content", Json::array({Json{{"type", "text"}, {"text", message}}})}, {"isError", true}};
}

void McpServer::handle_text(std::string_view text, const ReplySink& sink) {
  std::optional<Json> message = parse_json(text);
  if (!message) {
    sink(rpc_error(nullptr, PARSE_ERROR, "Parse error"));
    return;
  }
  handle(*message, sink);
}

void McpServer::handle(const Json& message, const ReplySink& sink) {
  if (message.is_array()) {
    sink(rpc_error(nullptr, INVALID_REQUEST, "Batches are not supported"));
    return;
  }
  if (!message.is_object()) {
    sink(rpc_error(nullptr, INVALID_REQUEST, "Invalid Request"));
    return;
  }
  const bool has_id = message.contains("id");
  // A present "id": null differs from a missing id: it still counts as a request and gets a reply.
  const Json id = has_id ? message["id"] : Json(nullptr);
  auto method = message.find("method");
  if (method == message.end()) {
    // A reply to a request of ours (we send none) or garbage; only answer
    // what looks like a request.
    if (has_id && !message.contains("result") && !message.contains("error")) {
      // For example, {"id": 1} alone gets Invalid Request, while {"id": 1, "result": {}} is a
      // client reply and is dropped silently.
      sink(rpc_error(id, INVALID_REQUEST, "Invalid Request"));
    }
    return;
  }
  if (!method->is_string() || message.value("jsonrpc", Json()) != "2.0" ||
      (has_id && !id.is_string() && !id.is_number() && !id.is_null())) {
    // An id of a bad type, as in {"jsonrpc":"2.0","id":true,"method":"ping"}, is replaced by null
    // in the error; a message without an id gets no reply.
    if (has_id) sink(rpc_error(id.is_string() || id.is_number() ? id : Json(nullptr), INVALID_REQUEST, "Invalid Request"));
    return;
  }
  if (!has_id) return;  // notifications: initialized, cancelled, ... need nothing
  // Missing params become an empty object; params that are present but not an object, including
  // null, are refused in handle_request.
  const Json params = message.contains("params") ? message["params"] : Json::object();
  handle_request(id, method->get<std::string>(), params, sink);
}

void McpServer::handle_request(const Json& id, const std::string& method, const Json& params,
                               const ReplySink& sink) {
  if (!params.is_object()) {
    sink(rpc_error(id, INVALID_PARAMS, "params must be an object"));
    return;
  }
  if (method == "initialize") {
    sink(rpc_result(id, initialize_result(params)));
  } else if (method == "ping") {
    sink(rpc_result(id, Json::object()));
  } else if (method == "tools/list") {
    sink(rpc_result(id, registry_.list_tools()));
  } else if (method == "resources/list") {
    sink(rpc_result(id, registry_.list_resources()));
  } else if (method == "resources/templates/list") {
    sink(rpc_result(id, Json{{"resourceTemplates", Json::array()}}));
  } else if (method == "tools/call") {
    call_tool(id, params, sink);
  } else if (method == "resources/read") {
    read_resource(id, params, sink);
  } else {
    sink(rpc_error(id, METHOD_NOT_FOUND, "Method not found: " + method));
  }
}

Json McpServer::initialize_result(const Json& params) const {
  // Starts from the newest version, so a client that sends none or asks for one not in the list
  // gets the last entry.
  std::string version = SUPPORTED_PROTOCOL_VERSIONS.back();
  auto asked = params.find("protocolVersion");
  if (asked != params.end() && asked->is_string()) {
    const std::string wanted = asked->get<std::string>();
    if (std::find(SUPPORTED_PROTOCOL_VERSIONS.begin(), SUPPORTED_PROTOCOL_VERSIONS.end(), wanted) !=
        SUPPORTED_PROTOCOL_VERSIONS.end()) {
      version = wanted;
    }
  }
  Json capabilities = Json{{"tools", Json{{"listChanged", false}}},
                           {"resources", Json{{"subscribe", false}, {"listChanged", false}}}};
  return Json{{"protocolVersion", version},
              {"capabilities", std::move(capabilities)},
              {"serverInfo", Json{{"name", identity_.name}, {"version", identity_.version}}},
              {"instructions", identity_.instructions}};
}

// The name, tool and argument shape are checked before queuing, so these errors come back at once
// without waiting for initialisation.
void McpServer::call_tool(const Json& id, const Json& params, const ReplySink& sink) {
  auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    sink(rpc_error(id, INVALID_PARAMS, "tools/call needs the tool's name"));
    return;
  }
  const ToolSpec* tool = registry_.find_tool(name->get<std::string>());
  if (!tool) {
    sink(rpc_error(id, INVALID_PARAMS, "Unknown tool: " + name->get<std::string>()));
    return;
  }
  Json arguments = params.contains("arguments") ? params["arguments"] : Json::object();
  // Null arguments pass through to check_arguments along with objects.
  if (!arguments.is_object() && !arguments.is_null()) {
    sink(rpc_error(id, INVALID_PARAMS, "arguments must be an object"));
    return;
  }
  // id, arguments and sink are captured by value because the closure runs after handle() has
  // returned; tool points into registry_, which is held by reference.
  enqueue([this, id, tool, arguments = std::move(arguments), sink] {
    Json result;
    try {
      if (before_work_) before_work_();
      // Tool failures become an ordinary result with isError true, not a JSON-RPC error, so the
      // agent reads the message as tool output.
      result = tool_result(tool->run(check_arguments(*tool, arguments)));
    } catch (const ToolError& error) {
      result = tool_error(error.what());
    } catch (const std::exception& error) {
      result = tool_error(error.what());  // a failure of the store reaches the agent unchanged
    } catch (...) {
      result = tool_error("Error executing tool " + tool->name + ": unknown error");
    }
    sink(rpc_result(id, std::move(result)));
  });
}

void McpServer::read_resource(const Json& id, const Json& params, const ReplySink& sink) {
  auto uri = params.find("uri");
  if (uri == params.end() || !uri->is_string()) {
    sink(rpc_error(id, INVALID_PARAMS, "resources/read needs the resource's uri"));
    return;
  }
  const ResourceSpec* resource = registry_.find_resource(uri->get<std::string>());
  if (!resource) {
    sink(rpc_error(id, RESOURCE_NOT_FOUND, "Resource not found: " + uri->get<std::string>()));
    return;
  }
  enqueue([this, id, resource, sink] {
    try {
      if (before_work_) before_work_();
      Json content = Json{{"uri", resource->uri}, {"mimeType", "text/plain"}, {"text", resource->read()}};
      sink(rpc_result(id, Json{{"contents", Json::array({std::move(content)})}}));
    } catch (const std::exception& error) {
      // Unlike tool calls, resource failures, including a throwing before_work_, are JSON-RPC
      // errors with INTERNAL_ERROR.
      sink(rpc_error(id, INTERNAL_ERROR, "Error reading resource " + resource->uri + ": " + error.what()));
    } catch (...) {
      sink(rpc_error(id, INTERNAL_ERROR, "Error reading resource " + resource->uri));
    }
  });
}

void McpServer::enqueue(std::function<void()> work) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
  }
  wake_.notify_one();
}

void McpServer::drain() {
  std::unique_lock lock(mutex_);
  // Returns at once when nothing is queued or running; busy_ keeps it waiting for a closure that
  // has already left the queue.
  idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

void McpServer::worker_loop() {
  std::unique_lock lock(mutex_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // While work is still queued, stopping_ alone doesn't end the loop, so the destructor lets
    // every queued call reply first.
    if (queue_.empty()) return;  // stopping, and nothing left to do
    std::function<void()> work = std::move(queue_.front());
    queue_.pop_front();
    busy_ = true;
    // The lock is released during the work, so handle() on other threads can keep queuing
    // meanwhile.
    lock.unlock();
    try {
      // An exception escaping a closure, for example from a sink, is logged, and the worker
      // carries on with the next one.
      work();
    } catch (const std::exception& error) {
      console_line(std::string("  [MCP] reply failed: ") + error.what());
    } catch (...) {
      console_line("  [MCP] reply failed");
    }
    lock.lock();
    busy_ = false;
    // idle_ is notified only when the queue is empty, so drain() also waits for work queued while
    // it was blocked.
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace zirn
