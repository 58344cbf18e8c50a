/*
 * Prepares one question for answering: it applies the session step to get the text to search, runs
 * the search and, only when an answer is wanted and the search found something, merges a keyword
 * search against the results and builds the answer records. Results that the keyword search also
 * found are labelled "both". Keyword hits the search missed become keyword-only records. They are
 * loaded in one batched read, ranked by authority-weighted score and cut per provider before they
 * reach the LLM. The corpus version is read before the search, so a stored answer is stamped with
 * the corpus its retrieval saw.
 */
#include "server/query_prep.h"

#include <algorithm>

#include "common/text.h"
#include "corpus_keeper/corpus_keeper.h"
#include "engine/engine.h"
#include "llm/answer_forge.h"
#include "ranking/sessions.h"
#include "server/services.h"

namespace zirn {

namespace {

// Builds a keyword-only record. A null row (no stored row for the chunk) gives empty text and
// title, source "unknown", no line and the raw hit score, since the weight falls back to 1.0.
AnswerSource keyword_record(const engine::KeywordHit& hit, const WeightedChunkRow* row) {
  AnswerSource record;
  record.chunk_id = hit.doc_id;
  record.text = row ? cut_code_points(row->text, ANSWER_TEXT_CHARS) : std::string();
  // An empty stored source file also falls back to "unknown".
  record.source = row && !row->source_file.empty() ? row->source_file : std::string("unknown");
  record.title = row ? row->title : std::string();
  if (row) record.line = row->line;
  // With a row, the hit score is scaled by the row's authority weight: a hit score of 2.0 with
  // weight 1.5 gives 3.0.
  record.score = hit.score * (row ? row->authority_weight : 1.0);
  record.matched_terms = hit.matched_terms;
  record.label = "keyword";
  return record;
}

// Returns an empty string when the key is absent or its value is not a string, so malformed
// history entries never throw here.
std::string json_text(const Json& entry, const char* key) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

// With no session manager, or with a missing or empty id, the question passes through unchanged
// and sid stays unset. Otherwise the session is fetched or created, and sid takes the id the
// lookup returns. Only a question the manager judges a continuation is expanded with that
// session's context.
SessionStep session_step(Services& services, const std::string& q, const std::optional<std::string>& session_id) {
  SessionStep step{q, std::nullopt};
  if (!services.sessions || !session_id || session_id->empty()) return step;
  SessionLookup lookup = services.sessions->get_or_create(*session_id);
  step.sid = lookup.session_id;
  if (services.sessions->is_continuation(q, *step.sid)) step.actual_q = services.sessions->expand_query(*step.sid, q);
  return step;
}

// Every keyword hit goes into kw_id_set. n_both counts the results whose chunk id is among those
// hits, once per result entry. Hits absent from the results become keyword_only records.
KeywordMerge merge_keyword_hits(Services& services, const std::string& actual_q,
                                const std::vector<SearchResult>& results) {
  KeywordMerge merge;
  const std::vector<engine::KeywordHit> hits = engine::keyword_search(actual_q, KEYWORD_SEARCH_LIMIT);
  for (const auto& hit : hits) merge.kw_id_set.insert(hit.doc_id);
  std::set<std::string> sem_ids;
  for (const auto& result : results) {
    sem_ids.insert(result.chunk_id);
    if (merge.kw_id_set.count(result.chunk_id)) ++merge.n_both;
  }
  std::vector<std::string> kw_only_ids;
  for (const auto& hit : hits) {
    if (!sem_ids.count(hit.doc_id)) kw_only_ids.push_back(hit.doc_id);
  }
  std::unordered_map<std::string, WeightedChunkRow> rows;
  // The batched read is skipped when every hit is already a result, which leaves rows empty.
  if (!kw_only_ids.empty()) rows = services.source_mgr->get_chunks_with_authority(kw_only_ids);
  for (const auto& hit : hits) {
    if (sem_ids.count(hit.doc_id)) continue;
    auto row = rows.find(hit.doc_id);
    // A hit with no stored row still gets a record, built from the hit alone.
    merge.keyword_only.push_back(keyword_record(hit, row == rows.end() ? nullptr : &row->second));
  }
  // stable_sort keeps the keyword search's order among equal scores, and a missing score counts as
  // 0.
  std::stable_sort(merge.keyword_only.begin(), merge.keyword_only.end(),
                   [](const AnswerSource& a, const AnswerSource& b) { return a.score.value_or(0) > b.score.value_or(0); });
  return merge;
}

// Returns one record per result, in result order. Text is cut from the stored row and is empty
// when the batch has no row for it; source, title, line and score come from the search result.
// sem_data is overwritten with the batch rows, or left untouched when there are no results, and is
// later read again for citation texts.
std::vector<AnswerSource> build_result_records(Services& services, const std::vector<SearchResult>& results,
                                               const std::set<std::string>& kw_id_set,
                                               std::unordered_map<std::string, ChunkRow>& sem_data) {
  std::vector<std::string> ids;
  ids.reserve(results.size());
  for (const auto& result : results) ids.push_back(result.chunk_id);
  if (!ids.empty()) sem_data = services.source_mgr->get_chunks_batch(ids);
  std::vector<AnswerSource> records;
  records.reserve(results.size());
  for (const auto& result : results) {
    AnswerSource record;
    record.chunk_id = result.chunk_id;
    auto row = sem_data.find(result.chunk_id);
    record.text = row == sem_data.end() ? std::string() : cut_code_points(row->second.text, ANSWER_TEXT_CHARS);
    record.source = result.source;
    record.title = result.title;
    record.line = result.line;
    record.score = result.score;
    // kw_id_set is empty when no keyword merge ran, so every record is then labelled "semantic".
    record.label = kw_id_set.count(result.chunk_id) ? "both" : "semantic";
    records.push_back(std::move(record));
  }
  return records;
}

// A missing provider or any unlisted name gets the middle cap of 30.
std::size_t keyword_cap(const std::optional<std::string>& provider) {
  if (provider == "local") return 10;
  if (provider == "anthropic" || provider == "openai") return 50;
  return 30;
}

// A line of 0 counts as no line: ("a.txt", 0) gives "a.txt" and ("a.txt", 7) gives "a.txt:7".
std::string source_label(const std::string& source, const std::optional<std::int64_t>& line) {
  if (!line || *line == 0) return source;
  return source + ":" + std::to_string(*line);
}

// Keeps only the last CMD_CONTEXT_ENTRIES entries; with 7 entries and a limit of 5, the walk
// starts at index 2. Each entry adds a "$ cmd" line. Its stdout, cut to CMD_STDOUT_CHARS code
// points, and its stderr, cut and wrapped as "(stderr: ...)", are added only when non-empty. The
// lines are joined with newlines, with none at the end.
std::string build_cmd_context(const std::vector<Json>& history) {
  if (history.empty()) return {};
  const std::size_t first = history.size() > CMD_CONTEXT_ENTRIES ? history.size() - CMD_CONTEXT_ENTRIES : 0;
  std::vector<std::string> items;
  for (std::size_t idx = first; idx < history.size(); ++idx) {
    const Json& entry = history[idx];
    items.push_back("$ " + json_text(entry, "cmd"));
    const std::string out = json_text(entry, "stdout");
    if (!out.empty()) items.push_back(cut_code_points(out, CMD_STDOUT_CHARS));
    const std::string err = json_text(entry, "stderr");
    if (!err.empty()) items.push_back("(stderr: " + cut_code_points(err, CMD_STDERR_CHARS) + ")");
  }
  return join(items, "\n");
}

// The steps run in a fixed order: corpus version, session step, search, the after_search hook,
// keyword merge, project instructions, then records. A top_k of 0 marks the question exhaustive
// and searches with EXHAUSTIVE_SEARCH_K. The question as sent is passed alongside the expanded
// one.
PreparedQuestion prepare_question(Services& services, const QueryRequest& request,
                                  const PrepareOptions& options) {
  PreparedQuestion prep;
  prep.q = request.q;
  // Read before the search. If the corpus changes while the answer is being written, the stored
  // answer then carries the older version and counts as stale.
  prep.corpus_version = services.source_mgr->_corpus_version();
  prep.session = session_step(services, request.q, request.session_id);
  prep.exhaustive = request.top_k == 0;
  const std::int64_t search_k = prep.exhaustive ? EXHAUSTIVE_SEARCH_K : request.top_k;
  prep.search = do_search(services, prep.session.actual_q, search_k, request.offset, request.q);
  // The hook runs right after the search and before any keyword or LLM work.
  if (options.after_search) options.after_search(prep.search);
  // The merge runs only when an answer is wanted and the search has at least one result. Keyword
  // hits alone therefore never give a question material.
  if (options.with_answer && !prep.search.results.empty())
    prep.keywords = merge_keyword_hits(services, prep.session.actual_q, prep.search.results);
  prep.proj_instructions = services.source_mgr->get_project_instructions();
  // Search-only requests and questions with nothing found stop here, with no records.
  if (!options.with_answer || !prep.has_material()) return prep;
  prep.result_dicts = build_result_records(services, prep.search.results, prep.keywords.kw_id_set, prep.sem_data);
  // With no answer engine the provider is unset, so the cap falls back to 30.
  const std::size_t cap = keyword_cap(services.answer_eng ? services.answer_eng->provider() : std::nullopt);
  const auto& kw = prep.keywords.keyword_only;
  // Takes the best-scored keyword-only records up to the cap: 14 records with a cap of 10 keep the
  // first 10. The full count still reaches the reply through n_keyword.
  prep.kw_for_llm.assign(kw.begin(), kw.begin() + static_cast<std::ptrdiff_t>(std::min(cap, kw.size())));
  return prep;
}

}  // namespace zirn
