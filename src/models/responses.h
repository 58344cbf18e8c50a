#pragma once
// Response records of the HTTP API. to_json writes the keys in declaration
// order; optional members are always present and written as null when unset.
// Values are written as given: rounding (scores to 4 decimals, latencies and
// times to 1) is the filler's job (py_round), so the records stay plain data.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"

namespace zirn {

// One search hit (search pipeline).
struct SearchResult {
  std::string chunk_id;
  std::string text;                 // at most 1,000 code points (cut by the filler)
  double score = 0.0;               // rounded to 4 decimals by the filler
  std::string source = "unknown";   // stored source_file; "unknown" without a stored row
  std::optional<std::int64_t> line;  // null without a stored row
  std::string title;                // as the core index returns it

  Json to_json() const;
};

// Reply of GET /search and POST /query. GET /search leaves session_id,
// exhaustive, keyword_matches and both_matches at their defaults.
struct QueryResponse {
  std::string query;
  std::vector<SearchResult> results;
  std::optional<std::string> answer;          // null when no answer was asked
  std::string confidence = "NONE";            // "HIGH", "MEDIUM", "LOW" or "NONE"
  double latency_ms = 0.0;                    // rounded to 1 decimal by the filler
  std::vector<std::string> sources_cited;     // SourceLabel texts ("source" or "source:line")
  std::optional<std::string> session_id;
  std::optional<std::string> expanded_query;
  bool remembered = false;
  std::optional<Json> exhaustive;             // AnswerStats object of the exhaustive road, else null
  std::int64_t keyword_matches = 0;
  std::int64_t both_matches = 0;
  std::int64_t total_results = 0;
  std::int64_t offset = 0;
  bool has_more = false;

  Json to_json() const;
  // dumps(to_json()), written straight from the members: a search reply is
  // mostly chunk texts, copied once instead of twice.
  std::string to_json_text() const;
};

// Reply of POST /config.
struct ConfigResponse {
  std::string provider;
  std::string model;  // "default" when the answer forge names none (the filler decides)

  Json to_json() const;
};

// Reply of POST /ingest.
struct IngestResponse {
  std::int64_t sources_added = 0;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  double index_time_ms = 0.0;  // rounded to 1 decimal by the filler

  Json to_json() const;
};

// One ingested source, from a sources.json entry.
struct Source {
  std::string name;
  std::string type;  // "git", "directory", "file" or "web"
  std::string path;
  std::int64_t chunks = 0;
  std::int64_t files = 0;
  std::string ingested_at;  // ISO 8601 UTC text
  bool watch = false;       // false when the entry lacks it

  Json to_json() const;
};

// Reply of GET /sources.
struct SourcesResponse {
  std::vector<Source> sources;
  // Their chunks, each stored chunk once (a file two sources list counts in
  // both their `chunks`).
  std::int64_t total_chunks = 0;

  Json to_json() const;
};

// Reply of DELETE /sources (the keys of the corpus keeper's RemoveResult).
struct DeleteResponse {
  std::int64_t removed = 0;
  std::int64_t chunks_removed = 0;

  Json to_json() const;
};

// Reply of GET /health (status 200).
struct HealthResponse {
  std::string status = "empty";  // "ready" or "empty"
  std::int64_t chunks = 0;

  Json to_json() const;
};

// Reply of GET /stats.
struct StatsResponse {
  std::string version;
  double uptime_seconds = 0.0;  // rounded to 1 decimal by the filler
  std::int64_t total_chunks = 0;
  std::int64_t total_sources = 0;
  std::int64_t total_queries = 0;
  double avg_query_ms = 0.0;    // rounded to 1 decimal by the filler
  bool llm_configured = false;
  bool reranker_available = false;
  bool indexing = false;
  std::optional<std::string> memory_warning;
  std::int64_t search_depth = 0;  // 0 = automatic
  // The last indexing failure (start-up indexing, re-index, graph upkeep)
  // while no later run has succeeded; null when none.
  std::optional<std::string> index_error;
  // Seconds from the first change no whole rebuild holds until one starts
  // whatever the changes earned (the background re-index's current wait).
  double reindex_wait_s = 0.0;    // rounded to 1 decimal by the filler
  std::optional<Json> pipeline;   // stage statistics object; unset or {} is written as null
  // Folder sources stored with a relative path by an earlier build: never
  // refreshed until ingested again by their absolute path.
  std::vector<std::string> relative_path_sources;

  Json to_json() const;
};

}  // namespace zirn
