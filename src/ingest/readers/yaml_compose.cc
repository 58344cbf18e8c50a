/*
 * Composes the only document of a YAML text from libyaml's events into a Composed node graph.
 * Parser wraps a libyaml parser over the input and turns a parse failure into a YamlFailure with
 * libyaml's context and a 1-based position; Event owns one event and deletes it when it leaves
 * scope. Composer expects the events stream start, document start, the document's nodes, then
 * stream end, appending each node to the graph and attaching it to the innermost open collection.
 * Anchors map names to node indices so that aliases reuse them. FlowIndentTabs watches the same
 * events to refuse tabs that libyaml lets through in flow collections.
 */
#include "ingest/readers/yaml_compose.h"

#include <yaml.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "ingest/readers/yaml_scalars.h"

namespace zirn::readers::yaml {
namespace {

// Thrown inside this file only; compose() catches it and returns the message.
struct YamlFailure {
  std::string what;
};

class Parser {
 public:
  // libyaml reads straight from `text`, so the string must stay alive as long as the Parser.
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

// Byte offsets where each line of `text` starts, with libyaml's line breaks
// (CR LF, CR, LF, NEL, LS, PS), so that a mark's line number finds its line.
std::vector<std::size_t> line_starts(std::string_view text) {
  // Example: "a\r\nb\nc" gives {0, 3, 5}. A break at the very end adds a start equal to
  // text.size(), which is an empty last line.
  std::vector<std::size_t> starts{0};
  for (std::size_t at = 0; at < text.size();) {
    std::size_t width = 0;
    if (text[at] == '\r') {
      width = at + 1 < text.size() && text[at + 1] == '\n' ? 2 : 1;
    } else if (text[at] == '\n') {
      width = 1;
    } else if (text.substr(at, 2) == "\xC2\x85") {
      width = 2;
    } else if (text.substr(at, 3) == "\xE2\x80\xA8" || text.substr(at, 3) == "\xE2\x80\xA9") {
      width = 3;
    }
    // Any other byte, UTF-8 continuation bytes included, moves on by one.
    if (width == 0) {
      ++at;
      continue;
    }
    at += width;
    starts.push_back(at);
  }
  return starts;
}

// libyaml takes tabs anywhere inside a flow collection. YAML does not: a
// flow collection inside a block collection whose entry is indented n
// columns continues on lines that start with at least n + 1 spaces; a tab
// may follow them but not stand in their place. Lines holding only white
// space or a comment are free. The entry's column is taken as the smaller
// of the block collection's (its first key, for a mapping) and the
// indentation of the line the flow collection opens on, so a valid file is
// never refused; a tab at the very start of such a line always is.
class FlowIndentTabs {
 public:
  explicit FlowIndentTabs(std::string_view text) : text_(text) {}

  // A node starts at `mark` inside the innermost open collection.
  void child_at(const yaml_mark_t& mark) {
    // Only the first child of a block collection counts, so the column becomes that of its first
    // item or first key; flow collections are skipped.
    if (open_.empty() || open_.back().flow || open_.back().has_child) return;
    open_.back().has_child = true;
    // `column` starts as the collection's own start column, and the first child's column can only
    // lower it.
    open_.back().column = std::min(open_.back().column, mark.column);
  }

  void opened(bool flow, const yaml_mark_t& mark) {
    // Only the outermost flow collection inside a block collection is tracked. Flow collections
    // nested in it leave outer_flow_ alone, and a flow collection at the top level is not checked.
    if (flow && !outer_flow_ && !open_.empty()) {
      // Example: a block mapping whose first key is at column 2, with the flow opening on a line
      // indented 4, gives entry 2 and spaces_needed 3.
      const std::size_t entry = std::min(open_.back().column, indentation(mark.line));
      outer_flow_ = OuterFlow{open_.size(), mark.line, entry + 1};
    }
    open_.push_back(Open{flow, false, mark.column});
  }

  // Throws YamlFailure on a tab where the indentation must be spaces.
  void closed(const yaml_mark_t& mark) {
    // Popping first makes open_.size() the number of collections outside the one closing, which is
    // the depth that opened() recorded before its push.
    open_.pop_back();
    if (!outer_flow_ || open_.size() != outer_flow_->depth) return;
    const OuterFlow flow = *outer_flow_;
    outer_flow_.reset();
    // Checks every line after the opening line, up to and including the line of the closing event.
    for (std::size_t line = flow.first_line + 1; line <= mark.line; ++line) {
      if (tab_in_indentation(line, flow.spaces_needed)) {
        throw YamlFailure{"found a tab character where an indentation space is expected at line " +
                          std::to_string(line + 1)};
      }
    }
  }

 private:
  struct Open {
    bool flow;
    bool has_child;
    std::size_t column;
  };
  struct OuterFlow {
    std::size_t depth;  // open collections outside it
    std::size_t first_line;
    std::size_t spaces_needed;
  };

  std::string_view line_text(std::size_t line) {
    // Line starts are computed once, on the first check, and reused.
    if (starts_.empty()) starts_ = line_starts(text_);
    // A line past the end reads as empty and so never holds a tab.
    if (line >= starts_.size()) return {};
    const std::size_t end = line + 1 < starts_.size() ? starts_[line + 1] : text_.size();
    return text_.substr(starts_[line], end - starts_[line]);
  }

  std::size_t indentation(std::size_t line) {
    const std::string_view text = line_text(line);
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string_view::npos ? text.size() : first;
  }

