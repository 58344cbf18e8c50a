// Negation parsing: quoted phrases first, then bare words.
#include "ranking/negation.h"

#include "common/regex.h"
#include "common/text.h"

namespace zirn {
namespace {

bool is_operator_char(char c) { return c == '-' || c == '!'; }

bool starts_with_quote(std::string_view word) { return !word.empty() && word.front() == '"'; }

// A "NOT" followed by this word negates nothing: it is dropped and the word
// is handled on its own.
bool cancels_not(std::string_view next) {
  return next == "NOT" || next == "-" || next == "!" || starts_with_quote(next);
}

}  // namespace

const Regex& QUOTED_NEGATION_RE() {
  static const Regex pattern(R"RE((?:(?:^|(?<=\s))NOT\s+"([^"]+)")|(?:(?:^|(?<=\s))[-!]"([^"]+)"))RE",
                             Regex::kIgnoreCase);
  return pattern;
}

const Regex& QUOTED_PHRASE_RE() {
  static const Regex pattern("\"([^\"]+)\"");
  return pattern;
}

const Regex& TOKEN_SPLIT_RE() {
  static const Regex pattern("[a-z0-9+#._-]+", Regex::kIgnoreCase);
  return pattern;
}

NegationResult _extract_negated_quoted(std::string_view query) {
  NegationResult result;
  std::size_t pos = 0;
  for (const Regex::Match& match : QUOTED_NEGATION_RE().finditer(query)) {
    const std::string_view phrase = match.has(1) ? match.group(1) : match.group(2);
    result.negated.emplace_back(strip(to_lower(phrase)));
    result.clean_query.append(query.substr(pos, match.start() - pos));
    pos = match.end();
  }
  result.clean_query.append(query.substr(pos));
  return result;
}

NegationResult _extract_negated_terms(std::string_view query) {
  NegationResult result;
  const std::vector<std::string> words = split_whitespace(query);
  std::vector<std::string> kept;
  std::size_t idx = 0;
  while (idx < words.size()) {
    const std::string& word = words[idx];
    if (word == "NOT" && idx + 1 < words.size()) {
      const std::string& next = words[idx + 1];
      if (cancels_not(next)) {
        idx += 1;
        continue;
      }
      result.negated.push_back(to_lower(next));
      idx += 2;
      continue;
    }
    if (word.size() >= 2 && is_operator_char(word.front())) {
      const std::string_view rest = std::string_view(word).substr(1);
      if (starts_with_quote(rest)) {  // operator of an unclosed quoted phrase
        idx += 1;
        continue;
      }
      if (parse_py_float(rest)) {  // a negative number, not a negation
        kept.push_back(word);
      } else {
        result.negated.push_back(to_lower(rest));
      }
      idx += 1;
      continue;
    }
    kept.push_back(word);
    idx += 1;
  }
  result.clean_query = join(kept, " ");
  return result;
}

NegationResult parse_negation(std::optional<std::string_view> query) {
  if (!query || query->empty()) return {};
  if (strip(*query).empty()) return {std::string(*query), {}};

  NegationResult quoted = _extract_negated_quoted(*query);
  NegationResult bare = _extract_negated_terms(quoted.clean_query);

  std::vector<std::string> negated = std::move(quoted.negated);
  negated.insert(negated.end(), bare.negated.begin(), bare.negated.end());
  // A query that leaves nothing to search (negations only, or an operator of
  // an unclosed phrase, -"foo) is searched as typed and penalises nothing.
  if (bare.clean_query.empty()) return {std::string(*query), {}};

  // A blank phrase (-"  ") would be found in every document: it negates nothing.
  std::erase_if(negated, [](const std::string& term) { return strip(term).empty(); });
  return {std::move(bare.clean_query), std::move(negated)};
}

}  // namespace zirn
