// AnswerForge::generate_exhaustive: every result in batches with a running
// summary, then one call for the keyword-only hits.

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/pyfmt.h"
#include "common/text.h"
#include "llm/answer_forge.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

// Each semantic result's text is cut to this many code points in its batch entry, while
// keyword-only hits get the shorter kKeywordTextChars cut.
constexpr std::size_t kBatchTextChars = 2000;
constexpr std::size_t kKeywordTextChars = 1500;

// Used only for batch 0, which has no running summary yet; it still gets this prompt even when it
// is also the only batch.
const char* const kFirstBatchSystem =
    "You are a research assistant processing search results in batches. This is batch 1. Read the sources "
    "carefully and produce a WORKING SUMMARY that captures all relevant information for answering the question. "
    "Cite sources with [N] markers. Be thorough — later batches will add to this.";

// Sent for every batch strictly between the first and the last, together with the summary the
// previous call produced.
const char* const kMiddleBatchSystem =
    "You are a research assistant processing search results in batches. You have a running summary from previous "
    "batches. Read the NEW sources, then produce an UPDATED summary that integrates any new information. Keep all "
    "previous findings. Add new ones. Cite with [N] markers. Drop nothing from the previous summary unless "
    "contradicted by better evidence.";

// Appended to the document or code system prompt only for the last of two or more batches, which
// must turn the summary into the final answer.
const char* const kLastBatchSuffix =
    "\n\nIMPORTANT: You have processed ALL search results across multiple batches. Below is your running summary "
    "from previous batches, plus the FINAL batch of sources. Produce a COMPREHENSIVE final answer. Cite with [N] "
    "markers. This is exhaustive — every relevant chunk has been read. Synthesize everything into a clear, "
    "well-structured answer.";

// Appended to the document or code system prompt for the single extra call that folds keyword-only
// hits into the finished summary under [K#] citations.
const char* const kKeywordSuffix =
    "\n\nYou have just completed an exhaustive semantic search. Below is your comprehensive summary, PLUS "
    "additional results that matched by KEYWORD ONLY (literal substring match). These were NOT found by semantic "
    "search — they include product names, compound words, or tangential references containing the search "
    "terms.\n\nTASK: Update your answer to include these keyword matches as a SEPARATE SECTION. Label them clearly "
    "(e.g., 'Keyword-only matches' or 'Also found by literal search'). Cite with [K1], [K2], etc. Explain WHY each "
    "appeared (e.g., 'contains \"dragon\" in product name Snapdragon'). Keep your full semantic analysis intact — "
    "just add the keyword findings.";

// The provider's smallest batch: bigger context windows take more per call.
std::size_t batch_floor(const std::optional<std::string>& provider) {
  // With no provider or an unknown one the floor is 0, so options.batch_size stands as given; for
  // example, "anthropic" with batch_size 10 gives max(10, 40) = 40 results per call.
  if (!provider) return 0;
  if (*provider == "anthropic") return 40;
  if (*provider == "openai" || *provider == "groq") return 25;
  if (*provider == "ollama") return 15;
  return 0;
}

// An empty callback counts as not cancelled.
bool is_cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

// One slice of results: start is inclusive and end exclusive, both indexes into the whole result
// list, and result_count is that list's size.
struct Batch {
  std::size_t number = 0;  // 0-based
  std::size_t total = 0;
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t result_count = 0;
};

// The range is shown 1-based and inclusive: start 50, end 60 of 60 gives "(chunks 51-60 of 60)".
// Batch 0 carries no summary.
std::string batch_user_message(const std::string& query, const Batch& batch, const std::string& summary,
                               const std::string& source_block) {
  const std::string range = " (chunks " + std::to_string(batch.start + 1) + "-" + std::to_string(batch.end) + " of " +
                            std::to_string(batch.result_count) + "):\n\n";
  if (batch.number == 0) {
    return "Question: " + query + "\n\nBatch 1/" + std::to_string(batch.total) + range + source_block;
  }
  // With number 2 of 3 this prints "Running summary from batches 1-2" and "FINAL — Batch 3/3";
  // earlier batches are headed "NEW".
  const bool last = batch.number + 1 == batch.total;
  return "Question: " + query + "\n\nRunning summary from batches 1-" + std::to_string(batch.number) + ":\n" +
         summary + (last ? "\n\nFINAL — Batch " : "\n\nNEW — Batch ") + std::to_string(batch.number + 1) + "/" +
         std::to_string(batch.total) + range + source_block;
}

