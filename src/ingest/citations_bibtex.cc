// BibTeX parsing and the two citation record types.
//
// The entry and field grammars are matched by hand-written scanners rather
// than backtracking patterns: bibliography exports hold abstracts of many
// kilobytes and files of many megabytes, and a lazy "(.*?)\n\s*\}" or a
// repeated alternation over such text can exhaust a regex engine's limits and
// silently lose the fields that follow. The scanners give the same matches.

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/text.h"
#include "ingest/citations.h"
#include "ingest/citations_text.h"

namespace zirn {

using citations_text::decode_at;
using citations_text::is_decimal_digit;
using citations_text::is_word_char;

std::string citation_field(const CitationMeta& meta, const std::string& name) {
  auto it = meta.find(name);
  return it == meta.end() ? std::string() : it->second;
}

// --- Scanning helpers -----------------------------------------------------------

namespace {

constexpr std::array<std::string_view, 14> FIELDS_OF_INTEREST = {
    "author", "year", "title", "doi", "journal", "booktitle", "pages",
    "file", "arxiv", "eprint", "volume", "number", "publisher", "url"};

bool is_field_of_interest(std::string_view name) {
  for (std::string_view field : FIELDS_OF_INTEREST) {
    if (field == name) return true;
  }
  return false;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_at(text, pos, cp);
    if (!is_py_space(cp)) break;
    pos += length;
  }
  return pos;
}

std::size_t skip_word(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_at(text, pos, cp);
    if (!is_word_char(cp)) break;
    pos += length;
  }
  return pos;
}

// Remembers its last answer so that searches from non-decreasing positions
// over one text cost linear time in total.
class NextCharFinder {
 public:
  NextCharFinder(std::string_view text, char wanted) : text_(text), wanted_(wanted) {}

  std::size_t find(std::size_t from) {
    if (has_cache_ && from >= cached_from_ && from <= cached_result_) return cached_result_;
    has_cache_ = true;
    cached_from_ = from;
    cached_result_ = text_.find(wanted_, from);
    return cached_result_;  // npos compares above every position
  }

 private:
  std::string_view text_;
  char wanted_;
  bool has_cache_ = false;
  std::size_t cached_from_ = 0;
  std::size_t cached_result_ = 0;
};

// Finds the first line end "\n" at or after a position that is followed by
// optional white space and "}": the end of an entry body.
class ClosingLineFinder {
 public:
  struct Found {
    std::size_t newline;  // npos when there is none
    std::size_t brace;
  };

  explicit ClosingLineFinder(std::string_view text) : text_(text) {}

  Found find(std::size_t from) {
    if (has_cache_ && from >= cached_from_ && from <= cached_.newline) return cached_;
    has_cache_ = true;
    cached_from_ = from;
    cached_ = scan(from);
    return cached_;
  }

 private:
  Found scan(std::size_t from) const {
    std::size_t newline = text_.find('\n', from);
    while (newline != std::string_view::npos) {
      const std::size_t after = skip_spaces(text_, newline + 1);
      if (after < text_.size() && text_[after] == '}') return {newline, after};
      // Every line end inside that white-space run reaches the same character.
      newline = after < text_.size() ? text_.find('\n', after) : std::string_view::npos;
    }
    return {std::string_view::npos, std::string_view::npos};
  }

  std::string_view text_;
  bool has_cache_ = false;
  std::size_t cached_from_ = 0;
  Found cached_{};
};

struct RawEntry {
  std::string_view type;
  std::string_view key;
  std::string_view body;
  std::size_t end = 0;
};

// Matches "@(\w+)\s*\{([^,]+),\s*(.*?)\n\s*\}" (dot matching line ends) at `at`.
class EntryScanner {
 public:
  explicit EntryScanner(std::string_view text) : text_(text), commas_(text, ','), closings_(text) {}

  std::optional<RawEntry> match_at(std::size_t at) {
    const std::size_t type_end = skip_word(text_, at + 1);
    if (type_end == at + 1) return std::nullopt;
    const std::size_t brace = skip_spaces(text_, type_end);
    if (brace >= text_.size() || text_[brace] != '{') return std::nullopt;
    const std::size_t key_start = brace + 1;
    const std::size_t comma = commas_.find(key_start);
    if (comma == std::string_view::npos || comma == key_start) return std::nullopt;
    const std::size_t body_start = spaces_after(comma + 1);

    RawEntry entry;
    entry.type = text_.substr(at + 1, type_end - at - 1);
    entry.key = text_.substr(key_start, comma - key_start);
    const ClosingLineFinder::Found closing = closings_.find(body_start);
    if (closing.newline != std::string_view::npos) {
      entry.body = text_.substr(body_start, closing.newline - body_start);
      entry.end = closing.brace + 1;
      return entry;
    }
    // The greedy white space after the comma gives back up to its last line
    // end when "}" follows it directly: an empty body.
    if (body_start < text_.size() && text_[body_start] == '}' &&
        text_.substr(comma + 1, body_start - comma - 1).find('\n') != std::string_view::npos) {
      entry.body = text_.substr(body_start, 0);
      entry.end = body_start + 1;
      return entry;
    }
    return std::nullopt;
  }

