#include "ranking/negation_stage.h"

#include <algorithm>

#include "common/regex.h"
#include "common/text.h"
#include "engine/stage_hooks.h"
#include "ranking/negation.h"
#include "ranking/query_grammar.h"

namespace zirn {
namespace {

// Private-use code points around a shielded span's number: neither word
// characters nor white space, so a key stays one word of its own.
constexpr std::string_view KEY_OPEN = "\xEE\x80\x80";   // U+E000
constexpr std::string_view KEY_CLOSE = "\xEE\x80\x81";  // U+E001
// A U+E000 of the user's own, while shielded: U+E000 U+E002. Every other
// U+E000 in shielded text opens one of our keys, so a key is never found in
// the user's text.
constexpr std::string_view USER_KEY_OPEN = "\xEE\x80\x80\xEE\x80\x82";

// The query with its field filters and quoted phrases replaced by keys.
struct Shielded {
  std::string text;
  std::vector<std::string> keys;
  std::vector<std::string> spans;  // what each key stands for
};

// Field filters and quoted phrases are the user's literal text (the query
// grammar takes them whole): a "-" or "!" inside them negates nothing. A
// phrase's key begins with a double quote, so the negation rules treat it as
// the phrase it stands for ("NOT" before it is left to the phrase step).
Shielded shield(std::string_view text) {
  Shielded out;
  const std::string escaped = replace_all(text, KEY_OPEN, USER_KEY_OPEN);
  auto keep = [&out](const Regex::Match& match, bool quoted) {
    std::string key = std::string(quoted ? "\"" : "") + std::string(KEY_OPEN) + std::to_string(out.keys.size()) +
                      std::string(KEY_CLOSE);
    out.keys.push_back(key);
    out.spans.push_back(match.str());
    return key;
  };
  const std::string without_fields = FIELD().sub([&](const Regex::Match& m) { return keep(m, false); }, escaped);
  out.text = QUOTED().sub([&](const Regex::Match& m) { return keep(m, true); }, without_fields);
  return out;
}

// Keys back to their spans, last key first (key 1 is no prefix of key 12's
// text: keys end in KEY_CLOSE), then the user's own U+E000 back.
std::string unshield(std::string text, const Shielded& shielded, bool lower) {
  for (std::size_t idx = shielded.keys.size(); idx-- > 0;) {
    if (text.find(shielded.keys[idx]) == std::string::npos) continue;
    text = replace_all(text, shielded.keys[idx], lower ? to_lower(shielded.spans[idx]) : shielded.spans[idx]);
  }
  return replace_all(text, USER_KEY_OPEN, KEY_OPEN);
}

bool is_operator_char(char c) { return c == '-' || c == '!'; }

// Where the word's leading "-" and "!" end.
std::size_t operand_start(std::string_view word) {
  return std::find_if_not(word.begin(), word.end(), is_operator_char) - word.begin();
}

// Operators before an operand that is no number ("-x", "!-x", "-\"x y\"").
bool negates_operand(std::string_view word) {
  const std::size_t start = operand_start(word);
  return start > 0 && start < word.size() && !parse_py_float(word.substr(start));
}

// A shielded word that opens a phrase no quote closes ("x, not a phrase's key).
bool opens_unclosed_phrase(std::string_view word) {
  if (word.empty() || word.front() != '"') return false;
  const std::string_view rest = word.substr(1);
  return !rest.starts_with(KEY_OPEN) || rest.starts_with(USER_KEY_OPEN);
}

// The keyword before a phrase, which the quoted form takes in any case.
bool is_not_in_any_case(std::string_view word) {
  return word.size() == 3 && (word[0] | 0x20) == 'n' && (word[1] | 0x20) == 'o' && (word[2] | 0x20) == 't';
}

// Repeated operators are one negation: "NOT -x", "--x" and "!-x" become
// "-x" (the last operator is kept, so !-"x y" is still a phrase's), and
// "NOT" (in any case) before an unclosed phrase is its "-", dropped with it
// as -"x is.
// Literal spans keep their text. The query comes back unchanged when none
// repeats.
std::string one_operator_each(std::string_view query) {
  if (query.find_first_of("-!\"") == std::string_view::npos) return std::string(query);
  const Shielded shielded = shield(query);
  std::vector<std::string> words = split_whitespace(shielded.text);
  bool changed = false;
  std::vector<std::string> kept;  // right to left, so "NOT NOT -x" folds whole
  for (std::size_t idx = words.size(); idx-- > 0;) {
    std::string& word = words[idx];
    if (negates_operand(word) && operand_start(word) > 1) {
      word.erase(0, operand_start(word) - 1);
      changed = true;
    }
    if (is_not_in_any_case(word) && !kept.empty() && opens_unclosed_phrase(kept.back())) {
      kept.back().insert(0, "-");
      changed = true;
      continue;
    }
    if (word == "NOT" && !kept.empty() && negates_operand(kept.back())) {
      changed = true;
      continue;
    }
    kept.push_back(std::move(word));
  }
  if (!changed) return std::string(query);
  std::reverse(kept.begin(), kept.end());
  return unshield(join(kept, " "), shielded, false);
}

// A query of negations only, searched as typed less every operator: each
// NOT word, each "-" or "!" in front of a word or a quoted phrase. The
// grammar parses the text next and takes "-x" and "NOT x" for negations of
// its own, so an operator left in would drop its word from the search while
// the others are searched ("NOT a -b" would search a alone). Literal spans
// keep their text.
std::string operands_only(std::string_view query) {
  const std::string phrases = QUOTED_NEGATION_RE().sub(
      [](const Regex::Match& m) { return "\"" + std::string(m.has(1) ? m.group(1) : m.group(2)) + "\""; }, query);
  const Shielded shielded = shield(phrases);
  std::vector<std::string> words;
  for (std::string& word : split_whitespace(shielded.text)) {
    if (word == "NOT") continue;
    const std::size_t operand = operand_start(word);
    if (operand < word.size()) words.push_back(word.substr(operand));
  }
  return unshield(join(words, " "), shielded, false);
}

// parse_negation's two steps, with quoted phrases and field filters kept
// out of the bare-word step. Negated quoted phrases (-"x", !"x", NOT "x")
// are taken first, from the raw text, as parse_negation takes them.
NegationResult split_outside_literals(std::string_view query) {
  NegationResult quoted = _extract_negated_quoted(query);
  const Shielded shielded = shield(quoted.clean_query);
  NegationResult bare = _extract_negated_terms(shielded.text);
  NegationResult result{unshield(std::move(bare.clean_query), shielded, false), std::move(quoted.negated)};
  for (std::string& term : bare.negated) result.negated.push_back(unshield(std::move(term), shielded, true));
  return result;
}

NegationResult parse_outside_literals(std::string_view typed) {
  if (strip(typed).empty()) return parse_negation(typed);
  const std::string query = one_operator_each(typed);
  NegationResult result = split_outside_literals(query);
  // A query of negations only (or only of an operator whose phrase never
  // closes, -"x) penalises nothing and searches what its operators stand
  // before.
  if (result.clean_query.empty()) return {operands_only(query), {}};
  return result;
}

bool posting_holds(engine::PostingSpan postings, engine::DocIndex doc) {
  return std::binary_search(postings.docs.begin(), postings.docs.end(), doc);
}

// Whether `doc` holds the index token `token` (the token-count shortcut).
bool doc_has_token(const engine::Generation& gen, std::size_t doc, std::string_view token) {
  const std::optional<engine::TermId> term = gen.term_id(token);
  if (!term) return false;
  const auto doc_index = static_cast<engine::DocIndex>(doc);
  return posting_holds(gen.base_postings(*term), doc_index) ||
         posting_holds(gen.added_postings_of(*term), doc_index);
}

void parse(engine::QueryContext& ctx) {
  NegationResult result = parse_outside_literals(ctx.search_text);
  ctx.search_text = std::move(result.clean_query);
  ctx.negated_terms = std::move(result.negated);
}

void penalize(const engine::QueryContext& ctx, std::vector<engine::ScoredDoc>& hits) {
  if (ctx.negated_terms.empty() || hits.empty()) return;
  const engine::Generation& gen = ctx.gen;
  std::vector<ScoredCandidate> candidates;
  candidates.reserve(hits.size());
  for (const engine::ScoredDoc& hit : hits) candidates.push_back({hit.doc, hit.score});

  const LowerTextFn lower_text = [&gen](std::size_t doc) {
    return doc < gen.doc_count() ? to_lower(gen.doc_texts[doc]) : std::string();
  };
  const HasTokenFn has_token = [&gen](std::size_t doc, std::string_view token) {
    return doc_has_token(gen, doc, token);
  };
  const std::vector<ScoredCandidate> penalised =
      apply_negation_penalty(candidates, ctx.negated_terms, lower_text, has_token);
  for (std::size_t idx = 0; idx < hits.size(); ++idx) hits[idx].score = penalised[idx].score;
}

// The penalty only lowers scores.
double ceiling(const engine::QueryContext&, double score) { return score; }

}  // namespace

NegationResult parse_query_negation(std::string_view query) { return parse_outside_literals(query); }

NegationResult split_query_negation(std::string_view query) {
  if (strip(query).empty()) return parse_negation(query);
  return split_outside_literals(one_operator_each(query));
}

void register_negation_stage() { engine::register_stage(engine::NegationStage{parse, penalize, ceiling}); }

}  // namespace zirn
