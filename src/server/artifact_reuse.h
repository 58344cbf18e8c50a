#pragma once
// Stored answers (knowledge artifacts) of exhaustive questions: the two
// one-call alternatives to a new comprehensive answer, and the rule that
// decides which answers may be stored.
//  - delta_update_artifact: the stored answer of this question is stale; the
//    model rewrites it against the current top results.
//  - similar_adapt_artifact: a fresh stored answer of a similar question; the
//    model answers the new question from it and the current top results.
// Both make exactly one call of the forge's backend, keep no state and write
// nothing. They throw std::runtime_error when the forge has no backend, and
// let a backend's exception through.
//
// Thread-safety: any number of calls at once (the backend is shared).

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "corpus_keeper/types.h"
#include "llm/answer_source.h"

namespace zirn {

class AnswerForge;

inline constexpr std::size_t ADAPT_MAX_RESULTS = 20;
inline constexpr std::size_t ADAPT_TEXT_CHARS = 1500;

// The answer of one adapter call. `llm_failed` is true when the backend
// reported a failed generation (finish reason "error").
struct AdaptedAnswer {
  std::string text;
  std::vector<std::string> sources_cited;
  Json stats = Json::object();
  bool llm_failed = false;
};

// Numbered blocks "[i] label:\ntext" of the first 20 results (texts cut to
// 1,500 characters), joined by "\n\n", and their labels in number order.
struct NumberedSources {
  std::vector<std::string> labels;
  std::string block;
};
NumberedSources number_sources(const std::vector<AnswerSource>& results);

// Labels whose marker "[i]" occurs in `answer`, in number order.
std::vector<std::string> cited_labels(std::string_view answer, const std::vector<std::string>& labels);

AdaptedAnswer delta_update_artifact(const AnswerForge& forge, const std::string& query,
                                    const KnowledgeArtifact& artifact, const std::vector<AnswerSource>& current_results,
                                    const std::vector<AnswerSource>& keyword_results);
AdaptedAnswer similar_adapt_artifact(const AnswerForge& forge, const std::string& query,
                                     const KnowledgeArtifact& artifact,
                                     const std::vector<AnswerSource>& current_results,
                                     const std::vector<AnswerSource>& keyword_results);

// Whether an answer may be stored (or replace a stored one): a storable
// `mode` in `stats`, a text that is not blank and not a model failure
// ("Error: ..."), and not cut short by a cancel.
bool storable_answer(std::string_view answer, const Json& stats, bool llm_failed, bool cancelled,
                     bool adapters_storable);

}  // namespace zirn
