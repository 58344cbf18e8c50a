/*
 * Loads one YAML document into a DataTree and flattens it to text lines. load() composes the node
 * graph, then Constructor builds the tree by node tag, caching shared nodes and charging merges
 * and renderings to a work budget, and finally root_is_empty decides whether the document holds
 * anything. read_yaml_bytes turns invalid UTF-8, load failures, empty documents and flatten
 * failures into nullopt. read_yaml falls back to _read_text whenever YAML reading yields nothing
 * or throws a std::exception.
 */
#include "ingest/readers/yaml_reader.h"

#include <unordered_map>
#include <unordered_set>

#include "common/text.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/text_decoding.h"
#include "ingest/readers/yaml_scalars.h"

namespace zirn::readers {
namespace {

using yaml::Node;

struct YamlFailure {
  std::string what;
};

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// Turns the composed graph into a data tree with the safe loader's rules.
// Shared YAML nodes become shared tree nodes (built once); a node reached
// again while it is being built is a cycle and fails. Merges and renderings
// are charged against a work budget so aliases cannot multiply the work.
class Constructor {
 public:
  // state_, built_ and keys_ are indexed by node index. The budget lets each node be built once
  // and leaves alias_budget for the rest: 100 nodes and the default 1,000,000 give 1,000,100.
  Constructor(const yaml::Composed& doc, const YamlLimits& limits)
      : doc_(doc),
        limits_(limits),
        state_(doc.nodes.size(), State::fresh),
        built_(doc.nodes.size(), 0),
        keys_(doc.nodes.size()),
        budget_(doc.nodes.size() + limits.alias_budget) {}

  ParsedDocument run() {
    ParsedDocument parsed;
    // A stream with no document builds the scalar "None".
    parsed.root = doc_.root ? construct(*doc_.root, 0) : tree_.add_scalar("None");
    parsed.tree = std::move(tree_);
    return parsed;
  }

  // Null, false, zero, "" and empty collections: nothing worth indexing.
  bool root_is_empty(const ParsedDocument& parsed) const {
    if (!doc_.root) return true;
    const Node& node = doc_.nodes[*doc_.root];
    const DataTree::Node& built = parsed.tree.node(parsed.root);
    // A collection is empty when it has no items.
    if (built.kind != DataTree::Kind::scalar) return built.items.empty();
    // A set is built as a single scalar, so an empty one reads "set()".
    if (node.tag == yaml::TAG_SET) return built.text == "set()";
    if (node.tag == yaml::TAG_NULL) return true;
    if (node.tag == yaml::TAG_BOOL) return built.text == "False";
    if (node.tag == yaml::TAG_INT) return built.text == "0";
    if (node.tag == yaml::TAG_FLOAT) return built.text == "0.0" || built.text == "-0.0";
    // Any other tag is empty only when its text is empty, except that a timestamp never is.
    return built.text.empty() && node.tag != yaml::TAG_TIMESTAMP;
  }

 private:
  enum class State : std::uint8_t { fresh, building, built };

  void charge(std::size_t work) {
    spent_ += work;
    // spent_ only grows, so every charge counts against the single budget of the whole load.
    if (spent_ > budget_) {
      throw YamlFailure{"aliases and merges expand to more than " + std::to_string(budget_) +
                        " values"};
    }
  }

  DataTree::NodeId construct(std::uint32_t index, std::size_t depth) {
    // A shared node is built once; later references get the same tree node.
    if (state_[index] == State::built) return built_[index];
    // A node reached again while it is being built contains itself, as in "&a [*a]".
    if (state_[index] == State::building) throw YamlFailure{"found a node that contains itself"};
    if (depth > limits_.max_depth) {
      throw YamlFailure{nesting_too_deep_message(limits_.max_depth)};
    }
    charge(1);
    // Marked as building before build() recurses, so a path back to this node shows up as a cycle.
    state_[index] = State::building;
    built_[index] = build(index, depth);
    state_[index] = State::built;
    return built_[index];
  }

