// AnswerForge::generate_comprehensive: research notes (the exhaustive
// answer), an outline, then one model call per section.

#include <algorithm>
#include <set>
#include <stdexcept>

#include "common/text.h"
#include "llm/answer_forge.h"
#include "llm/comprehensive_sections.h"
#include "llm/forge_vocabulary.h"

namespace zirn {
namespace {

// Notes with fewer whitespace-separated words than this end the run after phase 1 with mode
// comprehensive_skip: 299 words skip, 300 go on to the outline.
constexpr std::size_t kMinNotesWords = 300;
// Outline titles are kept only when their length in code points lies in [kMinTitleChars,
// kMaxTitleChars]; "ok" (2 code points) is dropped.
constexpr std::size_t kMinTitleChars = 3;
constexpr std::size_t kMaxTitleChars = 200;

// Appended to every section's system prompt after the document or code base text and before any
// project-specific instructions, so all sections share one system prompt.
const char* const kSectionRules =
    "\n\nYou are writing ONE SECTION of a multi-section document. CRITICAL: Write ONLY about the specific topic in "
    "this section's title. Do NOT repeat information that belongs in other sections. Do NOT provide introductory "
    "summaries of the whole topic. Do NOT re-list items covered in other sections. Jump straight into the specific "
    "details for THIS section only. Cite sources with [N] or [KN] markers from the research notes. Be detailed and "
    "precise about this section's narrow topic.";

// The upper bound in "Use 2-N sections." comes from max_sections_for, so the model is never asked
// for more sections than the notes have distinct citation markers, and never for more than 10.
std::string outline_system(std::size_t max_sections) {
  return "You are organizing research notes into a structured document outline. Create a numbered list of section "
         "titles that would make a comprehensive answer to the question.\n\nCRITICAL RULES:\n"
         "- Each section MUST cover a DISTINCT, NON-OVERLAPPING aspect.\n"
         "- Do NOT have an 'Introduction' or 'Overview' section that summarizes everything — jump straight into "
         "specific topics.\n"
         "- Do NOT have a 'Conclusion' or 'Summary' section.\n"
         "- If two candidate sections would cover similar ground, MERGE them into one.\n"
         "- Each section title should be specific enough that its scope is unambiguous (e.g., 'Co-occurrence Query "
         "Expansion' not 'Core Mechanisms').\n"
         "- Output ONLY the numbered list, nothing else.\n"
         "- Use 2-" +
         std::to_string(max_sections) +
         " sections. FEWER is better when sources are limited — never create more sections than you have distinct "
         "topics to fill them.";
}

// Quotes phase 1's chunks_processed when it is a number, else "?". dump() renders the JSON number,
// so three chunks read "analysis of 3 chunks".
std::string outline_prompt(const std::string& query, const std::string& notes, const Json& phase1_stats) {
  auto chunks = phase1_stats.find("chunks_processed");
  const std::string count = chunks != phase1_stats.end() && chunks->is_number() ? chunks->dump() : "?";
  return "Question: " + query + "\n\nResearch notes (from exhaustive analysis of " + count + " chunks):\n" + notes +
         "\n\nCreate a section outline for a comprehensive answer:";
}

// Distinct citation markers in the notes bound the outline: 2 to 10 sections.
std::size_t max_sections_for(const std::string& notes) {
  // A set, so a marker cited many times counts once: "[3] [3] [3]" gives one marker and the floor
  // of 2 applies, "[3] [K3] [03]" gives three distinct strings and so 3, and twenty-five markers
  // are capped at 10.
  std::set<std::string> markers;
  for (const Regex::Match& match : CITE_ANY_RE().finditer(notes)) markers.insert(match.str());
  return std::min<std::size_t>(std::max<std::size_t>(markers.size(), 2), 10);
}

// A missing or non-numeric key reads as 0, so the call count still adds up when phase 1 recorded
// no batches.
std::int64_t stats_integer(const Json& stats, const char* key) {
  auto it = stats.find(key);
  return it != stats.end() && it->is_number() ? it->get<std::int64_t>() : 0;
}

bool stats_flag(const Json& stats, const char* key) {
  auto it = stats.find(key);
  return it != stats.end() && it->is_boolean() && it->get<bool>();
}

// An unset callback means the run is never cancelled.
bool is_cancelled(const std::function<bool()>& cancelled) { return cancelled && cancelled(); }

// Mend: an outline written as Markdown headings ("## Tides", "### 2. Tides")
// gives its titles without the marks; each section gets its own "## "
// heading, which would otherwise read "## ## Tides". A title left shorter
// than the minimum is dropped, as the outline's own rule drops it.
std::vector<std::string> without_heading_marks(std::vector<std::string> titles) {
  std::vector<std::string> kept;
  kept.reserve(titles.size());
  for (std::string& title : titles) {
    // find_first_not_of gives the number of leading '#' marks: 0 means no heading, and npos means
    // the title is nothing but marks. A heading needs 1 to 6 marks followed by a space or tab, so
    // "#1 Tides", "####### Seven" and "C# notes" stay unchanged.
    const std::size_t marks = title.find_first_not_of('#');
    const bool heading = marks > 0 && marks != std::string::npos && marks <= 6 &&
                         (title[marks] == ' ' || title[marks] == '\t');
    if (heading) {
      // After the marks, a leading outline number and then a bullet are stripped again, because in
      // "## 1. Tides" the number sits behind the marks, where _parse_outline's first pass could
      // not reach it.
      std::string line(strip(std::string_view(title).substr(marks)));
      if (auto number = OUTLINE_NUMBER_RE().match(line)) line.erase(0, number->end());
      if (auto bullet = OUTLINE_BULLET_RE().match(line)) line.erase(0, bullet->end());
      title = std::string(strip(line));
      // Only titles changed here are rechecked, and only against the minimum; the maximum was
      // already enforced by _parse_outline.
      if (code_point_count(title) < kMinTitleChars) continue;
    }
    kept.push_back(std::move(title));
  }
  return kept;
}

// Tags phase 1's answer with the mode under which it is returned as the final result.
ForgeAnswer with_mode(ForgeAnswer phase1, const char* mode) {
  phase1.stats["mode"] = mode;
  return phase1;
}

}  // namespace

// Each non-empty line loses one leading number and then one leading bullet, as matched by the
// outline regexes. Lines still shorter than 3 or longer than 200 code points are dropped: "1." and
// "- " become empty, and "ok" has only 2. Order is kept and duplicate titles are not merged.
std::vector<std::string> AnswerForge::_parse_outline(std::string_view text) {
  std::vector<std::string> titles;
  for (const std::string& raw_line : split(strip(text), "\n")) {
    std::string line(strip(raw_line));
    if (line.empty()) continue;
    if (auto number = OUTLINE_NUMBER_RE().match(line)) line.erase(0, number->end());
    if (auto bullet = OUTLINE_BULLET_RE().match(line)) line.erase(0, bullet->end());
    std::string title(strip(line));
    const std::size_t length = code_point_count(title);
    if (length >= kMinTitleChars && length <= kMaxTitleChars) titles.push_back(std::move(title));
  }
  return titles;
}

ForgeAnswer AnswerForge::generate_comprehensive(const std::string& query, const std::vector<AnswerSource>& results,
                                                const ComprehensiveOptions& options) const {
  // Checked first, before even the missing-LLM case.
  if (options.batch_size < 1) throw std::invalid_argument("batch_size must be at least 1");
  // Every model call below goes through this one snapshot's llm.
  std::shared_ptr<const State> state = snapshot();
  // Returns before phase 1 runs, so on_phase2 is never called and the stats are empty.
  if (!state || !state->llm) return {"LLM not configured.", {}, Json::object()};

  // Phase 1 produces the notes; its text, stats and sources_cited are the answer at every early
  // return below.
  ForgeAnswer phase1 = exhaustive(*state, query, results, options);
  const std::string& notes = phase1.text;
  // Blank notes are returned exactly as phase 1 gave them, without a mode of their own.
  if (strip(notes).empty()) return phase1;
  // Runs before the cancellation check, so short notes report comprehensive_skip even when
  // cancelled.
  if (split_whitespace(notes).size() < kMinNotesWords) return with_mode(std::move(phase1), "comprehensive_skip");
  if (is_cancelled(options.cancelled)) return with_mode(std::move(phase1), "cancelled");

  // The outline request uses phase 1's stats only for its chunk count.
  const LLMResponse outline =
      state->llm->generate(outline_prompt(query, notes, phase1.stats), outline_system(max_sections_for(notes)));
  // A failed outline call has no titles, whatever its error text says.
  std::vector<std::string> sections =
      outline.failed() ? std::vector<std::string>{} : without_heading_marks(_parse_outline(outline.text));
  // on_phase2 hears the number of usable titles, 0 included, before the return for an empty
  // outline.
  if (options.on_phase2) options.on_phase2(static_cast<int>(sections.size()));
  if (sections.empty()) return with_mode(std::move(phase1), "comprehensive_outline_failed");

  // Phase 1's is_code flag picks SYSTEM_CODE as the base; anything else gets SYSTEM_DOCUMENT.
  std::string section_system = stats_flag(phase1.stats, "is_code") ? SYSTEM_CODE : SYSTEM_DOCUMENT;
  section_system += kSectionRules;
  if (!options.extra_system.empty()) section_system += "\n\nProject-specific instructions:\n" + options.extra_system;
  // n_sec is taken before the titles are moved into the plan. The plan is shared so that parallel
  // jobs still running after an early return keep it alive.
  const std::size_t n_sec = sections.size();
  auto plan = std::make_shared<const SectionPlan>(query, notes, std::move(section_system), std::move(sections));

  // Streaming is chosen whenever on_token is set; the streamed writer never calls on_section.
  const WrittenSections written = options.on_token ? write_sections_streamed(*state->llm, *plan, options)
                                                    : write_sections_parallel(state->llm, plan, options);
  // No section wrote anything (empty or failed): the notes are the answer.
  if (written.with_text == 0) return with_mode(std::move(phase1), "comprehensive_expansion_failed");

  ForgeAnswer answer;
  answer.text = join(written.parts, "\n\n");
  answer.sources_cited = phase1.sources_cited;
  answer.stats = phase1.stats;
  const std::int64_t phase1_batches = stats_integer(phase1.stats, "batches");
  // Mend: an answer with a failed section is incomplete, and that mode is
  // never stored for reuse.
  answer.stats["mode"] = written.failed == 0 ? "comprehensive" : "comprehensive_incomplete";
  // Counted from the outline, so a section left empty or never submitted still counts.
  answer.stats["outline_sections"] = n_sec;
  // Failed sections keep a part, so they are subtracted: five titles with one empty and one failed
  // give four parts minus one failed, 3.
  answer.stats["sections_expanded"] = written.parts.size() - written.failed;
  answer.stats["phase1_batches"] = phase1_batches;
  // Phase 1's batches, one outline call and one per outline section: 1 batch and 3 sections give
  // 5, and 3 batches with 5 sections give 9.
  answer.stats["total_llm_calls"] = phase1_batches + 1 + static_cast<std::int64_t>(n_sec);
  // A whitespace word count of the final text, headings included: "## Alpha\n\nx [1]\n\n##
  // Beta\n\ny" counts 7.
  answer.stats["output_tokens_est"] = split_whitespace(answer.text).size();
  if (written.failed > 0) answer.stats["sections_failed"] = written.failed;
  return answer;
}

}  // namespace zirn
