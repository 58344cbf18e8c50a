/*
 * Splits one query string into field filters, phrases, OR groups, negated words and plain words,
 * always in that order. Each take_* step records what it found in the ParsedQuery and returns the
 * text with every match replaced by a single blank. A later step therefore never sees what an
 * earlier one took, and the words on either side stay apart. Whatever survives every step becomes
 * plain words, and clean_query is rebuilt from the collected pieces.
 */
#include "ranking/query_grammar.h"

#include "common/regex.h"
#include "common/text.h"
#include "ranking/or_scan.h"

namespace zirn {
namespace {

// Each match of `pattern` in `text` replaced by one blank.
std::string blank_out(std::string_view text, const std::vector<Regex::Match>& matches) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (const Regex::Match& match : matches) {
    // Matches must be in order, must not overlap and must lie inside text, or start() - pos
    // underflows. For "a title:x b" with a match over [2, 9), the result is "a   b".
    out.append(text.substr(pos, match.start() - pos));
    out.push_back(' ');
    pos = match.end();
  }
  out.append(text.substr(pos));
  return out;
}

std::string take_field_filters(std::string_view text, ParsedQuery& parsed) {
  const std::vector<Regex::Match> matches = FIELD().finditer(text);
  for (const Regex::Match& match : matches) {
    // Group 3 is the quoted value and group 4 the bare one. An empty quoted value records no
    // filter, but blank_out still removes its match.
    std::string_view value = match.group(3);
    if (value.empty()) value = match.group(4);
    if (value.empty()) continue;  // title:"" vanishes without a filter
    parsed.field_filters.emplace_back(match.str(1), to_lower(value));
  }
  return blank_out(text, matches);
}

std::string take_phrases(std::string_view text, ParsedQuery& parsed) {
  const std::vector<Regex::Match> matches = QUOTED().finditer(text);
  for (const Regex::Match& match : matches) {
    const std::string_view phrase = strip(match.group(1));
    if (!phrase.empty()) parsed.phrases.emplace_back(phrase);
  }
  return blank_out(text, matches);
}

std::string take_or_groups(std::string_view text, ParsedQuery& parsed) {
  const std::vector<OrGroupSpan> groups = find_or_groups(text);
  for (const OrGroupSpan& group : groups) {
    std::vector<std::string> alternatives;
    for (const std::string& piece : split_or_separator(group.inner)) {
      const std::string_view trimmed = strip(piece);
      if (!trimmed.empty()) alternatives.push_back(to_lower(trimmed));
    }
    // A group with one alternative, such as "(single)", becomes a plain word. A group with none is
    // dropped. Either way its text is blanked by replace_or_groups.
    if (alternatives.size() >= 2) {
      parsed.or_groups.push_back(std::move(alternatives));
    } else if (alternatives.size() == 1) {
      parsed.terms.push_back(std::move(alternatives.front()));
    }
  }
  return replace_or_groups(text, groups);
}

std::string take_negations(std::string_view text, ParsedQuery& parsed) {
  const std::vector<Regex::Match> matches = NEGATION().finditer(text);
  // The pattern is case-sensitive, so only upper-case NOT negates. A lower-case "not" is left for
  // take_plain_words, which drops it as a connective.
  for (const Regex::Match& match : matches) parsed.negated.push_back(to_lower(match.group(1)));
  return blank_out(text, matches);
}

void take_plain_words(std::string_view text, ParsedQuery& parsed) {
  for (std::string& word : split_whitespace(to_lower(text))) {
    if (word == "and" || word == "or" || word == "not") continue;
    parsed.terms.push_back(std::move(word));
  }
}

// Words go in this order: terms, then phrase words, then OR alternatives. Negated words are left
// out.
std::string build_clean_query(const ParsedQuery& parsed) {
  std::vector<std::string> words = parsed.terms;
  for (const std::string& phrase : parsed.phrases) {
    for (std::string& word : split_whitespace(to_lower(phrase))) words.push_back(std::move(word));
  }
  for (const std::vector<std::string>& group : parsed.or_groups) {
    words.insert(words.end(), group.begin(), group.end());
  }
  return join(words, " ");
}

}  // namespace

bool ParsedQuery::has_structure() const {
  return !phrases.empty() || !field_filters.empty() || !or_groups.empty() || !negated.empty();
}

const Regex& QUOTED() {
  static const Regex pattern("\"([^\"]*)\"");
  return pattern;
}

const Regex& FIELD() {
  static const Regex pattern(R"RE(\b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+)))RE");
  return pattern;
}

const Regex& OR_GROUP() {
  static const Regex pattern(R"(\(([^)]+)\))");
  return pattern;
}

const Regex& NEGATION() {
  static const Regex pattern(R"((?:^|\s)(?:NOT\s+|-(?=\w))(\w+))");
  return pattern;
}

ParsedQuery parse_query(std::string_view query) {
  ParsedQuery parsed;
  // Field filters go first, so title:"x y" is not read as a phrase. Phrases go before OR groups,
  // so in ("a b" OR c) the phrase is taken and the remaining "(  OR c)" yields only the term c.
  std::string working = take_field_filters(query, parsed);
  working = take_phrases(working, parsed);
  working = take_or_groups(working, parsed);
  working = take_negations(working, parsed);
  take_plain_words(working, parsed);
  parsed.clean_query = build_clean_query(parsed);
  return parsed;
}

}  // namespace zirn
