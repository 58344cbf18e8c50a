/*
 * Request accessors. header and cookie search the headers by name without ASCII case, through
 * iequals. The typed getters read Request::params as bind_params left it and fall back to "", 0,
 * 0.0 or false when a value is absent or won't parse. json_body checks nesting depth, then parses,
 * throwing HttpError 422 on either failure.
 */
#include "server/http_request.h"

#include "common/text.h"
#include "server/http_params.h"

namespace zirn::http {
namespace {

// Whole "name=value" pairs of one Cookie header; quotes around a value dropped.
std::optional<std::string> find_cookie(std::string_view header, std::string_view name) {
  // Parts split on ";" and trimmed; a part without "=" is skipped, and the first part with the
  // name wins: in `a=1; b="x y"`, b gives `x y`.
  for (const std::string& part : split(header, ";")) {
    std::string_view pair = strip(part);
    std::size_t equals = pair.find('=');
    if (equals == std::string_view::npos) continue;
    if (strip(pair.substr(0, equals)) != name) continue;
    std::string_view value = strip(pair.substr(equals + 1));
    // Quotes are dropped only when both ends have one; a lone `"` stays in the value.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    return std::string(value);
  }
  return std::nullopt;
}

}  // namespace

// Only A–Z are folded, so bytes outside ASCII letters must match exactly.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The first header with the name wins; any repeats are not seen.
    if (iequals(key, name)) return value;
  }
  return "";
}

std::string Request::text(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? "" : it->second;
}

long long Request::integer(const std::string& name) const {
  // A missing or unparsable value yields 0, which is why the header requires a declared, present
  // parameter.
  return parse_py_int(text(name)).value_or(0);
}

double Request::number(const std::string& name) const {
  return parse_py_float(text(name)).value_or(0.0);
}

bool Request::boolean(const std::string& name) const {
  return parse_bool(text(name)).value_or(false);
}

Json Request::json_body() const {
  // Depth is checked before parsing, so an over-deep body never reaches the parser.
  if (json_nesting_exceeds(body)) {
    throw HttpError(422, "Request body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels");
  }
  auto parsed = parse_json(body);
  if (!parsed) throw HttpError(422, "Request body must be valid JSON");
  return std::move(*parsed);
}

std::string Request::cookie(std::string_view name) const {
  // Several Cookie headers are searched in order; the first one holding the name decides.
  for (const auto& [key, value] : headers) {
    if (!iequals(key, "Cookie")) continue;
    if (auto found = find_cookie(value, name)) return *found;
  }
  return "";
}

}  // namespace zirn::http
