#pragma once
// The tools and resources the tool bridge offers, in registration order:
// each tool's name, description, parameter table (from which its input
// schema is made) and operation; each resource's URI, name, description and
// reader. Argument checking lives here too, so every tool receives complete,
// typed arguments.
//
// Thread-safety: filled before serving, then only read.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zirn {

// Raised when a tool encounters an error. The message reaches the client as
// the tool's error result; the process keeps serving.
class ToolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class ParamType { text, integer, number, text_list, record };

struct ParamSpec {
  std::string name;
  ParamType type = ParamType::text;
  bool nullable = false;             // "X or none"
  std::optional<Json> default_value;  // none: required
};

// A tool's operation: arguments checked and completed by check_arguments.
using ToolFn = std::function<Json(const Json& arguments)>;

struct ToolSpec {
  std::string name;
  std::string description;
  std::vector<ParamSpec> params;
  ToolFn run;
};

struct ResourceSpec {
  std::string uri;
  std::string name;
  std::string description;
  std::function<std::string()> read;  // the resource's text
};

// {"type": "object", "properties": {...}, "required": [...]}: strings,
// integers, numbers, arrays of strings and open objects; defaults shown;
// "X or none" as anyOf with null. Parameters with a default are not required.
Json input_schema(const std::vector<ParamSpec>& params);

// `arguments` (an object, or null for none) with every parameter present:
// defaults filled in, integers accepted from integral numbers and numeric
// text, numbers from numeric text. Unknown names are ignored. Throws
// ToolError naming the parameter when one is missing or of the wrong type.
Json check_arguments(const ToolSpec& tool, const Json& arguments);

class ToolRegistry {
 public:
  void add_tool(ToolSpec tool);
  void add_resource(ResourceSpec resource);

  // {"tools": [{name, description, inputSchema}, ...]} in registration order.
  Json list_tools() const;
  // {"resources": [{uri, name, description, mimeType}, ...]}.
  Json list_resources() const;
  const ToolSpec* find_tool(std::string_view name) const;
  const ResourceSpec* find_resource(std::string_view uri) const;
  const std::vector<ToolSpec>& tools() const { return tools_; }

 private:
  std::vector<ToolSpec> tools_;
  std::vector<ResourceSpec> resources_;
};

}  // namespace zirn
