/*
 * Serializes the HTTP API's response records as JSON. Every record has a to_json that builds a
 * Json tree, with shared helpers that write unset optionals and non-finite doubles as null and
 * record vectors as arrays. QueryResponse also has to_json_text, which writes the same text
 * straight into one string through the append_* helpers. Those helpers decide where commas go by
 * looking at the string's last character. The two routes for QueryResponse must stay in step, in
 * key order and null handling, because the tests require to_json_text to equal dumps(to_json())
 * byte for byte.
 */
#include "models/responses.h"

#include <cmath>

namespace zirn {
namespace {

// An unset optional becomes JSON null rather than a dropped key, so every key of a record is
// always present.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// NaN never reaches a body: it is written as null by dumps, but keep it out of the value too.
Json number(double value) { return std::isfinite(value) ? Json(value) : Json(nullptr); }

// Record must provide to_json(). Because out starts as an array, an empty vector is written as []
// rather than null, as in "sources": [].
template <typename Record>
Json list_json(const std::vector<Record>& records) {
  Json out = Json::array();
  for (const Record& record : records) out.push_back(record.to_json());
  return out;
}

}  // namespace

Json SearchResult::to_json() const {
  Json out = Json::object();
  out["chunk_id"] = chunk_id;
  out["text"] = text;
  out["score"] = number(score);
  out["source"] = source;
  out["line"] = optional_json(line);
  out["title"] = title;
  return out;
}

// The order of these assignments is the order the keys are written in the output. to_json_text
// writes the keys in the same order and must be changed together with this method.
Json QueryResponse::to_json() const {
  Json out = Json::object();
  out["query"] = query;
  out["results"] = list_json(results);
  out["answer"] = optional_json(answer);
  out["confidence"] = confidence;
  out["latency_ms"] = number(latency_ms);
  out["sources_cited"] = sources_cited;
  out["session_id"] = optional_json(session_id);
  out["expanded_query"] = optional_json(expanded_query);
  out["remembered"] = remembered;
  // The stored Json object is copied in unchanged, so its inner key order is whatever the caller
  // built.
  out["exhaustive"] = optional_json(exhaustive);
  out["keyword_matches"] = keyword_matches;
  out["both_matches"] = both_matches;
  out["total_results"] = total_results;
  out["offset"] = offset;
  out["has_more"] = has_more;
  return out;
}

namespace {

// Appends `"key": ` (after ", " unless it is the object's first key).
void append_key(std::string& out, std::string_view key) {
  // This requires a non-empty string whose object was opened with '{'. Right after "{" no
  // separator is added; after `"query": "q"` the ", " is added first.
  if (out.back() != '{') out += ", ";
  append_json_string(out, key);
  out += ": ";
}

void append_text(std::string& out, std::string_view key, std::string_view text) {
  append_key(out, key);
  append_json_string(out, text);
}

void append_optional_text(std::string& out, std::string_view key, const std::optional<std::string>& text) {
  append_key(out, key);
  if (text) {
    append_json_string(out, *text);
  } else {
    out += "null";
  }
}

void append_integer(std::string& out, std::string_view key, std::int64_t value) {
  append_key(out, key);
  out += std::to_string(value);
}

void append_bool(std::string& out, std::string_view key, bool value) {
  append_key(out, key);
  out += value ? "true" : "false";
}

// This mirrors SearchResult::to_json key by key. Any field added there must be added here too, in
// the same position.
void append_result(std::string& out, const SearchResult& result) {
  out += '{';
  append_text(out, "chunk_id", result.chunk_id);
  append_text(out, "text", result.text);
  append_key(out, "score");
  // The score goes through append_json_number and not number(). The test feeds NaN, infinities and
  // -0.0 and still expects the same text as dumps(to_json()).
  append_json_number(out, result.score);
  append_text(out, "source", result.source);
  append_key(out, "line");
  // std::to_string prints an int64 as plain decimal, for example 12 or 1099511627776, the same
  // digits dumps writes.
  out += result.line ? std::to_string(*result.line) : "null";
  append_text(out, "title", result.title);
  out += '}';
}

// Appends `"key": [...]`, each item written by `append_item(out, item)`.
template <typename Items, typename AppendItem>
void append_array(std::string& out, std::string_view key, const Items& items, AppendItem append_item) {
  append_key(out, key);
  out += '[';
  // The separator goes before every item except the first, so two items give [a, b] and no items
  // give [].
  for (std::size_t idx = 0; idx < items.size(); ++idx) {
    if (idx > 0) out += ", ";
    append_item(out, items[idx]);
  }
  out += ']';
}

}  // namespace

std::string QueryResponse::to_json_text() const {
  std::string out;
  // Only a capacity hint: 512 bytes cover the fixed keys, and each result adds 128 plus its text
  // and chunk id bytes. Two results with 100- and 0-byte texts and 2-byte ids reserve 512 + 230 +
  // 130 = 872. Escaping can exceed the hint; the string then simply grows.
  std::size_t guess = 512;
  for (const SearchResult& result : results) guess += 128 + result.text.size() + result.chunk_id.size();
  out.reserve(guess);
  out += '{';
  append_text(out, "query", query);
  append_array(out, "results", results, append_result);
  append_optional_text(out, "answer", answer);
  append_text(out, "confidence", confidence);
  append_key(out, "latency_ms");
  append_json_number(out, latency_ms);
  append_array(out, "sources_cited", sources_cited,
               [](std::string& text, const std::string& cited) { append_json_string(text, cited); });
  append_optional_text(out, "session_id", session_id);
  append_optional_text(out, "expanded_query", expanded_query);
  append_bool(out, "remembered", remembered);
  append_key(out, "exhaustive");
  // exhaustive holds an arbitrary Json value, so it is written with dumps rather than a typed
  // helper.
  out += exhaustive ? dumps(*exhaustive) : "null";
  append_integer(out, "keyword_matches", keyword_matches);
  append_integer(out, "both_matches", both_matches);
  append_integer(out, "total_results", total_results);
  append_integer(out, "offset", offset);
  append_bool(out, "has_more", has_more);
  out += '}';
  return out;
}

Json ConfigResponse::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["model"] = model;
  return out;
}

