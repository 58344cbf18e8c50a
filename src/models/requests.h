#pragma once
// Request bodies of the HTTP API. from_json validates and throws
// ValidationError (every problem listed) on a body that doesn't fit;
// parse() does the same from the raw body text (invalid JSON included).
// Fields not listed are ignored. to_json writes every field in declaration
// order, optional ones as null when unset.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "models/validation.h"

namespace zirn {

// POST /query and POST /query/stream.
struct QueryRequest {
  std::string q;                          // required
  std::int64_t top_k = 10;                // results per page; 0 = exhaustive answer; >= 0
  std::int64_t offset = 0;                // first result of the page; >= 0
  std::optional<std::string> session_id;  // absent or null -> none
  bool answer = true;                     // read by POST /query only

  static QueryRequest from_json(const Json& body);
  static QueryRequest parse(std::string_view body_text);
  Json to_json() const;
};

// POST /ingest.
struct IngestRequest {
  std::vector<std::string> paths;          // required; used exactly as sent
  std::optional<std::string> name;         // absent or null -> none (the handler treats "" as none too)
  std::optional<std::int64_t> crawl_depth;  // absent or null -> none (the handler reads none as 0)
  std::optional<std::int64_t> max_pages;    // absent or null -> none (the handler reads none or 0 as 500)

  static IngestRequest from_json(const Json& body);
  static IngestRequest parse(std::string_view body_text);
  Json to_json() const;
};

// POST /config. Members left out stay none and reach the saved settings as null.
struct ConfigRequest {
  std::string provider;  // required; checked against the known backends by the handler
  std::optional<std::string> model;
  std::optional<std::string> api_key;  // never logged or echoed
  std::optional<std::string> base_url;
  std::optional<double> temperature;
  std::optional<std::int64_t> max_tokens;

  static ConfigRequest from_json(const Json& body);
  static ConfigRequest parse(std::string_view body_text);
  Json to_json() const;  // includes api_key: for the saved settings only, never for logs
};

}  // namespace zirn