 private:
  std::size_t spaces_after(std::size_t from) {
    if (from != spaces_from_) {
      spaces_from_ = from;
      spaces_end_ = skip_spaces(text_, from);
    }
    return spaces_end_;
  }

  std::string_view text_;
  NextCharFinder commas_;
  ClosingLineFinder closings_;
  std::size_t spaces_from_ = std::string_view::npos;
  std::size_t spaces_end_ = 0;
};

struct RawField {
  std::string_view name;
  std::string_view value;
  std::size_t end = 0;
};

// Braced value with at most one nested level; `open` is at "{".
std::optional<RawField> match_braced(std::string_view body, std::size_t open) {
  std::size_t pos = open + 1;
  while (true) {
    pos = body.find_first_of("{}", pos);
    if (pos == std::string_view::npos) return std::nullopt;
    if (body[pos] == '}') return RawField{{}, body.substr(open + 1, pos - open - 1), pos + 1};
    const std::size_t inner_end = body.find_first_of("{}", pos + 1);
    if (inner_end == std::string_view::npos || body[inner_end] == '{') return std::nullopt;
    pos = inner_end + 1;
  }
}

// Matches "(\w+)\s*=\s*(?:\{...\}|"[^"]*"|\d+)" at `at`, a word start.
std::optional<RawField> match_field_at(std::string_view body, std::size_t at) {
  const std::size_t name_end = skip_word(body, at);
  const std::size_t equals = skip_spaces(body, name_end);
  if (equals >= body.size() || body[equals] != '=') return std::nullopt;
  const std::size_t value_start = skip_spaces(body, equals + 1);
  if (value_start >= body.size()) return std::nullopt;

  std::optional<RawField> field;
  const char first = body[value_start];
  if (first == '{') {
    field = match_braced(body, value_start);
  } else if (first == '"') {
    const std::size_t close = body.find('"', value_start + 1);
    if (close != std::string_view::npos) {
      field = RawField{{}, body.substr(value_start + 1, close - value_start - 1), close + 1};
    }
  } else {
    std::size_t pos = value_start;
    while (pos < body.size()) {
      char32_t cp = 0;
      const std::size_t length = decode_at(body, pos, cp);
      if (!is_decimal_digit(cp)) break;
      pos += length;
    }
    if (pos > value_start) field = RawField{{}, body.substr(value_start, pos - value_start), pos};
  }
  if (field) field->name = body.substr(at, name_end - at);
  return field;
}

std::string clean_value(std::string_view value) {
  std::string text = replace_all(value, "\\&", "&");
  text = replace_all(text, "\\%", "%");
  std::string unbraced;
  unbraced.reserve(text.size());
  for (char ch : text) {
    if (ch != '{' && ch != '}') unbraced.push_back(ch);
  }
  return std::string(strip(unbraced));
}

void read_fields(std::string_view body, CitationMeta& record) {
  std::size_t pos = 0;
  while (pos < body.size()) {
    char32_t cp = 0;
    const std::size_t length = decode_at(body, pos, cp);
    if (!is_word_char(cp)) {
      pos += length;
      continue;
    }
    const std::optional<RawField> field = match_field_at(body, pos);
    if (!field) {
      // Later starts inside the same word meet the same text after it.
      pos = skip_word(body, pos);
      continue;
    }
    const std::string name = to_lower(field->name);
    if (is_field_of_interest(name)) record[name] = clean_value(field->value);
    pos = field->end;
  }
}

}  // namespace

std::vector<CitationMeta> parse_bibtex(std::string_view text) {
  std::vector<CitationMeta> records;
  EntryScanner scanner(text);
  std::size_t pos = text.find('@');
  while (pos != std::string_view::npos) {
    const std::optional<RawEntry> entry = scanner.match_at(pos);
    if (!entry) {
      pos = text.find('@', pos + 1);
      continue;
    }
    CitationMeta record{{"key", std::string(strip(entry->key))}, {"type", to_lower(entry->type)}};
    read_fields(entry->body, record);
    if (record.contains("author") || record.contains("title")) records.push_back(std::move(record));
    pos = text.find('@', entry->end);
  }
  return records;
}

}  // namespace zirn