  bool tab_in_indentation(std::size_t line, std::size_t spaces_needed) {
    const std::string_view text = line_text(line);
    // find_first_not_of gives npos on an all-space line; the min clamps it to the length.
    const std::size_t spaces = std::min(text.find_first_not_of(' '), text.size());
    // Allowed when there are enough spaces, the line is only spaces, or the first non-space is not
    // a tab.
    if (spaces >= spaces_needed || spaces == text.size() || text[spaces] != '\t') return false;
    // Example: spaces_needed 3 and the line "  \tx" give 2 spaces, then a tab, then content 'x',
    // so the line is refused; "  \t# note" is allowed.
    const std::size_t content = text.find_first_not_of(" \t\r\n", spaces);
    return content != std::string_view::npos && text[content] != '#';
  }

  std::string_view text_;
  std::vector<std::size_t> starts_;  // filled on first use
  std::vector<Open> open_;
  std::optional<OuterFlow> outer_flow_;
};

// libyaml leaves a tag or anchor null when the source has none.
std::string text_of(const yaml_char_t* text) {
  return text == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(text));
}

class Composer {
 public:
  Composer(std::string_view text, const YamlLimits& limits) : parser_(text), limits_(limits), tabs_(text) {}

  Composed compose() {
    expect(YAML_STREAM_START_EVENT);
    {
      Event event(parser_);
      // A stream with no document returns a graph with no root.
      if (event->type == YAML_STREAM_END_EVENT) return std::move(composed_);
      if (event->type != YAML_DOCUMENT_START_EVENT) throw YamlFailure{"expected a document"};
    }
    document();
    // Any event after the document other than stream end means there is a second document.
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
    // Nesting is tracked with the open_ stack, not by recursion, so a deep document cannot exhaust
    // the call stack here.
    for (;;) {
      Event event(parser_);
      switch (event->type) {
        case YAML_DOCUMENT_END_EVENT: return;
        case YAML_SCALAR_EVENT:
          // child_at runs before the node is pushed, so the column it records is the parent's.
          tabs_.child_at(event->start_mark);
          scalar(event.get());
          break;
        case YAML_SEQUENCE_START_EVENT:
          tabs_.child_at(event->start_mark);
          open(Node::Kind::sequence, event->data.sequence_start.tag,
               event->data.sequence_start.anchor, TAG_SEQ);
          tabs_.opened(event->data.sequence_start.style == YAML_FLOW_SEQUENCE_STYLE, event->start_mark);
          break;
        case YAML_MAPPING_START_EVENT:
          tabs_.child_at(event->start_mark);
          open(Node::Kind::mapping, event->data.mapping_start.tag,
               event->data.mapping_start.anchor, TAG_MAP);
          tabs_.opened(event->data.mapping_start.style == YAML_FLOW_MAPPING_STYLE, event->start_mark);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          // The end event's mark gives the last line that the tab check covers.
          open_.pop_back();
          tabs_.closed(event->start_mark);
          break;
        case YAML_ALIAS_EVENT:
          tabs_.child_at(event->start_mark);
          alias(text_of(event->data.alias.anchor));
          break;
        default: throw YamlFailure{"unexpected event in a document"};
      }
    }
  }

  std::uint32_t add(Node node, const yaml_char_t* anchor) {
    // The limit is checked before the push, so at most max_nodes nodes exist. Aliases add no node
    // and so are not counted.
    if (composed_.nodes.size() >= limits_.max_nodes) {
      throw YamlFailure{"more than " + std::to_string(limits_.max_nodes) + " nodes"};
    }
    composed_.nodes.push_back(std::move(node));
    const auto index = static_cast<std::uint32_t>(composed_.nodes.size() - 1);
    // An anchor is registered when its node is defined, so an alias finds only earlier nodes,
    // including a collection that is still open around it; that is how a cycle arises.
    if (anchor != nullptr && !anchors_.emplace(text_of(anchor), index).second) {
      throw YamlFailure{"found duplicate anchor '" + text_of(anchor) + "'"};
    }
    attach(index);
    return index;
  }

  void attach(std::uint32_t index) {
    if (open_.empty()) {
      // Only the document's top node has no open parent.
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
    // A plain untagged scalar gets its type from its text; otherwise the explicit tag is used, and
    // an empty tag or "!" makes it a string.
    if (data.plain_implicit) {
      node.tag = resolve_plain(node.value);
    } else {
      node.tag = tag.empty() || tag == "!" ? std::string(TAG_STR) : tag;
    }
    add(std::move(node), data.anchor);
  }

  void open(Node::Kind kind, const yaml_char_t* tag, const yaml_char_t* anchor,
            std::string_view default_tag) {
    // open_ holds the collections outside this one, so with max_depth 1000 the 1001st nested
    // collection fails.
    if (open_.size() >= limits_.max_depth) {
      throw YamlFailure{nesting_too_deep_message(limits_.max_depth)};
    }
    Node node;
    node.kind = kind;
    const std::string given = text_of(tag);
    node.tag = given.empty() || given == "!" ? std::string(default_tag) : given;
    // add() attaches the node to its parent before it is pushed as the new innermost collection.
    open_.push_back(add(std::move(node), anchor));
  }

  void alias(const std::string& anchor) {
    auto it = anchors_.find(anchor);
    if (it == anchors_.end()) throw YamlFailure{"found undefined alias '" + anchor + "'"};
    // The alias points at the existing node's index, so the graph shares that node.
    attach(it->second);
  }

  Parser parser_;
  const YamlLimits& limits_;
  FlowIndentTabs tabs_;
  Composed composed_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
  // Indices of the collections still open, innermost last.
  std::vector<std::uint32_t> open_;
};

}  // namespace

std::variant<Composed, std::string> compose(std::string_view text, const YamlLimits& limits) {
  try {
    // A new Composer for each call, so calls share no state.
    return Composer(text, limits).compose();
  } catch (const YamlFailure& failure) {
    return failure.what;
  }
}

}  // namespace zirn::readers::yaml
