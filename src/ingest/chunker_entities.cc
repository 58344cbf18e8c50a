// Proper names of chunk texts and the context line built from them.

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/regex.h"
#include "common/text.h"
#include "ingest/chunker.h"

namespace zirn {

namespace {

// Capitalised words that never count as names alone; a multi-word match made only of them is
// dropped too.
constexpr std::array<std::string_view, 120> CONTEXT_STOP_LIST = {
    "The", "A", "An", "This", "That", "These", "Those", "It", "Its", "He", "She", "His",
    "Her", "They", "Their", "We", "Our", "My", "You", "Your", "I", "In", "On", "At",
    "By", "To", "For", "Of", "And", "But", "Or", "So", "If", "As", "Is", "Was",
    "Are", "Were", "Be", "Been", "Has", "Had", "Have", "Do", "Did", "Does", "Not", "No",
    "All", "With", "From", "When", "Where", "What", "Who", "How", "Will", "Would", "Could",
    "Should", "May", "Might", "There", "Here", "Then", "Than", "Some", "Any", "Each",
    "Every", "Also", "Just", "Now", "Still", "Even", "Very", "Much", "Many", "Such", "Only",
    "Well", "Too", "Yet", "Once", "After", "Before", "About", "Over", "Under", "Into",
    "Through", "During", "Between", "Both", "Other", "More", "Most", "New", "Old", "First",
    "Last", "Chapter", "Part", "Section", "Page", "Figure", "Table", "Note", "However",
    "Although", "Because", "Since", "While", "Until", "Without", "Within", "Against",
    "Among", "Along", "Across"};

// Built once on first use; lookups take string_view so regex groups need no copy.
const std::set<std::string_view>& CONTEXT_STOP() {
  static const std::set<std::string_view> words(CONTEXT_STOP_LIST.begin(),
                                                CONTEXT_STOP_LIST.end());
  return words;
}

const Regex& PROPER_NOUN_RE() {
  // A capital letter and at least two lower-case ASCII letters: "Ada" matches, "Al", "NASA" and
  // "Émile" do not.
  static const Regex re(R"(\b([A-Z][a-z]{2,})\b)");
  return re;
}

const Regex& MULTI_WORD_NAME_RE() {
  // Two or more such words joined by any white space, newlines included, so "New York Times" is
  // one match.
  static const Regex re(R"(\b([A-Z][a-z]{2,}(?:\s+[A-Z][a-z]{2,})+)\b)");
  return re;
}

// The text without its "[Context:...]" spans (each up to the next "]").
std::string without_context_spans(std::string_view text) {
  static constexpr std::string_view kOpen = "[Context:";
  std::string out;
  std::size_t copied = 0;
  // "[Context: Ada] Bob met" becomes " Bob met"; an unclosed "[Context:" stops the loop and
  // everything from it is kept.
  std::size_t open = text.find(kOpen);
  while (open != std::string_view::npos) {
    const std::size_t close = text.find(']', open + kOpen.size());
    if (close == std::string_view::npos) break;
    out.append(text.substr(copied, open - copied));
    copied = close + 1;
    open = text.find(kOpen, copied);
  }
  out.append(text.substr(copied));
  return out;
}

bool all_stop_words(const std::vector<std::string>& parts) {
  return std::all_of(parts.begin(), parts.end(),
                     [](const std::string& part) { return CONTEXT_STOP().contains(part); });
}

}  // namespace

std::vector<std::string> _extract_entity_names(std::string_view text) {
  if (text.empty()) return {};
  const std::string cleaned = without_context_spans(text);
  std::vector<std::string> names;
  std::set<std::string, std::less<>> taken;
  std::set<std::string, std::less<>> consumed;

  // Names come multi-word first and are cut to MAX_ENTITY_NAMES: each pass
  // stops once the list is full (neither pattern matches the empty string).
  const Regex& multi_word = MULTI_WORD_NAME_RE();
  // Each search resumes at the previous match's end, so matches do not overlap.
  for (auto m = multi_word.search(cleaned); m && names.size() < MAX_ENTITY_NAMES;
       m = multi_word.search(cleaned, m->end())) {
    std::string candidate = m->str(1);
    std::vector<std::string> parts = split_whitespace(candidate);
    // A repeated multi-word name is skipped; its words were already consumed by its first
    // sighting.
    if (all_stop_words(parts) || taken.contains(candidate)) continue;
    taken.insert(candidate);
    names.push_back(std::move(candidate));
    // The words of a kept name are not offered again alone: after "Grace Hopper", a later "Grace"
    // is skipped.
    consumed.insert(parts.begin(), parts.end());
  }
  const Regex& proper_noun = PROPER_NOUN_RE();
  for (auto m = proper_noun.search(cleaned); m && names.size() < MAX_ENTITY_NAMES;
       m = proper_noun.search(cleaned, m->end())) {
    const std::string_view word = m->group(1);
    // Stop words are dropped, so a sentence-initial "The" never becomes a name.
    if (CONTEXT_STOP().contains(word) || taken.contains(word) || consumed.contains(word)) continue;
    taken.emplace(word);
    names.emplace_back(word);
  }
  return names;
}

std::string _make_context_prefix(const std::map<std::string, std::size_t>& entity_window) {
  if (entity_window.empty()) return {};
  // The views point into the map's keys and are valid only while the map lives.
  std::vector<std::pair<std::string_view, std::size_t>> entries(entity_window.begin(),
                                                                entity_window.end());
  // Newest chunk first; names of one chunk in code-point order (the map's order).
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string line = "[Context: ";
  // Only the eight newest names are kept; older ones are dropped from the line, not from the
  // window.
  const std::size_t count = std::min(entries.size(), MAX_ENTITY_NAMES);
  for (std::size_t entry_idx = 0; entry_idx < count; ++entry_idx) {
    if (entry_idx > 0) line += ", ";
    line += entries[entry_idx].first;
  }
  return line + "]";
}

}  // namespace zirn
