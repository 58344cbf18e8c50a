// Field filters and the phrase / OR-group boosts over retrieval hits.
#include <algorithm>

#include "common/text.h"
#include "ranking/query_grammar.h"

namespace zirn {
namespace {

// An empty needle is found in any text. parse_query never yields an empty filter value or phrase,
// so this case does not arise through it.
bool contains(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// Any source of the chunk: the one its rows carry or one listing its file.
bool source_name_holds(const ChunkFields& chunk, const std::string& value) {
  if (contains(to_lower(chunk.source_name), value)) return true;
  // listed_by reads the store, so it runs only after the row's own name fails. value already
  // arrives lower-cased from the parser.
  if (!chunk.listed_by) return false;
  const std::vector<std::string> names = chunk.listed_by();
  return std::any_of(names.begin(), names.end(),
                     [&](const std::string& name) { return contains(to_lower(name), value); });
}

bool filter_holds(const ChunkFields& chunk, const std::string& field, const std::string& value) {
  if (field == "title") return contains(to_lower(chunk.title), value);
  if (field == "source") return contains(to_lower(chunk.source_file), value);
  if (field == "type") return source_name_holds(chunk, value);
  if (field == "tag") {
    switch (chunk.tags_kind) {
      // A missing tags field fails any non-empty value, and parse_query only produces non-empty
      // values.
      case ChunkFields::TagsKind::missing: return contains("", value);
      case ChunkFields::TagsKind::text: return contains(to_lower(chunk.tags_text), value);
      case ChunkFields::TagsKind::other: return true;
    }
  }
  return true;  // unknown field names restrict nothing
}

std::string lowered_text(const TextLookup& get_text, const std::string& doc_id) {
  const std::optional<std::string> text = get_text(doc_id);
  // No text and empty text both become empty, and empty text contains no phrase or alternative.
  if (!text || text->empty()) return {};
  return to_lower(*text);
}

void sort_by_score(HitList& results) {
  // The sort is stable and descending, so equal scores keep the order they came in.
  std::stable_sort(results.begin(), results.end(),
                   [](const engine::RetrievalHit& a, const engine::RetrievalHit& b) {
                     return a.score > b.score;
                   });
}

}  // namespace

bool filters_read_store(const ParsedQuery& parsed) {
  return std::any_of(parsed.field_filters.begin(), parsed.field_filters.end(),
                     [](const auto& filter) { return filter.first != "title"; });
}

bool passes_field_filters(const ChunkFields& chunk, const ParsedQuery& parsed) {
  for (const auto& [field, value] : parsed.field_filters) {
    // The loop stops at the first failing filter, so later filters, and any listed_by call they
    // would make, are skipped.
    if (!filter_holds(chunk, field, value)) return false;
  }
  return true;
}

void apply_field_filters(HitList& results, const ParsedQuery& parsed, const ChunkLookup& get_chunk) {
  if (parsed.field_filters.empty() || !get_chunk) return;
  HitList kept;
  for (const engine::RetrievalHit& hit : results) {
    const std::optional<ChunkFields> chunk = get_chunk(hit.doc_id);
    if (chunk && passes_field_filters(*chunk, parsed)) kept.push_back(hit);
  }
  // Hits are collected into a copy that is swapped in only after every lookup has returned, so an
  // exception from get_chunk leaves results as it was.
  results.swap(kept);
}

double boost_ceiling(const ParsedQuery& parsed) {
  double most = parsed.phrases.empty() ? 1.0 : PHRASE_BOOST;
  for (const std::vector<std::string>& group : parsed.or_groups)
    most *= (0.1 * static_cast<double>(std::max<std::size_t>(group.size(), 1) - 1) + 1.0) * OR_BOOST;
  return most;
}

void apply_phrase_boost(HitList& results, const ParsedQuery& parsed, const TextLookup& get_text,
                        double boost) {
  if (parsed.phrases.empty() || !get_text) return;
  std::vector<std::string> phrases;
  phrases.reserve(parsed.phrases.size());
  for (const std::string& phrase : parsed.phrases) phrases.push_back(to_lower(phrase));
  for (engine::RetrievalHit& hit : results) {
    const std::string text = lowered_text(get_text, hit.doc_id);
    // any_of means the score is multiplied once however many phrases occur, so a text holding two
    // phrases still gets only ×2.
    const bool found = std::any_of(phrases.begin(), phrases.end(),
                                   [&](const std::string& phrase) { return contains(text, phrase); });
    if (found) hit.score *= boost;
  }
  sort_by_score(results);
}

void apply_or_boost(HitList& results, const ParsedQuery& parsed, const TextLookup& get_text,
                    double boost) {
  if (parsed.or_groups.empty() || !get_text) return;
  for (engine::RetrievalHit& hit : results) {
    const std::string text = lowered_text(get_text, hit.doc_id);
    for (const std::vector<std::string>& group : parsed.or_groups) {
      const auto matched = std::count_if(group.begin(), group.end(), [&](const std::string& alt) {
        return contains(text, alt);
      });
      // Example: 3 of 3 alternatives matched gives (0.1 × 2 + 1) × 1.3 = 1.56. Each group that
      // matches multiplies the score in turn.
      if (matched > 0) hit.score *= (0.1 * static_cast<double>(matched - 1) + 1.0) * boost;
    }
  }
  sort_by_score(results);
}

}  // namespace zirn
