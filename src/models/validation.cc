/*
 * Turns JSON request bodies into typed values and reports every problem at once. parse_body
 * rejects text that nests too deep or fails to parse, each with a single problem at ["body"].
 * FieldReader then reads fields one by one from an object under strict type rules, recording a
 * problem and returning a fallback instead of throwing. finish() throws one ValidationError
 * holding all the problems gathered. ValidationError builds its one-line message from the list at
 * construction, and what(), summary() and error_body() all show that message, while detail() gives
 * the list as JSON.
 */
#include "models/validation.h"

#include <cmath>
#include <limits>

namespace zirn {

Json ValidationProblem::to_json() const {
  Json out = Json::object();
  out["loc"] = loc;
  out["msg"] = msg;
  out["type"] = type;
  return out;
}

namespace {

// String parts are added raw and other parts, such as list indexes, through dumps, joined by '.'.
// For example, ["body", "paths", 2] becomes "body.paths.2".
std::string loc_text(const Json& loc) {
  std::string out;
  for (const Json& part : loc) {
    if (!out.empty()) out += '.';
    out += part.is_string() ? part.get<std::string>() : dumps(part);
  }
  return out;
}

// Each problem reads "loc: msg", joined by "; ", for example "body.q: Field required; body.top_k:
// Input should be a valid integer".
std::string join_problems(const std::vector<ValidationProblem>& problems) {
  std::string out;
  for (const ValidationProblem& problem : problems) {
    if (!out.empty()) out += "; ";
    out += loc_text(problem.loc) + ": " + problem.msg;
  }
  return out;
}

// loc is taken by value, so the caller's path is left unchanged and a longer copy is returned.
Json with(Json loc, const Json& part) {
  loc.push_back(part);
  return loc;
}

}  // namespace

// The base class is initialized before problems_, so join_problems reads the vector before it is
// moved into the member.
ValidationError::ValidationError(std::vector<ValidationProblem> problems)
    : std::runtime_error(join_problems(problems)), problems_(std::move(problems)) {}

Json ValidationError::detail() const {
  Json out = Json::array();
  for (const ValidationProblem& problem : problems_) out.push_back(problem.to_json());
  return out;
}

std::string ValidationError::summary() const { return what(); }

Json ValidationError::error_body() const {
  Json out = Json::object();
  out["error"] = "validation_error";
  out["detail"] = summary();
  return out;
}

Json parse_body(std::string_view text) {
  // Depth is checked first, so deeply nested text is rejected without being handed to parse_json.
  if (json_nesting_exceeds(text)) {
    throw ValidationError({{Json::array({"body"}),
                            "JSON nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels", "json_too_deep"}});
  }
  std::optional<Json> parsed = parse_json(text);
  if (!parsed) throw ValidationError({{Json::array({"body"}), "JSON decode error", "json_invalid"}});
  return std::move(*parsed);
}

// body_ is a reference, so the body must outlive the reader. A non-object gets one problem at the
// base location, and is_object_ = false makes every lookup act as absent. Required fields then add
// no further "Field required" problems on top of it.
FieldReader::FieldReader(const Json& body, Json base_loc) : body_(body), base_loc_(std::move(base_loc)) {
  if (!body_.is_object()) {
    is_object_ = false;
    problems_.push_back({base_loc_, "Input should be a valid dictionary or object to extract fields from",
                         "model_attributes_type"});
  }
}

const Json* FieldReader::find(const char* name) {
  if (!is_object_) return nullptr;
  auto it = body_.find(name);
  return it == body_.end() ? nullptr : &*it;
}

Json FieldReader::loc_of(const char* name) const { return with(base_loc_, name); }

void FieldReader::add_problem(const char* name, std::string msg, std::string type) {
  problems_.push_back({loc_of(name), std::move(msg), std::move(type)});
}

// This throws a copy of the problems gathered so far. With none, it returns and the values read
// can be used.
void FieldReader::finish() const {
  if (!problems_.empty()) throw ValidationError(problems_);
}

std::optional<std::string> FieldReader::to_string(const Json& value, const Json& loc) {
  if (value.is_string()) return value.get<std::string>();
  problems_.push_back({loc, "Input should be a valid string", "string_type"});
  return std::nullopt;
}

// Integers are accepted unless unsigned and above INT64_MAX. A float is accepted only if finite,
// whole, and below 9.2e18 in size, which keeps the cast inside the int64 range: 5.0 becomes 5.
// Values like 5.5, NaN, infinity and 1e19 all report int_from_float. Strings, booleans and null
// report int_type.
std::optional<std::int64_t> FieldReader::to_integer(const Json& value, const Json& loc) {
  if (value.is_number_integer()) {
    if (value.is_number_unsigned() &&
        value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      problems_.push_back({loc, "Input should be a valid integer", "int_type"});
      return std::nullopt;
    }
    return value.get<std::int64_t>();
  }
  if (value.is_number_float()) {
    double number = value.get<double>();
    if (std::isfinite(number) && number == std::floor(number) && std::fabs(number) < 9.2e18) {
      return static_cast<std::int64_t>(number);
    }
    problems_.push_back(
        {loc, "Input should be a valid integer, got a number with a fractional part", "int_from_float"});
    return std::nullopt;
  }
  problems_.push_back({loc, "Input should be a valid integer", "int_type"});
  return std::nullopt;
}

// A missing field is a problem only when the body is an object, because a non-object was already
// reported once. null or a wrong type records string_type, and "" is returned so reading can go
// on.
std::string FieldReader::required_string(const char* name) {
  const Json* value = find(name);
  if (value == nullptr) {
    if (is_object_) add_problem(name, "Field required", "missing");
    return {};
  }
  return to_string(*value, loc_of(name)).value_or("");
}

std::optional<std::string> FieldReader::optional_string(const char* name) {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return to_string(*value, loc_of(name));
}

// Only absence gives the fallback. null is not a string, so it records string_type and then also
// returns the fallback.
std::string FieldReader::string_or(const char* name, std::string fallback) {
  const Json* value = find(name);
  if (value == nullptr) return fallback;
  return to_string(*value, loc_of(name)).value_or(fallback);
}

// A value that is not an integer or that falls below min returns the fallback after its problem is
// recorded. With min 1, a value of 0 records "Input should be greater than or equal to 1".
std::int64_t FieldReader::integer_or(const char* name, std::int64_t fallback, std::optional<std::int64_t> min) {
  const Json* value = find(name);
  if (value == nullptr) return fallback;
  std::optional<std::int64_t> number = to_integer(*value, loc_of(name));
  if (!number) return fallback;
  if (min && *number < *min) {
    add_problem(name, "Input should be greater than or equal to " + std::to_string(*min), "greater_than_equal");
    return fallback;
  }
  return *number;
}

std::optional<std::int64_t> FieldReader::optional_integer(const char* name) {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  return to_integer(*value, loc_of(name));
}

// Any JSON number, integers included, is returned as a double, so 3 becomes 3.0.
std::optional<double> FieldReader::optional_number(const char* name) {
  const Json* value = find(name);
  if (value == nullptr || value->is_null()) return std::nullopt;
  if (value->is_number()) return value->get<double>();
  add_problem(name, "Input should be a valid number", "float_type");
  return std::nullopt;
}

double FieldReader::number_or(const char* name, double fallback) {
  const Json* value = find(name);
  if (value == nullptr) return fallback;
  if (value->is_number()) return value->get<double>();
  add_problem(name, "Input should be a valid number", "float_type");
  return fallback;
}

bool FieldReader::flag_or(const char* name, bool fallback) {
  const Json* value = find(name);
  if (value == nullptr) return fallback;
  if (value->is_boolean()) return value->get<bool>();
  add_problem(name, "Input should be a valid boolean", "bool_type");
  return fallback;
}

// Each element is checked on its own. Bad ones are reported at their own index and left out of the
// result. ["a", 3] records a problem at body.<name>.1 and returns ["a"].
std::vector<std::string> FieldReader::required_string_list(const char* name) {
  std::vector<std::string> out;
  const Json* value = find(name);
  if (value == nullptr) {
    if (is_object_) add_problem(name, "Field required", "missing");
    return out;
  }
  if (!value->is_array()) {
    add_problem(name, "Input should be a valid list", "list_type");
    return out;
  }
  Json loc = loc_of(name);
  for (std::size_t index = 0; index < value->size(); ++index) {
    if (auto text = to_string((*value)[index], with(loc, index))) out.push_back(std::move(*text));
  }
  return out;
}

}  // namespace zirn
