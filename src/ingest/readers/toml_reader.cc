/*
 * Reads TOML into the shared data tree and from there into labelled lines. `parse_toml_text` first
 * runs `NestingScan`, one linear pass over the raw text that measures depth, and refuses deep
 * documents before the recursive parser sees them. Only then is the text parsed with order-keeping
 * tables. `TreeMaker` walks the result recursively, turning scalars into text and throwing
 * `TomlFailure` for dates, times and offsets it rejects. `read_toml_bytes` flattens the tree with
 * `_flatten_json`, and `read_toml` falls back to `_read_text` for anything that does not load, is
 * not UTF-8 or is not TOML.
 */
#include "ingest/readers/toml_reader.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <vector>

#include <toml.hpp>

#include "common/pyfmt.h"
#include "common/text.h"
#include "ingest/readers/ordered_table.h"
#include "ingest/readers/text_decoding.h"

namespace zirn::readers {
namespace {

using TomlValue = toml::basic_value<toml::discard_comments, OrderedTable, CheckedArray>;

// Thrown by the date, time and offset converters and caught in parse_toml_text, which returns its
// message as the failure.
struct TomlFailure {
  std::string what;
};

// Zero-padded to at least `width` digits: digits(7, 2) is "07" and digits(2024, 4) is "2024".
std::string digits(int value, int width) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%0*d", width, value);
  return buffer;
}

// Gregorian rule: 1900 is not a leap year, while 2000 and year 0 (0 % 400 == 0) are.
bool leap_year(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

std::string date_text(const toml::local_date& date) {
  static constexpr int DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int year = date.year;
  // The code treats date.month as counted from 0, hence the + 1.
  const int month = date.month + 1;
  // For 2024-02-30: month 2 of a leap year allows 29 days, day 30 exceeds that, and the check
  // below throws.
  const int days = month == 2 && leap_year(year) ? 29 : DAYS[(month - 1) % 12];
  // TOML takes RFC 3339 dates: four digits of year, so 0000 is a year too.
  if (year < 0 || month < 1 || month > 12 || date.day < 1 || date.day > days) {
    throw TomlFailure{"invalid date"};
  }
  return digits(year, 4) + "-" + digits(month, 2) + "-" + digits(date.day, 2);
}

std::string time_text(const toml::local_time& time) {
  // Second 60 is a leap second, which RFC 3339 (and so TOML) allows.
  if (time.hour > 23 || time.minute > 59 || time.second > 60) throw TomlFailure{"invalid time"};
  std::string text = digits(time.hour, 2) + ":" + digits(time.minute, 2) + ":" + digits(time.second, 2);
  // Milliseconds and microseconds make six digits, and any finer part is not used. A zero fraction
  // is left out, and .5 gives ".500000".
  const int micros = time.millisecond * 1000 + time.microsecond;
  if (micros != 0) text += "." + digits(micros, 6);
  return text;
}

std::string offset_text(const toml::time_offset& offset) {
  // The sign comes from the total minutes: a total of -420 renders "-07:00", and 0 (Z) renders
  // "+00:00". A day or more is refused.
  const int minutes = offset.hour * 60 + offset.minute;
  const int magnitude = minutes < 0 ? -minutes : minutes;
  if (magnitude >= 24 * 60) throw TomlFailure{"invalid time offset"};
  return std::string(minutes < 0 ? "-" : "+") + digits(magnitude / 60, 2) + ":" + digits(magnitude % 60, 2);
}

// Used once per document: make() moves tree_ out. Children are added before their entry is
// appended, so the tree is built depth-first, and the recursion is as deep as the nesting
// parse_toml_text has already bounded.
class TreeMaker {
 public:
  ParsedDocument make(const TomlValue& root) {
    ParsedDocument doc;
    doc.root = add(root);
    doc.tree = std::move(tree_);
    return doc;
  }

 private:
  DataTree::NodeId add(const TomlValue& value) {
    switch (value.type()) {
      case toml::value_t::table: {
        const DataTree::NodeId map = tree_.add_map();
        for (const auto& [key, item] : value.as_table()) {
          const DataTree::NodeId child = add(item);
          tree_.append_entry(map, key, child);
        }
        return map;
      }
      case toml::value_t::array: {
        const DataTree::NodeId list = tree_.add_list();
        for (const TomlValue& item : value.as_array()) {
          const DataTree::NodeId child = add(item);
          tree_.append(list, child);
        }
        return list;
      }
      default: return tree_.add_scalar(scalar_text(value));
    }
  }

  static std::string scalar_text(const TomlValue& value) {
    switch (value.type()) {
      case toml::value_t::string: return value.as_string().str;
      case toml::value_t::integer: return std::to_string(value.as_integer());
      case toml::value_t::floating: return py_repr(value.as_floating());
      // Booleans are spelled "True"/"False", and any type not listed becomes "None".
      case toml::value_t::boolean: return value.as_boolean() ? "True" : "False";
      case toml::value_t::local_date: return date_text(value.as_local_date());
      case toml::value_t::local_time: return time_text(value.as_local_time());
      case toml::value_t::local_datetime: {
        const toml::local_datetime& when = value.as_local_datetime();
        // Date and time are joined by a space instead of TOML's T, and both parts are checked, so
        // a bad day throws inside a date-time too.
        return date_text(when.date) + " " + time_text(when.time);
      }
      case toml::value_t::offset_datetime: {
        const toml::offset_datetime& when = value.as_offset_datetime();
        return date_text(when.date) + " " + time_text(when.time) + offset_text(when.offset);
      }
      default: return "None";
    }
  }

  DataTree tree_;
};

// Skips a string starting at `at` (its opening quote); returns the index
// after it, or the end of the line for an unterminated one-line string.
std::size_t skip_string(std::string_view text, std::size_t at) {
  const char quote = text[at];
  const bool literal = quote == '\'';
  const std::string_view triple = literal ? "'''" : "\"\"\"";
  // Triple quotes are tested first so that ''' is not read as an empty one-line string. In basic
  // strings a backslash skips the next character, so \" does not close; literal strings have no
  // escapes.
  if (text.substr(at, 3) == triple) {
    for (std::size_t i = at + 3; i < text.size(); ++i) {
      if (!literal && text[i] == '\\') {
        ++i;
        continue;
      }
      if (text.substr(i, 3) == triple) return i + 3;
    }
    return text.size();
  }
  for (std::size_t i = at + 1; i < text.size(); ++i) {
    // The newline is not consumed, so the scanner still sees the line end.
    if (text[i] == '\n') return i;
    if (!literal && text[i] == '\\') {
      ++i;
      continue;
    }
    if (text[i] == quote) return i + 1;
  }
  return text.size();
}

// Follows the syntax of a TOML text just far enough to tell how deep the
// tree it builds goes: the root table stands at 0, a table header or a key
// with N segments puts its table or value N levels below the table it is
// read in (an array of tables one more), and an array's items stand one
// level below the array.
class NestingScan {
 public:
  explicit NestingScan(std::string_view text) : text_(text) {}

  // Stops once depth passes MAX_TOML_NESTING, because the caller only needs to know that it did.
  std::size_t run() {
    while (at_ < text_.size() && deepest_ <= MAX_TOML_NESTING) step();
    return deepest_;
  }

 private:
  // statement is a line start; header is inside [ ]; key reads a key up to '='; value follows '=';
  // rest_of_line follows a header's closing ']'.
  enum class Mode : std::uint8_t { statement, header, key, value, rest_of_line };
  struct Open {
    char bracket;
    std::size_t depth;  // of the array or inline table itself
  };

  // Strings and comments are jumped over whole, so brackets inside them never count. A quote at a
  // statement's start begins a quoted key. Every other character is consumed first and then
  // dispatched by mode.
  void step() {
    const char c = text_[at_];
    if (c == '"' || c == '\'') {
      if (mode_ == Mode::statement) start_key();
      at_ = skip_string(text_, at_);
      return;
    }
    if (c == '#') {
      const std::size_t newline = text_.find('\n', at_);
      at_ = newline == std::string_view::npos ? text_.size() : newline;
      return;
    }
    ++at_;
    if (c == '\n') return end_line();
    switch (mode_) {
      case Mode::statement: return statement(c);
      case Mode::header: return header(c);
      case Mode::key: return key(c);
      case Mode::value: return value(c);
      case Mode::rest_of_line: return;
    }
  }

  // A line ends the statement only when no bracket is open or a header is unfinished, so
  // multi-line arrays and inline tables keep their state across lines.
  void end_line() {
    if (open_.empty() || mode_ == Mode::header) {
      open_.clear();
      mode_ = Mode::statement;
    }
  }

  void statement(char c) {
    if (c == ' ' || c == '\t' || c == '\r') return;
    if (c == '[') {
      mode_ = Mode::header;
      segments_ = 1;
      // The second '[' is consumed here so that header() never sees it; the array element adds one
      // level.
      array_of_tables_ = at_ < text_.size() && text_[at_] == '[';
      if (array_of_tables_) ++at_;
      return;
    }
    start_key();
  }

  void start_key() {
    mode_ = Mode::key;
    segments_ = 1;
  }

  // Each '.' adds a segment, so [a.b] gives depth 2 and [[a.b]] depth 3. Dots inside quoted
  // segments are skipped with the string, so [ a . "b.c" ] counts two.
  void header(char c) {
    if (c == '.') ++segments_;
    if (c != ']') return;
    table_depth_ = segments_ + (array_of_tables_ ? 1 : 0);
    reach(table_depth_);
    mode_ = Mode::rest_of_line;
  }

  // A value stands `segments_` levels below the innermost open bracket, or below the current table
  // when none is open: under [a.b] the key c.d lands at 2 + 2 = 4.
  void key(char c) {
    if (c == '.') ++segments_;
    // Closes an empty inline table such as { }, where the scan is still waiting for a key.
    if (c == '}') return close('{');
    if (c != '=') return;
    value_depth_ = (open_.empty() ? table_depth_ : open_.back().depth) + segments_;
    reach(value_depth_);
    mode_ = Mode::value;
  }

  // For a = [[1], {b = [2]}]: a is at 1 and the outer items at 2, and [1] reaches 3. The ','
  // resets to 1 + 1 = 2, the '{' opens at 2, so b lands at 3 and its list item at 4.
  void value(char c) {
    if (c == '[') {
      open_.push_back({'[', value_depth_});
      reach(++value_depth_);
    } else if (c == '{') {
      open_.push_back({'{', value_depth_});
      start_key();
    } else if (c == ',' && !open_.empty()) {
      if (open_.back().bracket == '{') return start_key();
      value_depth_ = open_.back().depth + 1;
    } else if (c == ']' || c == '}') {
      close(c == ']' ? '[' : '{');
    }
  }

  // Pops only a matching bracket, so a stray closer leaves the stack as it is. Either way the scan
  // returns to value mode.
  void close(char bracket) {
    if (!open_.empty() && open_.back().bracket == bracket) open_.pop_back();
    mode_ = Mode::value;
  }

  void reach(std::size_t depth) { deepest_ = std::max(deepest_, depth); }

  std::string_view text_;
  std::size_t at_ = 0;
  Mode mode_ = Mode::statement;
  std::vector<Open> open_;
  // The dot-separated parts of the current header or key, counted from 1.
  std::size_t segments_ = 0;
  bool array_of_tables_ = false;
  // Depth of the latest table header, from which each top-level key is measured; 0 before any
  // header.
  std::size_t table_depth_ = 0;
  // Depth at which the next value or array item stands.
  std::size_t value_depth_ = 0;
  std::size_t deepest_ = 0;
};

}  // namespace

std::size_t toml_nesting_depth(std::string_view text) { return NestingScan(text).run(); }

std::variant<ParsedDocument, std::string> parse_toml_text(std::string_view text) {
  if (toml_nesting_depth(text) > MAX_TOML_NESTING) {
    return "tables, keys or arrays nested deeper than " + std::to_string(MAX_TOML_NESTING) + " levels";
  }
  try {
    // The parser reads from a stream, so the text is copied; "document" is the name it uses in its
    // error messages.
    std::istringstream stream{std::string(text)};
    const TomlValue root = toml::parse<toml::discard_comments, OrderedTable, CheckedArray>(stream, "document");
    return TreeMaker().make(root);
  } catch (const TomlFailure& failure) {
    return failure.what;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& error) {
    return std::string(error.what());
  }
}

std::optional<ReadResult> read_toml_bytes(std::string_view bytes, const ReaderLimits& limits) {
  // Non-UTF-8 is refused before parsing, so a Latin-1 file falls back to _read_text, which decodes
  // it.
  if (!is_valid_utf8(bytes)) return std::nullopt;
  auto parsed = parse_toml_text(bytes);
  if (std::holds_alternative<std::string>(parsed)) return std::nullopt;
  const ParsedDocument& doc = std::get<ParsedDocument>(parsed);
  std::vector<std::string> lines;
  FlattenBudget budget;
  budget.max_text_bytes = limits.max_text_bytes;
  // A true result from _flatten_json gives nullopt, the same as a parse failure, so the caller
  // reads plain text. The text cap comes from the limits.
  if (_flatten_json(doc.tree, doc.root, lines, {}, budget)) return std::nullopt;
  return ReadResult{join(lines, "\n"), "toml"};
}

// Loads once under the reader limits. On a load error, a failed parse or any exception it calls
// _read_text on the path, which brings its own decoding and a tag with the suffix as written.
ReadResult read_toml(const std::string& path) {
  try {
    const ReaderLimits limits = reader_limits();
    auto loaded = load_file(path, limits);
    if (std::holds_alternative<LoadError>(loaded)) return _read_text(path);
    if (auto result = read_toml_bytes(std::get<std::string>(loaded), limits)) return *result;
  } catch (const std::exception&) {
    // The plain-text reading below.
  }
  return _read_text(path);
}

}  // namespace zirn::readers
