// The statistics, weight and memory tools, and the two resources.

#include <algorithm>
#include <climits>
#include <exception>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "ranking/spatial_stage.h"
#include "ranking/wave_stage.h"
#include "ranking/wormhole_stage.h"
#include "services/fine_weights.h"
#include "tool_bridge/bridge_services.h"
#include "tool_bridge/tool_registry.h"
#include "tool_bridge/tools.h"

namespace zirn {

namespace {

// Each stage's statistics, or no key when its call fails.
Json pipeline_stats() {
  // Each stage is called in its own try, so a failing stage drops only its own key: if spatial
  // throws, the result holds wave and wormhole.
  Json pipeline = Json::object();
  const std::pair<const char*, Json (*)()> stages[] = {
      {"wave", &wave_stats}, {"spatial", &spatial_stats}, {"wormhole", &wormhole_stats}};
  for (const auto& [name, stats] : stages) {
    try {
      pipeline[name] = stats();
    } catch (const std::exception&) {
      // left out
    }
  }
  return pipeline;
}

// Any exception while counting gives 0, so the statistics never fail on it.
std::int64_t memory_count(CorpusKeeper& keeper) {
  try {
    Statement st = keeper.database().prepare("SELECT COUNT(*) FROM memories");
    return st.step() ? st.column_int(0) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// A missing and an empty session id both become "default", so they share one set of working-memory
// entries.
std::string session_or_default(const std::optional<std::string>& session_id) {
  return session_id && !session_id->empty() ? *session_id : "default";
}

// For example, session default with key plan is stored under "wm:default:plan" in the project
// config.
std::string working_memory_key(const std::string& session, const std::string& key) {
  return "wm:" + session + ":" + key;
}

void require_key(const std::string& key) {
  if (blank(key)) throw ToolError("Key cannot be empty");
}

// The failing entry's message, in the tool's words. Values that are not
// finite numbers are no numbers here: JSON can't hold them.
[[noreturn]] void refuse_weight(const WeightMerge& merge) {
  // A value of none reaches only the generic message; tool_set_weights calls this only when there
  // is a problem.
  switch (merge.problem) {
    case WeightProblem::unknown_name:
      throw ToolError("Unknown weight: " + merge.name + ". Valid: " + valid_weight_names_text());
    case WeightProblem::negative:
      throw ToolError("Weight '" + merge.name + "' must be >= 0");
    case WeightProblem::not_a_number:
    case WeightProblem::not_finite:
    case WeightProblem::none:
      break;
  }
  throw ToolError("Weight '" + merge.name + "' must be a number");
}

}  // namespace

// When the corpus is not indexed, total_chunks is 0 and engine::N() is never called.
Json tool_get_stats(BridgeServices& bridge) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  Json pipeline = pipeline_stats();
  const std::int64_t memories = memory_count(keeper);
  const bool indexed = engine::_indexed();
  return Json{{"total_chunks", indexed ? static_cast<std::int64_t>(engine::N()) : 0},
              {"total_sources", keeper.total_sources()},
              {"total_memories", memories},
              {"indexed", indexed},
              {"pipeline", std::move(pipeline)}};
}

// Both resources are the tools' JSON pretty-printed with two-space indent, so they need the ready
// keeper too.
std::string resource_stats(BridgeServices& bridge) { return dumps(tool_get_stats(bridge), 2); }

std::string resource_sources(BridgeServices& bridge) { return dumps(tool_list_sources(bridge), 2); }

// Stored weights that parse are returned as stored, not merged with the defaults, with is_default
// false. An absent, empty, unparseable or unreadable value gives the defaults with is_default
// true.
Json tool_get_weights(BridgeServices& bridge) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  const Json defaults = weights_to_json(engine::get_default_weights());
  try {
    std::optional<std::string> stored = keeper.get_project_config(WEIGHTS_KEY);
    if (stored && !stored->empty()) {
      if (std::optional<Json> parsed = parse_json(*stored)) return Json{{"weights", *parsed}, {"is_default", false}};
    }
  } catch (const std::exception&) {
    // unreadable: the built-in weights
  }
  return Json{{"weights", defaults}, {"is_default", true}};
}

Json tool_set_weights(BridgeServices& bridge, const Json& weights) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  // A refused override throws before anything is written, so the saved weights stay as they were;
  // on success the whole merged set is stored and returned.
  const WeightMerge merge = merge_weight_overrides(weights);
  if (merge.problem != WeightProblem::none) refuse_weight(merge);
  keeper.set_project_config(WEIGHTS_KEY, dumps(merge.weights));
  return Json{{"weights", merge.weights}, {"status", "ok"}};
}

Json tool_store_memory(BridgeServices& bridge, const std::string& text,
                       const std::optional<std::vector<std::string>>& tags,
                       const std::optional<std::string>& session_id) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  if (blank(text)) throw ToolError("Memory text cannot be empty");
  const std::string memory_id = keeper.store_memory(text, tags, session_id);
  // The record is read back only for supersedes, which stays null when the record or its
  // supersedes is absent. The echoed text is cut to ECHO_CHARS code points.
  const std::optional<MemoryRecord> record = keeper.get_memory(memory_id);
  Json supersedes = nullptr;
  if (record && record->supersedes) supersedes = *record->supersedes;
  return Json{{"memory_id", memory_id}, {"stored", cut_code_points(text, ECHO_CHARS)}, {"supersedes", supersedes}};
}

Json tool_recall_memory(BridgeServices& bridge, const std::string& query, std::int64_t limit,
                        const std::optional<std::vector<std::string>>& tags) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  if (blank(query)) throw ToolError("Query cannot be empty");
  // The limit is clamped into an int like top_k, but unlike search there is no lower bound check,
  // so 0 or a negative value goes to recall_memories as given.
  const int bounded = static_cast<int>(std::clamp<std::int64_t>(limit, INT_MIN, INT_MAX));
  Json hits = Json::array();
  for (const MemoryHit& hit : keeper.recall_memories(query, bounded, tags)) hits.push_back(hit.to_json());
  return hits;
}

Json tool_set_working_memory(BridgeServices& bridge, const std::string& key, const std::string& value,
                             const std::optional<std::string>& session_id) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  require_key(key);
  const std::string session = session_or_default(session_id);
  // Setting a key overwrites any earlier value for the same session and key; an empty value is
  // stored and is not refused.
  keeper.set_project_config(working_memory_key(session, key), value);
  return Json{{"key", key}, {"stored", cut_code_points(value, ECHO_CHARS)}, {"session_id", session}};
}

Json tool_get_working_memory(BridgeServices& bridge, const std::string& key,
                             const std::optional<std::string>& session_id) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  require_key(key);
  const std::string session = session_or_default(session_id);
  // A key that was never set gives a null value rather than an error.
  const std::optional<std::string> value = keeper.get_project_config(working_memory_key(session, key));
  return Json{{"key", key}, {"value", value ? Json(*value) : Json(nullptr)}, {"session_id", session}};
}

}  // namespace zirn
