#pragma once
// What the answer modes share: the system prompts, confidence modifiers,
// code extensions, citation and outline patterns, source labels and the
// process-wide section pool. Everything here is immutable after first use
// and safe to share between threads.

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/thread_pool.h"
#include "llm/answer_source.h"

namespace zirn {

extern const std::string SYSTEM_CODE;
extern const std::string SYSTEM_DOCUMENT;
// Keyed by confidence level; "HIGH" maps to the empty text.
extern const std::map<std::string, std::string> CONFIDENCE_MODIFIERS;
// The 53 lower-case code extensions, each with its leading dot.
extern const std::set<std::string> CODE_EXTENSIONS;

// "\[(\d+)\]", "\[K(\d+)\]", "\[(?:K?\d+)\]", "^[\d]+[.)]\s*", and the bullet
// "^(?:[-•]\s*|\*(?:\s+|$))" (a "*" that opens emphasis is no bullet).
const Regex& CITE_NUM_RE();
const Regex& CITE_KW_RE();
const Regex& CITE_ANY_RE();
const Regex& OUTLINE_NUMBER_RE();
const Regex& OUTLINE_BULLET_RE();

// The section pool: 4 workers named "section_...", shared by every forge of
// the process and never shut down.
ThreadPool& SECTION_POOL();

// The modifier for `confidence`; empty for "HIGH" and any unknown value.
const std::string& confidence_modifier(std::string_view confidence);

// Whether `path` names code: its extension (from the last dot of the last
// path component, leading dots not counting), lower-cased, is a code extension.
bool _is_code_result(std::string_view path);
// Strictly more than half of `results` have code paths (source, else title).
bool is_code_like(const std::vector<AnswerSource>& results);
// SYSTEM_CODE for a code-like list, else SYSTEM_DOCUMENT.
const std::string& system_prompt_for(const std::vector<AnswerSource>& results);

// "path" or "path:line" (line present and not 0); path = source, else
// title, else "unknown".
std::string source_label(const AnswerSource& source);

// The numbers of every match of `pattern` (group 1), parsed saturating: a
// number too large for size_t becomes SIZE_MAX, so it names no entry.
std::set<std::size_t> cited_numbers(const Regex& pattern, std::string_view text);

}  // namespace zirn
