#include "ingest/readers/pdf_xref_bounds.h"
#include "common/hex.h"
#include "ingest/readers/reader_bounds.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

namespace zirn::readers {
namespace {

constexpr std::string_view FAULT_PREFIX = "xref sections: ";
// The libraries look for the header this far into the file and count
// offsets from it when it is not at the start.
constexpr std::size_t HEADER_SEARCH_BYTES = 1024;
// Longer numbers name no offset in a file the readers load.
constexpr std::size_t MAX_INTEGER_DIGITS = 18;
// poppler looks for the end of a linearization dictionary this far into
// the file.
constexpr std::size_t LINEARIZATION_SEARCH_BYTES = 1024;
// poppler looks for the last startxref in windows of 1024 bytes, each 16
// bytes over the one after it, back from the end of the file through its
// last 24576 bytes, and takes the last in the first window that holds one.
constexpr std::size_t STARTXREF_WINDOW_BYTES = 1024;
constexpr std::size_t STARTXREF_WINDOW_OVERLAP = 16;
constexpr std::size_t STARTXREF_SEARCH_BYTES = 24576;
// qpdf looks for the last startxref this far from the end (1054 bytes; a
// little less here, to be sure).
constexpr std::size_t QPDF_STARTXREF_SEARCH_BYTES = 1024;

// PDF's white space, and the vertical tab qpdf takes for a space too.
bool is_space(char c) {
  return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\0' || c == '\v';
}

bool is_delimiter(char c) { return std::string_view("()<>[]{}/%").find(c) != std::string_view::npos; }

bool is_regular(char c) { return !is_space(c) && !is_delimiter(c); }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// C's isspace, which poppler skips after startxref: no NUL, no comment.
bool is_c_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Reads PDF tokens from bytes[pos, end). `end` is where the section's share
// of the bytes runs out; reaching it before the end of the file is noted.
class Cursor {
 public:
  Cursor(std::string_view bytes, std::size_t pos, std::size_t end) : bytes_(bytes), pos_(pos), end_(end) {}

  std::size_t pos() const { return pos_; }
  void seek(std::size_t pos) { pos_ = pos; }
  // Whether a read stopped at `end` while the file went on.
  bool ran_out_of_share() const { return ran_out_ && end_ < bytes_.size(); }
  // Whether a value passed over nested past MAX_XREF_SECTION_NESTING.
  bool nested_too_deep() const { return too_deep_; }

  void skip_space() {
    while (more()) {
      if (bytes_[pos_] == '%') {
        while (more() && bytes_[pos_] != '\n' && bytes_[pos_] != '\r') ++pos_;
      } else if (is_space(bytes_[pos_])) {
        ++pos_;
      } else {
        return;
      }
    }
  }

  // The keyword `word` next, ended by a delimiter, a space or the end.
  bool take_keyword(std::string_view word) {
    skip_space();
    if (!take_symbol(word)) return false;
    if (!more() || !is_regular(bytes_[pos_])) return true;
    pos_ -= word.size();
    return false;
  }

  // The characters `symbol` next ("<<", ">>").
  bool take_symbol(std::string_view symbol) {
    skip_space();
    if (bytes_.substr(pos_, std::min(symbol.size(), end_ - pos_)) != symbol) {
      if (end_ - pos_ < symbol.size()) ran_out_ = true;
      return false;
    }
    pos_ += symbol.size();
    return true;
  }

  // A whole number next, as poppler reads one: a sign, digits ("12",
  // "+12", "-0012"), ended by anything but a digit or a point ("12abc" is
  // 12, "12.0" is no whole number); on anything else nothing is taken.
  std::optional<std::int64_t> take_integer() {
    skip_space();
    const std::size_t start = pos_;
    const bool negative = more() && bytes_[pos_] == '-';
    if (more() && (bytes_[pos_] == '+' || bytes_[pos_] == '-')) ++pos_;
    const std::size_t digits = pos_;
    while (more() && bytes_[pos_] == '0') ++pos_;
    const std::size_t significant = pos_;
    std::int64_t value = 0;
    while (more() && is_digit(bytes_[pos_]) && pos_ - significant < MAX_INTEGER_DIGITS) {
      value = value * 10 + (bytes_[pos_] - '0');
      ++pos_;
    }
    if (pos_ == digits || (more() && (is_digit(bytes_[pos_]) || bytes_[pos_] == '.'))) {
      pos_ = start;
      return std::nullopt;
    }
    return negative ? -value : value;
  }

