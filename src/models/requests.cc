/*
 * Converts the three HTTP request bodies between JSON and structs. Each from_json reads its fields
 * through a FieldReader and calls finish() after the last read; the tests show all problems of a
 * body reported together in one ValidationError. parse turns the raw text into JSON first, and
 * to_json writes every field back, with unset optionals as null.
 */
#include "models/requests.h"

namespace zirn {
namespace {

// Maps an unset optional to JSON null, so to_json always writes every key.
template <typename T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

}  // namespace

QueryRequest QueryRequest::from_json(const Json& body) {
  FieldReader reader(body);
  QueryRequest request;
  request.q = reader.required_string("q");
  // The defaults come from the struct (10 and 0), and the third argument is a lower bound, so -1
  // is rejected.
  request.top_k = reader.integer_or("top_k", request.top_k, 0);
  request.offset = reader.integer_or("offset", request.offset, 0);
  request.session_id = reader.optional_string("session_id");
  request.answer = reader.flag_or("answer", request.answer);
  // Must follow every read so that all problems are raised together.
  reader.finish();
  return request;
}

QueryRequest QueryRequest::parse(std::string_view body_text) { return from_json(parse_body(body_text)); }

Json QueryRequest::to_json() const {
  Json out = Json::object();
  out["q"] = q;
  out["top_k"] = top_k;
  out["offset"] = offset;
  out["session_id"] = optional_json(session_id);
  out["answer"] = answer;
  return out;
}

IngestRequest IngestRequest::from_json(const Json& body) {
  FieldReader reader(body);
  IngestRequest request;
  // Required, but an empty list is accepted.
  request.paths = reader.required_string_list("paths");
  request.name = reader.optional_string("name");
  request.crawl_depth = reader.optional_integer("crawl_depth");
  request.max_pages = reader.optional_integer("max_pages");
  reader.finish();
  return request;
}

IngestRequest IngestRequest::parse(std::string_view body_text) { return from_json(parse_body(body_text)); }

Json IngestRequest::to_json() const {
  Json out = Json::object();
  out["paths"] = paths;
  out["name"] = optional_json(name);
  out["crawl_depth"] = optional_json(crawl_depth);
  out["max_pages"] = optional_json(max_pages);
  return out;
}

ConfigRequest ConfigRequest::from_json(const Json& body) {
  FieldReader reader(body);
  ConfigRequest request;
  request.provider = reader.required_string("provider");
  request.model = reader.optional_string("model");
  request.api_key = reader.optional_string("api_key");
  request.base_url = reader.optional_string("base_url");
  // An integer is accepted here too: 1 reads as 1.0.
  request.temperature = reader.optional_number("temperature");
  request.max_tokens = reader.optional_integer("max_tokens");
  reader.finish();
  return request;
}

ConfigRequest ConfigRequest::parse(std::string_view body_text) { return from_json(parse_body(body_text)); }

Json ConfigRequest::to_json() const {
  Json out = Json::object();
  out["provider"] = provider;
  out["model"] = optional_json(model);
  out["api_key"] = optional_json(api_key);
  out["base_url"] = optional_json(base_url);
  out["temperature"] = optional_json(temperature);
  out["max_tokens"] = optional_json(max_tokens);
  return out;
}

}  // namespace zirn