  DataTree::NodeId build(std::uint32_t index, std::size_t depth) {
    const Node& node = doc_.nodes[index];
    const std::string& tag = node.tag;
    if (tag == yaml::TAG_MAP) return mapping(index, depth);
    if (tag == yaml::TAG_SEQ) return sequence(index, depth);
    if (tag == yaml::TAG_SET) return set(index, depth);
    if (tag == yaml::TAG_OMAP || tag == yaml::TAG_PAIRS) return pairs(index, depth);
    auto scalar = yaml::construct_scalar(tag, node.value);
    // An unknown tag fails before the kind check, so a collection with an unknown tag reports the
    // missing constructor.
    if (!scalar) throw YamlFailure{"could not determine a constructor for the tag '" + tag + "'"};
    if (node.kind != Node::Kind::scalar) throw YamlFailure{"expected a scalar node for " + tag};
    if (auto* failure = std::get_if<std::string>(&*scalar)) throw YamlFailure{*failure};
    yaml::Scalar& made = std::get<yaml::Scalar>(*scalar);
    // The key identity is kept for mapping() to detect duplicate keys.
    keys_[index] = std::move(made.key);
    return tree_.add_scalar(std::move(made.text));
  }

  void require(const Node& node, Node::Kind kind, const char* what) const {
    if (node.kind != kind) throw YamlFailure{std::string("expected a ") + what + " node for " + node.tag};
  }

  DataTree::NodeId sequence(std::uint32_t index, std::size_t depth) {
    require(doc_.nodes[index], Node::Kind::sequence, "sequence");
    const DataTree::NodeId list = tree_.add_list();
    for (const std::uint32_t child : doc_.nodes[index].children) {
      const DataTree::NodeId item = construct(child, depth + 1);
      tree_.append(list, item);
    }
    return list;
  }

  // Key text and identity; collections cannot be keys.
  std::pair<std::string, std::string> key_of(std::uint32_t index, std::size_t depth) {
    const Node& node = doc_.nodes[index];
    // A "=" value key gets a fixed text and identity.
    if (node.kind == Node::Kind::scalar && node.tag == yaml::TAG_VALUE) return {"=", "s:="};
    // The key is constructed before its kind is checked, so cycle, depth and budget checks apply
    // to keys as well.
    const DataTree::NodeId built = construct(index, depth + 1);
    if (node.kind != Node::Kind::scalar || node.tag == yaml::TAG_SET) {
      throw YamlFailure{"found unhashable key"};
    }
    return {tree_.node(built).text, keys_[index]};
  }

  DataTree::NodeId mapping(std::uint32_t index, std::size_t depth) {
    require(doc_.nodes[index], Node::Kind::mapping, "mapping");
    // Merged pairs come before the mapping's own pairs, so an own key replaces a merged value.
    const Pairs entries = flattened(index, depth);
    charge(entries.size());
    const DataTree::NodeId map = tree_.add_map();
    std::unordered_map<std::string, std::size_t> positions;
    for (const auto& [key_node, value_node] : entries) {
      auto [text, identity] = key_of(key_node, depth);
      const DataTree::NodeId value = construct(value_node, depth + 1);
      // A repeated identity overwrites the value at its first position, keeping the first key text
      // and order: "{a: 1, a: 2}" gives a single entry a: 2. An empty identity is never treated as
      // a duplicate and always appends.
      auto [it, fresh] = positions.emplace(identity, tree_.node(map).items.size());
      if (!fresh && !identity.empty()) {
        tree_.set_entry_value(map, it->second, value);
      } else {
        tree_.append_entry(map, std::move(text), value);
      }
    }
    return map;
  }

  bool is_merge_key(std::uint32_t index) const {
    const Node& node = doc_.nodes[index];
    return node.kind == Node::Kind::scalar && node.tag == yaml::TAG_MERGE;
  }

