// Rewriting the numbered markers of an answer as author-year citations.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ingest/citations.h"
#include "ingest/citations_text.h"

namespace zirn {

namespace {

bool is_ascii_digits(std::string_view text) {
  // An empty run counts as not digits, so "notes.txt:" keeps its colon as part of the path.
  if (text.empty()) return false;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Marker numbers longer than this name no label (there are never that many).
constexpr std::size_t MAX_MARKER_DIGITS = 18;

// The label position a marker's digits name, or 0 when they name none.
std::size_t marker_number(std::string_view digits) {
  // Canonical digits have no leading zeros, so "[01]" names label 1. Eighteen digits always fit in
  // unsigned long long, so stoull cannot overflow. Longer runs return 0, which lies outside the
  // valid range 1..n.
  const std::string canonical = citations_text::canonical_digits(digits);
  if (canonical.size() > MAX_MARKER_DIGITS) return 0;
  return static_cast<std::size_t>(std::stoull(canonical));
}

// End of "[digits]" starting at `open` ("["), or npos; `digits` receives them.
std::size_t match_marker(std::string_view text, std::size_t open, std::string_view& digits) {
  // Digits are decoded as code points, so any script's decimal digits count. At least one digit
  // must be followed directly by "]", and the bounds check keeps the scan from reading past the
  // end.
  std::size_t pos = open + 1;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t length = citations_text::decode_at(text, pos, cp);
    if (!citations_text::is_decimal_digit(cp)) break;
    pos += length;
  }
  if (pos == open + 1 || pos >= text.size() || text[pos] != ']') return std::string_view::npos;
  digits = text.substr(open + 1, pos - open - 1);
  return pos + 1;
}

// Replaces each "[N]" that has a label; other markers stay as written.
std::string replace_markers(std::string_view answer, const std::vector<std::string>& cite_labels) {
  std::string out;
  out.reserve(answer.size());
  // "copied" marks how much of the answer is already in "out". Markers that are not replaced stay
  // inside the pending span and are copied verbatim later.
  std::size_t copied = 0;
  std::size_t open = answer.find('[');
  while (open != std::string_view::npos) {
    std::string_view digits;
    const std::size_t end = match_marker(answer, open, digits);
    if (end == std::string_view::npos) {
      // The search resumes one byte on, so the inner marker of "[[1]" is still found.
      open = answer.find('[', open + 1);
      continue;
    }
    const std::size_t number = marker_number(digits);
    if (number >= 1 && number <= cite_labels.size()) {
      out.append(answer.substr(copied, open - copied));
      // The label is appended literally and is never rescanned, so text such as "\1" or "$0"
      // inside it is left alone.
      out.append(cite_labels[number - 1]);
      copied = end;
    }
    open = answer.find('[', end);
  }
  out.append(answer.substr(copied));
  return out;
}

}  // namespace

std::pair<std::string, std::optional<std::string>> split_source_label(std::string_view label) {
  const std::size_t colon = label.rfind(':');
  if (colon == std::string_view::npos || !is_ascii_digits(label.substr(colon + 1))) {
    return {std::string(label), std::nullopt};
  }
  return {std::string(label.substr(0, colon)), std::string(label.substr(colon + 1))};
}

const CitationMeta* _find_citation_meta(const std::string& source_path,
                                        const CitationMap& citation_meta) {
  // An exact path key is returned even when its record is empty. The caller then treats the source
  // as having no metadata instead of trying the file-name match.
  if (auto exact = citation_meta.find(source_path); exact != citation_meta.end()) return &exact->second;
  const std::string_view wanted = citations_text::file_name(source_path);
  // Otherwise, the first entry found in map iteration order whose file name equals the wanted one
  // is used.
  for (const auto& [path, meta] : citation_meta) {
    if (citations_text::file_name(path) == wanted) return &meta;
  }
  return nullptr;
}

std::string _fallback_label(std::string_view src_label) {
  const auto [path, line] = split_source_label(src_label);
  std::string label(citations_text::file_name(path));
  if (line) label += ":" + *line;
  return label;
}

std::string format_inline_citations(std::string_view answer,
                                    const std::vector<std::string>& source_labels,
                                    const CitationMap& citation_meta,
                                    const std::vector<std::string>& chunk_texts) {
  // With no labels, the answer is returned unchanged, markers included.
  if (source_labels.empty()) return std::string(answer);

  std::vector<std::string> cite_labels(source_labels.size());
  std::vector<std::pair<std::string, std::string>> ref_entries;
  std::unordered_set<std::string> seen_labels;

  for (std::size_t label_idx = 0; label_idx < source_labels.size(); ++label_idx) {
    const std::string& label = source_labels[label_idx];
    const CitationMeta* meta = _find_citation_meta(split_source_label(label).first, citation_meta);
    if (meta != nullptr && !meta->empty()) {
      std::optional<PageNumber> page;
      // The chunk list may be shorter than the label list. Labels without a chunk get no page.
      if (label_idx < chunk_texts.size()) page = extract_page(chunk_texts[label_idx]);
      std::string inline_label = format_citation(*meta, page);
      // A record that yields no label, such as one with only a title and a DOI, falls through to
      // the file-name fallback below.
      if (!inline_label.empty()) {
        cite_labels[label_idx] = std::move(inline_label);
        // The reference label omits the page, so citations of the same work on different pages
        // share one reference. Distinct works with the same short form and year also share one,
        // and only the first is listed.
        std::string ref_label = format_citation(*meta);
        if (seen_labels.insert(ref_label).second) {
          std::string entry = format_reference(*meta);
          // An empty entry adds no line, but its label stays in "seen_labels".
          if (!entry.empty()) ref_entries.emplace_back(std::move(ref_label), std::move(entry));
        }
        continue;
      }
    }
    cite_labels[label_idx] = "[" + _fallback_label(label) + "]";
  }

  std::string result = replace_markers(answer, cite_labels);
  // The "References:" heading is added only when at least one entry exists.
  if (ref_entries.empty()) return result;
  result += "\n\nReferences:\n";
  for (const auto& [ref_label, entry] : ref_entries) {
    result += "  " + ref_label + " " + entry + "\n";
  }
  return result;
}

}  // namespace zirn
