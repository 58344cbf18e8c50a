#include "ingest/readers/csv_sniffer.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <map>
#include <tuple>
#include <vector>

namespace zirn::readers {
namespace {

constexpr std::size_t NONE = static_cast<std::size_t>(-1);

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

// A "word" character of a Unicode pattern: letters, numbers, underscore.
bool is_word(char32_t c) {
  if (c == U'_') return true;
  const auto code = static_cast<UChar32>(c);
  const int category = u_charType(code);
  if (category == U_UPPERCASE_LETTER || category == U_LOWERCASE_LETTER ||
      category == U_TITLECASE_LETTER || category == U_MODIFIER_LETTER || category == U_OTHER_LETTER) {
    return true;
  }
  return u_getIntPropertyValue(code, UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}

// A character that may stand as a delimiter next to a quote.
bool is_delimiter_candidate(char32_t c) { return !is_word(c) && c != U'\n' && !is_quote(c); }

// One quoted-field match: the quote and the delimiter beside it (0 = none).
struct QuoteMatch {
  char32_t quote;
  char32_t delimiter;
};

// Positions of quote characters by what follows them, for the closing-quote
// searches: each search is one binary search instead of a scan.
class ClosingIndex {
 public:
  explicit ClosingIndex(std::u32string_view text) : text_(text) {
    for (std::size_t at = 0; at < text.size(); ++at) {
      const char32_t c = text[at];
      if (!is_quote(c)) continue;
      const bool at_end = at + 1 == text.size();
      const char32_t next = at_end ? 0 : text[at + 1];
      if (at_end || next == U'\n') line_end_[c].push_back(at);
      if (at_end) continue;
      pair_[{c, next}].push_back(at);
      if (is_delimiter_candidate(next)) any_delimiter_[c].push_back(at);
    }
  }

  // First k >= from with text[k] == quote and text[k+1] == delimiter.
  std::size_t before(char32_t quote, char32_t delimiter, std::size_t from) const {
    auto it = pair_.find({quote, delimiter});
    return it == pair_.end() ? NONE : first_from(it->second, from);
  }
  // First k >= from with text[k] == quote followed by any delimiter candidate.
  std::size_t before_any_delimiter(char32_t quote, std::size_t from) const {
    auto it = any_delimiter_.find(quote);
    return it == any_delimiter_.end() ? NONE : first_from(it->second, from);
  }
  // First k >= from with text[k] == quote at a line end or the end.
  std::size_t before_line_end(char32_t quote, std::size_t from) const {
    auto it = line_end_.find(quote);
    return it == line_end_.end() ? NONE : first_from(it->second, from);
  }

 private:
  static std::size_t first_from(const std::vector<std::size_t>& positions, std::size_t from) {
    auto it = std::lower_bound(positions.begin(), positions.end(), from);
    return it == positions.end() ? NONE : *it;
  }

  std::u32string_view text_;
  std::map<std::pair<char32_t, char32_t>, std::vector<std::size_t>> pair_;
  std::map<char32_t, std::vector<std::size_t>> any_delimiter_;
  std::map<char32_t, std::vector<std::size_t>> line_end_;
};

class QuoteScan {
 public:
  explicit QuoteScan(std::u32string_view text) : text_(text), index_(text) {}

  // The four shapes in order of preference; the first that matches at all
  // decides. Each `match_at` returns the end of a match at `at`, or NONE.
  std::vector<QuoteMatch> run() {
    for (int shape = 0; shape < 4; ++shape) {
      std::vector<QuoteMatch> found = find_all(shape);
      if (!found.empty()) return found;
    }
    return {};
  }

 private:
  std::vector<QuoteMatch> find_all(int shape) {
    std::vector<QuoteMatch> found;
    std::size_t at = 0;
    while (at < text_.size()) {
      QuoteMatch match{0, 0};
      const std::size_t end = match_at(shape, at, match);
      if (end == NONE) {
        ++at;
        continue;
      }
      found.push_back(match);
      at = end;
    }
    return found;
  }

  std::size_t match_at(int shape, std::size_t at, QuoteMatch& match) const {
    switch (shape) {
      case 0: return delimiter_quote_delimiter(at, match);
      case 1: return line_start(at, match, true);
      case 2: return delimiter_quote_line_end(at, match);
      default: return line_start(at, match, false);
    }
  }

  char32_t at_or_zero(std::size_t at) const { return at < text_.size() ? text_[at] : 0; }

  // The opening quote after a delimiter at `at`: one blank may come between.
  std::size_t opening_quote(std::size_t at) const {
    const std::size_t next = at + 1;
    if (at_or_zero(next) == U' ') return is_quote(at_or_zero(next + 1)) ? next + 1 : NONE;
    return is_quote(at_or_zero(next)) ? next : NONE;
  }

  // ,"...",
  std::size_t delimiter_quote_delimiter(std::size_t at, QuoteMatch& match) const {
    if (!is_delimiter_candidate(text_[at])) return NONE;
    const std::size_t open = opening_quote(at);
    if (open == NONE) return NONE;
    const std::size_t close = index_.before(text_[open], text_[at], open + 1);
    if (close == NONE) return NONE;
    match = {text_[open], text_[at]};
    return close + 2;
  }

  // ,"..." at a line end
  std::size_t delimiter_quote_line_end(std::size_t at, QuoteMatch& match) const {
    if (!is_delimiter_candidate(text_[at])) return NONE;
    const std::size_t open = opening_quote(at);
    if (open == NONE) return NONE;
    const std::size_t close = index_.before_line_end(text_[open], open + 1);
    if (close == NONE) return NONE;
    match = {text_[open], text_[at]};
    return close + 1;
  }

  // "...", or "..." at a line end, for a quote that opens a line.
  std::size_t line_start(std::size_t at, QuoteMatch& match, bool with_delimiter) const {
    const bool line_begins = at == 0 || text_[at - 1] == U'\n';
    if (line_begins && is_quote(text_[at])) {
      const std::size_t end = closing(at, match, with_delimiter);
      if (end != NONE) return end;
    }
    if (text_[at] == U'\n' && is_quote(at_or_zero(at + 1))) return closing(at + 1, match, with_delimiter);
    return NONE;
  }

  std::size_t closing(std::size_t open, QuoteMatch& match, bool with_delimiter) const {
    const char32_t quote = text_[open];
    if (!with_delimiter) {
      const std::size_t close = index_.before_line_end(quote, open + 1);
      if (close == NONE) return NONE;
      match = {quote, 0};
      return close + 1;
    }
    const std::size_t close = index_.before_any_delimiter(quote, open + 1);
    if (close == NONE) return NONE;
    match = {quote, text_[close + 1]};
    return at_or_zero(close + 2) == U' ' ? close + 3 : close + 2;
  }

  std::u32string_view text_;
  ClosingIndex index_;
};

// The first key with the highest count, in order of first appearance.
template <typename Key>
Key most_counted(const std::vector<std::pair<Key, long>>& counts) {
  auto best = counts.begin();
  for (auto it = counts.begin(); it != counts.end(); ++it) {
    if (it->second > best->second) best = it;
  }
  return best->first;
}

template <typename Key>
void count_up(std::vector<std::pair<Key, long>>& counts, Key key) {
  for (auto& [seen, count] : counts) {
    if (seen == key) return ++count, void();
  }
  counts.emplace_back(key, 1);
}

std::optional<char32_t> delimiter_from_quotes(std::u32string_view sample) {
  const std::vector<QuoteMatch> matches = QuoteScan(sample).run();
  std::vector<std::pair<char32_t, long>> delimiters;
  for (const QuoteMatch& match : matches) {
    if (match.delimiter != 0) count_up(delimiters, match.delimiter);
  }
  if (delimiters.empty()) return std::nullopt;
  return most_counted(delimiters);
}

constexpr std::size_t ASCII = 127;

// Counted characters that may be a delimiter: punctuation, blank and tab.
// Letters, digits and control characters occur evenly in ordinary text too
// ("single" and "column" each hold one "n") and would split it.
bool may_delimit(char c) { return c == ' ' || c == '\t' || std::ispunct(static_cast<unsigned char>(c)) != 0; }
using Mode = std::pair<long, long>;  // (occurrences per line, lines that agree)

// Per character: how many lines had each number of occurrences, in order
// of first appearance of that number.
using Frequencies = std::array<std::vector<std::pair<long, long>>, ASCII>;

void count_line(std::u32string_view line, Frequencies& frequencies) {
  std::array<long, ASCII> counts{};
  for (const char32_t c : line) {
    if (c < ASCII) ++counts[c];
  }
  for (std::size_t c = 0; c < ASCII; ++c) count_up(frequencies[c], counts[c]);
}

// The mode of a character's frequencies, less the lines that disagree.
std::optional<Mode> mode_of(const std::vector<std::pair<long, long>>& items) {
  if (items.size() == 1 && items[0].first == 0) return std::nullopt;
  if (items.size() == 1) return items[0];
  std::size_t best = 0;
  for (std::size_t i = 1; i < items.size(); ++i) {
    if (items[i].second > items[best].second) best = i;
  }
  long others = 0;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != best) others += items[i].second;
  }
  return Mode{items[best].first, items[best].second - others};
}

std::optional<char32_t> delimiter_from_frequencies(std::u32string_view sample) {
  std::vector<std::u32string_view> lines;
  for (std::size_t start = 0; start <= sample.size();) {
    std::size_t end = sample.find(U'\n', start);
    if (end == std::u32string_view::npos) end = sample.size();
    if (end > start) lines.push_back(sample.substr(start, end - start));
    start = end + 1;
  }
  const std::size_t chunk = std::min<std::size_t>(10, lines.size());
  Frequencies frequencies;
  std::vector<std::pair<char32_t, Mode>> modes;  // in order of first appearance
  std::vector<std::pair<char32_t, Mode>> chosen;
  std::size_t iteration = 0;
  for (std::size_t start = 0, end = chunk; start < lines.size(); start = end, end += chunk) {
    ++iteration;
    for (std::size_t at = start; at < std::min(end, lines.size()); ++at) count_line(lines[at], frequencies);
    for (std::size_t c = 0; c < ASCII; ++c) {
      if (!may_delimit(static_cast<char>(c))) continue;
      std::optional<Mode> mode = mode_of(frequencies[c]);
      if (!mode) continue;
      auto it = std::find_if(modes.begin(), modes.end(), [c](const auto& m) { return m.first == c; });
      if (it == modes.end()) {
        modes.emplace_back(static_cast<char32_t>(c), *mode);
      } else {
        it->second = *mode;
      }
    }
    const double total = static_cast<double>(std::min(chunk * iteration, lines.size()));
    for (double consistency = 1.0; chosen.empty() && consistency >= 0.9; consistency -= 0.01) {
      for (const auto& [c, mode] : modes) {
        if (mode.first > 0 && mode.second > 0 && static_cast<double>(mode.second) / total >= consistency) {
          chosen.emplace_back(c, mode);
        }
      }
    }
    if (chosen.size() == 1) return chosen.front().first;
  }
  if (chosen.empty()) return std::nullopt;
  for (const char32_t preferred : {U',', U'\t', U';', U' ', U':'}) {
    for (const auto& [c, mode] : chosen) {
      if (c == preferred) return c;
    }
  }
  return std::max_element(chosen.begin(), chosen.end(), [](const auto& a, const auto& b) {
           return std::tie(a.second, a.first) < std::tie(b.second, b.first);
         })->first;
}

}  // namespace

std::optional<char32_t> sniff_delimiter(std::u32string_view sample) {
  if (std::optional<char32_t> quoted = delimiter_from_quotes(sample)) return quoted;
  return delimiter_from_frequencies(sample);
}

}  // namespace zirn::readers