  // The mapping's pairs with merge keys replaced by the pairs they merge,
  // which come first (later lists of a merge sequence before earlier ones).
  Pairs flattened(std::uint32_t index, std::size_t depth) {
    // Memoized, so a mapping merged from many places is flattened once; each caller gets a copy of
    // the pairs.
    if (auto it = flat_.find(index); it != flat_.end()) return it->second;
    if (depth > limits_.max_depth) {
      throw YamlFailure{nesting_too_deep_message(limits_.max_depth)};
    }
    // flattening_ holds the mappings whose flattening is in progress; reaching one of them again
    // is a merge cycle.
    if (!flattening_.emplace(index).second) throw YamlFailure{"a merge that includes itself"};
    const std::vector<std::uint32_t>& children = doc_.nodes[index].children;
    Pairs merged;
    Pairs own;
    // Children alternate key, value; stepping by two reads one pair at a time.
    for (std::size_t at = 0; at + 1 < children.size(); at += 2) {
      if (!is_merge_key(children[at])) {
        own.emplace_back(children[at], children[at + 1]);
        continue;
      }
      merge_into(merged, children[at + 1], depth);
    }
    flattening_.erase(index);
    // Merged pairs are charged, so aliases that merge large mappings many times run out of budget.
    charge(merged.size());
    merged.insert(merged.end(), own.begin(), own.end());
    return flat_.emplace(index, std::move(merged)).first->second;
  }

  void merge_into(Pairs& merged, std::uint32_t source, std::size_t depth) {
    const Node& node = doc_.nodes[source];
    if (node.kind == Node::Kind::mapping) {
      const Pairs more = flattened(source, depth + 1);
      merged.insert(merged.end(), more.begin(), more.end());
      return;
    }
    if (node.kind != Node::Kind::sequence) {
      throw YamlFailure{"expected a mapping or list of mappings for merging"};
    }
    std::vector<Pairs> parts;
    for (const std::uint32_t item : node.children) {
      if (doc_.nodes[item].kind != Node::Kind::mapping) {
        throw YamlFailure{"expected a mapping for merging"};
      }
      parts.push_back(flattened(item, depth + 1));
    }
    // Reversed so that an earlier list comes later and wins: with "<<: [*a, *b]" and x in both,
    // a's x is the value kept.
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) {
      merged.insert(merged.end(), it->begin(), it->end());
    }
  }

  // A set reads as one value: "{a, b}", or "set()" when empty.
  DataTree::NodeId set(std::uint32_t index, std::size_t depth) {
    // A set is a mapping whose keys are its members; the values are ignored.
    require(doc_.nodes[index], Node::Kind::mapping, "mapping");
    const DataTree::NodeId map = mapping(index, depth);
    std::vector<std::string> members;
    // Members are the built key texts in order, with duplicates already merged by mapping().
    for (const auto& item : tree_.node(map).items) members.push_back(item.first);
    return tree_.add_scalar(members.empty() ? "set()" : "{" + join(members, ", ") + "}");
  }

  // Ordered maps and pair lists read as a list of "(key, value)" values.
  DataTree::NodeId pairs(std::uint32_t index, std::size_t depth) {
    require(doc_.nodes[index], Node::Kind::sequence, "sequence");
    const DataTree::NodeId list = tree_.add_list();
    for (const std::uint32_t child : doc_.nodes[index].children) {
      const Node& entry = doc_.nodes[child];
      // Each entry must be a mapping with one key, which means exactly two children.
      if (entry.kind != Node::Kind::mapping || entry.children.size() != 2) {
        throw YamlFailure{"expected a mapping of length 1"};
      }
      const std::string key = render(construct(entry.children[0], depth + 1));
      const std::string value = render(construct(entry.children[1], depth + 1));
      const DataTree::NodeId item = tree_.add_scalar("(" + key + ", " + value + ")");
      tree_.append(list, item);
    }
    return list;
  }