Json IngestResponse::to_json() const {
  Json out = Json::object();
  out["sources_added"] = sources_added;
  out["chunks"] = chunks;
  out["files"] = files;
  out["index_time_ms"] = number(index_time_ms);
  return out;
}

Json Source::to_json() const {
  Json out = Json::object();
  out["name"] = name;
  out["type"] = type;
  out["path"] = path;
  out["chunks"] = chunks;
  out["files"] = files;
  out["ingested_at"] = ingested_at;
  out["watch"] = watch;
  return out;
}

Json SourcesResponse::to_json() const {
  Json out = Json::object();
  out["sources"] = list_json(sources);
  out["total_chunks"] = total_chunks;
  return out;
}

Json DeleteResponse::to_json() const {
  Json out = Json::object();
  out["removed"] = removed;
  out["chunks_removed"] = chunks_removed;
  return out;
}

Json HealthResponse::to_json() const {
  Json out = Json::object();
  out["status"] = status;
  out["chunks"] = chunks;
  return out;
}

Json StatsResponse::to_json() const {
  Json out = Json::object();
  out["version"] = version;
  out["uptime_seconds"] = number(uptime_seconds);
  out["total_chunks"] = total_chunks;
  out["total_sources"] = total_sources;
  out["total_queries"] = total_queries;
  out["avg_query_ms"] = number(avg_query_ms);
  out["llm_configured"] = llm_configured;
  out["reranker_available"] = reranker_available;
  out["indexing"] = indexing;
  out["memory_warning"] = optional_json(memory_warning);
  out["search_depth"] = search_depth;
  out["index_error"] = optional_json(index_error);
  out["reindex_wait_s"] = number(reindex_wait_s);
  // An object without members means no stage is indexed: null.
  bool has_stages = pipeline && !pipeline->is_null() && !pipeline->empty();
  out["pipeline"] = has_stages ? *pipeline : Json(nullptr);
  out["relative_path_sources"] = relative_path_sources;
  return out;
}

}  // namespace zirn
