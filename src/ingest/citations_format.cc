// Author name forms, inline labels, reference entries and page markers.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "ingest/citations.h"
#include "ingest/citations_text.h"

namespace zirn {

namespace {

// Names of a BibTeX author list: split at white space, "and", white space
// (case-sensitive), each piece trimmed.
std::vector<std::string> split_authors(std::string_view author_str) {
  // The separator needs white space on both sides and is case-sensitive, so "Sanderson" and "Varga
  // AND Okafor" are not split.
  static const Regex separator(R"(\s+and\s+)");
  std::vector<std::string> names = separator.split(author_str);
  for (std::string& name : names) name = std::string(strip(name));
  return names;
}

// With a comma, the surname is the trimmed text before it ("van der Berg, Anna" gives "van der
// Berg"). Without one, it is the last word ("Anna van der Berg" gives "Berg"). Text with no words
// is returned as it is.
std::string surname(std::string_view name) {
  const std::size_t comma = name.find(',');
  if (comma != std::string_view::npos) return std::string(strip(name.substr(0, comma)));
  const std::vector<std::string> words = split_whitespace(name);
  return words.empty() ? std::string(name) : words.back();
}

// "M.I." from "Marta Ilona": first code point of each word and a full stop.
std::string initials(const std::vector<std::string>& words, std::size_t count) {
  std::string out;
  for (std::size_t word_idx = 0; word_idx < count; ++word_idx) {
    char32_t cp = 0;
    // The first code point's byte length keeps a letter such as "Å" whole. Only that first code
    // point is kept, so "Jean-Luc" gives "J.".
    const std::size_t length = citations_text::decode_at(words[word_idx], 0, cp);
    out += words[word_idx].substr(0, length);
    out += '.';
  }
  return out;
}

std::string abbreviate_name(std::string_view name) {
  const std::size_t comma = name.find(',');
  // Every word after the comma becomes an initial, so "Okafor, K. M." gives "Okafor, K.M.", and
  // "Varga," gives "Varga, ".
  if (comma != std::string_view::npos) {
    const std::vector<std::string> given = split_whitespace(name.substr(comma + 1));
    return std::string(strip(name.substr(0, comma))) + ", " + initials(given, given.size());
  }
  const std::vector<std::string> words = split_whitespace(name);
  if (words.size() < 2) return std::string(name);
  // The last word is taken as the surname and every earlier word is reduced to an initial, so
  // "Anna van der Berg" gives "Berg, A.v.d.".
  return words.back() + ", " + initials(words, words.size() - 1);
}

const Regex& PAGE_MARKER_RE() {
  // At least one white-space character must separate "Page" from the number, so "[Page12]" is not
  // a marker.
  static const Regex re(R"(\[Page\s+(\d+)\])", Regex::kIgnoreCase);
  return re;
}

// The field's value when it is present and not empty.
std::optional<std::string> present(const CitationMeta& meta, const std::string& name) {
  auto it = meta.find(name);
  // An empty value counts as absent, so an empty "journal" falls through to "booktitle".
  if (it == meta.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::string venue_part(const CitationMeta& meta) {
  std::optional<std::string> venue = present(meta, "journal");
  if (!venue) venue = present(meta, "booktitle");
  if (!venue) return {};
  std::string part = *venue;
  if (auto volume = present(meta, "volume")) {
    // The issue number is only written after a volume, so "number" without "volume" is dropped.
    // Pages are added either way.
    part += ", " + *volume;
    if (auto number = present(meta, "number")) part += "(" + *number + ")";
  }
  // Volume and pages are never output without a journal or booktitle, because the function returns
  // early when there is no venue.
  if (auto pages = present(meta, "pages")) part += ", " + *pages;
  return part + ".";
}

}  // namespace

std::string author_short(std::string_view author_str) {
  if (author_str.empty()) return {};
  const std::vector<std::string> names = split_authors(author_str);
  if (names.size() == 1) return surname(names[0]);
  if (names.size() == 2) return surname(names[0]) + " & " + surname(names[1]);
  // Any list of three or more names gives the first surname with "et al.", however many follow.
  return surname(names[0]) + " et al.";
}

std::string _abbreviate_authors(std::string_view author_str) {
  std::vector<std::string> parts;
  for (const std::string& name : split_authors(author_str)) parts.push_back(abbreviate_name(name));
  return join(parts, ", ");
}

std::string format_citation(const CitationMeta& meta, const std::optional<PageNumber>& page) {
  std::string short_form;
  // A non-empty "author" field takes priority over any stored "author_short".
  if (auto author = present(meta, "author")) {
    short_form = author_short(*author);
  } else if (auto stored = present(meta, "author_short")) {
    short_form = *stored;
  }
  const std::string year = citation_field(meta, "year");
  std::string label;
  if (!short_form.empty() && !year.empty()) {
    label = short_form + ", " + year;
  } else if (!short_form.empty()) {
    label = short_form;
  } else if (!year.empty()) {
    label = year;
  } else {
    // With neither a short form nor a year, the result is empty even when a page is given. Callers
    // treat an empty result as "no label".
    return {};
  }
  // The page is appended as text, so "0" and overlong digit runs are kept unchanged.
  if (page) label += ", p." + *page;
  return "[" + label + "]";
}

std::string format_reference(const CitationMeta& meta) {
  std::vector<std::string> parts;
  // Entry parts are joined by single spaces in the order authors, "(year)", "title.", venue and
  // "doi:". "author_short" alone contributes nothing.
  if (auto author = present(meta, "author")) parts.push_back(_abbreviate_authors(*author));
  if (auto year = present(meta, "year")) parts.push_back("(" + *year + ")");
  if (auto title = present(meta, "title")) parts.push_back(*title + ".");
  if (std::string venue = venue_part(meta); !venue.empty()) parts.push_back(std::move(venue));
  if (auto doi = present(meta, "doi")) parts.push_back("doi:" + *doi);
  return join(parts, " ");
}

std::optional<PageNumber> extract_page(std::string_view chunk_text) {
  const auto m = PAGE_MARKER_RE().search(chunk_text);
  if (!m) return std::nullopt;
  // Only the first marker counts. Its digits are canonicalised, so "007" gives "7" and non-ASCII
  // decimal digits become ASCII.
  return citations_text::canonical_digits(m->group(1));
}

}  // namespace zirn
