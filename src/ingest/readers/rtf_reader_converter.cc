#include "ingest/readers/rtf_reader_converter.h"

#include <algorithm>
#include <iterator>
#include <cstdint>
#include <map>
#include <vector>

#include "common/hex.h"
#include "common/text.h"
#include "ingest/readers/rtf_reader_codepage.h"

namespace zirn::readers {
namespace {

// Longer letter runs are still consumed, but they are ignored as words.
constexpr std::size_t MAX_WORD_LETTERS = 32;
constexpr std::int64_t MAX_PARAMETER = 0x7FFFFFFF;

// Destinations whose text is not part of the document's text.
constexpr std::string_view SKIPPED_DESTINATIONS[] = {
    "fonttbl",  "colortbl", "stylesheet", "info",      "pict",       "header",       "headerl",
    "headerr",  "headerf",  "footer",     "footerl",   "footerr",    "footerf",      "fldinst",
    "listtable", "listoverridetable", "revtbl", "rsidtbl", "filetbl", "xmlnstbl",  "themedata",
    "colorschememapping", "latentstyles", "datastore", "generator", "userprops", "docvar",
    "pntxta",   "pntxtb",   "xe",         "tc",        "txe",        "ftnsep",       "ftnsepc",
    "ftncn",    "annotation"};

// "\*" destinations whose text we keep: the Unicode half of "\upr".
constexpr std::string_view KEPT_IGNORABLE = "ud";

struct Symbol {
  std::string_view word;
  std::string_view text;
};

// Control words that stand for characters.
constexpr Symbol SYMBOL_WORDS[] = {
    {"par", "\n"},         {"line", "\n"},         {"sect", "\n"},      {"page", "\n"},
    {"tab", "\t"},         {"emdash", "\u2014"},   {"endash", "\u2013"}, {"emspace", "\u2003"},
    {"enspace", "\u2002"}, {"qmspace", "\u2005"},  {"bullet", "\u2022"}, {"lquote", "\u2018"},
    {"rquote", "\u2019"},  {"ldblquote", "\u201C"}, {"rdblquote", "\u201D"}, {"zwj", "\u200D"},
    {"zwnj", "\u200C"},    {"zwbo", "\u200B"},     {"softline", "\n"},
};

// font_table marks groups inside \fonttbl, where \f names the font being defined instead of
// selecting one; nested groups inherit it through the state copy.
enum class Destination : std::uint8_t { body, font_table };

// Copied on each "{" and discarded on "}", so every setting here lasts until its group closes.
struct GroupState {
  bool skip = false;    // text of this group is not output
  bool hidden = false;  // \v
  Destination destination = Destination::body;
  int unicode_skip = 1;  // \uc
  int code_page = RTF_DEFAULT_CODE_PAGE;
};

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Lets a multibyte character be taken whole, so it counts as one fallback character and is never
// split; e.g. lead 0xC3 gives 2.
std::size_t utf8_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;  // a stray continuation byte: taken alone, repaired at the end
}

class RtfConverter {
 public:
  explicit RtfConverter(std::string_view input) : in_(input) { states_.emplace_back(); }

  // A byte run still pending at the end is flushed after the loop; stray or truncated UTF-8 from
  // the input can reach out_, hence the final check.
  std::string run() {
    while (at_ < in_.size()) step();
    flush_bytes();
    if (!is_valid_utf8(out_)) return repair_utf8(out_);
    return std::move(out_);
  }

 private:
  GroupState& state() { return states_.back(); }
  bool emitting() { return !state().skip && !state().hidden; }

  void step() {
    const char c = in_[at_];
    if (c == '\\') return control();
    flush_bytes();
    if (c == '{') return open_group();
    if (c == '}') return close_group();
    if (c == '\n' || c == '\r') {
      ++at_;  // line ends in RTF source are not text
      return;
    }
    // min keeps a truncated final sequence from reading past the end.
    const std::size_t length = std::min(utf8_length(static_cast<unsigned char>(c)), in_.size() - at_);
    const std::string_view character = in_.substr(at_, length);
    at_ += length;
    // The character is consumed even when it is dropped, so the loop always advances.
    if (consume_fallback()) return;
    if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return;
    emit(character);
  }

  void open_group() {
    ++at_;
    fallback_left_ = 0;
    pending_ignorable_ = false;
    // Depth is checked before the push, so at most MAX_RTF_DEPTH + 1 states exist; deeper nesting
    // throws RtfTooDeep and ends the conversion.
    if (states_.size() > MAX_RTF_DEPTH) throw RtfTooDeep();
    states_.push_back(states_.back());
  }

  void close_group() {
    ++at_;
    fallback_left_ = 0;
    pending_ignorable_ = false;
    // A high surrogate left without its low half becomes U+FFFD at the group's end.
    flush_high_surrogate();
    if (states_.size() > 1) states_.pop_back();  // an extra "}" is ignored
  }

