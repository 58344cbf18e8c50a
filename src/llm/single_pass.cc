// AnswerForge::generate_answer: one model call over the top results.

#include <algorithm>
#include <set>

#include "common/pyfmt.h"
#include "common/text.h"
#include "llm/answer_forge.h"
#include "llm/context_fit.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

// Keyword-only hits are cut to this many code points of text; semantic entries are never cut.
constexpr std::size_t kKeywordTextChars = 1000;

// Inserted once before the keyword entries, and only when at least one of them is kept.
const char* const kKeywordHeader =
    "\n\n═══ KEYWORD-ONLY MATCHES ═══\n"
    "These results contain the literal search terms as substrings but were NOT found by semantic search. "
    "They may include product names, compound words, author names, or tangential references. "
    "Classify them separately from semantic matches.\n\n";

// Produces entries like "[2] b.md:12 (score: 3.00) [both]:\ntext". A missing score prints 0.00, a
// missing label counts as "semantic" and adds no tag, and missing text leaves the body empty.
std::string semantic_entry(std::size_t number, const AnswerSource& result, const std::string& label) {
  std::string entry = "[" + std::to_string(number) + "] " + label + " (score: " + py_fixed(result.score.value_or(0), 2) + ")";
  const std::string tag = result.label.value_or("semantic");
  if (tag != "semantic") entry += " [" + tag + "]";
  return entry + ":\n" + result.text.value_or("");
}

// Keyword entries are numbered K1, K2 and so on, separately from the semantic entries, and list
// the matched terms separated by commas.
std::string keyword_entry(std::size_t number, const AnswerSource& result, const std::string& label) {
  const std::vector<std::string> terms = result.matched_terms.value_or(std::vector<std::string>{});
  return "[K" + std::to_string(number) + "] " + label + " (keyword match: " + join(terms, ", ") + "):\n" +
         cut_code_points(result.text.value_or(""), kKeywordTextChars);
}

// Labels of the entries whose number the answer cites, in entry order.
void append_cited(const std::vector<std::string>& labels, const std::set<std::size_t>& numbers,
                  std::vector<std::string>& cited) {
  // Walking from 1 upward keeps entry order and adds each cited label once, however often or in
  // whatever order the answer cites it. Numbers outside 1..size, including 0, match nothing.
  for (std::size_t number = 1; number <= labels.size(); ++number) {
    if (numbers.count(number) > 0) cited.push_back(labels[number - 1]);
  }
}

}  // namespace

ForgeAnswer AnswerForge::generate_answer(const std::string& query, const std::vector<AnswerSource>& results,
                                         const std::string& confidence, const std::string& cmd_context,
                                         const std::vector<AnswerSource>& keyword_results,
                                         const std::string& extra_system) const {
  // The whole call works from this one state snapshot.
  std::shared_ptr<const State> state = snapshot();
  if (!state || !state->llm) return {"LLM not configured. Use POST /config to set up a provider.", {}, Json::object()};
  return single_pass(*state->llm, query, results, confidence, cmd_context, keyword_results, extra_system);
}

ForgeAnswer AnswerForge::single_pass(LLMBackend& llm, const std::string& query,
                                     const std::vector<AnswerSource>& results, const std::string& confidence,
                                     const std::string& cmd_context, const std::vector<AnswerSource>& keyword_results,
                                     const std::string& extra_system) {
  // Nothing to cite, so the fixed answer is returned without calling the model.
  if (results.empty() && keyword_results.empty()) {
    return {"I don't have information about that in the indexed sources.", {}, Json::object()};
  }
  std::vector<std::string> labels;
  std::vector<std::string> entries;
  // Entry numbers are 1-based positions, read from labels.size() right after each push.
  for (const AnswerSource& result : results) {
    labels.push_back(source_label(result));
    entries.push_back(semantic_entry(labels.size(), result, labels.back()));
  }
  std::vector<std::string> kw_labels;
  std::vector<std::string> kw_entries;
  for (const AnswerSource& result : keyword_results) {
    kw_labels.push_back(source_label(result));
    kw_entries.push_back(keyword_entry(kw_labels.size(), result, kw_labels.back()));
  }

  // The base prompt is chosen from the semantic results only, so keyword hits never change it.
  std::string system = system_prompt_for(results) + confidence_modifier(confidence);
  if (!extra_system.empty()) system += "\n\nProject-specific instructions:\n" + extra_system;
  // The first `kept` blocks: results first, then keyword-only hits, so the
  // lowest ranked go first when a model's window can't hold them all.
  auto user_message = [&](std::size_t kept) {
    // Example with 3 entries and 2 keyword entries: kept 4 gives semantic 3 and keyword 1; kept 2
    // gives semantic 2 and keyword 0, which leaves out the keyword header.
    const std::size_t semantic = std::min(kept, entries.size());
    const std::size_t keyword = kept - semantic;
    std::string user = "Question: " + query + "\n\nSources:\n" +
                       join(std::vector<std::string>(entries.begin(), entries.begin() + semantic), "\n\n");
    if (keyword > 0) {
      user += kKeywordHeader + join(std::vector<std::string>(kw_entries.begin(), kw_entries.begin() + keyword), "\n\n");
    }
    // Terminal commands are appended whatever number of blocks is kept.
    if (!cmd_context.empty()) user += "\n\nRecent terminal commands:\n" + cmd_context;
    return user;
  };
  // blocks_that_fit is handed a builder rather than finished text, so it can size the request for
  // any block count; the chosen count is then rebuilt once here.
  const std::size_t kept = blocks_that_fit(llm, entries.size() + kw_entries.size(),
                                           [&](std::size_t count) { return BlockRequest{user_message(count), system}; });
  const std::string user = user_message(kept);
  // Labels are trimmed to the kept blocks so that citations of dropped entries match nothing. The
  // keyword trim below relies on this first resize. For example, kept 4 of 3+2 leaves 3 labels and
  // 1 keyword label.
  labels.resize(std::min(kept, labels.size()));
  kw_labels.resize(kept - labels.size());

  ForgeAnswer answer;
  // Only the reply text is kept, and it becomes the answer as is, error replies included.
  answer.text = llm.generate(user, system).text;
  // [n] and [Kn] are matched by separate patterns, so semantic labels always come before keyword
  // labels in sources_cited.
  append_cited(labels, cited_numbers(CITE_NUM_RE(), answer.text), answer.sources_cited);
  append_cited(kw_labels, cited_numbers(CITE_KW_RE(), answer.text), answer.sources_cited);
  return answer;
}

}  // namespace zirn
