// The search, explain and question tools: the core index's ranked hits with
// their chunks' text, and one LLM answer from them.

#include <algorithm>
#include <climits>
#include <cmath>
#include <exception>

#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "llm/answer_forge.h"
#include "llm/context_fit.h"
#include "services/fine_weights.h"
#include "tool_bridge/bridge_services.h"
#include "tool_bridge/tool_registry.h"
#include "tool_bridge/tools.h"

namespace zirn {

namespace {

// NaN and infinities become 0 because JSON can't hold them; every score and signal passes through
// here.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// The index takes an int, so a 64-bit top_k such as 5000000000 is held at INT_MAX instead of
// wrapping; after require_top_k only the upper bound can apply.
int top_k_for_index(std::int64_t top_k) {
  return static_cast<int>(std::clamp<std::int64_t>(top_k, INT_MIN, INT_MAX));
}

void require_query(const std::string& query) {
  if (blank(query)) throw ToolError("Query cannot be empty");
}

// The core index answers a top_k below 1 with nothing, which an agent would
// read as "no matches"; the tools have no exhaustive mode to give it.
void require_top_k(std::int64_t top_k) {
  if (top_k < 1) throw ToolError("top_k must be at least 1 (got " + std::to_string(top_k) + ")");
}

// A hit with no signals gives an empty object, not an object of zeros.
Json signals_json(const std::optional<engine::ScoreSignals>& signals) {
  if (!signals) return Json::object();
  return Json{{"base_score", finite_or_zero(signals->base_score)},
              {"density", finite_or_zero(signals->density)},
              {"compound", finite_or_zero(signals->compound)},
              {"phrase", finite_or_zero(signals->phrase)},
              {"title", finite_or_zero(signals->title)},
              {"filename", finite_or_zero(signals->filename)},
              {"all_present", finite_or_zero(signals->all_present)},
              {"absence_penalty", finite_or_zero(signals->absence_penalty)}};
}

// All the hits' chunk rows are fetched in one batch, keyed by doc_id.
std::unordered_map<std::string, ChunkRow> rows_of(CorpusKeeper& keeper, const std::vector<engine::RetrievalHit>& hits) {
  std::vector<std::string> ids;
  ids.reserve(hits.size());
  for (const engine::RetrievalHit& hit : hits) ids.push_back(hit.doc_id);
  return keeper.get_chunks_batch(ids);
}

// Search hits as the tools return them, in the core index's order.
Json tool_hits(CorpusKeeper& keeper, const std::vector<engine::RetrievalHit>& hits) {
  // A hit whose chunk row is missing still appears, with empty text and source, so the list keeps
  // the index's count and order. Text is cut to SEARCH_TEXT_CHARS code points, and the score is
  // rounded to 4 places.
  const auto rows = rows_of(keeper, hits);
  Json out = Json::array();
  for (const engine::RetrievalHit& hit : hits) {
    auto row = rows.find(hit.doc_id);
    const bool found = row != rows.end();
    out.push_back(Json{{"title", engine::get_doc_title(hit.doc_id)},
                       {"text", found ? cut_code_points(row->second.text, SEARCH_TEXT_CHARS) : ""},
                       {"score", py_round(finite_or_zero(hit.score), 4)},
                       {"source", found ? row->second.source_file : ""}});
  }
  return out;
}

// Python's truth of a JSON value.
bool truthy(const Json& value) {
  // Numbers are false only at zero, and strings, arrays and objects only when empty; so saved
  // weights of {} count as false, and explain reports the defaults.
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string() || value.is_array() || value.is_object()) return !value.empty();
  return true;
}

// The saved weights parsed as they are; null when none are saved or they
// can't be read.
Json saved_weights(CorpusKeeper& keeper) {
  // An absent or empty stored value, a parse failure or a thrown read all give null, so a bad
  // setting never fails a search.
  try {
    std::optional<std::string> stored = keeper.get_project_config(WEIGHTS_KEY);
    if (!stored || stored->empty()) return nullptr;
    return parse_json(*stored).value_or(Json(nullptr));
  } catch (const std::exception&) {
    return nullptr;
  }
}

// A null or unconfigured forge gives no answer. blocks_that_fit tries counts of leading hits by
// building the full prompt for each, and the count it keeps builds the prompt actually sent, so
// the context fits the model.
std::optional<std::string> answer_from(AnswerForge* forge, const std::string& query, const Json& hits) {
  if (!forge || !forge->configured()) return std::nullopt;
  try {
    std::shared_ptr<LLMBackend> llm = forge->llm();
    if (!llm) return std::nullopt;
    const std::size_t kept = blocks_that_fit(*llm, hits.size(), [&](std::size_t count) {
      return BlockRequest{question_prompt(query, question_context(hits, count)), QUESTION_SYSTEM};
    });
    return llm->generate(question_prompt(query, question_context(hits, kept)), QUESTION_SYSTEM).text;
  } catch (const std::exception&) {
    return std::nullopt;  // a failed LLM call costs the answer, not the results
  }
}

}  // namespace

