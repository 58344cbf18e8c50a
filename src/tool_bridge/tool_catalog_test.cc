// The MCP surface agents see: fifteen tools in order, their parameters and
// defaults, the two resources, and argument checking.

#include "tool_bridge/tool_catalog.h"

#include <gtest/gtest.h>

#include "tool_bridge/bridge_services.h"

namespace zirn {
namespace {

// Registers the whole catalog on a fresh registry, then checks what the registry reports: the tool
// names in registration order, sample input schemas built by input_schema, two descriptions
// exactly as written, and both resources.
TEST(ToolCatalog, FifteenToolsInOrderWithTheirSchemas) {
  BridgeServices bridge;  // never initialised: listing needs nothing
  ToolRegistry registry;
  register_bridge_catalog(registry, bridge);
  const Json tools = registry.list_tools()["tools"];
  std::vector<std::string> names;
  for (const Json& tool : tools) names.push_back(tool["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"search", "query", "ingest", "list_sources", "delete_source", "get_stats",
                                             "store_memory", "recall_memory", "search_explain", "set_weights",
                                             "get_weights", "set_source_authority", "get_authority_summary",
                                             "set_working_memory", "get_working_memory"}));
  // Listing and building schemas only read the stored tables, so registering the catalog must not
  // start the bridge's initialisation.
  EXPECT_FALSE(bridge.initialized());

  // Finds the tool's position in the collected names and indexes the listed array there; every
  // name passed in must be one of the fifteen.
  auto schema = [&](const std::string& name) { return tools[std::find(names.begin(), names.end(), name) - names.begin()]["inputSchema"]; };
  // top_k has a default, so it carries "default": 20 and is left out of "required"; query has none
  // and is the only required name.
  EXPECT_EQ(schema("search"), Json::parse(R"({"type": "object", "properties": {"query": {"type": "string"},
      "top_k": {"type": "integer", "default": 20}}, "required": ["query"]})"));
  EXPECT_EQ(schema("recall_memory")["properties"]["limit"]["default"], 5);
  // A nullable parameter's type is wrapped in anyOf with null, and a null default is still emitted
  // as "default": null.
  EXPECT_EQ(schema("recall_memory")["properties"]["tags"],
            Json::parse(R"({"anyOf": [{"type": "array", "items": {"type": "string"}}, {"type": "null"}], "default": null})"));
  EXPECT_EQ(schema("set_source_authority")["properties"]["weight"], Json::parse(R"({"type": "number", "default": 1.0})"));
  EXPECT_EQ(schema("set_source_authority")["properties"]["category"]["default"], "custom");
  EXPECT_EQ(schema("set_source_authority")["required"], Json::array({"source_file"}));
  EXPECT_EQ(schema("set_weights")["properties"]["weights"], Json::parse(R"({"type": "object", "additionalProperties": true})"));
  EXPECT_EQ(schema("set_working_memory")["required"], Json::array({"key", "value"}));
  // Every parameter of list_sources has a default or there are none, so the schema has no
  // "required" key rather than an empty array.
  EXPECT_FALSE(schema("list_sources").contains("required"));

  // Descriptions pass through untouched, including the newlines and the indentation of their
  // trailing lines.
  EXPECT_EQ(tools[0]["description"],
            "Search your indexed documents. Returns ranked results with title, text snippet, score, and source.\n\n"
            "        Use this to find information in documents you've previously ingested.\n        ");
  // Index 10 is get_weights in the order checked above.
  EXPECT_EQ(tools[10]["description"], "Get current fine-score signal weights.");

  EXPECT_EQ(registry.list_resources()["resources"], Json::parse(R"([
      {"uri": "zirn://stats", "name": "resource_stats", "description": "Server statistics as structured data.", "mimeType": "text/plain"},
      {"uri": "zirn://sources", "name": "resource_sources", "description": "Source list with chunk counts.", "mimeType": "text/plain"}])"));
}

// Each case gives raw arguments and either the completed argument object or the expected ToolError
// message; objects are compared as parsed JSON, so key order does not matter.
TEST(ToolArguments, DefaultsAndLaxNumbersAreFilledInWrongTypesNamed) {
  ToolSpec tool{"t", "", {{"query", ParamType::text, false, std::nullopt},
                          {"top_k", ParamType::integer, false, Json(20)},
                          {"weight", ParamType::number, false, Json(1.0)},
                          {"tags", ParamType::text_list, true, Json(nullptr)}},
                nullptr};
  struct Case {
    std::string arguments;
    std::string want;  // the checked arguments, or the error
  };
  const Case cases[] = {
      {R"({"query": "q"})", R"({"query": "q", "top_k": 20, "weight": 1.0, "tags": null})"},
      {R"({"query": "q", "top_k": "7", "weight": "0.5", "tags": ["a"], "extra": 1})",
       R"({"query": "q", "top_k": 7, "weight": 0.5, "tags": ["a"]})"},
      {R"({"query": "q", "top_k": 3.0, "weight": 2})", R"({"query": "q", "top_k": 3, "weight": 2.0, "tags": null})"},
      {R"({})", "Missing required argument: query"},
      {R"({"query": null})", "Invalid argument query: expected a string"},
      {R"({"query": "q", "top_k": 2.5})", "Invalid argument top_k: expected an integer"},
      {R"({"query": "q", "top_k": true})", "Invalid argument top_k: expected an integer"},
      {R"({"query": "q", "weight": "heavy"})", "Invalid argument weight: expected a number"},
      {R"({"query": "q", "tags": ["a", 1]})", "Invalid argument tags: expected a list of strings or null"},
  };
  for (const Case& c : cases) {
    std::string got;
    try {
      // When check_arguments throws, the catch compares its message with want instead; a case that
      // expects an object but gets an error, or the reverse, fails on the comparison.
      got = dumps(check_arguments(tool, Json::parse(c.arguments)));
      EXPECT_EQ(Json::parse(got), Json::parse(c.want)) << c.arguments;
    } catch (const ToolError& error) {
      EXPECT_EQ(error.what(), c.want) << c.arguments;
    }
  }
}

}  // namespace
}  // namespace zirn