  // Compact text of a built value, for the rare values shown as one scalar.
  std::string render(DataTree::NodeId id) {
    // One unit per call plus one per 64 bytes of each part, so long rendered text is charged too:
    // a 640-byte part costs 10.
    charge(1);
    const DataTree::Node& node = tree_.node(id);
    if (node.kind == DataTree::Kind::scalar) return node.text;
    std::vector<std::string> parts;
    for (const auto& [key, child] : node.items) {
      std::string part = render(child);
      parts.push_back(node.kind == DataTree::Kind::map ? key + ": " + part : part);
      charge(part.size() / 64);
    }
    const std::string inner = join(parts, ", ");
    return node.kind == DataTree::Kind::map ? "{" + inner + "}" : "[" + inner + "]";
  }

  const yaml::Composed& doc_;
  const YamlLimits& limits_;
  DataTree tree_;
  std::vector<State> state_;
  std::vector<DataTree::NodeId> built_;
  std::vector<std::string> keys_;
  std::unordered_map<std::uint32_t, Pairs> flat_;
  std::unordered_set<std::uint32_t> flattening_;
  std::size_t budget_;
  std::size_t spent_ = 0;
};

struct Loaded {
  ParsedDocument document;
  bool empty = false;
};

std::variant<Loaded, std::string> load(std::string_view text, const YamlLimits& limits) {
  auto composed = yaml::compose(text, limits);
  // A compose failure passes its message through unchanged.
  if (auto* failure = std::get_if<std::string>(&composed)) return *failure;
  const yaml::Composed& doc = std::get<yaml::Composed>(composed);
  try {
    Constructor constructor(doc, limits);
    Loaded loaded{constructor.run(), false};
    // root_is_empty reads the built tree, so it must run after run().
    loaded.empty = constructor.root_is_empty(loaded.document);
    return loaded;
  } catch (const YamlFailure& failure) {
    return failure.what;
  }
}

}  // namespace

std::variant<ParsedDocument, std::string> parse_yaml_text(std::string_view text,
                                                          const YamlLimits& limits) {
  auto loaded = load(text, limits);
  if (auto* failure = std::get_if<std::string>(&loaded)) return *failure;
  return std::move(std::get<Loaded>(loaded).document);
}

std::optional<ReadResult> read_yaml_bytes(std::string_view bytes, const ReaderLimits& limits) {
  // nullopt lets the caller fall back to other readings.
  if (!HAS_YAML || !is_valid_utf8(bytes)) return std::nullopt;
  // A UTF-8 byte-order mark is dropped. The YAML bounds are the defaults; only the text limit
  // comes from `limits`.
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const YamlLimits yaml_limits;
  auto loaded = load(bytes, yaml_limits);
  if (std::holds_alternative<std::string>(loaded)) return std::nullopt;
  const Loaded& doc = std::get<Loaded>(loaded);
  if (doc.empty) return std::nullopt;
  std::vector<std::string> lines;
  FlattenBudget budget;
  budget.max_depth = yaml_limits.max_depth;
  // Flattening gets the same allowance as the constructor: the tree's size plus the alias budget.
  budget.max_nodes = doc.document.tree.size() + yaml_limits.alias_budget;
  budget.max_text_bytes = limits.max_text_bytes;
  // A true return from _flatten_json gives nullopt rather than a partial result.
  if (_flatten_json(doc.document.tree, doc.document.root, lines, {}, budget)) return std::nullopt;
  return ReadResult{join(lines, "\n"), "yaml"};
}

ReadResult read_yaml(const std::string& path) {
  try {
    // Without YAML support the file reads as plain text.
    if (!HAS_YAML) return _read_text(path);
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (std::holds_alternative<LoadError>(loaded)) return _read_text(path);
    // A nullopt result falls through to the plain-text reading.
    if (auto result = read_yaml_bytes(std::get<std::string>(loaded), limits)) return *result;
  } catch (const std::exception&) {
    // The plain-text reading below.
  }
  // Reached when the YAML reading gave nothing or a std::exception was caught.
  return _read_text(path);
}

}  // namespace zirn::readers
