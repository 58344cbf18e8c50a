#pragma once
// The tool bridge's MCP surface: server name and instructions, the fifteen
// tools in their fixed order with descriptions and parameters, and the two
// resources.

#include "tool_bridge/mcp_server.h"
#include "tool_bridge/tool_registry.h"

namespace zirn {

class BridgeServices;

inline constexpr const char* SERVER_NAME = "ZIRN";
inline constexpr const char* SERVER_INSTRUCTIONS =
    "The memory layer for AI agents. Search documents, store facts, recall knowledge.";

ServerIdentity bridge_identity();

// Registers the tools, then the resources, on `registry`; their operations
// use `bridge`, which must outlive the registry.
void register_bridge_catalog(ToolRegistry& registry, BridgeServices& bridge);

}  // namespace zirn
