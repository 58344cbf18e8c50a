#pragma once
// Validation of JSON request bodies. A failed body raises one ValidationError
// that lists every problem found, each as {loc, msg, type}; the server answers
// it with status 422.
//
// Type rules (JSON types, checked strictly with two allowances):
//   text      a JSON string
//   integer   a JSON integer, or a number with no fractional part (5.0 -> 5)
//   number    any JSON number
//   flag      true or false
//   list      a JSON array
// null counts as absent only for fields declared optional.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zirn {

struct ValidationProblem {
  Json loc;          // path to the value, e.g. ["body", "paths", 2]
  std::string msg;   // e.g. "Field required"
  std::string type;  // e.g. "missing", "string_type", "int_type", "json_invalid"

  Json to_json() const;  // {"loc": ..., "msg": ..., "type": ...}
};

class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<ValidationProblem> problems);
  const std::vector<ValidationProblem>& problems() const { return problems_; }
  // The problems as a JSON list of {loc, msg, type}.
  Json detail() const;
  // One line for people: "body.q: Field required; body.top_k: ...".
  std::string summary() const;
  // The server's error body for a 422 reply: {"error": "validation_error", "detail": summary()}.
  Json error_body() const;

 private:
  std::vector<ValidationProblem> problems_;
};

// Parses `text` as JSON; throws ValidationError (type "json_invalid") when it isn't.
Json parse_body(std::string_view text);

// Reads the fields of one JSON object, collecting problems instead of stopping
// at the first. Call finish() after the last field: it throws ValidationError
// when anything was wrong. Reading a field never throws.
class FieldReader {
 public:
  // `body` must be a JSON object (else one "model_attributes_type" problem).
  explicit FieldReader(const Json& body, Json base_loc = Json::array({"body"}));

  std::string required_string(const char* name);
  std::optional<std::string> optional_string(const char* name);  // absent or null -> nullopt
  std::string string_or(const char* name, std::string fallback);  // absent -> fallback; null is a problem

  // Absent -> `fallback`; null is a problem. Values below `min` are a problem.
  std::int64_t integer_or(const char* name, std::int64_t fallback,
                          std::optional<std::int64_t> min = std::nullopt);
  std::optional<std::int64_t> optional_integer(const char* name);  // absent or null -> nullopt

  std::optional<double> optional_number(const char* name);  // absent or null -> nullopt
  double number_or(const char* name, double fallback);

  bool flag_or(const char* name, bool fallback);  // absent -> fallback; null is a problem

  std::vector<std::string> required_string_list(const char* name);

  // Records a problem of the caller's own (for checks beyond types).
  void add_problem(const char* name, std::string msg, std::string type);
  bool ok() const { return problems_.empty(); }
  void finish() const;

 private:
  const Json* find(const char* name);
  Json loc_of(const char* name) const;
  std::optional<std::int64_t> to_integer(const Json& value, const Json& loc);
  std::optional<std::string> to_string(const Json& value, const Json& loc);

  const Json& body_;
  Json base_loc_;
  bool is_object_ = true;
  std::vector<ValidationProblem> problems_;
};

}  // namespace zirn
