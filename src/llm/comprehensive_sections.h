#pragma once
// The section phase of a comprehensive answer: the section prompts, and the
// two ways of writing the sections (streamed in order on the caller's thread,
// or in parallel on SECTION_POOL()).

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "llm/answer_forge.h"
#include "llm/llm_backend.h"

namespace zirn {

// Everything a section call needs; immutable once built, so pool jobs can
// share it.
struct SectionPlan {
  std::string query;
  std::string notes;
  std::string section_system;
  std::vector<std::string> titles;
  std::vector<std::string> other_lists;  // per title: "  - <other title>" lines

  SectionPlan(std::string query, std::string notes, std::string section_system, std::vector<std::string> titles);
  // The user text of section `sec_idx` (0-based).
  std::string _build_section_prompt(std::size_t sec_idx, std::string_view prior_block = {}) const;
};

// Writes the sections one after another, streaming each piece to on_token.
// Returns the answer parts ("## title\n\ntext") of non-empty sections.
std::vector<std::string> write_sections_streamed(LLMBackend& llm, const SectionPlan& plan,
                                                 const ComprehensiveOptions& options);

// Writes the sections in parallel on SECTION_POOL() and collects them in
// completion order (on_section), then returns the non-empty parts in outline
// order. Jobs own shared copies of the plan and the backend, so jobs still
// running when this returns early touch nothing of the caller's.
std::vector<std::string> write_sections_parallel(std::shared_ptr<LLMBackend> llm,
                                                 std::shared_ptr<const SectionPlan> plan,
                                                 const ComprehensiveOptions& options);

}  // namespace zirn
