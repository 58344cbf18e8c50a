#pragma once
// Composition of one YAML document from libyaml's events into a node graph:
// tags resolved the YAML 1.1 way, anchors and aliases linked. Stateless;
// safe on any number of threads.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {

// Bounds of one YAML load.
struct YamlLimits {
  std::size_t max_depth = MAX_NESTING_DEPTH;  // nesting of collections
  std::size_t max_nodes = 10'000'000;     // nodes in the parsed document
  std::size_t alias_budget = 1'000'000;   // extra work that aliases and merges may cause
};

namespace yaml {

// One node. Aliases are not nodes: they reuse the index of the node they
// name, so the graph may share nodes and even contain cycles.
struct Node {
  enum class Kind : std::uint8_t { scalar, sequence, mapping };
  Kind kind = Kind::scalar;
  std::string tag;                      // resolved: "tag:yaml.org,2002:int", "!Ref", ...
  std::string value;                    // scalars
  std::vector<std::uint32_t> children;  // sequence items; mapping keys and values alternating
};

struct Composed {
  std::vector<Node> nodes;
  std::optional<std::uint32_t> root;  // none for a stream without documents
};

// Composes the only document of `text` (UTF-8). Fails with the parser's
// message on a syntax error, and on a second document, a duplicate anchor,
// an undefined alias, or a limit of `limits` reached. Plain scalars without
// a tag (or with the tag "!") get their YAML 1.1 type; other untagged
// scalars are strings. Never throws but for std::bad_alloc.
std::variant<Composed, std::string> compose(std::string_view text, const YamlLimits& limits);

}  // namespace yaml
}  // namespace zirn::readers
