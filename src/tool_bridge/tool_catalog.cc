/*
 * Registers the bridge's tools and resources in a ToolRegistry. Each tool has a name, a
 * description text agents read, a parameter list, and a function that pulls typed arguments from
 * the JSON object and calls the matching tool_ function on BridgeServices. Five tools that change
 * the data folder (delete_source, store_memory, set_weights, set_source_authority,
 * set_working_memory) are wrapped by writing, which initialises the bridge and holds the writers
 * lock for the call. The functions capture a pointer to bridge, so bridge must outlive every use
 * of them.
 */
#include "tool_bridge/tool_catalog.h"

#include <optional>

#include "common/restore_journal.h"
#include "common/version.h"
#include "tool_bridge/bridge_services.h"
#include "tool_bridge/tools.h"

namespace zirn {

namespace {

// What agents read about each tool: layout kept as the clients show it.
constexpr const char* DESC_SEARCH =
    "Search your indexed documents. Returns ranked results with title, text snippet, score, and source.\n"
    "\n"
    "        Use this to find information in documents you've previously ingested.\n"
    "        ";
// The leading spaces and the trailing spaces after the last newline are part of the text, kept as
// clients show it.
constexpr const char* DESC_QUERY =
    "Search documents and optionally generate an LLM answer with citations.\n"
    "\n"
    "        Returns search results plus an AI-generated answer if an LLM is configured.\n"
    "        ";
// The examples use the paths list and the optional name that the ingest registration below
// declares.
constexpr const char* DESC_INGEST =
    "Add files, directories, git repos, or URLs to the knowledge base.\n"
    "\n"
    "        Examples:\n"
    "          ingest([\"/home/me/notes\"])\n"
    "          ingest([\"https://github.com/owner/project.git\"], name=\"my-repo\")\n"
    "          ingest([\"https://example.com/guide.html\"], name=\"website\")\n"
    "        ";
constexpr const char* DESC_LIST_SOURCES = "List all indexed sources with chunk counts.";
constexpr const char* DESC_DELETE_SOURCE = "Remove a source and all its chunks from the knowledge base.";
constexpr const char* DESC_GET_STATS = "Server statistics: chunks, sources, index health, pipeline info.";
// The tags and session_id named here match the store_memory parameters, both of which may be null.
constexpr const char* DESC_STORE_MEMORY =
    "Store a fact or observation as a searchable memory.\n"
    "\n"
    "        Memories become searchable alongside your documents via the same\n"
    "        retrieval pipeline. Use tags for filtering.\n"
    "\n"
    "        Examples:\n"
    "          store_memory(\"The client's budget is $50K\", tags=[\"budget\", \"client\"])\n"
    "          store_memory(\"User prefers Python over JavaScript\", tags=[\"preferences\"])\n"
    "          store_memory(\"Meeting scheduled for March 15\", tags=[\"calendar\"])\n"
    "        ";
// The limit parameter is not in the examples; it defaults to 5 in the registration below.
constexpr const char* DESC_RECALL_MEMORY =
    "Recall stored memories by similarity.\n"
    "\n"
    "        Searches facts you previously stored. Returns ranked results.\n"
    "\n"
    "        Examples:\n"
    "          recall_memory(\"budget\")  # returns budget-related facts\n"
    "          recall_memory(\"user preferences\", tags=[\"preferences\"])\n"
    "        ";
// These signal names describe what tool_search_explain reports; this file only forwards query and
// top_k.
constexpr const char* DESC_SEARCH_EXPLAIN =
    "Search with per-result score breakdown.\n"
    "\n"
    "        Returns results with signal decomposition: base_score, density,\n"
    "        compound, phrase, title, filename, all_present, absence_penalty.\n"
    "        Use this to understand why results ranked the way they did.\n"
    "        ";
// This file checks none of the listed keys or the ">= 0" rule; it only declares weights as a
// record and passes it on whole.
constexpr const char* DESC_SET_WEIGHTS =
    "Set fine-score signal weights for tuning retrieval quality.\n"
    "\n"
    "        Valid keys: density, compound, phrase, title, filename_exact,\n"
    "        filename_sub, all_present, absence_penalty. Values are floats >= 0.\n"
    "\n"
    "        Examples:\n"
    "          set_weights({\"phrase\": 0.8})    # boost phrase matching\n"
    "          set_weights({\"title\": 2.0})     # boost title matches\n"
    "          set_weights({\"density\": 0.1})   # reduce density weight\n"
    "        ";
constexpr const char* DESC_GET_WEIGHTS = "Get current fine-score signal weights.";
// The stated default of 1.0 matches the weight parameter's default below; category defaults to
// "custom".
constexpr const char* DESC_SET_SOURCE_AUTHORITY =
    "Set authority weight for a source file.\n"
    "\n"
    "        Higher weight = results from this source rank higher.\n"
    "        Default weight is 1.0. Typical range: 0.5 (low priority) to 2.0 (high priority).\n"
    "\n"
    "        Examples:\n"
    "          set_source_authority(\"sow.pdf\", 1.25, \"authoritative\")\n"
    "          set_source_authority(\"template.docx\", 0.85, \"reference\")\n"
    "        ";
constexpr const char* DESC_GET_AUTHORITY_SUMMARY = "Get source authority summary: categories, weights, file counts.";
constexpr const char* DESC_SET_WORKING_MEMORY =
    "Store a key-value pair in working memory (session scratchpad).\n"
    "\n"
    "        Working memory is for temporary state during multi-step tasks.\n"
    "\n"
    "        Examples:\n"
    "          set_working_memory(\"task_status\", \"step 2 of 5\")\n"
    "          set_working_memory(\"intermediate_result\", \"42 matching documents found\")\n"
    "        ";
// The null in this text describes what tool_get_working_memory returns; nothing here produces it.
constexpr const char* DESC_GET_WORKING_MEMORY =
    "Retrieve a value from working memory.\n"
    "\n"
    "        Returns the stored value or null if not found.\n"
    "        ";

// Has no default value. optional_param differs only by supplying one, and or_null sets the third
// field true with a JSON null default.
ParamSpec required(std::string name, ParamType type = ParamType::text) { return {std::move(name), type, false, std::nullopt}; }
ParamSpec optional_param(std::string name, ParamType type, Json default_value) {
  return {std::move(name), type, false, std::move(default_value)};
}
ParamSpec or_null(std::string name, ParamType type) { return {std::move(name), type, true, Json(nullptr)}; }

// These read arguments by name. The or_null variants map JSON null, which is or_null's default, to
// std::nullopt.
std::string text_of(const Json& arguments, const char* name) { return arguments[name].get<std::string>(); }
std::int64_t integer_of(const Json& arguments, const char* name) { return arguments[name].get<std::int64_t>(); }
std::optional<std::string> text_or_null(const Json& arguments, const char* name) {
  const Json& value = arguments[name];
  if (value.is_null()) return std::nullopt;
  return value.get<std::string>();
}
std::optional<std::vector<std::string>> list_or_null(const Json& arguments, const char* name) {
  const Json& value = arguments[name];
  if (value.is_null()) return std::nullopt;
  return value.get<std::vector<std::string>>();
}

// A tool that writes the data folder holds its writers lock shared: it
// waits while a restore by the server takes up its files, and is refused
// after one that could not be undone (the server's next start throws away
// what it would write).
ToolFn writing(BridgeServices* bridge, ToolFn run) {
  // Wraps any tool function so that every call first initialises the bridge, then takes the lock,
  // then runs.
  return [bridge, run = std::move(run)](const Json& arguments) {
    // Opened first: an opening waits for a restore in progress, which waits
    // for the writers lock.
    bridge->ensure_init();
    // Held in an optional so it can be built inside the try, yet still held while run executes; it
    // is released on return or throw.
    std::optional<WritersLock> held;
    try {
      held.emplace(WritersLock::for_write(bridge->data_dir()));
    } catch (const RestoreNotUndone& refused) {
      // Rethrown as a ToolError carrying the same message.
      throw ToolError(refused.what());
    }
    return run(arguments);
  };
}

}  // namespace

// Combines the server name, the build's version string and the instructions text.
ServerIdentity bridge_identity() { return {SERVER_NAME, std::string(ZIRN_VERSION), SERVER_INSTRUCTIONS}; }

void register_bridge_catalog(ToolRegistry& registry, BridgeServices& bridge) {
  // Every lambda below captures this pointer rather than a reference to bridge.
  BridgeServices* b = &bridge;
  // top_k defaults to 20 here and for query and search_explain alike.
  registry.add_tool({"search", DESC_SEARCH, {required("query"), optional_param("top_k", ParamType::integer, 20)},
                     [b](const Json& a) { return tool_search(*b, text_of(a, "query"), integer_of(a, "top_k")); }});
  registry.add_tool({"query", DESC_QUERY, {required("query"), optional_param("top_k", ParamType::integer, 20)},
                     [b](const Json& a) { return tool_query(*b, text_of(a, "query"), integer_of(a, "top_k")); }});
  // Fetching and reading hold no restore off: the store takes the folder's
  // writers lock itself, and reports a restore that could not be undone.
  registry.add_tool({"ingest", DESC_INGEST, {required("paths", ParamType::text_list), or_null("name", ParamType::text)},
                     [b](const Json& a) {
                       // Read directly as a string list, since paths is required and non-nullable.
                       return tool_ingest(*b, a["paths"].get<std::vector<std::string>>(), text_or_null(a, "name"));
                     }});
  registry.add_tool({"list_sources", DESC_LIST_SOURCES, {}, [b](const Json&) { return tool_list_sources(*b); }});
  // Deleting a source changes the data folder, so it goes through writing.
  registry.add_tool({"delete_source", DESC_DELETE_SOURCE, {required("name")},
                     writing(b, [b](const Json& a) { return tool_delete_source(*b, text_of(a, "name")); })});
  registry.add_tool({"get_stats", DESC_GET_STATS, {}, [b](const Json&) { return tool_get_stats(*b); }});
  // tags and session_id become std::nullopt when the client omits them or sends null.
  registry.add_tool({"store_memory", DESC_STORE_MEMORY,
                     {required("text"), or_null("tags", ParamType::text_list), or_null("session_id", ParamType::text)},
                     writing(b, [b](const Json& a) {
                       return tool_store_memory(*b, text_of(a, "text"), list_or_null(a, "tags"),
                                                text_or_null(a, "session_id"));
                     })});
  // Only reads, so it is not wrapped in writing even though it reads the stored memories.
  registry.add_tool({"recall_memory", DESC_RECALL_MEMORY,
                     {required("query"), optional_param("limit", ParamType::integer, 5), or_null("tags", ParamType::text_list)},
                     [b](const Json& a) {
                       return tool_recall_memory(*b, text_of(a, "query"), integer_of(a, "limit"), list_or_null(a, "tags"));
                     }});
  registry.add_tool({"search_explain", DESC_SEARCH_EXPLAIN,
                     {required("query"), optional_param("top_k", ParamType::integer, 20)},
                     [b](const Json& a) { return tool_search_explain(*b, text_of(a, "query"), integer_of(a, "top_k")); }});
  // The record is passed as raw JSON; checking its keys and values is left to tool_set_weights.
  registry.add_tool({"set_weights", DESC_SET_WEIGHTS, {required("weights", ParamType::record)},
                     writing(b, [b](const Json& a) { return tool_set_weights(*b, a["weights"]); })});
  registry.add_tool({"get_weights", DESC_GET_WEIGHTS, {}, [b](const Json&) { return tool_get_weights(*b); }});
  registry.add_tool({"set_source_authority", DESC_SET_SOURCE_AUTHORITY,
                     {required("source_file"), optional_param("weight", ParamType::number, 1.0),
                      optional_param("category", ParamType::text, "custom")},
                     writing(b, [b](const Json& a) {
                       // weight is declared as a number, so it is read as double; both it and
                       // category always hold a value thanks to their defaults.
                       return tool_set_source_authority(*b, text_of(a, "source_file"), a["weight"].get<double>(),
                                                        text_of(a, "category"));
                     })});
  registry.add_tool({"get_authority_summary", DESC_GET_AUTHORITY_SUMMARY, {},
                     [b](const Json&) { return tool_get_authority_summary(*b); }});
  // key and value are both required text; only session_id may be null.
  registry.add_tool({"set_working_memory", DESC_SET_WORKING_MEMORY,
                     {required("key"), required("value"), or_null("session_id", ParamType::text)},
                     writing(b, [b](const Json& a) {
                       return tool_set_working_memory(*b, text_of(a, "key"), text_of(a, "value"),
                                                      text_or_null(a, "session_id"));
                     })});
  // Read-only, so, unlike set_working_memory, it takes no writers lock.
  registry.add_tool({"get_working_memory", DESC_GET_WORKING_MEMORY,
                     {required("key"), or_null("session_id", ParamType::text)},
                     [b](const Json& a) {
                       return tool_get_working_memory(*b, text_of(a, "key"), text_or_null(a, "session_id"));
                     }});

  // Resources are plain functions of the bridge with no arguments, and none takes the writers
  // lock.
  registry.add_resource({"zirn://stats", "resource_stats", "Server statistics as structured data.",
                         [b] { return resource_stats(*b); }});
  registry.add_resource({"zirn://sources", "resource_sources", "Source list with chunk counts.",
                         [b] { return resource_sources(*b); }});
}

}  // namespace zirn
