/*
 * Reads a JSON file into text lines. read_json loads the bytes under the reader limits.
 * read_json_bytes rejects invalid UTF-8 and a leading BOM, then calls parse_json_text, which runs
 * JsonParser. JsonParser is a recursive descent with one cursor, at_: value dispatches to object,
 * array, string or number and builds nodes in doc_.tree. At the first error it throws JsonFailure,
 * which parse_json_text turns into a message with a line, column and char position. The parsed
 * tree is then flattened into lines within a text budget. Scalars are kept as spellings such as
 * "None", "True" and "nan", and a repeated key keeps its first position with its last value.
 */
#include "ingest/readers/json_reader.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <unordered_map>

#include "common/pyfmt.h"
#include "common/text.h"

namespace zirn::readers {
namespace {

// Thrown inside the parser only; turned into the message at its top.
struct JsonFailure {
  // `at` is a byte offset into the text; position_of turns it into line, column and character
  // counts.
  std::string what;
  std::size_t at;
};

// Keys seen in one object: linear for small objects, hashed past that.
class KeyIndex {
 public:
  // Once hashed_ holds anything, lookups go through it; before that, the map's items are scanned
  // in order. The result is an index into map.items.
  std::optional<std::size_t> find(const DataTree::Node& map, const std::string& key) {
    if (!hashed_.empty()) {
      auto it = hashed_.find(key);
      return it == hashed_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }
    for (std::size_t index = 0; index < map.items.size(); ++index) {
      if (map.items[index].first == key) return index;
    }
    return std::nullopt;
  }
  // Must be called after each append. At exactly HASH_FROM items it indexes all of them at once;
  // after that it adds only the newest. For example, the 17th key goes in at index 16.
  void added(const DataTree::Node& map) {
    if (map.items.size() == HASH_FROM) {
      for (std::size_t index = 0; index < map.items.size(); ++index) {
        hashed_.emplace(map.items[index].first, index);
      }
    } else if (map.items.size() > HASH_FROM) {
      hashed_.emplace(map.items.back().first, map.items.size() - 1);
    }
  }

 private:
  static constexpr std::size_t HASH_FROM = 16;
  std::unordered_map<std::string, std::size_t> hashed_;
};

class JsonParser {
 public:
  JsonParser(std::string_view text, std::size_t max_depth) : text_(text), max_depth_(max_depth) {}

  // Whitespace may surround the root value, but any other byte after it fails with "Extra data".
  // doc_ is moved out, so parse runs once per parser.
  ParsedDocument parse() {
    skip_space();
    doc_.root = value(0);
    skip_space();
    if (at_ != text_.size()) fail("Extra data");
    return std::move(doc_);
  }

 private:
  [[noreturn]] void fail(std::string what) { throw JsonFailure{std::move(what), at_}; }
  [[noreturn]] void fail_at(std::string what, std::size_t at) { throw JsonFailure{std::move(what), at}; }

  bool more() const { return at_ < text_.size(); }
  char peek() const { return more() ? text_[at_] : '\0'; }

  // Only the four JSON whitespace bytes are skipped; a form feed is left in place and then fails
  // as an unexpected value.
  void skip_space() {
    while (more() && (text_[at_] == ' ' || text_[at_] == '\t' || text_[at_] == '\n' || text_[at_] == '\r')) {
      ++at_;
    }
  }

  // substr clamps at the end of the text, so a word cut short by the end of input simply doesn't
  // match.
  bool literal(std::string_view word) {
    if (text_.substr(at_, word.size()) != word) return false;
    at_ += word.size();
    return true;
  }

  // The root is depth 0 and each container passes depth + 1 to its items. With max_depth 2,
  // "[[[1]]]" fails at the 1 (depth 3), while "[[[]]]" passes because an empty array never calls
  // value.
  DataTree::NodeId value(std::size_t depth) {
    if (depth > max_depth_) fail(nesting_too_deep_message(max_depth_));
    switch (peek()) {
      case '"': return doc_.tree.add_scalar(string());
      case '{': return object(depth);
      case '[': return array(depth);
      default: break;
    }
    if (literal("null")) return doc_.tree.add_scalar("None");
    if (literal("true")) return doc_.tree.add_scalar("True");
    if (literal("false")) return doc_.tree.add_scalar("False");
    // number is tried before the three words. It returns nullopt without moving on "-Infinity",
    // because no digit follows the '-', so that literal is still reached.
    if (std::optional<std::string> number = this->number()) return doc_.tree.add_scalar(std::move(*number));
    if (literal("NaN")) return doc_.tree.add_scalar("nan");
    if (literal("Infinity")) return doc_.tree.add_scalar("inf");
    if (literal("-Infinity")) return doc_.tree.add_scalar("-inf");
    fail("Expecting value");
  }