// Project-specific instructions reach the model only through the last batch's prompt.
std::string batch_system(const Batch& batch, bool is_code, const std::string& extra_system) {
  if (batch.number == 0) return kFirstBatchSystem;
  if (batch.number + 1 < batch.total) return kMiddleBatchSystem;
  std::string system = (is_code ? SYSTEM_CODE : SYSTEM_DOCUMENT) + kLastBatchSuffix;
  if (!extra_system.empty()) system += "\n\nProject-specific instructions:\n" + extra_system;
  return system;
}

// Appends one label per hit to kw_labels, so a hit's [K#] number equals its position there plus
// one; the caller passes an empty vector so numbering starts at K1.
std::string keyword_user_message(const std::string& query, const std::string& summary,
                                 const std::vector<AnswerSource>& keyword_results,
                                 std::vector<std::string>& kw_labels) {
  std::vector<std::string> entries;
  for (const AnswerSource& result : keyword_results) {
    kw_labels.push_back(source_label(result));
    // A hit without matched_terms is listed with an empty keyword list.
    const std::vector<std::string> terms = result.matched_terms.value_or(std::vector<std::string>{});
    entries.push_back("[K" + std::to_string(kw_labels.size()) + "] " + kw_labels.back() + " (keyword: " +
                      join(terms, ", ") + "):\n" + cut_code_points(result.text.value_or(""), kKeywordTextChars));
  }
  return "Question: " + query + "\n\nSemantic analysis (complete):\n" + summary + "\n\n═══ KEYWORD-ONLY MATCHES (" +
         std::to_string(keyword_results.size()) + " results) ═══\n\n" + join(entries, "\n\n");
}

Json single_pass_stats(std::size_t chunks) {
  Json stats = Json::object();
  stats["batches"] = 1;
  stats["chunks_processed"] = chunks;
  stats["mode"] = "single_pass";
  return stats;
}

}  // namespace

