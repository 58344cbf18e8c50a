#include "ingest/readers/yaml_compose.h"

#include <yaml.h>

#include <unordered_map>

#include "ingest/readers/yaml_scalars.h"

namespace zirn::readers::yaml {
namespace {

struct YamlFailure {
  std::string what;
};

class Parser {
 public:
  explicit Parser(std::string_view text) {
    yaml_parser_initialize(&parser_);
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()),
                                 text.size());
  }
  ~Parser() { yaml_parser_delete(&parser_); }
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  // The next event; the caller deletes it through `Event`.
  void next(yaml_event_t& event) {
    if (yaml_parser_parse(&parser_, &event)) return;
    std::string what = parser_.problem != nullptr ? parser_.problem : "invalid YAML";
    if (parser_.context != nullptr) what = std::string(parser_.context) + ": " + what;
    what += " at line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
            std::to_string(parser_.problem_mark.column + 1);
    throw YamlFailure{what};
  }

 private:
  yaml_parser_t parser_{};
};

class Event {
 public:
  explicit Event(Parser& parser) { parser.next(event_); }
  ~Event() { yaml_event_delete(&event_); }
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;
  const yaml_event_t* operator->() const { return &event_; }
  const yaml_event_t& get() const { return event_; }

 private:
  yaml_event_t event_{};
};

std::string text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

class Composer {
 public:
  Composer(std::string_view text, const YamlLimits& limits) : parser_(text), limits_(limits) {}

  Composed compose() {
    expect(YAML_STREAM_START_EVENT);
    {
      Event event(parser_);
      if (event->type == YAML_STREAM_END_EVENT) return std::move(composed_);
      if (event->type != YAML_DOCUMENT_START_EVENT) throw YamlFailure{"expected a document"};
    }
    document();
    Event after(parser_);
    if (after->type != YAML_STREAM_END_EVENT) {
      throw YamlFailure{"expected a single document in the stream"};
    }
    return std::move(composed_);
  }

 private:
  void expect(yaml_event_type_t type) {
    Event event(parser_);
    if (event->type != type) throw YamlFailure{"unexpected event in the stream"};
  }

  void document() {
    for (;;) {
      Event event(parser_);
      switch (event->type) {
        case YAML_DOCUMENT_END_EVENT: return;
        case YAML_SCALAR_EVENT: scalar(event.get()); break;
        case YAML_SEQUENCE_START_EVENT:
          open(Node::Kind::sequence, event->data.sequence_start.tag,
               event->data.sequence_start.anchor, TAG_SEQ);
          break;
        case YAML_MAPPING_START_EVENT:
          open(Node::Kind::mapping, event->data.mapping_start.tag,
               event->data.mapping_start.anchor, TAG_MAP);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT: open_.pop_back(); break;
        case YAML_ALIAS_EVENT: alias(text_of(event->data.alias.anchor)); break;
        default: throw YamlFailure{"unexpected event in a document"};
      }
    }
  }

  std::uint32_t add(Node node, const yaml_char_t* anchor) {
    if (composed_.nodes.size() >= limits_.max_nodes) {
      throw YamlFailure{"more than " + std::to_string(limits_.max_nodes) + " nodes"};
    }
    composed_.nodes.push_back(std::move(node));
    const auto index = static_cast<std::uint32_t>(composed_.nodes.size() - 1);
    if (anchor != nullptr && !anchors_.emplace(text_of(anchor), index).second) {
      throw YamlFailure{"found duplicate anchor '" + text_of(anchor) + "'"};
    }
    attach(index);
    return index;
  }

  void attach(std::uint32_t index) {
    if (open_.empty()) {
      composed_.root = index;
    } else {
      composed_.nodes[open_.back()].children.push_back(index);
    }
  }

  void scalar(const yaml_event_t& event) {
    const auto& data = event.data.scalar;
    Node node;
    node.value.assign(reinterpret_cast<const char*>(data.value), data.length);
    const std::string tag = text_of(data.tag);
    if (data.plain_implicit) {
      node.tag = resolve_plain(node.value);
    } else {
      node.tag = tag.empty() || tag == "!" ? std::string(TAG_STR) : tag;
    }
    add(std::move(node), data.anchor);
  }

  void open(Node::Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor,
            std::string_view default_tag) {
    if (open_.size() >= limits_.max_depth) {
      throw YamlFailure{"nesting deeper than " + std::to_string(limits_.max_depth) + " levels"};
    }
    Node node;
    node.kind = kind;
    const std::string given = text_of(tag);
    node.tag = given.empty() || given == "!" ? std::string(default_tag) : given;
    open_.push_back(add(std::move(node), anchor));
  }

  void alias(const std::string& anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YamlFailure{"found undefined alias '" + anchor + "'"};
    attach(it->second);
  }

  Parser parser_;
  const YamlLimits& limits_;
  Composed composed_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  std::vector<std::uint32_t> open_;
};

}  // namespace

std::variant<Composed, std::string> compose(std::string_view text, const YamlLimits& limits) {
  try {
    return Composer(text, limits).compose();
  } catch (const YamlFailure& failure) {
    return failure.what;
  }
}

}  // namespace zirn::readers::yaml