  DataTree::NodeId object(std::size_t depth) {
    ++at_;  // '{'
    const DataTree::NodeId map = doc_.tree.add_map();
    KeyIndex keys;
    skip_space();
    if (peek() == '}') return ++at_, map;
    for (;;) {
      if (peek() != '"') fail("Expecting property name enclosed in double quotes");
      std::string key = string();
      skip_space();
      if (peek() != ':') fail("Expecting ':' delimiter");
      ++at_;
      skip_space();
      const DataTree::NodeId item = value(depth + 1);
      store(map, keys, std::move(key), item);
      skip_space();
      if (peek() == '}') return ++at_, map;
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++at_;
      skip_space();
    }
  }

  // For a repeated key, the earlier entry's value is replaced in place. {"a":1,"b":2,"a":3} gives
  // a:3 then b:2.
  void store(DataTree::NodeId map, KeyIndex& keys, std::string key, DataTree::NodeId item) {
    if (std::optional<std::size_t> seen = keys.find(doc_.tree.node(map), key)) {
      doc_.tree.set_entry_value(map, *seen, item);
      return;
    }
    doc_.tree.append_entry(map, std::move(key), item);
    keys.added(doc_.tree.node(map));
  }

  DataTree::NodeId array(std::size_t depth) {
    ++at_;  // '['
    const DataTree::NodeId list = doc_.tree.add_list();
    skip_space();
    if (peek() == ']') return ++at_, list;
    for (;;) {
      const DataTree::NodeId item = value(depth + 1);
      doc_.tree.append(list, item);
      skip_space();
      if (peek() == ']') return ++at_, list;
      if (peek() != ',') fail("Expecting ',' delimiter");
      ++at_;
      skip_space();
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Returns the index of the first non-digit at or after `at`, or the text size.
  std::size_t digits_from(std::size_t at) const {
    while (at < text_.size() && digit(text_[at])) ++at;
    return at;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?, or nullopt without moving.
  std::optional<std::string> number() {
    // A leading 0 takes only that digit, so "01" stops after the 0 and the caller then fails on
    // the 1. A '.' or exponent with no digits after it is left unread, so "1e" yields "1" and
    // leaves the 'e'.
    std::size_t end = at_;
    if (end < text_.size() && text_[end] == '-') ++end;
    if (end >= text_.size() || !digit(text_[end])) return std::nullopt;
    end = text_[end] == '0' ? end + 1 : digits_from(end);
    const std::size_t integer_end = end;
    if (end + 1 < text_.size() && text_[end] == '.' && digit(text_[end + 1])) end = digits_from(end + 1);
    if (end < text_.size() && (text_[end] == 'e' || text_[end] == 'E')) {
      std::size_t exponent = end + 1;
      if (exponent < text_.size() && (text_[exponent] == '+' || text_[exponent] == '-')) ++exponent;
      if (exponent < text_.size() && digit(text_[exponent])) end = digits_from(exponent);
    }
    const std::string_view token = text_.substr(at_, end - at_);
    at_ = end;
    // Integers keep their exact digits at any length, and only "-0" is respelled. A token with a
    // fraction or exponent goes through a double and py_repr, so "1e2" becomes the repr of 100.0.
    if (end == integer_end) return token == "-0" ? std::string("0") : std::string(token);
    return py_repr(to_double(token));
  }

  // from_chars fails on out-of-range input; strtod then yields an infinity on overflow or a value
  // near zero on underflow.
  static double to_double(std::string_view token) {
    double parsed = 0;
    const auto [ptr, error] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    if (error == std::errc()) return parsed;
    // Out of range: strtod gives the overflow and underflow results.
    return std::strtod(std::string(token).c_str(), nullptr);
  }

  // Runs of plain bytes are copied whole. A run stops at a quote, a backslash or a byte below
  // 0x20, and such a control byte is an error. start keeps the opening quote's offset for the
  // unterminated message.
  std::string string() {
    const std::size_t start = at_;
    ++at_;  // '"'
    std::string out;
    for (;;) {
      const std::size_t run = at_;
      while (more() && text_[at_] != '"' && text_[at_] != '\\' &&
             static_cast<unsigned char>(text_[at_]) >= 0x20) {
        ++at_;
      }
      out.append(text_.substr(run, at_ - run));
      if (!more()) fail_at("Unterminated string starting at", start);
      const char c = text_[at_];
      if (c == '"') return ++at_, out;
      if (c != '\\') fail("Invalid control character at");
      escape(out);
    }
  }

  void escape(std::string& out) {
    const std::size_t start = at_;
    ++at_;  // '\'
    if (!more()) fail_at("Unterminated string starting at", start);
    const char c = text_[at_++];
    switch (c) {
      case '"': out.push_back('"'); return;
      case '\\': out.push_back('\\'); return;
      case '/': out.push_back('/'); return;
      case 'b': out.push_back('\b'); return;
      case 'f': out.push_back('\f'); return;
      case 'n': out.push_back('\n'); return;
      case 'r': out.push_back('\r'); return;
      case 't': out.push_back('\t'); return;
      case 'u': break;
      default: fail_at("Invalid \\escape", start);
    }
    char32_t unit = hex4(start);
    if (unit >= 0xD800 && unit <= 0xDBFF && text_.substr(at_, 2) == "\\u") {
      const std::size_t saved = at_;
      at_ += 2;
      const char32_t low = hex4(saved);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        return;
      }
      at_ = saved;
    }
    // Unpaired surrogates are written as U+FFFD.
    append_utf8(out, unit >= 0xD800 && unit <= 0xDFFF ? 0xFFFD : unit);
  }

  char32_t hex4(std::size_t escape_start) {
    // The test is fewer than four characters left. Both of its errors point one past the
    // backslash, at the 'u'.
    if (text_.size() - at_ < 4) fail_at("Invalid \\uXXXX escape", escape_start + 1);
    char32_t unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_ + static_cast<std::size_t>(i)];
      int value = 0;
      if (c >= '0' && c <= '9') value = c - '0';
      else if (c >= 'a' && c <= 'f') value = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') value = c - 'A' + 10;
      else fail_at("Invalid \\uXXXX escape", escape_start + 1);
      unit = unit * 16 + static_cast<char32_t>(value);
    }
    at_ += 4;
    return unit;
  }