  // An offset next: a whole number not below zero.
  std::optional<std::uint64_t> take_offset() {
    const std::size_t start = pos_;
    const std::optional<std::int64_t> number = take_integer();
    if (number && *number >= 0) return static_cast<std::uint64_t>(*number);
    pos_ = start;
    return std::nullopt;
  }

  // A name next, without its slash, its #xx escapes decoded as the
  // libraries decode them ("/P#72ev" is /Prev).
  std::optional<std::string> take_name() {
    skip_space();
    if (!more() || bytes_[pos_] != '/') return std::nullopt;
    ++pos_;
    std::string name;
    while (more() && is_regular(bytes_[pos_])) {
      const int high = bytes_[pos_] == '#' && pos_ + 2 < end_ ? hex_value(bytes_[pos_ + 1]) : -1;
      const int low = high >= 0 ? hex_value(bytes_[pos_ + 2]) : -1;
      if (low >= 0) {
        name.push_back(static_cast<char>(high * 16 + low));
        pos_ += 3;
      } else {
        name.push_back(bytes_[pos_++]);
      }
    }
    return name;
  }

  // Passes over a table's subsections and entries, token by token:
  // numbers (signed, as poppler takes them), the types "n" and "f", white
  // space and comments. Stops at the first other token.
  void skip_table_entries() {
    for (;;) {
      skip_space();
      const std::size_t start = pos_;
      while (more() && (is_digit(bytes_[pos_]) || bytes_[pos_] == '+' || bytes_[pos_] == '-' || bytes_[pos_] == '.')) {
        ++pos_;
      }
      if (pos_ > start) continue;
      if (!(take_keyword("n") || take_keyword("f"))) return;
    }
  }

  // Passes over one token: a string, a name, a number or keyword, "<<",
  // ">>", or any other character on its own. False only at the end.
  bool skip_token() {
    skip_space();
    if (!more()) return false;
    const char c = bytes_[pos_];
    if (c == '(') return skip_string();
    if ((c == '<' || c == '>') && next_is(c)) {
      pos_ += 2;
    } else if (c == '<') {
      return skip_hex_string();
    } else if (c == '/') {
      take_name();
    } else if (is_regular(c)) {
      while (more() && is_regular(bytes_[pos_])) ++pos_;
    } else {
      ++pos_;
    }
    return true;
  }

  // Passes over one object (of a reference, its number only); false when
  // the bytes end first or it nests too deep. Keeps a count, not a stack,
  // of the arrays and dictionaries it is inside, `depth` of them around it
  // already. A closer with nothing open is an object of its own, as poppler
  // takes it: "/A >> /Prev 9" goes on to /Prev.
  bool skip_value(std::size_t depth) {
    const std::size_t outer = depth;
    do {
      skip_space();
      if (!more()) return false;
      const char c = bytes_[pos_];
      const bool opens = c == '[' || (c == '<' && next_is('<'));
      const bool closes = c == ']' || (c == '>' && next_is('>'));
      if (!skip_token()) return false;
      if (opens && ++depth > MAX_XREF_SECTION_NESTING) {
        too_deep_ = true;
        return false;
      }
      if (closes && depth > outer) --depth;
    } while (depth > outer);
    return true;
  }

 private:
  bool more() {
    if (pos_ < end_) return true;
    ran_out_ = true;
    return false;
  }

  bool next_is(char c) {
    if (pos_ + 1 < end_) return bytes_[pos_ + 1] == c;
    ran_out_ = true;
    return false;
  }

  // A literal string: balanced parentheses, backslash escapes.
  bool skip_string() {
    std::size_t open = 0;
    while (more()) {
      const char c = bytes_[pos_++];
      if (c == '\\') {
        if (!more()) return false;
        ++pos_;
      } else if (c == '(') {
        ++open;
      } else if (c == ')' && --open == 0) {
        return true;
      }
    }
    return false;
  }

  bool skip_hex_string() {
    while (more()) {
      if (bytes_[pos_++] == '>') return true;
    }
    return false;
  }

