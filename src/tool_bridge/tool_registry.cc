/*
 * Builds the JSON Schema shown for each tool's parameters and turns a client's raw arguments into
 * a complete, typed argument object, and keeps the registered tools and resources in two vectors.
 * input_schema and check_arguments both read the same ParamSpec table, so one parameter's type,
 * nullable flag and default decide both what the client is shown and what the tool's operation
 * receives. The list methods serialise the vectors in registration order. The find methods scan
 * them linearly and return pointers into the vectors, which a later add may move.
 */
#include "tool_bridge/tool_registry.h"

#include <cmath>

#include "common/text.h"

namespace zirn {

namespace {

// The return after the switch is reached only for a value outside the enum, and gives an open
// schema with no type.
Json type_schema(ParamType type) {
  switch (type) {
    case ParamType::text:
      return Json{{"type", "string"}};
    case ParamType::integer:
      return Json{{"type", "integer"}};
    case ParamType::number:
      return Json{{"type", "number"}};
    case ParamType::text_list:
      return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}};
    case ParamType::record:
      return Json{{"type", "object"}, {"additionalProperties", true}};
  }
  return Json::object();
}

// The wording goes into "Invalid argument X: expected ..." messages; check_arguments adds " or
// null" itself for nullable parameters, so none of these words mention null.
const char* type_word(ParamType type) {
  switch (type) {
    case ParamType::text:
      return "a string";
    case ParamType::integer:
      return "an integer";
    case ParamType::number:
      return "a number";
    case ParamType::text_list:
      return "a list of strings";
    case ParamType::record:
      return "an object";
  }
  return "a value";
}

// Native integers pass as they are; floats and numeric strings (through parse_py_float) must be
// finite and whole. For example 3.0 gives 3, "7" gives 7, and 2.5, "nan" or a non-numeric string
// give nullopt.
std::optional<std::int64_t> integer_of(const Json& value) {
  if (value.is_number_integer()) return value.get<std::int64_t>();
  std::optional<double> number;
  if (value.is_number_float()) number = value.get<double>();
  if (value.is_string()) number = parse_py_float(value.get<std::string>());
  if (!number || !std::isfinite(*number) || std::trunc(*number) != *number) return std::nullopt;
  // 9e15 stays just under 2^53 (about 9.007e15), so every whole double kept here is exact and the
  // cast to int64 cannot overflow.
  if (std::fabs(*number) > 9.0e15) return std::nullopt;  // beyond exact doubles
  return static_cast<std::int64_t>(*number);
}

// Any JSON number, integer or float, becomes a double, and strings go through parse_py_float;
// every other kind, including arrays and objects, gives nullopt.
std::optional<double> number_of(const Json& value) {
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) return parse_py_float(value.get<std::string>());
  return std::nullopt;
}

// The value converted to the parameter's type; nullopt when it can't be.
std::optional<Json> converted(ParamType type, const Json& value) {
  switch (type) {
    case ParamType::text:
      if (value.is_string()) return value;
      return std::nullopt;
    case ParamType::integer:
      // Booleans are refused before the numeric conversions so that true is never read as 1; the
      // test expects "expected an integer" for true.
      if (value.is_boolean()) return std::nullopt;
      if (auto number = integer_of(value)) return Json(*number);
      return std::nullopt;
    case ParamType::number:
      if (value.is_boolean()) return std::nullopt;
      if (auto number = number_of(value)) return Json(*number);
      return std::nullopt;
    case ParamType::text_list:
      // Each item is checked, but the array itself is returned unchanged, so an empty array is
      // accepted as an empty list.
      if (!value.is_array()) return std::nullopt;
      for (const Json& item : value) {
        if (!item.is_string()) return std::nullopt;
      }
      return value;
    case ParamType::record:
      if (value.is_object()) return value;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// For each parameter it takes the type's schema, wraps it as anyOf with null when nullable, then
// adds a "default" key or lists the name as required. Properties are keyed by name, so a repeated
// name replaces the earlier property while being listed under "required" twice.
Json input_schema(const std::vector<ParamSpec>& params) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const ParamSpec& param : params) {
    Json schema = type_schema(param.type);
    if (param.nullable) schema = Json{{"anyOf", Json::array({schema, Json{{"type", "null"}}})}};
    if (param.default_value) {
      schema["default"] = *param.default_value;
    } else {
      required.push_back(param.name);
    }
    properties[param.name] = std::move(schema);
  }
  Json schema = Json{{"type", "object"}, {"properties", std::move(properties)}};
  // A table in which every parameter has a default gives no "required" key at all rather than an
  // empty array.
  if (!required.empty()) schema["required"] = std::move(required);
  return schema;
}

// The loop walks the tool's parameters, not the arguments, so unknown keys are dropped and the
// result has one entry per parameter. Arguments that are not an object, such as null, count as
// giving nothing, so only defaults can fill the result.
Json check_arguments(const ToolSpec& tool, const Json& arguments) {
  Json checked = Json::object();
  for (const ParamSpec& param : tool.params) {
    const bool given = arguments.is_object() && arguments.contains(param.name);
    if (!given) {
      // Only an absent parameter without a default gives "Missing required argument"; an explicit
      // null for a non-nullable parameter goes on to the type check and gives "Invalid argument"
      // instead.
      if (!param.default_value) throw ToolError("Missing required argument: " + param.name);
      checked[param.name] = *param.default_value;
      continue;
    }
    const Json& value = arguments[param.name];
    // Null is kept as null only for nullable parameters. For example "query": null on a
    // non-nullable text parameter reaches converted and fails with "expected a string".
    if (value.is_null() && param.nullable) {
      checked[param.name] = nullptr;
      continue;
    }
    std::optional<Json> value_as_type = converted(param.type, value);
    if (!value_as_type) {
      // For a nullable text_list the message reads "Invalid argument tags: expected a list of
      // strings or null".
      throw ToolError("Invalid argument " + param.name + ": expected " + type_word(param.type) +
                      (param.nullable ? " or null" : ""));
    }
    checked[param.name] = std::move(*value_as_type);
  }
  return checked;
}

void ToolRegistry::add_tool(ToolSpec tool) { tools_.push_back(std::move(tool)); }

void ToolRegistry::add_resource(ResourceSpec resource) { resources_.push_back(std::move(resource)); }

// The inputSchema is rebuilt from the parameter table on every call instead of being cached.
Json ToolRegistry::list_tools() const {
  Json tools = Json::array();
  for (const ToolSpec& tool : tools_) {
    tools.push_back(Json{{"name", tool.name}, {"description", tool.description}, {"inputSchema", input_schema(tool.params)}});
  }
  return Json{{"tools", std::move(tools)}};
}

// Every resource is listed with mimeType "text/plain"; ResourceSpec has no field to choose
// another.
Json ToolRegistry::list_resources() const {
  Json resources = Json::array();
  for (const ResourceSpec& resource : resources_) {
    resources.push_back(Json{{"uri", resource.uri},
                             {"name", resource.name},
                             {"description", resource.description},
                             {"mimeType", "text/plain"}});
  }
  return Json{{"resources", std::move(resources)}};
}

// The first tool with a matching name wins, so a later tool registered under the same name is
// never found.
const ToolSpec* ToolRegistry::find_tool(std::string_view name) const {
  for (const ToolSpec& tool : tools_) {
    if (tool.name == name) return &tool;
  }
  return nullptr;
}

const ResourceSpec* ToolRegistry::find_resource(std::string_view uri) const {
  for (const ResourceSpec& resource : resources_) {
    if (resource.uri == uri) return &resource;
  }
  return nullptr;
}

}  // namespace zirn
