#pragma once
// The tool bridge's fifteen tools and two resources, as plain functions over
// the bridge's service objects (the registry in tool_catalog.h wires them to
// the protocol). Each runs the bridge's initialisation first, checks its
// required text, and fails by throwing ToolError with the message the agent
// sees; other failures (database errors) pass through unchanged.
//
// Thread-safety: the served program runs them one at a time; each is safe
// on any thread as far as the corpus keeper is.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zirn {

class BridgeServices;

// Snippet lengths of the search tools, in code points.
inline constexpr std::size_t SEARCH_TEXT_CHARS = 1000;
inline constexpr std::size_t EXPLAIN_TEXT_CHARS = 500;
// Echoed texts of the memory tools, in code points.
inline constexpr std::size_t ECHO_CHARS = 100;

// ---- search and answers -------------------------------------------------------
// [{"title", "text", "score", "source"}, ...] of the core index, best first.
Json tool_search(BridgeServices& bridge, const std::string& query, std::int64_t top_k);
// {"query", "results": [{"title", "text", "source", "score", "signals"}], "weights"}.
Json tool_search_explain(BridgeServices& bridge, const std::string& query, std::int64_t top_k);
// {"results", "answer", "confidence"}: the search hits and, when an LLM is
// configured, its answer from them.
Json tool_query(BridgeServices& bridge, const std::string& query, std::int64_t top_k);

// The question tool's context and prompt (exposed for tests): block N is
// "[N] <title, else source>:\n<text>", blocks joined by a blank line.
std::string question_context(const Json& hits, std::size_t kept);
std::string question_prompt(const std::string& query, const std::string& context);
// "HIGH" for at least three hits whose best unrounded score is above 5,
// else "MEDIUM".
std::string question_confidence(std::size_t hit_count, double top_score);
inline constexpr const char* QUESTION_SYSTEM =
    "You are a research assistant. Answer based on the provided context only.";

// ---- corpus --------------------------------------------------------------------
// {"sources_added", "chunks", "files", "index_time_ms"} over all `paths`.
Json tool_ingest(BridgeServices& bridge, const std::vector<std::string>& paths,
                 const std::optional<std::string>& name);
// The kind of an ingest path: "git", "directory", "file" or "web"; nullopt
// when it is none of them (case-sensitive, no "~" expansion).
std::optional<std::string> ingest_path_kind(const std::string& path);
// `name` when non-empty, else the path's last component after trailing "/"
// and "\" are removed, else "unnamed".
std::string ingest_source_name(const std::string& path, const std::optional<std::string>& name);

Json tool_list_sources(BridgeServices& bridge);
Json tool_delete_source(BridgeServices& bridge, const std::string& name);
Json tool_set_source_authority(BridgeServices& bridge, const std::string& source_file, double weight,
                               const std::string& category);
Json tool_get_authority_summary(BridgeServices& bridge);

// ---- statistics, weights -------------------------------------------------------
Json tool_get_stats(BridgeServices& bridge);
// The resources' texts: JSON indented by 2, non-ASCII as \u escapes.
std::string resource_stats(BridgeServices& bridge);
std::string resource_sources(BridgeServices& bridge);

Json tool_get_weights(BridgeServices& bridge);
Json tool_set_weights(BridgeServices& bridge, const Json& weights);

// ---- memories ------------------------------------------------------------------
Json tool_store_memory(BridgeServices& bridge, const std::string& text,
                       const std::optional<std::vector<std::string>>& tags,
                       const std::optional<std::string>& session_id);
Json tool_recall_memory(BridgeServices& bridge, const std::string& query, std::int64_t limit,
                        const std::optional<std::vector<std::string>>& tags);
Json tool_set_working_memory(BridgeServices& bridge, const std::string& key, const std::string& value,
                             const std::optional<std::string>& session_id);
Json tool_get_working_memory(BridgeServices& bridge, const std::string& key,
                             const std::optional<std::string>& session_id);

// True when `text` is empty or only white space.
bool blank(const std::string& text);

}  // namespace zirn