  std::string_view bytes_;
  std::size_t pos_;
  std::size_t end_;
  bool ran_out_ = false;
  bool too_deep_ = false;
};

// What one section names.
struct SectionLinks {
  std::optional<std::uint64_t> prev;
  std::optional<std::uint64_t> xref_stream;  // /XRefStm
  bool linearized = false;                   // has a /Linearized key
  std::optional<std::int64_t> length;        // /L, of a linearization dictionary
};

// Passes over the " 0 R" that makes the number before it a reference.
void skip_reference_tail(Cursor& cursor) {
  const std::size_t after_number = cursor.pos();
  if (!(cursor.take_integer() && cursor.take_keyword("R"))) cursor.seek(after_number);
}

// An offset next, with the " 0 R" some writers put after it (poppler
// takes the number of such a reference for the offset).
std::optional<std::uint64_t> read_offset(Cursor& cursor) {
  const std::optional<std::uint64_t> number = cursor.take_offset();
  if (number) skip_reference_tail(cursor);
  return number;
}

// A dictionary's top-level /Prev and /XRefStm, read the way poppler reads
// it: a key that is not a name is passed over one token at a time, and a
// dictionary the bytes end inside ends there. A key given twice keeps any
// number it was given. False when no dictionary is there, or it nests
// too deep.
bool read_dictionary(Cursor& cursor, SectionLinks& links) {
  if (!cursor.take_symbol("<<")) return false;
  while (!cursor.take_symbol(">>")) {
    const std::optional<std::string> key = cursor.take_name();
    if (!key) {
      if (!cursor.skip_token()) return true;
      continue;
    }
    if (*key == "Linearized") links.linearized = true;
    if (*key == "L") {
      const std::size_t value = cursor.pos();
      links.length = cursor.take_integer();
      cursor.seek(value);
    }
    if (*key == "Prev" || *key == "XRefStm") {
      if (const std::optional<std::uint64_t> offset = read_offset(cursor)) {
        (*key == "Prev" ? links.prev : links.xref_stream) = offset;
        continue;
      }
    }
    if (!cursor.skip_value(1)) return !cursor.nested_too_deep();
    skip_reference_tail(cursor);
  }
  return true;
}

// An object's "N G obj" and dictionary.
bool read_object_dictionary(Cursor& cursor, SectionLinks& links) {
  return cursor.take_integer() && cursor.take_integer() && cursor.take_keyword("obj") && read_dictionary(cursor, links);
}

// The section at the cursor: a table and its trailer, or an xref stream's
// object and dictionary (its data is not needed; poppler takes a stream of
// any /Type for one). False when none is there.
bool read_section(Cursor& cursor, SectionLinks& links) {
  if (cursor.take_keyword("xref")) {
    cursor.skip_table_entries();
    return cursor.take_keyword("trailer") && read_dictionary(cursor, links);
  }
  return read_object_dictionary(cursor, links);
}

// The number at the start of `text` as poppler reads the one after
// startxref: its digits, no sign, and none past what a 64-bit number holds.
std::uint64_t leading_digits(std::string_view text) {
  std::int64_t value = 0;
  for (const char c : text) {
    if (!is_digit(c)) break;
    const int digit = c - '0';
    if (value > (INT64_MAX - digit) / 10) break;
    value = value * 10 + digit;
  }
  return static_cast<std::uint64_t>(value);
}

// The startxref poppler reads: where its keyword is, and the offset after
// it (0 when poppler finds none or reads no digits: it then rebuilds the
// table by a scan of the file).
struct StartXref {
  std::size_t keyword = std::string_view::npos;
  std::uint64_t offset = 0;
};

StartXref poppler_startxref(std::string_view bytes) {
  constexpr std::size_t step = STARTXREF_WINDOW_BYTES - STARTXREF_WINDOW_OVERLAP;
  const std::size_t search = std::min(STARTXREF_SEARCH_BYTES, bytes.size());
  for (std::size_t window_idx = 0; step * window_idx < search; ++window_idx) {
    const std::size_t back = step * window_idx + STARTXREF_WINDOW_BYTES;
    const std::size_t begin = back >= bytes.size() ? 0 : bytes.size() - back;
    // The number is read in the window too: digits past its end are not.
    const std::string_view window = bytes.substr(begin, STARTXREF_WINDOW_BYTES);
    const std::size_t keyword = window.rfind("startxref");
    if (keyword == std::string_view::npos) continue;
    std::string_view rest = window.substr(keyword + 9);
    while (!rest.empty() && is_c_space(rest.front())) rest.remove_prefix(1);
    return {begin + keyword, leading_digits(rest)};
  }
  return {};
}

// Where poppler starts a file whose offsets count from `base`, when its
// first object is a linearization dictionary: after the first "endobj"
// and the white space after it. A first object nested too deep to tell
// may be one.
std::optional<std::uint64_t> first_page_offset(std::string_view bytes, std::size_t base) {
  Cursor cursor(bytes, base, bytes.size());
  SectionLinks links;
  read_object_dictionary(cursor, links);
  if (!links.linearized && !cursor.nested_too_deep()) return std::nullopt;
  const std::string_view window = bytes.substr(base, LINEARIZATION_SEARCH_BYTES);
  std::size_t at = window.find("endobj");
  if (at == std::string_view::npos) return std::nullopt;
  at += 6;
  while (at < window.size() && is_space(window[at]) && window[at] != '\v') ++at;
  return at;
}

std::string xref_fault(std::string_view why) {
  std::string message(FAULT_PREFIX);
  message.append(why);
  return message;
}

// The fault of the chain from `next`, offsets counted from `base`.
std::optional<std::string> chain_fault(std::string_view bytes, std::size_t base, std::optional<std::uint64_t> next) {
  std::unordered_set<std::uint64_t> seen;
  std::size_t sections = 0;
  std::size_t spanned = 0;  // bytes the sections read so far take up
  const std::string too_long = xref_fault("a chain longer than " + std::to_string(MAX_XREF_SECTIONS));
  while (next && *next < bytes.size() - base && seen.insert(*next).second) {
    if (++sections > MAX_XREF_SECTIONS) return too_long;
    const std::size_t start = base + static_cast<std::size_t>(*next);
    Cursor cursor(bytes, start, std::min(bytes.size(), start + (bytes.size() - spanned)));
    SectionLinks links;
    const bool read = read_section(cursor, links);
    if (cursor.nested_too_deep()) return xref_fault(nesting_too_deep_message(MAX_XREF_SECTION_NESTING));
    if (cursor.ran_out_of_share()) return xref_fault("sections that overlap, together longer than the file");
    if (!read) break;
    spanned += cursor.pos() - start;
    if (links.xref_stream && ++sections > MAX_XREF_SECTIONS) return too_long;
    next = links.prev;
  }
  return std::nullopt;
}

// The faults of the chains the libraries start from, offsets counted from
// `base`.
std::optional<std::string> chains_fault(std::string_view bytes, std::size_t base) {
  const StartXref start = poppler_startxref(bytes);
  if (std::optional<std::string> fault = chain_fault(bytes, base, start.offset)) return fault;
  return chain_fault(bytes, base, first_page_offset(bytes, base));
}

// Where the libraries count offsets from: the header, when it comes later
// than the start of the file.
std::size_t header_offset(std::string_view bytes) {
  const std::size_t header = bytes.substr(0, HEADER_SEARCH_BYTES).find("%PDF-");
  return header == std::string_view::npos ? 0 : header;
}

// The section poppler starts from (0: none, it rebuilds the table): in a
// linearized file whose /L is its length, the one after the first object.
std::uint64_t poppler_start(std::string_view bytes, std::size_t base, const StartXref& start) {
  Cursor cursor(bytes, base, bytes.size());
  SectionLinks first;
  read_object_dictionary(cursor, first);
  if (first.linearized && first.length && static_cast<std::uint64_t>(*first.length) == bytes.size() - base) {
    return first_page_offset(bytes, base).value_or(0);
  }
  return start.offset;
}

// Whether qpdf reads `start` as poppler does: within its reach of the end
// of the file, the number plainly written (white space, digits, then white
// space or the end), so that both read the same offset.
bool qpdf_reads_alike(std::string_view bytes, const StartXref& start, std::uint64_t offset) {
  if (start.keyword == std::string_view::npos || bytes.size() - start.keyword > QPDF_STARTXREF_SEARCH_BYTES) return false;
  if (start.offset != offset) return false;
  std::size_t at = start.keyword + 9;
  const std::size_t space = at;
  while (at < bytes.size() && bytes[at] != '\v' && is_c_space(bytes[at])) ++at;
  const std::size_t digits = at;
  while (at < bytes.size() && is_digit(bytes[at])) ++at;
  if (digits == space || at == digits || at - digits > MAX_INTEGER_DIGITS) return false;
  return at == bytes.size() || (bytes[at] != '\v' && is_c_space(bytes[at])) || bytes[at] == '%';
}

}  // namespace

PdfXrefView pdf_xref_view(std::string_view bytes) {
  PdfXrefView view;
  const std::size_t base = header_offset(bytes);
  const StartXref start = poppler_startxref(bytes);
  const std::uint64_t offset = poppler_start(bytes, base, start);
  if (!qpdf_reads_alike(bytes, start, offset)) view.qpdf_tail = "\nstartxref\n" + std::to_string(offset) + "\n%%EOF\n";
  return view;
}

std::optional<std::string> pdf_xref_fault(std::string_view bytes) {
  if (std::optional<std::string> fault = chains_fault(bytes, 0)) return fault;
  const std::size_t header = bytes.substr(0, HEADER_SEARCH_BYTES).find("%PDF-");
  if (header == std::string_view::npos || header == 0) return std::nullopt;
  return chains_fault(bytes, header);
}

}  // namespace zirn::readers
