/*
 * Reuses a stored knowledge artifact, a previous exhaustive answer, by asking the language model
 * to update it for the changed corpus or to adapt it to a similar new question. Both paths number
 * the current results into a prompt block and send it with a fixed system prompt. They then record
 * which numbered sources the reply cites, along with the run's statistics. storable_answer decides
 * which answers, from these adapters or from the full synthesis modes, may be kept.
 */
#include "server/artifact_reuse.h"

#include <memory>
#include <stdexcept>

#include "common/text.h"
#include "llm/answer_forge.h"
#include "server/query_prep.h"

namespace zirn {

namespace {

constexpr std::string_view DELTA_SYSTEM =
    "You are a research assistant. A previous exhaustive search produced the answer below, but the corpus has "
    "changed since then. You have the current top search results. UPDATE the previous answer to reflect any new, "
    "changed, or removed information. Keep everything that's still valid. Add new findings. Remove stale claims. "
    "Cite sources with [N] markers matching the new source numbers.";

constexpr std::string_view SIMILAR_SYSTEM =
    "You are a research assistant. A previous exhaustive search for a SIMILAR question produced the answer below. "
    "Now answer the NEW question using the current search results. Reuse relevant parts from the previous answer. "
    "Adapt, extend, or narrow as needed for the new question. Cite sources with [N] markers matching the source "
    "numbers.";

// Falls back to the title, then to "unknown", so every numbered source has a name in the prompt.
std::string record_path(const AnswerSource& record) {
  if (record.source) return *record.source;
  if (record.title) return *record.title;
  return "unknown";
}

std::shared_ptr<LLMBackend> backend_of(const AnswerForge& forge) {
  std::shared_ptr<LLMBackend> llm = forge.llm();
  // Throws before any prompt is sent when no backend is configured.
  if (!llm) throw std::runtime_error("LLM not configured");
  return llm;
}

Json adapter_stats(std::size_t numbered, std::size_t keyword_count, std::size_t cited, std::string_view mode,
                   const KnowledgeArtifact& artifact) {
  Json stats = Json::object();
  stats["batches"] = 1;
  // Keyword results are counted here but never put into the prompt.
  stats["chunks_processed"] = numbered + keyword_count;
  stats["sources_cited"] = cited;
  stats["mode"] = std::string(mode);
  stats["original_batches"] = artifact.batches;
  stats["artifact_hit_count"] = artifact.hit_count;
  return stats;
}

AdaptedAnswer finish(const LLMResponse& reply, const NumberedSources& sources, std::size_t keyword_count,
                     std::string_view mode, const KnowledgeArtifact& artifact) {
  AdaptedAnswer out;
  out.text = reply.text;
  // The reply text is kept even when the call failed; llm_failed is what makes storable_answer
  // reject it.
  out.llm_failed = reply.failed();
  out.sources_cited = cited_labels(out.text, sources.labels);
  out.stats = adapter_stats(sources.labels.size(), keyword_count, out.sources_cited.size(), mode, artifact);
  return out;
}

}  // namespace

NumberedSources number_sources(const std::vector<AnswerSource>& results) {
  NumberedSources out;
  // At most ADAPT_MAX_RESULTS results are numbered, and each text is cut to ADAPT_TEXT_CHARS code
  // points, which bounds the prompt size.
  const std::size_t count = std::min(results.size(), ADAPT_MAX_RESULTS);
  for (std::size_t idx = 0; idx < count; ++idx) {
    const AnswerSource& record = results[idx];
    std::string label = source_label(record_path(record), record.line);
    if (idx > 0) out.block += "\n\n";
    out.block += "[" + std::to_string(idx + 1) + "] " + label + ":\n" +
                 cut_code_points(record.text.value_or(""), ADAPT_TEXT_CHARS);
    // Labels are pushed in numbering order, so labels[i] belongs to marker [i+1]. cited_labels
    // relies on this order.
    out.labels.push_back(std::move(label));
  }
  return out;
}

std::vector<std::string> cited_labels(std::string_view answer, const std::vector<std::string>& labels) {
  std::vector<std::string> cited;
  for (std::size_t idx = 0; idx < labels.size(); ++idx) {
    // Matching the whole bracketed marker keeps [1] from matching inside [12]. A label is listed
    // once however often it is cited.
    const std::string marker = "[" + std::to_string(idx + 1) + "]";
    if (answer.find(marker) != std::string_view::npos) cited.push_back(labels[idx]);
  }
  return cited;
}

AdaptedAnswer delta_update_artifact(const AnswerForge& forge, const std::string& query,
                                    const KnowledgeArtifact& artifact, const std::vector<AnswerSource>& current_results,
                                    const std::vector<AnswerSource>& keyword_results) {
  const NumberedSources sources = number_sources(current_results);
  const std::string user = "Question: " + query + "\n\nPrevious answer (from " + std::to_string(artifact.batches) +
                           "-batch exhaustive search):\n" + artifact.answer_text + "\n\nCurrent top results (" +
                           std::to_string(sources.labels.size()) + " chunks):\n\n" + sources.block;
  const LLMResponse reply = backend_of(forge)->generate(user, DELTA_SYSTEM);
  return finish(reply, sources, keyword_results.size(), "artifact_delta", artifact);
}

AdaptedAnswer similar_adapt_artifact(const AnswerForge& forge, const std::string& query,
                                     const KnowledgeArtifact& artifact,
                                     const std::vector<AnswerSource>& current_results,
                                     const std::vector<AnswerSource>& keyword_results) {
  const NumberedSources sources = number_sources(current_results);
  // A missing original query appears as "(unknown)" both in the prompt and in the stats.
  const std::string original_query = artifact.original_query.value_or("(unknown)");
  const std::string user = "Previous question: " + original_query + "\n\nPrevious exhaustive answer (" +
                           std::to_string(artifact.batches) + "-batch synthesis):\n" + artifact.answer_text +
                           "\n\nNEW question: " + query + "\n\nCurrent search results (" +
                           std::to_string(sources.labels.size()) + " chunks):\n\n" + sources.block;
  const LLMResponse reply = backend_of(forge)->generate(user, SIMILAR_SYSTEM);
  AdaptedAnswer out = finish(reply, sources, keyword_results.size(), "artifact_similar", artifact);
  out.stats["original_query"] = original_query;
  if (artifact.similarity_score) {
    out.stats["similarity_score"] = *artifact.similarity_score;
  } else {
    // The stats always carry similarity_score, set to 0 when the artifact has none.
    out.stats["similarity_score"] = 0;
  }
  return out;
}

bool storable_answer(std::string_view answer, const Json& stats, bool llm_failed, bool cancelled,
                     bool adapters_storable) {
  if (llm_failed || cancelled) return false;
  const std::string_view trimmed = strip(answer);
  // substr clamps to the answer's length, so answers shorter than seven characters just fail the
  // "Error: " prefix test.
  if (trimmed.empty() || answer.substr(0, 7) == "Error: ") return false;
  if (!stats.is_object()) return false;
  auto mode = stats.find("mode");
  if (mode == stats.end() || !mode->is_string()) return false;
  const std::string& name = mode->get_ref<const std::string&>();
  // Full synthesis modes are storable outright. Adapter modes are storable only when the caller
  // allows it, and any other or missing mode is refused.
  if (name == "exhaustive" || name == "single_pass" || name == "comprehensive") return true;
  return adapters_storable && (name == "artifact_delta" || name == "artifact_similar");
}

}  // namespace zirn
