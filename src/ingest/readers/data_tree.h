#pragma once
// The parsed form of key-value documents (JSON, YAML, TOML) and the walk
// that turns it into one labelled line per leaf value.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ingest/readers/reader_bounds.h"

namespace zirn::readers {

// Maps (keys in document order), lists and scalars. A scalar carries its
// text already rendered ("True", "None", "1.0", ...), a map key its text.
// Nodes live in one arena and may be shared (YAML aliases), so a tree can
// stand for a document much larger than itself; `_flatten_json` bounds that.
// Not thread-safe while being built; const access may be shared.
class DataTree {
 public:
  using NodeId = std::uint32_t;
  enum class Kind : std::uint8_t { scalar, list, map };

  struct Node {
    Kind kind = Kind::scalar;
    std::string text;                                   // scalars
    std::vector<std::pair<std::string, NodeId>> items;  // lists (key unused), maps
  };

  NodeId add_scalar(std::string text);
  NodeId add_list();
  NodeId add_map();
  // REQUIRES: `list` is a list node.
  void append(NodeId list, NodeId item);
  // Appends a key without any check for repeats (the parsers resolve those).
  // REQUIRES: `map` is a map node.
  void append_entry(NodeId map, std::string key, NodeId value);
  // Replaces the value of entry `index` of `map` in place.
  void set_entry_value(NodeId map, std::size_t index, NodeId value);

  const Node& node(NodeId id) const { return nodes_[id]; }
  Node& mutable_node(NodeId id) { return nodes_[id]; }
  std::size_t size() const { return nodes_.size(); }

 private:
  std::vector<Node> nodes_;
};

// Bounds of one walk; reaching one makes the walk fail.
struct FlattenBudget {
  std::size_t max_depth = MAX_NESTING_DEPTH;
  std::size_t max_nodes = SIZE_MAX;       // nodes visited, shared ones each time
  std::size_t max_text_bytes = SIZE_MAX;  // bytes of all lines together
};

// Appends one line per leaf below `node` to `texts` (lines already there
// stay). A map entry extends the prefix with the key and ": " (with a "."
// before the key when the prefix is not empty, so a nested key reads
// "a: .b: 1"); a list item extends it with "[i] "; a scalar whose text is
// not blank is emitted as prefix + text, its white space kept. Empty maps
// and lists emit nothing. Returns the reason when the budget runs out
// (lines appended before that stay in `texts`), nullopt when done.
std::optional<std::string> _flatten_json(const DataTree& tree, DataTree::NodeId node,
                                         std::vector<std::string>& texts,
                                         std::string_view prefix = {},
                                         const FlattenBudget& budget = {});

}  // namespace zirn::readers