ForgeAnswer AnswerForge::generate_exhaustive(const std::string& query, const std::vector<AnswerSource>& results,
                                             const ExhaustiveOptions& options) const {
  // Checked before the state snapshot, so a bad size throws even when no LLM is configured.
  if (options.batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
  std::shared_ptr<const State> state = snapshot();
  // A missing backend yields an explanatory answer with no citations rather than an exception.
  if (!state || !state->llm) return {"LLM not configured.", {}, Json::object()};
  return exhaustive(*state, query, results, options);
}

ForgeAnswer AnswerForge::exhaustive(const State& state, const std::string& query,
                                    const std::vector<AnswerSource>& results, const ExhaustiveOptions& options) {
  const std::vector<AnswerSource>& keyword_results = options.keyword_results;
  if (results.empty() && keyword_results.empty()) return {"No results to process.", {}, Json::object()};
  // The provider floor can only raise the requested size, never lower it.
  const std::size_t batch_size =
      std::max(static_cast<std::size_t>(options.batch_size), batch_floor(state.provider));
  LLMBackend& llm = *state.llm;

  // Everything fits one call. Keyword-only hits with no semantic results are
  // answered the same way, from the keyword hits.
  if ((results.size() <= batch_size && keyword_results.empty()) || results.empty()) {
    // Also taken when there are no semantic results, so the keyword hits are answered in one call
    // without any batch summary.
    ForgeAnswer answer = single_pass(llm, query, results, "HIGH", "", keyword_results, options.extra_system);
    answer.stats = single_pass_stats(results.size() + keyword_results.size());
    return answer;
  }

  const bool is_code = is_code_like(results);
  // Ceiling division: 60 results in batches of 25 give 2 + 1 = 3 batches.
  const std::size_t total_batches = results.size() / batch_size + (results.size() % batch_size != 0 ? 1 : 0);
  std::vector<std::string> all_labels;
  std::set<std::size_t> cited_indices;
  std::string running_summary;

  for (std::size_t batch_num = 0; batch_num < total_batches; ++batch_num) {
    // Checked before each call; breaking keeps the summary of the batches already done and also
    // skips the keyword call below.
    if (is_cancelled(options.cancelled)) break;
    // The last batch is clamped to the list: batch 2 with size 25 over 60 results spans 50 to 60.
    Batch batch{batch_num, total_batches, batch_num * batch_size,
                std::min(batch_num * batch_size + batch_size, results.size()), results.size()};
    std::vector<std::string> entries;
    for (std::size_t index = batch.start; index < batch.end; ++index) {
      const AnswerSource& result = results[index];
      // Batches run in order from index 0, so all_labels[i] is the label of results[i] and a
      // citation [N] maps to all_labels[N - 1].
      all_labels.push_back(source_label(result));
      // Numbers are global across batches, so a [N] carried over in the summary keeps pointing at
      // the same result.
      entries.push_back("[" + std::to_string(index + 1) + "] " + all_labels.back() + " (score: " +
                        py_fixed(result.score.value_or(0), 2) + "):\n" +
                        cut_code_points(result.text.value_or(""), kBatchTextChars));
    }
    const std::string user = batch_user_message(query, batch, running_summary, join(entries, "\n\n"));
    const LLMResponse reply = llm.generate(user, batch_system(batch, is_code, options.extra_system));
    // A failed call before the last batch keeps the summary so far, so one
    // failure doesn't wipe out the batches already read.
    if (!reply.failed() || batch_num + 1 == total_batches) {
      // Citations gather from every accepted summary, so a source cited in an early batch stays
      // cited even if a later summary drops its marker.
      running_summary = reply.text;
      for (std::size_t number : cited_numbers(CITE_NUM_RE(), running_summary)) cited_indices.insert(number);
    }
    // Reported after every batch, including a failed one, with whatever summary is current.
    if (options.on_batch) options.on_batch(static_cast<int>(batch_num + 1), static_cast<int>(total_batches), running_summary);
  }

  std::vector<std::string> kw_labels;
  // Needs a non-empty summary to build on; otherwise the keyword hits are neither sent nor cited.
  if (!keyword_results.empty() && !running_summary.empty() && !is_cancelled(options.cancelled)) {
    const std::string user = keyword_user_message(query, running_summary, keyword_results, kw_labels);
    const LLMResponse reply = llm.generate(user, (is_code ? SYSTEM_CODE : SYSTEM_DOCUMENT) + kKeywordSuffix);
    // A failed keyword call leaves the complete semantic answer standing.
    if (!reply.failed()) running_summary = reply.text;
  }

  ForgeAnswer answer;
  // The set yields each number once, in ascending order; numbers outside the labelled range, such
  // as those from batches never run after cancellation, are ignored.
  for (std::size_t number : cited_indices) {
    if (number >= 1 && number <= all_labels.size()) answer.sources_cited.push_back(all_labels[number - 1]);
  }
  for (std::size_t index = 0; index < kw_labels.size(); ++index) {
    // A keyword hit counts as cited only if its marker survives in the final text.
    if (running_summary.find("[K" + std::to_string(index + 1) + "]") != std::string::npos) {
      answer.sources_cited.push_back(kw_labels[index]);
    }
  }
  answer.text = std::move(running_summary);
  // Counts one extra batch whenever keyword results exist, whether or not the keyword call ran.
  answer.stats["batches"] = total_batches + (keyword_results.empty() ? 0 : 1);
  answer.stats["chunks_processed"] = results.size() + keyword_results.size();
  answer.stats["keyword_only"] = keyword_results.size();
  answer.stats["sources_cited"] = answer.sources_cited.size();
  answer.stats["mode"] = "exhaustive";
  answer.stats["is_code"] = is_code;
  return answer;
}

}  // namespace zirn
