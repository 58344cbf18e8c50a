#pragma once
// Query (and path) parameters declared with type, default and bounds, and
// their check before a handler runs: a handler sees only values that passed,
// in Request::params.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http_reply.h"
#include "server/http_request.h"

namespace zirn::http {

enum class ParamType { text, integer, number, boolean };

// One declared query (or path) parameter.
struct ParamSpec {
  std::string name;
  ParamType type = ParamType::text;
  bool required = false;
  std::optional<std::string> default_value;  // as text; absent = no default
  std::optional<double> min;                 // inclusive bounds for numbers
  std::optional<double> max;
  std::string description;
};

// Convenience makers for the common cases.
ParamSpec text_param(std::string name, bool required, std::string description = "",
                     std::optional<std::string> default_value = std::nullopt);
ParamSpec int_param(std::string name, std::optional<long long> default_value,
                    std::optional<long long> min, std::optional<long long> max,
                    std::string description = "");

// The spellings a boolean parameter accepts (true/1/yes/on, false/0/no/off,
// any case); nullopt for others.
std::optional<bool> parse_bool(std::string_view text);

// Fills `request.params` from its query and path parameters as `declared`
// says (defaults included; text repaired to UTF-8). The 422 validation
// error of the first parameter missing or out of bounds, else nullopt.
std::optional<Response> bind_params(const std::vector<ParamSpec>& declared, Request& request);

}  // namespace zirn::http
