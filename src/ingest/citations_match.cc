// Attaching BibTeX entries to the files of an ingested folder.

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/text.h"
#include "ingest/citations.h"
#include "ingest/citations_text.h"

namespace zirn {

namespace {

std::string lower_file_name(const std::string& path) {
  return to_lower(citations_text::file_name(path));
}

// Lower-cased stem -> last path with that stem, in first-seen stem order.
std::vector<std::pair<std::string, const std::string*>> stems_to_paths(
    const std::vector<std::string>& file_paths) {
  // The position map keeps each stem at its first-seen slot, while a later path with the same stem
  // replaces the pointer. For example, ["a/X.pdf", "b/x.txt"] gives one pair, ("x", "b/x.txt").
  // The pointers refer into "file_paths".
  std::vector<std::pair<std::string, const std::string*>> stems;
  std::unordered_map<std::string, std::size_t> position;
  for (const std::string& path : file_paths) {
    std::string stem = to_lower(citations_text::file_stem(citations_text::file_name(path)));
    auto it = position.find(stem);
    if (it != position.end()) {
      stems[it->second].second = &path;
      continue;
    }
    position.emplace(stem, stems.size());
    stems.emplace_back(std::move(stem), &path);
  }
  return stems;
}

// The attachment path of a reference-manager `file` field
// ("Full Text PDF:files/12/x.pdf:application/pdf" -> "files/12/x.pdf").
std::string_view attachment_path(std::string_view file_field) {
  // The attachment path is the text between the first and second colons. With no colon, the whole
  // field is returned; with one colon, everything after it.
  const std::size_t first = file_field.find(':');
  if (first == std::string_view::npos) return file_field;
  const std::size_t second = file_field.find(':', first + 1);
  return file_field.substr(first + 1, second == std::string_view::npos ? std::string_view::npos
                                                                        : second - first - 1);
}

// Last word of the author text before its first comma, lower-cased.
std::string first_surname(std::string_view author) {
  // With no comma, find returns npos and the whole string is used. So "Marta Varga and Kwame
  // Okafor" gives "okafor", while "Varga, Marta" gives "varga".
  const std::vector<std::string> words = split_whitespace(author.substr(0, author.find(',')));
  return words.empty() ? std::string() : to_lower(words.back());
}

// This state is shared by the three passes. "matched" maps paths to entries, and "used" marks
// entries already attached, so later passes skip both.
struct MatchState {
  CitationMap matched;
  std::vector<bool> used;
};

// The attachment's file name is compared case-insensitively with each path's file name, and the
// first equal path is taken. This pass does not consult "matched", so a later entry naming the
// same file replaces the earlier one there.
void match_by_file_field(const std::vector<CitationMeta>& entries,
                         const std::vector<std::string>& paths,
                         const std::vector<std::string>& lower_names, MatchState& state) {
  for (std::size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
    const std::string file_field = citation_field(entries[entry_idx], "file");
    if (file_field.empty()) continue;
    const std::string wanted = to_lower(citations_text::file_name(attachment_path(file_field)));
    for (std::size_t path_idx = 0; path_idx < paths.size(); ++path_idx) {
      if (lower_names[path_idx] != wanted) continue;
      state.matched[paths[path_idx]] = entries[entry_idx];
      state.used[entry_idx] = true;
      break;
    }
  }
}

// An entry matches when its key is a substring of a stem or the stem is a substring of the key.
// For example, key "varga2019" matches stem "varga2019b". Stems are tried in first-seen order, and
// paths already matched are skipped.
void match_by_key(const std::vector<CitationMeta>& entries,
                  const std::vector<std::pair<std::string, const std::string*>>& stems,
                  MatchState& state) {
  for (std::size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
    if (state.used[entry_idx]) continue;
    const std::string key = to_lower(citation_field(entries[entry_idx], "key"));
    // An empty key is contained in every stem; it identifies nothing.
    if (key.empty()) continue;
    for (const auto& [stem, path] : stems) {
      if (state.matched.contains(*path)) continue;
      if (stem.find(key) == std::string::npos && key.find(stem) == std::string::npos) continue;
      state.matched[*path] = entries[entry_idx];
      state.used[entry_idx] = true;
      break;
    }
  }
}

// Both the lower-cased first surname and the year must occur in the lower-cased file name. For
// example, "varga" and "2019" both occur in "varga_2019_notes.pdf".
void match_by_surname_year(const std::vector<CitationMeta>& entries,
                           const std::vector<std::string>& paths,
                           const std::vector<std::string>& lower_names, MatchState& state) {
  for (std::size_t entry_idx = 0; entry_idx < entries.size(); ++entry_idx) {
    if (state.used[entry_idx]) continue;
    const std::string author = citation_field(entries[entry_idx], "author");
    const std::string year = citation_field(entries[entry_idx], "year");
    if (author.empty() || year.empty()) continue;
    const std::string surname = first_surname(author);
    if (surname.empty()) continue;
    for (std::size_t path_idx = 0; path_idx < paths.size(); ++path_idx) {
      if (state.matched.contains(paths[path_idx])) continue;
      const std::string& name = lower_names[path_idx];
      if (name.find(surname) == std::string::npos || name.find(year) == std::string::npos) continue;
      state.matched[paths[path_idx]] = entries[entry_idx];
      state.used[entry_idx] = true;
      break;
    }
  }
}

}  // namespace

CitationMap match_bib_to_files(const std::vector<CitationMeta>& bib_entries,
                               const std::vector<std::string>& file_paths) {
  MatchState state;
  // Empty input on either side returns the empty map before "used" is sized.
  if (bib_entries.empty() || file_paths.empty()) return state.matched;
  state.used.assign(bib_entries.size(), false);

  std::vector<std::string> lower_names;
  lower_names.reserve(file_paths.size());
  for (const std::string& path : file_paths) lower_names.push_back(lower_file_name(path));

  // The order of the passes matters. Attachment fields claim files first, then keys, then surname
  // and year, and each pass skips entries and paths already taken.
  match_by_file_field(bib_entries, file_paths, lower_names, state);
  match_by_key(bib_entries, stems_to_paths(file_paths), state);
  match_by_surname_year(bib_entries, file_paths, lower_names, state);
  return state.matched;
}

}  // namespace zirn