// Only the six ASCII whitespace characters count; an empty string is blank because
// find_first_not_of returns npos.
bool blank(const std::string& text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string::npos;
}

// Checks run in this order: the ready keeper, then an empty query, then top_k below 1, each
// failure throwing. An unindexed corpus or a query with no hits gives an empty array, not an
// error.
Json tool_search(BridgeServices& bridge, const std::string& query, std::int64_t top_k) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  require_query(query);
  require_top_k(top_k);
  if (!engine::_indexed()) return Json::array();
  keeper.sweep_due_memories();
  const std::vector<engine::RetrievalHit> hits = engine::retrieve(query, top_k_for_index(top_k));
  if (hits.empty()) return Json::array();
  return tool_hits(keeper, hits);
}

Json tool_search_explain(BridgeServices& bridge, const std::string& query, std::int64_t top_k) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  require_query(query);
  require_top_k(top_k);
  if (!engine::_indexed()) {
    return Json{{"query", query}, {"results", Json::array()}, {"weights", weights_to_json(engine::get_default_weights())}};
  }
  keeper.sweep_due_memories();
  // The saved weights steer ranking only when they parse to an object; otherwise nullptr is passed
  // and the index uses its own weights. The true argument goes with the signals read from each hit
  // below.
  const Json loaded = saved_weights(keeper);
  std::optional<engine::FineScoreWeights> weights;
  if (loaded.is_object()) weights = weights_from_json(loaded);
  const std::vector<engine::RetrievalHit> hits =
      engine::retrieve(query, top_k_for_index(top_k), true, weights ? &*weights : nullptr);
  const auto rows = rows_of(keeper, hits);
  Json results = Json::array();
  for (const engine::RetrievalHit& hit : hits) {
    auto row = rows.find(hit.doc_id);
    const bool found = row != rows.end();
    results.push_back(Json{{"title", engine::get_doc_title(hit.doc_id)},
                           {"text", found ? cut_code_points(row->second.text, EXPLAIN_TEXT_CHARS) : ""},
                           {"source", found ? row->second.source_file : ""},
                           {"score", py_round(finite_or_zero(hit.score), 4)},
                           {"signals", signals_json(hit.signals)}});
  }
  // The saved value is reported whenever it is truthy, and the defaults otherwise.
  return Json{{"query", query},
              {"results", std::move(results)},
              {"weights", truthy(loaded) ? loaded : weights_to_json(engine::get_default_weights())}};
}

// An unindexed corpus or no hits returns results [], answer null and confidence NONE without any
// LLM call.
Json tool_query(BridgeServices& bridge, const std::string& query, std::int64_t top_k) {
  CorpusKeeper& keeper = bridge.ready_keeper();
  require_query(query);
  require_top_k(top_k);
  const Json nothing = Json{{"results", Json::array()}, {"answer", nullptr}, {"confidence", "NONE"}};
  if (!engine::_indexed()) return nothing;
  keeper.sweep_due_memories();
  const std::vector<engine::RetrievalHit> hits = engine::retrieve(query, top_k_for_index(top_k));
  if (hits.empty()) return nothing;
  // The answer's context is built from these tool hits, so it sees only the text cut to
  // SEARCH_TEXT_CHARS, not the whole chunks.
  const Json results = tool_hits(keeper, hits);
  std::shared_ptr<AnswerForge> forge = bridge.forge();
  const std::optional<std::string> answer = answer_from(forge.get(), query, results);
  // The confidence uses the first hit's score, which is the top of the index's order.
  return Json{{"results", results},
              {"answer", answer ? Json(*answer) : Json(nullptr)},
              {"confidence", question_confidence(hits.size(), hits.front().score)}};
}

// HIGH needs at least three hits and a top score above 5: 3 hits topped by 5.0 give MEDIUM, and 3
// topped by 5.1 give HIGH. NONE never comes from here, only from tool_query's empty cases.
std::string question_confidence(std::size_t hit_count, double top_score) {
  return hit_count >= 3 && top_score > 5 ? "HIGH" : "MEDIUM";
}

// Blocks are numbered from 1 and labelled by title, or by source when the title is empty, with a
// blank line between them. For example, kept 2 gives "[1] A:\n…\n\n[2] b.md:\n…"; a kept count
// above the hit count stops at the last hit.
std::string question_context(const Json& hits, std::size_t kept) {
  std::string context;
  for (std::size_t idx = 0; idx < kept && idx < hits.size(); ++idx) {
    const Json& hit = hits[idx];
    const std::string title = hit.value("title", "");
    const std::string label = title.empty() ? hit.value("source", "") : title;
    if (idx > 0) context += "\n\n";
    context += "[" + std::to_string(idx + 1) + "] " + label + ":\n" + hit.value("text", "");
  }
  return context;
}

// The [N] markers the prompt asks for match the numbers question_context puts on the blocks.
std::string question_prompt(const std::string& query, const std::string& context) {
  return "Question: " + query + "\n\nContext:\n" + context +
         "\n\nAnswer the question using ONLY the context above. Cite sources with [N] markers.";
}

}  // namespace zirn