  void control() {
    ++at_;  // the backslash
    if (at_ >= in_.size()) return;
    const char c = in_[at_];
    if (is_letter(c)) return control_word();
    if (c == '\'') return hex_byte();
    flush_bytes();
    // The whole UTF-8 character after the backslash is consumed, but only its first byte selects
    // the symbol.
    at_ += std::min(utf8_length(static_cast<unsigned char>(c)), in_.size() - at_);
    if (c == '*') {
      pending_ignorable_ = true;
      return;
    }
    if (consume_fallback()) return;
    control_symbol(c);
  }

  void control_symbol(char c) {
    switch (c) {
      case '\\': case '{': case '}': emit(std::string_view(&c, 1)); break;
      case '~': emit("\u00A0"); break;
      case '_': emit("\u2011"); break;
      // A backslash before a line end acts as a paragraph break.
      case '\n': case '\r': emit("\n"); break;
      case '\t': emit("\t"); break;
      default: break;  // "\-" optional hyphen, "\:" and the rest show nothing
    }
  }

  void hex_byte() {
    ++at_;  // the quote
    if (at_ + 2 > in_.size()) {
      at_ = in_.size();
      return;
    }
    const int high = hex_value(in_[at_]);
    const int low = hex_value(in_[at_ + 1]);
    if (high < 0 || low < 0) return;  // not an escape: the characters are read as text
    at_ += 2;
    if (consume_fallback()) return;
    if (!emitting()) return;
    // A run stays in one code page, so consecutive escapes that form one double-byte character
    // decode together; a page change flushes the earlier run first.
    if (!pending_bytes_.empty() && pending_code_page_ != state().code_page) flush_bytes();
    pending_code_page_ = state().code_page;
    pending_bytes_.push_back(static_cast<char>(high * 16 + low));
  }

  void control_word() {
    const std::size_t start = at_;
    while (at_ < in_.size() && is_letter(in_[at_])) ++at_;
    const std::string_view word = in_.substr(start, at_ - start);
    bool has_parameter = false;
    std::int64_t parameter = 0;
    // A minus counts only when a digit follows, so in "\word-x" the '-' stays text.
    const bool negative = at_ + 1 < in_.size() && in_[at_] == '-' && is_digit(in_[at_ + 1]);
    if (negative) ++at_;
    while (at_ < in_.size() && is_digit(in_[at_])) {
      has_parameter = true;
      parameter = std::min<std::int64_t>(parameter * 10 + (in_[at_] - '0'), MAX_PARAMETER);
      ++at_;
    }
    if (negative) parameter = -parameter;
    // One space is the word's delimiter and is consumed; further spaces are text.
    if (at_ < in_.size() && in_[at_] == ' ') ++at_;
    flush_bytes();
    if (word.size() > MAX_WORD_LETTERS) return;
    apply_word(word, has_parameter, static_cast<int>(parameter));
  }

  void apply_word(std::string_view word, bool has_parameter, int parameter) {
    // \bin comes first, even right after "\*", because its bytes must be skipped in every case.
    if (word == "bin") return skip_binary(has_parameter ? parameter : 0);
    if (pending_ignorable_) {
      pending_ignorable_ = false;
      if (word == KEPT_IGNORABLE) {
        state().skip = false;
        return;
      }
      state().skip = true;
      return;
    }
    if (word == "u") return unicode(parameter);
    if (consume_fallback()) return;
    if (apply_destination(word)) return;
    if (apply_formatting(word, has_parameter, parameter)) return;
    apply_text_word(word);
  }

  bool apply_destination(std::string_view word) {
    if (word == "upr") {  // "{\upr{ansi text}{\*\ud{unicode text}}}": keep the Unicode half
      state().skip = true;
      return true;
    }
    if (std::find(std::begin(SKIPPED_DESTINATIONS), std::end(SKIPPED_DESTINATIONS), word) ==
        std::end(SKIPPED_DESTINATIONS)) {
      return false;
    }
    state().skip = true;
    if (word == "fonttbl") state().destination = Destination::font_table;
    return true;
  }

  bool apply_formatting(std::string_view word, bool has_parameter, int parameter) {
    if (word == "uc") {
      state().unicode_skip = std::max(0, parameter);
    } else if (word == "ansicpg") {
      document_code_page_ = parameter;
      state().code_page = parameter;
    } else if (word == "mac" || word == "pc" || word == "pca") {
      document_code_page_ = word == "mac" ? 10000 : word == "pc" ? 437 : 850;
      state().code_page = document_code_page_;
    } else if (word == "deff") {
      default_font_ = parameter;
    } else if (word == "f") {
      select_font(parameter);
    } else if (word == "fcharset" || word == "cpg") {
      if (state().destination == Destination::font_table) {
        font_code_pages_[font_being_defined_] =
            word == "cpg" ? parameter : rtf_charset_code_page(parameter, document_code_page_);
      }
    } else if (word == "v") {
      // \v and \v1 hide text, \v0 shows it.
      state().hidden = !has_parameter || parameter != 0;
    } else if (word == "plain") {
      state().hidden = false;
      select_font(default_font_);
    } else {
      return false;
    }
    return true;
  }

