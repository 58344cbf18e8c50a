/*
 * Builds an arena of scalars, lists and maps for key-value parsers and flattens a subtree of it
 * into labelled lines. Node ids are vector indexes, so one node may hang under many parents. The
 * flattener walks from a root with one shared prefix buffer and stops at the first bound it
 * reaches, whether depth, node visits or bytes.
 */
#include "ingest/readers/data_tree.h"

#include "common/text.h"

namespace zirn::readers {

// Returns the index of the new node; nodes are only appended, so ids stay valid.
DataTree::NodeId DataTree::add_scalar(std::string text) {
  nodes_.push_back(Node{Kind::scalar, std::move(text), {}});
  return static_cast<NodeId>(nodes_.size() - 1);
}

DataTree::NodeId DataTree::add_list() {
  nodes_.push_back(Node{Kind::list, {}, {}});
  return static_cast<NodeId>(nodes_.size() - 1);
}

DataTree::NodeId DataTree::add_map() {
  nodes_.push_back(Node{Kind::map, {}, {}});
  return static_cast<NodeId>(nodes_.size() - 1);
}

// List items carry an empty key so that lists and maps share one item vector.
void DataTree::append(NodeId list, NodeId item) { nodes_[list].items.emplace_back(std::string(), item); }

void DataTree::append_entry(NodeId map, std::string key, NodeId value) {
  nodes_[map].items.emplace_back(std::move(key), value);
}

void DataTree::set_entry_value(NodeId map, std::size_t index, NodeId value) {
  nodes_[map].items[index].second = value;
}

namespace {

// Walks with one prefix buffer that grows and shrinks with the depth, so a
// long key costs its length once per visit, not once per descendant. Every
// byte appended to the prefix or emitted counts against the text budget:
// that bounds the work as well as the output.
class Flattener {
 public:
  Flattener(const DataTree& tree, std::vector<std::string>& texts, const FlattenBudget& budget)
      : tree_(tree), texts_(texts), budget_(budget) {}

  // The root is depth 0, so max_depth 2 allows nodes two levels down; shared nodes count once for
  // each visit.
  std::optional<std::string> walk(DataTree::NodeId id, std::string& prefix, std::size_t depth) {
    if (depth > budget_.max_depth) {
      return nesting_too_deep_message(budget_.max_depth);
    }
    if (++visited_ > budget_.max_nodes) {
      return "more than " + std::to_string(budget_.max_nodes) + " values after expanding aliases";
    }
    const DataTree::Node& node = tree_.node(id);
    if (node.kind == DataTree::Kind::scalar) return emit(prefix, node.text);
    // Each item appends its label, is charged only those added bytes and is then cut back to
    // `kept`. For example, prefix "a: " with key "b" appends ".b: " and is charged 4 bytes.
    const std::size_t kept = prefix.size();
    for (std::size_t index = 0; index < node.items.size(); ++index) {
      const auto& [key, child] = node.items[index];
      if (node.kind == DataTree::Kind::map) {
        if (kept != 0) prefix.push_back('.');
        prefix.append(key).append(": ");
      } else {
        prefix.append("[").append(std::to_string(index)).append("] ");
      }
      if (auto failure = charge(prefix.size() - kept)) return failure;
      if (auto failure = walk(child, prefix, depth + 1)) return failure;
      prefix.resize(kept);
    }
    return std::nullopt;
  }

 private:
  std::optional<std::string> charge(std::size_t bytes) {
    bytes_ += bytes;
    if (bytes_ <= budget_.max_text_bytes) return std::nullopt;
    return "text longer than the reader limit of " + std::to_string(budget_.max_text_bytes) +
           " bytes";
  }

  std::optional<std::string> emit(const std::string& prefix, const std::string& value) {
    // Blank scalars cost a visit but no bytes; a kept line is charged its prefix, its value and
    // one byte more.
    if (strip(value).empty()) return std::nullopt;
    if (auto failure = charge(prefix.size() + value.size() + 1)) return failure;
    texts_.push_back(prefix + value);
    return std::nullopt;
  }

  const DataTree& tree_;
  std::vector<std::string>& texts_;
  const FlattenBudget& budget_;
  std::size_t visited_ = 0;
  std::size_t bytes_ = 0;
};

}  // namespace

std::optional<std::string> _flatten_json(const DataTree& tree, DataTree::NodeId node,
                                         std::vector<std::string>& texts, std::string_view prefix,
                                         const FlattenBudget& budget) {
  // Counts start at zero for each call; the starting prefix is charged only inside emitted lines.
  std::string buffer(prefix);
  return Flattener(tree, texts, budget).walk(node, buffer, 0);
}

}  // namespace zirn::readers
