#pragma once
// Question preparation shared by POST /query and POST /query/stream: the
// conversation step, the search, the keyword-only matches the search missed,
// the answer records handed to the answer forge, the per-provider keyword
// cap, the project instructions and the choice of road.
//
// Thread-safety: every function works on its own values and only reads the
// shared services (which lock themselves). Failures of the services
// (database, search) propagate to the caller.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/json.h"
#include "corpus_keeper/types.h"
#include "llm/answer_source.h"
#include "models/requests.h"
#include "server/search_pipeline.h"

namespace zirn {

struct Services;

inline constexpr std::int64_t EXHAUSTIVE_SEARCH_K = 10000;
inline constexpr int KEYWORD_SEARCH_LIMIT = 500;
inline constexpr std::size_t ANSWER_TEXT_CHARS = 2000;
// More results than this on an exhaustive question take the exhaustive road.
inline constexpr std::size_t SINGLE_PASS_MAX_RESULTS = 10;
inline constexpr std::size_t CMD_CONTEXT_ENTRIES = 5;
inline constexpr std::size_t CMD_STDOUT_CHARS = 500;
inline constexpr std::size_t CMD_STDERR_CHARS = 200;

inline constexpr std::string_view NO_INFORMATION_ANSWER =
    "I don't have information about that in the indexed sources.";
inline constexpr std::string_view LLM_NOT_CONFIGURED_DETAIL = "LLM not configured. Call POST /config first.";

// The conversation step: the question as searched and the session in use.
struct SessionStep {
  std::string actual_q;
  std::optional<std::string> sid;  // none without a session manager or id
};

// Keyword-only matches of one question.
struct KeywordMerge {
  std::set<std::string> kw_id_set;        // every keyword hit
  std::int64_t n_both = 0;                // results the keyword search also hit
  std::vector<AnswerSource> keyword_only;  // best score first (stable)
};

struct PreparedQuestion {
  std::string q;  // as sent (cleaned)
  std::string corpus_version;  // as the search began: what is stored of the answer is stamped with it
  SessionStep session;
  bool exhaustive = false;
  SearchOutcome search;
  KeywordMerge keywords;
  std::unordered_map<std::string, ChunkRow> sem_data;  // stored rows of the results
  std::vector<AnswerSource> result_dicts;              // one per result, in order
  std::vector<AnswerSource> kw_for_llm;                // capped keyword_only
  std::string proj_instructions;                       // "" = none

  std::int64_t n_keyword() const { return static_cast<std::int64_t>(keywords.keyword_only.size()); }
  bool has_material() const { return !search.results.empty() || !keywords.keyword_only.empty(); }
  // The exhaustive road: an exhaustive question with more than 10 records or
  // any keyword-only record for the LLM.
  bool takes_exhaustive_road() const {
    return exhaustive && (result_dicts.size() > SINGLE_PASS_MAX_RESULTS || !kw_for_llm.empty());
  }
};

// Session step: widens a follow-up question in a known conversation.
SessionStep session_step(Services& services, const std::string& q, const std::optional<std::string>& session_id);

// Keyword search of `actual_q` merged against `results` (one batched read).
KeywordMerge merge_keyword_hits(Services& services, const std::string& actual_q,
                                const std::vector<SearchResult>& results);

// Semantic records of the results; `sem_data` receives the stored rows.
std::vector<AnswerSource> build_result_records(Services& services, const std::vector<SearchResult>& results,
                                               const std::set<std::string>& kw_id_set,
                                               std::unordered_map<std::string, ChunkRow>& sem_data);

// Keyword-only records allowed to reach the LLM: 10 for "local", 50 for
// "anthropic" and "openai", 30 otherwise.
std::size_t keyword_cap(const std::optional<std::string>& provider);

// "path:line" when the line is set and not 0, else "path".
std::string source_label(const std::string& source, const std::optional<std::int64_t>& line);

// Recent terminal commands as answer context ("" when there are none).
std::string build_cmd_context(const std::vector<Json>& history);

// How much of the road to run.
struct PrepareOptions {
  bool with_answer = true;  // keyword merge and records only when an answer is wanted
  // Runs right after the search (POST /query counts the query there).
  std::function<void(const SearchOutcome&)> after_search;
};

// The whole road up to the road choice. Throws what the services throw.
PreparedQuestion prepare_question(Services& services, const QueryRequest& request,
                                  const PrepareOptions& options);

}  // namespace zirn