  void select_font(int font) {
    if (state().destination == Destination::font_table) {
      font_being_defined_ = font;
      return;
    }
    // A font with no recorded code page uses the document page.
    const auto found = font_code_pages_.find(font);
    state().code_page = found == font_code_pages_.end() ? document_code_page_ : found->second;
  }

  void apply_text_word(std::string_view word) {
    // Cell ends are only counted, and separators are written before the next visible text: "a\cell
    // b\cell\row" gives "a | b\n", with no separator after b.
    if (word == "cell" || word == "nestcell") {
      if (emitting()) ++pending_cells_;
      return;
    }
    if (word == "row" || word == "nestrow") {
      if (!emitting()) return;
      pending_cells_ = 0;
      // Row ends bypass emit, so pending separators are dropped rather than written.
      out_ += '\n';
      return;
    }
    for (const Symbol& symbol : SYMBOL_WORDS) {
      if (symbol.word == word) return emit(symbol.text);
    }
  }

  void unicode(int parameter) {
    fallback_left_ = state().unicode_skip;
    const auto unit = static_cast<char32_t>(parameter < 0 ? parameter + 65536 : parameter);
    if (unit >= 0xD800 && unit < 0xDC00) {
      flush_high_surrogate();
      high_surrogate_ = unit;
      return;
    }
    if (unit >= 0xDC00 && unit < 0xE000) {
      if (high_surrogate_ == 0) return emit_code_point(U'\uFFFD');
      const char32_t joined = 0x10000 + ((high_surrogate_ - 0xD800) << 10) + (unit - 0xDC00);
      high_surrogate_ = 0;
      return emit_code_point(joined);
    }
    flush_high_surrogate();
    emit_code_point(unit);
  }

  void emit_code_point(char32_t code_point) {
    // Values beyond Unicode become U+FFFD, including a negative parameter still below zero after
    // adding 65536, which wraps when cast.
    if (code_point > 0x10FFFF) code_point = U'\uFFFD';
    if (code_point < 0x20 && code_point != U'\t' && code_point != U'\n') return;
    std::string utf8;
    append_utf8(utf8, code_point);
    emit(utf8);
  }

  void flush_high_surrogate() {
    if (high_surrogate_ == 0) return;
    high_surrogate_ = 0;
    emit_code_point(U'\uFFFD');
  }

  // "\binN": N raw bytes that are never text.
  void skip_binary(int count) {
    // \bin counts as one fallback character.
    fallback_left_ = std::max(0, fallback_left_ - 1);
    // A missing or negative count skips nothing, and a count past the end stops at the end.
    at_ = std::min(in_.size(), at_ + static_cast<std::size_t>(std::max(0, count)));
  }

  // Whether the current character is part of the fallback after "\uN".
  bool consume_fallback() {
    if (fallback_left_ <= 0) return false;
    --fallback_left_;
    return true;
  }

  void flush_bytes() {
    if (pending_bytes_.empty()) return;
    // Bytes are decoded with the page they were collected under, not with the current group's
    // page.
    const std::string decoded = decode_code_page(pending_bytes_, pending_code_page_);
    pending_bytes_.clear();
    append_visible(decoded);
  }

  void emit(std::string_view text) {
    if (!emitting()) return;
    flush_bytes();
    if (high_surrogate_ != 0) flush_high_surrogate();
    append_visible(text);
  }

  void append_visible(std::string_view text) {
    // Pending cell separators go before any text except a lone newline.
    if (pending_cells_ > 0 && text != "\n") {
      for (; pending_cells_ > 0; --pending_cells_) out_ += " | ";
    }
    out_ += text;
  }

  std::string_view in_;
  std::size_t at_ = 0;
  std::string out_;
  std::vector<GroupState> states_;
  bool pending_ignorable_ = false;
  int fallback_left_ = 0;
  char32_t high_surrogate_ = 0;
  int pending_cells_ = 0;
  std::string pending_bytes_;
  int pending_code_page_ = RTF_DEFAULT_CODE_PAGE;
  int document_code_page_ = RTF_DEFAULT_CODE_PAGE;
  int default_font_ = 0;
  int font_being_defined_ = 0;
  // Maps font number to code page from the font table; a later definition of the same font
  // replaces an earlier one.
  std::map<int, int> font_code_pages_;
};

}  // namespace

// A fresh converter per call, so no state carries from one document to the next.
std::string rtf_to_text(std::string_view rtf) { return RtfConverter(rtf).run(); }

}  // namespace zirn::readers
