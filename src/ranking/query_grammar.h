#pragma once
// The query grammar: quoted phrases, parenthesised OR groups, field filters
// (title:, source:, tag:, type:) and negated words inside one query string,
// and the filters and boosts that apply a parsed query to retrieval hits.
//
// Malformed syntax is never an error: whatever no rule takes stays in the
// plain words. Everything here is pure and safe to call from any thread; the
// compiled patterns are shared read-only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/engine.h"

namespace zirn {

class Regex;

// The parsed form of one query. Lists are in query order.
struct ParsedQuery {
  std::vector<std::string> terms;    // plain words, lower-cased
  std::vector<std::string> phrases;  // quoted spans, trimmed, case kept
  // (field name, value): name one of "title", "source", "tag", "type";
  // value lower-cased and never empty.
  std::vector<std::pair<std::string, std::string>> field_filters;
  std::vector<std::vector<std::string>> or_groups;  // >= 2 alternatives each
  std::vector<std::string> negated;                 // lower-cased
  std::string clean_query;  // the words to search for, joined by blanks

  // True when phrases, field filters, OR groups or negations are present.
  bool has_structure() const;
  bool operator==(const ParsedQuery&) const = default;
};

// The grammar's patterns, compiled once (case-sensitive, Unicode classes).
const Regex& QUOTED();    // "([^"]*)"
const Regex& FIELD();     // \b(title|source|tag|type)\s*:\s*("([^"]*)"|(\S+))
const Regex& OR_GROUP();  // \(([^)]+)\)   (parse_query uses the linear scanner)
const Regex& NEGATION();  // (?:^|\s)(?:NOT\s+|-(?=\w))(\w+)

// Takes `query` apart. Accepts any text; never throws on user text.
ParsedQuery parse_query(std::string_view query);

// ---- filters and boosts over retrieval hits -----------------------------------

// The chunk fields the field filters test. Missing keys and absent values
// read as empty text.
struct ChunkFields {
  std::string title;        // "title"
  std::string source_file;  // "source_file"
  std::string source_name;  // "source_name"
  // Every source that lists the chunk's file: the file's rows carry the
  // name of the one that read it last alone. Asked only by a "type:"
  // filter that the row's own source name does not satisfy (it reads the
  // store); unset: none.
  std::function<std::vector<std::string>()> listed_by;
  enum class TagsKind { missing, text, other };
  // "tags": missing (every tag filter fails), a text (substring test on its
  // lower-cased form), or anything else such as a list (every tag filter holds).
  TagsKind tags_kind = TagsKind::missing;
  std::string tags_text;
};

// Chunk of a hit's doc_id; nullopt when there is none. May throw: the error
// ends the operation and reaches the caller.
using ChunkLookup = std::function<std::optional<ChunkFields>(std::string_view doc_id)>;
// Text of a hit's doc_id; nullopt or "" when there is none. May throw.
using TextLookup = std::function<std::optional<std::string>(std::string_view doc_id)>;

using HitList = std::vector<engine::RetrievalHit>;

// Whether a field filter of `parsed` reads a hit's stored fields: any but
// "title" (the index holds titles). What such filters keep follows the
// store, not only the index.
bool filters_read_store(const ParsedQuery& parsed);

// Whether `chunk` satisfies every field filter of `parsed` (substring tests
// on lower-cased text; see apply_field_filters).
bool passes_field_filters(const ChunkFields& chunk, const ParsedQuery& parsed);

// Keeps only the hits whose chunk satisfies every field filter (substring
// tests on lower-cased text); a hit without a chunk is dropped. Order and
// scores are kept. Without filters or without `get_chunk` the list is left
// untouched. Calls `get_chunk` once per hit. On an exception `results` is
// left unchanged.
void apply_field_filters(HitList& results, const ParsedQuery& parsed,
                         const ChunkLookup& get_chunk = {});

constexpr double PHRASE_BOOST = 2.0;
constexpr double OR_BOOST = 1.3;

// The most apply_phrase_boost and apply_or_boost (default boosts) can
// multiply a score by for `parsed`.
double boost_ceiling(const ParsedQuery& parsed);

// Multiplies by `boost`, once, the score of every hit whose lower-cased text
// contains one of the phrases (lower-cased), then sorts by score, highest
// first, stably. Without phrases or `get_text` the list is left untouched.
void apply_phrase_boost(HitList& results, const ParsedQuery& parsed,
                        const TextLookup& get_text = {}, double boost = PHRASE_BOOST);

// For every OR group with m > 0 alternatives in the hit's lower-cased text,
// multiplies the score by (1 + 0.1 * (m - 1)) * boost (groups compound), then
// sorts stably by score. Without groups or `get_text` the list is untouched.
void apply_or_boost(HitList& results, const ParsedQuery& parsed,
                    const TextLookup& get_text = {}, double boost = OR_BOOST);

}  // namespace zirn