  // A view only: the caller's text must outlive the parser.
  std::string_view text_;
  std::size_t max_depth_;
  std::size_t at_ = 0;
  ParsedDocument doc_;
};

// "line L column C (char P)", counting characters, as a reader expects.
std::string position_of(std::string_view text, std::size_t at) {
  const std::string_view before = text.substr(0, std::min(at, text.size()));
  const std::size_t newline = before.rfind('\n');
  const std::size_t line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
  const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
  const std::size_t column = code_point_count(before.substr(line_start)) + 1;
  return "line " + std::to_string(line) + " column " + std::to_string(column) + " (char " +
         std::to_string(code_point_count(before)) + ")";
}

// Byte offset of the first invalid UTF-8 sequence (the size when none).
std::size_t first_invalid_utf8(std::string_view bytes) {
  // Each lead byte sets the sequence length. A stray continuation byte or a lead of 0xF8 and above
  // gives 0, and a sequence running past the end fails before is_valid_utf8 checks the slice.
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[at]);
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    if (length == 0 || length > bytes.size() - at || !is_valid_utf8(bytes.substr(at, length))) {
      return at;
    }
    at += length;
  }
  return at;
}

}  // namespace

// On failure, returns the parser's message followed by ": " and the position.
std::variant<ParsedDocument, std::string> parse_json_text(std::string_view text, std::size_t max_depth) {
  try {
    return JsonParser(text, max_depth).parse();
  } catch (const JsonFailure& failure) {
    return failure.what + ": " + position_of(text, failure.at);
  }
}

ReadResult read_json_bytes(std::string_view bytes, const ReaderLimits& limits) {
  // The whole input is validated first. A BOM is valid UTF-8, so it is refused only afterwards,
  // with its own message.
  if (!is_valid_utf8(bytes)) {
    return {"", "json_error: invalid UTF-8 at byte " + std::to_string(first_invalid_utf8(bytes))};
  }
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    return {"", "json_error: Unexpected UTF-8 BOM (decode using utf-8-sig): line 1 column 1 (char 0)"};
  }
  auto parsed = parse_json_text(bytes);
  if (auto* failure = std::get_if<std::string>(&parsed)) return {"", "json_error: " + *failure};
  const ParsedDocument& doc = std::get<ParsedDocument>(parsed);
  std::vector<std::string> lines;
  // The flattened text is capped at max_text_bytes; a flattening failure becomes the error.
  FlattenBudget budget;
  budget.max_text_bytes = limits.max_text_bytes;
  if (auto failure = _flatten_json(doc.tree, doc.root, lines, {}, budget)) {
    return {"", "json_error: " + *failure};
  }
  return {join(lines, "\n"), "json"};
}

// Any std::exception raised by the limits, the load or the reading is reported as a json_error
// message, not thrown.
ReadResult read_json(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (auto* failure = std::get_if<LoadError>(&loaded)) return {"", "json_error: " + failure->message};
    return read_json_bytes(std::get<std::string>(loaded), limits);
  } catch (const std::exception& error) {
    return {"", std::string("json_error: ") + error.what()};
  }
}

}  // namespace zirn::readers
