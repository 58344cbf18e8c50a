/*
 * Serves GET /search and GET /search/explain, both on the compute workers. /search cleans the
 * query, hands it to do_search, records the latency in the counters and wraps the outcome with
 * paging fields into a QueryResponse. /search/explain retrieves hits with their score signals,
 * using the fine-score weights stored in the project config when usable and the engine defaults
 * otherwise. It then joins each hit to its chunk row, fetched in one batch. clean_query_text
 * repairs UTF-8 before cutting, so the byte cut lands between code points.
 */
#include "server/search_routes.h"

#include <cmath>

#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "server/http_app.h"
#include "server/route_table.h"
#include "server/search_pipeline.h"
#include "server/services.h"

namespace zirn {

namespace {

// Explain results show at most this many code points of each chunk's text.
constexpr std::size_t EXPLAIN_TEXT_CHARS = 500;
// Searches only compute: they run on the compute workers, in arrival order.
const http::RouteOptions COMPUTE_ONLY{.compute_only = true};

// JSON has no NaN or infinity, so such scores are reported as 0.
double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

Json signals_to_json(const std::optional<engine::ScoreSignals>& signals) {
  Json out = Json::object();
  // A hit without signals gets an empty object, not null.
  if (!signals) return out;
  out["base_score"] = finite_or_zero(signals->base_score);
  out["density"] = finite_or_zero(signals->density);
  out["compound"] = finite_or_zero(signals->compound);
  out["phrase"] = finite_or_zero(signals->phrase);
  out["title"] = finite_or_zero(signals->title);
  out["filename"] = finite_or_zero(signals->filename);
  out["all_present"] = finite_or_zero(signals->all_present);
  out["absence_penalty"] = finite_or_zero(signals->absence_penalty);
  return out;
}

http::Response search(Services& services, http::Request& request) {
  const std::string q = clean_query_text(request.text("q"));
  // The route declarations below already range these: top_k 1 to 100, offset 0 to
  // MAX_SEARCH_OFFSET.
  const long long top_k = request.integer("top_k");
  const long long offset = request.integer("offset");
  SearchOutcome outcome = do_search(services, q, top_k, offset);
  services.counters.add(outcome.latency_ms);

  QueryResponse response;
  response.query = q;
  response.results = std::move(outcome.results);
  response.confidence = outcome.confidence;
  response.latency_ms = py_round(outcome.latency_ms, 1);
  response.expanded_query = outcome.expanded_query;
  response.remembered = outcome.remembered;
  response.total_results = outcome.total_results;
  response.offset = offset;
  // Example: offset 20, top_k 20 and 45 total results give 40 < 45, so another page exists; with
  // 40 total it is false.
  response.has_more = offset + top_k < outcome.total_results;
  http::Response reply;
  reply.body = response.to_json_text();
  return reply;
}

// Any exception while reading the project config counts as no stored weights, so explain falls
// back to the defaults instead of failing.
std::optional<Json> stored_weights(Services& services) {
  try {
    return usable_stored_weights(services.source_mgr->get_project_config("fine_score_weights"));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

http::Response search_explain(Services& services, http::Request& request) {
  const std::string q = clean_query_text(request.text("q"));
  const int top_k = static_cast<int>(request.integer("top_k"));
  Json reply = Json::object();
  reply["query"] = q;
  // Before anything is indexed, an empty result list with the default weights is returned, without
  // sweeping memories or reading chunks.
  if (!engine::_indexed()) {
    reply["results"] = Json::array();
    reply["weights"] = weights_to_json(engine::get_default_weights());
    return http::Response::json(reply);
  }
  if (services.source_mgr) services.source_mgr->sweep_due_memories();
  std::optional<Json> stored = stored_weights(services);
  std::optional<engine::FineScoreWeights> weights;
  if (stored) weights = weights_from_json(*stored);
  // With no stored weights a null pointer is passed in place of a weights object.
  auto hits = engine::retrieve(q, top_k, true, weights ? &*weights : nullptr);

  std::vector<std::string> ids;
  for (const auto& hit : hits) ids.push_back(hit.doc_id);
  // One batch lookup serves all hit ids; a hit whose chunk row is missing still appears, with
  // empty text and source.
  auto rows = services.source_mgr->get_chunks_batch(ids);
  Json items = Json::array();
  for (const auto& hit : hits) {
    auto row = rows.find(hit.doc_id);
    Json item = Json::object();
    item["chunk_id"] = hit.doc_id;
    item["title"] = engine::get_doc_title(hit.doc_id);
    item["text"] = row == rows.end() ? "" : cut_code_points(row->second.text, EXPLAIN_TEXT_CHARS);
    item["source"] = row == rows.end() ? "" : row->second.source_file;
    item["score"] = py_round(finite_or_zero(hit.score), 4);
    item["signals"] = signals_to_json(hit.signals);
    items.push_back(std::move(item));
  }
  reply["results"] = std::move(items);
  // The stored weights are reported as the JSON they were stored as, not as the parsed weights.
  reply["weights"] = stored ? *stored : weights_to_json(engine::get_default_weights());
  return http::Response::json(reply);
}

}  // namespace

std::string clean_query_text(std::string_view raw) {
  std::string text = repair_utf8(raw);
  if (text.size() <= MAX_QUERY_BYTES) return text;
  // Backs up from byte MAX_QUERY_BYTES while it is a continuation byte (10xxxxxx), so resize keeps
  // only whole code points; e.g. a 3-byte character starting at byte 8191 puts the cut at 8191.
  std::size_t cut = MAX_QUERY_BYTES;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  return text;
}

void register_search_routes(http::App& app, Services& services) {
  // The lambdas capture services by reference, so services must outlive the app's routes.
  app.route("GET", "/search",
            {http::text_param("q", true, "Search query"),
             http::int_param("top_k", 20, 1, 100, "Number of results"),
             http::int_param("offset", 0, 0, MAX_SEARCH_OFFSET, "Skip first N results (pagination)")},
            [&services](http::Request& request) { return search(services, request); }, COMPUTE_ONLY);
}

void register_search_explain_routes(http::App& app, Services& services) {
  app.route("GET", "/search/explain",
            {http::text_param("q", true, "Search query"), http::int_param("top_k", 20, 1, 100)},
            [&services](http::Request& request) { return search_explain(services, request); }, COMPUTE_ONLY);
}

}  // namespace zirn
