/*
 * Checks declared query and path parameters before a handler runs. bind_params walks the declared
 * list in order: a query value must pass check_value (type, then inclusive bounds); otherwise a
 * path value, then the default, is taken; and whatever is accepted goes into Request::params. The
 * first failure comes back as a 422 from validation_error. parse_bool also serves
 * Request::boolean, and int_param makes a parameter required exactly when it has no default.
 */
#include "server/http_params.h"

#include <cmath>

#include "common/text.h"

namespace zirn::http {
namespace {

// Checks one parameter value against its declaration; the problem text, or
// nullopt when it is acceptable.
std::optional<std::string> check_value(const ParamSpec& param, const std::string& value) {
  // Prefix shared by every problem text, so each message names the parameter the same way.
  std::string where = "query parameter '" + param.name + "'";
  double number = 0;
  // Text and boolean return here and never reach the bounds check; integer and number leave the
  // switch with `number` set for it.
  switch (param.type) {
    case ParamType::text:
      return std::nullopt;
    case ParamType::boolean:
      if (!parse_bool(value)) return where + ": must be a boolean";
      return std::nullopt;
    case ParamType::integer: {
      auto parsed = parse_py_int(value);
      if (!parsed) return where + ": must be an integer";
      number = static_cast<double>(*parsed);
      break;
    }
    case ParamType::number: {
      auto parsed = parse_py_float(value);
      // A value that parses to infinity or NaN is refused too, so the bound comparisons below
      // always see a finite number.
      if (!parsed || !std::isfinite(*parsed)) return where + ": must be a number";
      number = *parsed;
      break;
    }
  }
  // Integer bounds print as whole numbers: a min of 1.0 shows as "1", not in the Json dump's float
  // form.
  auto shown = [&](double bound) {
    if (param.type == ParamType::integer) return std::to_string(static_cast<long long>(bound));
    return Json(bound).dump();
  };
  // Bounds are inclusive: with min 1, "1" passes and "0" gives "must be at least 1".
  if (param.min && number < *param.min) return where + ": must be at least " + shown(*param.min);
  if (param.max && number > *param.max) return where + ": must be at most " + shown(*param.max);
  return std::nullopt;
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) {
  std::string lower = ascii_lower(text);
  if (lower == "true" || lower == "1" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "0" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

ParamSpec text_param(std::string name, bool required, std::string description,
                     std::optional<std::string> default_value) {
  ParamSpec param;
  param.name = std::move(name);
  param.type = ParamType::text;
  param.required = required;
  param.description = std::move(description);
  param.default_value = std::move(default_value);
  return param;
}

ParamSpec int_param(std::string name, std::optional<long long> default_value,
                    std::optional<long long> min, std::optional<long long> max,
                    std::string description) {
  ParamSpec param;
  param.name = std::move(name);
  param.type = ParamType::integer;
  param.required = !default_value.has_value();
  // The default is stored as text (20 becomes "20"), the same form a query value has, so handlers
  // read both alike.
  if (default_value) param.default_value = std::to_string(*default_value);
  if (min) param.min = static_cast<double>(*min);
  if (max) param.max = static_cast<double>(*max);
  param.description = std::move(description);
  return param;
}

std::optional<Response> bind_params(const std::vector<ParamSpec>& declared, Request& request) {
  // Cleared first, so binding the same request again keeps nothing from an earlier pass.
  request.params.clear();
  for (const ParamSpec& param : declared) {
    auto it = request.query.find(param.name);
    // Without a query value the path value wins, then the default; an optional parameter with
    // neither stays absent, so has_param is false for it.
    if (it == request.query.end()) {
      auto path_it = request.path_params.find(param.name);
      if (path_it != request.path_params.end()) {
        request.params[param.name] = path_it->second;
        continue;
      }
      if (param.default_value) {
        request.params[param.name] = *param.default_value;
      } else if (param.required) {
        return validation_error("query parameter '" + param.name + "': field required");
      }
      continue;
    }
    if (auto problem = check_value(param, it->second)) return validation_error(*problem);
    // Only text is repaired; the other types have already parsed and are stored as sent.
    request.params[param.name] = param.type == ParamType::text ? repair_utf8(it->second) : it->second;
  }
  return std::nullopt;
}

}  // namespace zirn::http
