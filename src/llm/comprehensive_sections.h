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

// Mend: a section whose model call failed is not dropped silently. Its text
// (streamed tokens, on_section and the answer alike) is what it wrote before
// the failure followed by SECTION_FAILED_NOTE; the raw "Error: " piece is
// never streamed, and the caller marks the answer incomplete.
inline constexpr std::string_view SECTION_FAILED_NOTE = "[Section incomplete: the model failed: ";

// The answer parts ("## title\n\ntext") of the non-empty sections, in
// outline order, and how many of them failed.
struct WrittenSections {
  std::vector<std::string> parts;
  std::size_t failed = 0;     // sections whose model call failed (each has a part)
  std::size_t with_text = 0;  // sections with model text, whole or cut short by a failure
};

// Writes the sections one after another, streaming each piece to on_token.
// A failed stream's "Error: " piece is replaced by the failure note.
WrittenSections write_sections_streamed(LLMBackend& llm, const SectionPlan& plan,
                                        const ComprehensiveOptions& options);

// Writes the sections in parallel on SECTION_POOL() and collects them in
// completion order (on_section), then returns the non-empty parts in outline
// order. Jobs own shared copies of the plan and the backend, so jobs still
// running when this returns early touch nothing of the caller's.
WrittenSections write_sections_parallel(std::shared_ptr<LLMBackend> llm, std::shared_ptr<const SectionPlan> plan,
                                        const ComprehensiveOptions& options);

}  // namespace zirn
