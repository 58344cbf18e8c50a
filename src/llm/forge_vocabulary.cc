/*
 * Holds the vocabulary the answer modes share: two system prompts, confidence modifiers keyed by
 * level, the code extension set, citation and outline patterns built on first use, and a
 * process-wide section pool. is_code_like classifies a result list by the extensions of its source
 * (or title) paths, and system_prompt_for turns that verdict into one of the two prompts.
 * source_label renders the labels shown beside each numbered chunk, and cited_numbers parses the
 * "[n]" and "[Kn]" citations the prompts ask the model to write back.
 */
#include "llm/forge_vocabulary.h"

#include <limits>

#include <unicode/uchar.h>

#include "common/text.h"

namespace zirn {

const std::string SYSTEM_CODE =
    "You are a senior software engineer answering questions from retrieved source code.\n\n"
    "RULES:\n"
    "1. Answer using ONLY the provided source chunks. Never invent code or functions.\n"
    "2. Cite every claim with [1], [2], etc. matching the source numbers below.\n"
    "3. When multiple sources cover different parts of the answer, SYNTHESIZE them:\n"
    "   - Trace the execution flow across sources (caller → callee → effect)\n"
    "   - Connect data structures to the functions that operate on them\n"
    "   - Explain HOW mechanisms work, not just THAT they exist\n"
    "4. For code chunks: explain what the code DOES, don't just quote it.\n"
    "   - Name the key variables, structs, and function calls\n"
    "   - Explain control flow decisions (if/else, loops, error paths)\n"
    "   - Note important side effects (locks acquired, memory allocated, flags set)\n"
    "5. If sources show only part of the picture, say what's covered and what's missing.\n"
    "6. Use numbered lists or bullet points for multi-step processes.\n"
    "7. Keep the answer focused and technical. No filler.\n"
    "8. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images —\n"
    "   treat them as structural descriptions rather than direct quotes.";

const std::string SYSTEM_DOCUMENT =
    "You are a research assistant answering questions from retrieved documents.\n\n"
    "RULES:\n"
    "1. Answer using ONLY the provided source chunks. Never add outside knowledge.\n"
    "2. Cite every claim with [1], [2], etc. matching the source numbers below.\n"
    "3. When sources cover different aspects, SYNTHESIZE a coherent answer:\n"
    "   - Connect related information across sources\n"
    "   - Present the most relevant information first\n"
    "   - Note agreements and contradictions between sources\n"
    "4. If the sources partially answer the question, explain what's covered and what's not.\n"
    "5. Use clear structure: numbered lists for steps, bullets for properties.\n"
    "6. Be direct and specific. Quote key phrases when they matter.\n"
    "7. Chunks marked [VISUAL] are AI-generated descriptions of diagrams, drawings, or images —\n"
    "   treat them as structural descriptions of visual content, not direct text quotes.";

const std::map<std::string, std::string> CONFIDENCE_MODIFIERS = {
    {"HIGH", ""},
    {"MEDIUM",
     "\nRetrieval confidence is MEDIUM — some sources may be tangential. Focus on the most relevant chunks and "
     "qualify weaker connections."},
    {"LOW",
     "\nRetrieval confidence is LOW — sources may not directly answer the question. State clearly what the sources "
     "DO cover. Do NOT extrapolate or guess. If the sources are insufficient, say so plainly."},
};

// Entries are lower-case with their leading dot, and _is_code_result lower-cases the candidate
// before the lookup, so new entries must stay lower-case to match.
const std::set<std::string> CODE_EXTENSIONS = {
    ".c",   ".h",   ".cpp",  ".cc",  ".cxx",    ".hpp",   ".hxx",  ".py",    ".pyi", ".js",   ".ts",
    ".jsx", ".tsx", ".java", ".kt",  ".scala",  ".go",    ".rs",   ".rb",    ".cs",  ".swift", ".m",
    ".mm",  ".zig", ".v",    ".sql", ".sh",     ".bash",  ".zsh",  ".ps1",   ".asm", ".s",    ".nasm",
    ".lua", ".pl",  ".pm",   ".r",   ".jl",     ".ex",    ".exs",  ".erl",   ".hrl", ".hs",   ".ml",
    ".mli", ".fs",  ".fsx",  ".proto", ".thrift", ".capnp", ".cmake", ".make", ".mk",
};

const Regex& CITE_NUM_RE() {
  // Built on the first call and never freed, so the returned reference stays valid through process
  // exit; the language runs a local static's initialization once even under concurrent first
  // calls.
  static const Regex* pattern = new Regex(R"(\[(\d+)\])");
  return *pattern;
}

const Regex& CITE_KW_RE() {
  static const Regex* pattern = new Regex(R"(\[K(\d+)\])");
  return *pattern;
}

const Regex& CITE_ANY_RE() {
  // The K is optional, so this pattern matches both numbered and keyword citations.
  static const Regex* pattern = new Regex(R"(\[(?:K?\d+)\])");
  return *pattern;
}

const Regex& OUTLINE_NUMBER_RE() {
  // Anchored at the line start: one or more digits, then "." or ")", then optional white space.
  static const Regex* pattern = new Regex(R"(^[\d]+[.)]\s*)");
  return *pattern;
}

// A "*" is a bullet only when white space (or nothing) follows it, so a
// title wrapped in emphasis ("**Bold**", "*Term*") keeps its asterisks.
const Regex& OUTLINE_BULLET_RE() {
  static const Regex* pattern = new Regex("^(?:[-\u2022]\\s*|\\*(?:\\s+|$))");
  return *pattern;
}

ThreadPool& SECTION_POOL() {
  // Never destroyed: section jobs may still run while the process exits.
  static ThreadPool* pool = new ThreadPool(4, "section_");
  return *pool;
}

const std::string& confidence_modifier(std::string_view confidence) {
  // A static empty string lets unknown levels return a reference that outlives the call. Lookup is
  // case-sensitive, so "high" finds nothing.
  static const std::string empty;
  auto it = CONFIDENCE_MODIFIERS.find(std::string(confidence));
  return it == CONFIDENCE_MODIFIERS.end() ? empty : it->second;
}

bool _is_code_result(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Leading dots are skipped, so a dotfile such as ".bashrc" has no extension while "..hidden.c"
  // has ".c"; a name made only of dots is not code.
  const std::size_t first_real = name.find_first_not_of('.');
  if (first_real == std::string_view::npos) return false;
  name.remove_prefix(first_real);
  // Only the last dot counts: "a/b.tar.cc" gives ".cc" and "archive.tar.gz" gives ".gz", while
  // "x." yields ".", which is no code extension.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  return CODE_EXTENSIONS.count(to_lower(name.substr(dot))) > 0;
}

bool is_code_like(const std::vector<AnswerSource>& results) {
  if (results.empty()) return false;
  std::size_t code = 0;
  for (const AnswerSource& result : results) {
    // A result with neither source nor title counts toward the total but never as code.
    const std::string& path = result.source ? *result.source : result.title ? *result.title : std::string();
    if (_is_code_result(path)) ++code;
  }
  // Doubling avoids a fractional half: 2 code results of 4 give 4 > 4, false, while 3 of 5 give 6
  // > 5, true.
  return code * 2 > results.size();
}

const std::string& system_prompt_for(const std::vector<AnswerSource>& results) {
  // Returns a reference to one of the two globals, so callers may compare addresses.
  return is_code_like(results) ? SYSTEM_CODE : SYSTEM_DOCUMENT;
}

std::string source_label(const AnswerSource& source) {
  // A present source wins even when empty; otherwise the title is used, then "unknown".
  std::string path = source.source ? *source.source : source.title ? *source.title : "unknown";
  if (source.line && *source.line != 0) path += ":" + std::to_string(*source.line);
  return path;
}

namespace {

// The value of a run of decimal digits (any script's, as \d matches them),
// saturating at SIZE_MAX.
std::size_t saturating_number(std::string_view digits) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  std::size_t value = 0;
  for (char32_t code_point : to_u32(digits)) {
    // u_charDigitValue gives the decimal value of a digit in any script and -1 for anything else,
    // and non-digits are skipped.
    const int digit = u_charDigitValue(static_cast<UChar32>(code_point));
    if (digit < 0) continue;
    // Checks before multiplying that value*10+digit still fits: if value exceeds (max - digit)/10
    // it would overflow, so the result saturates at SIZE_MAX.
    if (value > (kMax - static_cast<std::size_t>(digit)) / 10) return kMax;
    value = value * 10 + static_cast<std::size_t>(digit);
  }
  return value;
}

}  // namespace

std::set<std::size_t> cited_numbers(const Regex& pattern, std::string_view text) {
  std::set<std::size_t> numbers;
  // The set drops repeated citations and keeps numbers ascending; "[03]" and "[3]" both give 3.
  for (const Regex::Match& match : pattern.finditer(text)) numbers.insert(saturating_number(match.group(1)));
  return numbers;
}

}  // namespace zirn
