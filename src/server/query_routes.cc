// POST /query: one question, one JSON reply. DELETE /artifacts.

#include <exception>
#include <limits>

#include "common/console.h"
#include "common/exception_chain.h"
#include "common/pyfmt.h"
#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "llm/answer_forge.h"
#include "models/requests.h"
#include "models/responses.h"
#include "ranking/sessions.h"
#include "server/academic_citations.h"
#include "server/artifact_reuse.h"
#include "server/http_app.h"
#include "server/query_prep.h"
#include "server/query_request_body.h"
#include "server/route_table.h"
#include "server/services.h"

namespace zirn {

namespace {

// Exhaustive replies list at most this many results, while total_results and has_more still
// reflect the full search.
constexpr std::size_t EXHAUSTIVE_REPLY_RESULTS = 20;
constexpr std::string_view EMPTY_ANSWER_REPLACEMENT =
    "The LLM returned an empty response. This may happen if the model's context window is too small for the "
    "number of chunks. Try reducing topK or using a model with a larger context window.";

// The outcome of answering. text stays unset when no answer was asked for, and only the exhaustive
// road sets stats.
struct Answered {
  std::optional<std::string> text;
  std::vector<std::string> sources_cited;
  std::optional<Json> stats;  // the reply's `exhaustive`
  bool reused = false;        // a stored answer returned unchanged
};

// Strings in the stored list are kept as they are, and any other item becomes its JSON text. A
// value that does not parse as a JSON list throws.
std::vector<std::string> decode_labels(const std::string& stored) {
  std::optional<Json> parsed = parse_json(stored);
  if (!parsed || !parsed->is_array()) throw std::runtime_error("stored sources_cited is not a JSON list");
  std::vector<std::string> labels;
  for (const Json& item : *parsed) labels.push_back(item.is_string() ? item.get<std::string>() : dumps(item));
  return labels;
}

// Returns the stored answer unchanged, with reuse stats: zero batches this time, plus the original
// batch count and the hit count recorded on the artifact. Setting reused keeps the answer from
// being stored again or having its citations rewritten.
Answered reuse_artifact(const KnowledgeArtifact& artifact) {
  Answered out;
  out.text = artifact.answer_text;
  out.sources_cited = decode_labels(artifact.sources_cited);
  Json stats = Json::object();
  stats["batches"] = 0;
  stats["chunks_processed"] = artifact.chunks_processed;
  stats["sources_cited"] = out.sources_cited.size();
  stats["mode"] = "artifact_hit";
  stats["original_batches"] = artifact.batches;
  stats["artifact_hit_count"] = artifact.hit_count;
  out.stats = std::move(stats);
  out.reused = true;
  return out;
}

// The console report of an answer that failed: the failing call, where it
// was made, and the exception with the causes nested in it, outermost first
// (a C++ exception carries no call stack to print).
void report_exception(std::string_view call, const std::exception& error) {
  console_line("  [QUERY] " + std::string(call) + " EXCEPTION: " + error.what());
  console_line("  [QUERY]   Traceback: POST /query -> AnswerForge::" + std::string(call));
  // Each line of the nested exception chain is indented under the traceback line.
  for (const std::string& line : exception_chain(error)) console_line("  [QUERY]     " + line);
}

// Runs the batched comprehensive generation with batches of 10 results, the capped keyword-only
// records and the project instructions as extra system text. An exception is reported and turned
// into an "LLM error: ..." text with no stats, and store_if_storable skips answers without stats.
Answered comprehensive_answer(Services& services, const PreparedQuestion& prep) {
  Answered out;
  try {
    ComprehensiveOptions options;
    options.batch_size = 10;
    options.keyword_results = prep.kw_for_llm;
    options.extra_system = prep.proj_instructions;
    ForgeAnswer answer = services.answer_eng->generate_comprehensive(prep.q, prep.result_dicts, options);
    out.text = std::move(answer.text);
    out.sources_cited = std::move(answer.sources_cited);
    out.stats = std::move(answer.stats);
  } catch (const std::exception& error) {
    report_exception("generate_comprehensive", error);
    out.text = std::string("LLM error: ") + error.what();
  }
  return out;
}

// Only fresh answers that have both text and stats, and that pass storable_answer, are stored. The
// stamp is the corpus version read before the search, not the current one.
void store_if_storable(Services& services, const PreparedQuestion& prep, const Answered& answered, bool llm_failed) {
  if (answered.reused || !answered.text || !answered.stats) return;
  if (!storable_answer(*answered.text, *answered.stats, llm_failed, false, true)) return;
  const Json& stats = *answered.stats;
  // Chunk and batch counts default to 0 when the stats lack them.
  services.source_mgr->store_artifact(prep.q, *answered.text, Json(answered.sources_cited),
                                      stats.value("chunks_processed", std::int64_t{0}),
                                      stats.value("batches", std::int64_t{0}), prep.corpus_version);
}

// The recalled artifact decides the road. An exact, current match is returned as is. A similar,
// current one is adapted to the new wording. An exact, stale one is delta-updated against the
// current results. No artifact, or one that is both similar and stale, gets a full comprehensive
// answer.
Answered exhaustive_road(Services& services, const PreparedQuestion& prep) {
  std::optional<KnowledgeArtifact> artifact = services.source_mgr->recall_artifact(prep.q);
  Answered out;
  bool llm_failed = false;
  if (artifact && !artifact->similar && !artifact->stale) return reuse_artifact(*artifact);
  if (artifact && (!artifact->similar || !artifact->stale)) {
    AdaptedAnswer adapted =
        artifact->similar
            ? similar_adapt_artifact(*services.answer_eng, prep.q, *artifact, prep.result_dicts, prep.kw_for_llm)
            : delta_update_artifact(*services.answer_eng, prep.q, *artifact, prep.result_dicts, prep.kw_for_llm);
    out.text = std::move(adapted.text);
    out.sources_cited = std::move(adapted.sources_cited);
    out.stats = std::move(adapted.stats);
    // A failed adaptation is carried into the store check; the tests show the stored answer then
    // stays as it was.
    llm_failed = adapted.llm_failed;
  } else {
    out = comprehensive_answer(services, prep);
  }
  store_if_storable(services, prep, out, llm_failed);
  return out;
}

// Answers in one LLM call with the results, the search confidence, recent terminal commands, the
// capped keyword-only records and the project instructions. No stats are set, so these answers are
// never stored. An exception becomes an "LLM error: ..." text.
Answered single_pass_road(Services& services, const PreparedQuestion& prep) {
  Answered out;
  try {
    const std::string cmd_context = build_cmd_context(services.cmd_history.entries());
    ForgeAnswer answer = services.answer_eng->generate_answer(prep.q, prep.result_dicts, prep.search.confidence,
                                                              cmd_context, prep.kw_for_llm, prep.proj_instructions);
    out.text = std::move(answer.text);
    out.sources_cited = std::move(answer.sources_cited);
  } catch (const std::exception& error) {
    report_exception("generate_answer", error);
    out.text = std::string("LLM error: ") + error.what();
  }
  return out;
}

void replace_blank_answer(Services& services, const PreparedQuestion& prep, Answered& answered) {
  // Only a text that is present but whitespace-only is replaced. An unset text, as on a
  // search-only request, is left alone.
  if (!answered.text || !strip(*answered.text).empty()) return;
  const AnswerForge& forge = *services.answer_eng;
  console_line("  [QUERY] WARNING: LLM returned empty answer for: " + cut_code_points(prep.q, 80));
  console_line("  [QUERY]   provider=" + forge.provider().value_or("None") + ", model=" + forge.model().value_or("None"));
  console_line("  [QUERY]   result_dicts=" + std::to_string(prep.result_dicts.size()) +
               ", kw_for_llm=" + std::to_string(prep.kw_for_llm.size()));
  if (!prep.result_dicts.empty())
    console_line("  [QUERY]   sample text[0]: " +
                 dumps(Json(cut_code_points(prep.result_dicts.front().text.value_or(""), 100))));
  answered.text = std::string(EMPTY_ANSWER_REPLACEMENT);
}

// Author-year citations, labelled by the current results' numbering. A reused
// answer was numbered against the results of its own time, so it keeps its
// markers.
void rewrite_citations(Services& services, const PreparedQuestion& prep, Answered& answered) {
  // Skipped for reused answers, for empty answers and for answers citing no sources.
  if (answered.reused || !answered.text || answered.text->empty() || answered.sources_cited.empty()) return;
  std::vector<std::string> labels;
  std::vector<std::string> chunk_texts;
  bool any_stored = false;
  // Labels follow result_dicts, which was built from the same results in the same order, so label
  // n belongs to result n.
  for (const AnswerSource& record : prep.result_dicts) labels.push_back(source_label(record.source.value_or(""), record.line));
  for (const SearchResult& result : prep.search.results) {
    auto row = prep.sem_data.find(result.chunk_id);
    any_stored = any_stored || row != prep.sem_data.end();
    chunk_texts.push_back(row == prep.sem_data.end() ? std::string() : row->second.text);
  }
  // Chunk texts are passed only when at least one result has a stored row; otherwise an empty list
  // replaces the list of blanks.
  if (!any_stored) chunk_texts.clear();
  answered.text = apply_academic_citations(*services.source_mgr, *answered.text, labels, chunk_texts);
}

// With neither a search result nor a keyword-only match, the fixed no-information answer is
// returned without any LLM call. Otherwise the road is chosen, a blank answer is replaced and
// citations are rewritten, in that order.
Answered answer_question(Services& services, const PreparedQuestion& prep) {
  if (!prep.has_material()) {
    Answered out;
    out.text = std::string(NO_INFORMATION_ANSWER);
    return out;
  }
  Answered answered = prep.takes_exhaustive_road() ? exhaustive_road(services, prep) : single_pass_road(services, prep);
  replace_blank_answer(services, prep, answered);
  rewrite_citations(services, prep, answered);
  return answered;
}

// Reports no further page when offset + top_k would overflow int64. Offset 0, top_k 2 and total 3
// give true. An exhaustive request has top_k 0, so has_more is true whenever the total exceeds the
// offset.
bool has_more(std::int64_t offset, std::int64_t top_k, std::int64_t total) {
  if (top_k > std::numeric_limits<std::int64_t>::max() - offset) return false;
  return offset + top_k < total;
}

// Moves the results, answer text, sources and stats out of prep and answered, so neither may be
// read afterward.
QueryResponse build_reply(const QueryRequest& request, PreparedQuestion& prep, Answered& answered) {
  QueryResponse reply;
  reply.query = request.q;
  reply.results = std::move(prep.search.results);
  // Only the reply list is cut; total_results still reports the full search.
  if (prep.exhaustive && reply.results.size() > EXHAUSTIVE_REPLY_RESULTS) reply.results.resize(EXHAUSTIVE_REPLY_RESULTS);
  reply.answer = std::move(answered.text);
  reply.confidence = prep.search.confidence;
  reply.latency_ms = py_round(prep.search.latency_ms, 1);
  reply.sources_cited = std::move(answered.sources_cited);
  reply.session_id = prep.session.sid;
  reply.expanded_query = prep.search.expanded_query;
  reply.remembered = prep.search.remembered;
  reply.exhaustive = std::move(answered.stats);
  reply.keyword_matches = prep.n_keyword();
  reply.both_matches = prep.keywords.n_both;
  reply.total_results = prep.search.total_results;
  reply.offset = request.offset;
  reply.has_more = has_more(request.offset, request.top_k, prep.search.total_results);
  return reply;
}

// Only a HIGH-confidence search with results is remembered, by its first five chunk ids and the
// pre-search corpus version. When a session is in use, the turn is recorded there, with the answer
// if there is one, and then the session manager's cleanup runs.
void remember_and_record(Services& services, const PreparedQuestion& prep, const std::optional<std::string>& answer) {
  const auto& results = prep.search.results;
  if (prep.search.confidence == "HIGH" && !results.empty()) {
    std::vector<std::string> top_ids;
    for (std::size_t idx = 0; idx < results.size() && idx < 5; ++idx) top_ids.push_back(results[idx].chunk_id);
    services.source_mgr->remember(prep.q, top_ids, prep.search.confidence, prep.corpus_version);
  }
  if (!services.sessions || !prep.session.sid || prep.session.sid->empty()) return;
  std::optional<std::string_view> answer_view;
  if (answer) answer_view = *answer;
  services.sessions->update(*prep.session.sid, prep.q, results, answer_view);
  services.sessions->cleanup();
}

// A validation error returns 422 before anything is counted. The query is counted right after the
// search, so a request refused with 400 for a missing LLM still counts, and search-only requests
// skip that check. Memory, sessions and latency are updated before the reply is built, because
// building the reply moves the results out of prep.
http::Response query(Services& services, http::Request& raw) {
  QueryRequest request;
  if (auto invalid = parse_query_request(raw.body, request)) return std::move(*invalid);
  PrepareOptions options;
  options.with_answer = request.answer;
  options.after_search = [&services](const SearchOutcome&) { services.counters.count_one(); };
  PreparedQuestion prep = prepare_question(services, request, options);

  Answered answered;
  if (request.answer) {
    if (!services.answer_eng || !services.answer_eng->configured())
      throw HttpError(400, std::string(LLM_NOT_CONFIGURED_DETAIL));
    answered = answer_question(services, prep);
  }
  remember_and_record(services, prep, answered.text);
  services.counters.add_latency(prep.search.latency_ms);
  return http::Response::json(build_reply(request, prep, answered).to_json());
}

// Throws when no corpus keeper is set, and replies ok even when the store is already empty.
http::Response clear_artifacts(Services& services) {
  if (!services.source_mgr) throw std::runtime_error("corpus keeper not available");
  services.source_mgr->_clear_artifacts();
  Json reply = Json::object();
  reply["status"] = "ok";
  reply["message"] = "All knowledge artifacts cleared";
  return http::Response::json(reply);
}

}  // namespace

// The handler captures services by reference, so services must outlive the app.
void register_query_routes(http::App& app, Services& services) {
  app.route("POST", "/query", {}, [&services](http::Request& request) { return query(services, request); },
            {http::Guard::same_site, true});
}

void register_artifacts_routes(http::App& app, Services& services) {
  app.route("DELETE", "/artifacts", {}, [&services](http::Request&) { return clear_artifacts(services); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
