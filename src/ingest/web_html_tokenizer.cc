/*
 * An incremental HTML tokenizer: feed appends input to raw_, walks it from the start, emits text
 * runs through handle_data, and hands each "<" construct to a parse_ method. That method calls the
 * matching handle_ callback and returns the position after the construct, or npos when it is not
 * yet complete. On npos or held-back text, feed stops and keeps the unconsumed tail in raw_ for
 * the next call. cdata_elem_, set after a script or style start tag, makes text raw until that
 * element's end tag. Positions are UTF-8 byte offsets, white space is decided on decoded code
 * points through is_py_space, and the scanners follow the patterns noted beside them.
 */
#include "ingest/web_html_tokenizer.h"

#include <cstdint>

#include "common/text.h"
#include "ingest/readers/markup.h"

namespace zirn {
namespace {

constexpr std::size_t npos = std::string::npos;
// Trailing text is held back when an "&" this close to the end could still
// start a character reference (the longest reference name is 32 characters).
constexpr std::size_t REFERENCE_LOOKBACK = 34;

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || (c >= '0' && c <= '9'); }
// UTF-8 continuation bytes have the form 10xxxxxx.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Decodes the code point at `pos`; invalid bytes count as one non-space byte.
std::size_t decode_at(std::string_view text, std::size_t pos, char32_t& cp) {
  auto byte = [&](std::size_t idx) { return static_cast<unsigned char>(text[idx]); };
  unsigned char lead = byte(pos);
  // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four; any other lead is invalid.
  std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
  // A sequence cut short by the end of the text is treated like an invalid byte, so scanning
  // always moves forward by at least one byte.
  if (length == 0 || pos + length > text.size()) {
    cp = 0xFFFD;
    return 1;
  }
  if (length == 1) {
    cp = lead;
    return 1;
  }
  // 0x7F >> length keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
  // 0x07 for four. Worked example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
  cp = lead & (0x7F >> length);
  for (std::size_t idx = 1; idx < length; ++idx) {
    // A missing continuation byte makes only the lead byte invalid; the bytes after it are decoded
    // afresh.
    if (!is_continuation(text[pos + idx])) {
      cp = 0xFFFD;
      return 1;
    }
    cp = (cp << 6) | (byte(pos + idx) & 0x3F);
  }
  return length;
}

// Byte length of the white-space code point at `pos`; 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t pos) {
  // Past the end there is no white space, which ends the loops in skip_spaces and the other
  // callers.
  if (pos >= text.size()) return 0;
  char32_t cp = 0;
  std::size_t length = decode_at(text, pos, cp);
  return is_py_space(cp) ? length : 0;
}

std::size_t skip_spaces(std::string_view text, std::size_t pos) {
  while (std::size_t length = space_at(text, pos)) pos += length;
  return pos;
}

bool space_before(std::string_view text, std::size_t pos) {
  if (pos == 0) return false;
  std::size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && is_continuation(text[start])) --start;
  return space_at(text, start) == pos - start;
}

// (?:\s|/(?!>))*
std::size_t skip_spaces_and_slashes(std::string_view text, std::size_t pos) {
  while (pos < text.size()) {
    if (std::size_t length = space_at(text, pos)) {
      pos += length;
    } else if (text[pos] == '/' && (pos + 1 >= text.size() || text[pos + 1] != '>')) {
      ++pos;
    } else {
      break;
    }
  }
  return pos;
}

bool is_tag_name_char(char c) {
  // Tag names end at ASCII white space, "/", ">" or a zero byte; any other byte, non-ASCII
  // included, belongs to the name.
  return c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != ' ' && c != '/' && c != '>' && c != '\0';
}

std::size_t scan_tag_name(std::string_view text, std::size_t pos) {
  while (pos < text.size() && is_tag_name_char(text[pos])) ++pos;
  return pos;
}

// Scans one code point not in `stops` and not white space; 0 when there is none.
std::size_t name_char_at(std::string_view text, std::size_t pos, std::string_view stops) {
  // Stop bytes are checked before white space, and a whole code point is consumed so multi-byte
  // names stay intact.
  if (pos >= text.size() || stops.find(text[pos]) != std::string_view::npos) return 0;
  if (space_at(text, pos)) return 0;
  char32_t cp = 0;
  return decode_at(text, pos, cp);
}

// An attribute name: (?<=['"\s/])[^\s/>][^\s/=>]* ; returns its end or npos.
std::size_t scan_attribute_name(std::string_view text, std::size_t pos) {
  char before = pos > 0 ? text[pos - 1] : '\0';
  // Mirrors the pattern's lookbehind: a quote or slash byte, or a white-space code point, must
  // come right before the name.
  if (!(before == '\'' || before == '"' || before == '/' || space_before(text, pos))) return npos;
  std::size_t length = name_char_at(text, pos, "/>");
  if (length == 0) return npos;
  pos += length;
  while (std::size_t more = name_char_at(text, pos, "/=>")) pos += more;
  return pos;
}

struct ValueMatch {
  std::size_t end;          // end of the whole "= value" group
  std::size_t value_start;  // the value, quotes included
  std::size_t value_end;
};

// A value at `pos`: '...' | "..." | an unquoted run up to ">" or a blank.
std::optional<ValueMatch> match_value(std::string_view text, std::size_t pos) {
  if (pos < text.size() && (text[pos] == '\'' || text[pos] == '"')) {
    // A quoted value runs to the next byte equal to its opening quote; without one there is no
    // match at this position.
    std::size_t close = text.find(text[pos], pos + 1);
    if (close == npos) return std::nullopt;
    return ValueMatch{close + 1, pos, close + 1};
  }
  // An unquoted value may be empty, for example directly before ">".
  std::size_t end = pos;
  while (end < text.size() && text[end] != '>' && space_at(text, end) == 0) {
    char32_t cp = 0;
    end += decode_at(text, end, cp);
  }
  return ValueMatch{end, pos, end};
}

// \s*=+\s*(value), giving back blanks and "=" signs the way a backtracking
// matcher would when a quoted value is not closed.
std::optional<ValueMatch> match_value_group(std::string_view text, std::size_t pos) {
  std::size_t equals = skip_spaces(text, pos);
  if (equals >= text.size() || text[equals] != '=') return std::nullopt;
  std::size_t equals_end = equals;
  while (equals_end < text.size() && text[equals_end] == '=') ++equals_end;
  // Tries every count of "=" signs from all of them down to one, as \s*=+ would on backtracking;
  // with fewer signs, the leftover "=" starts an unquoted value.
  for (std::size_t after = equals_end; after > equals; --after) {
    std::size_t last_space = npos;
    std::size_t scan = after;
    while (std::size_t length = space_at(text, scan)) {
      last_space = scan;
      scan += length;
    }
    if (auto value = match_value(text, scan)) return value;
    // An unclosed quote: one blank less leaves an empty unquoted value.
    if (last_space != npos) return ValueMatch{last_space, last_space, last_space};
  }
  // Reached when the quote stays open and no blank follows, as in a="x with a single "="; the
  // attribute then gets no value.
  return std::nullopt;
}

std::string lower_name(std::string_view name) {
  for (char c : name) {
    // Any byte at or above 0x80 sends the whole name through to_lower; pure ASCII names use
    // ascii_lower.
    if (static_cast<unsigned char>(c) >= 0x80) return to_lower(name);
  }
  return ascii_lower(name);
}

bool starts_with_at(std::string_view text, std::size_t pos, std::string_view prefix) {
  // A prefix that runs past the end of text compares unequal.
  return text.compare(pos, prefix.size(), prefix) == 0;
}

}  // namespace

std::size_t HtmlTokenizer::check_for_whole_start_tag(std::size_t start) const {
  std::string_view text = raw_;
  // feed calls this only with a letter at start + 1, so the name scan begins at start + 2.
  std::size_t pos = scan_tag_name(text, start + 2);
  while (pos < text.size()) {  // [\s/]*
    std::size_t length = text[pos] == '/' ? 1 : space_at(text, pos);
    if (length == 0) break;
    pos += length;
  }
  // Each pass takes one attribute name, an optional value group and the blanks or slashes after
  // it; a position without a valid name ends the list.
  while (true) {
    std::size_t name_end = scan_attribute_name(text, pos);
    if (name_end == npos) break;
    std::size_t next = name_end;
    if (auto value = match_value_group(text, next)) next = skip_spaces(text, value->end);
    pos = skip_spaces_and_slashes(text, next);
  }
  pos = skip_spaces(text, pos);
  // npos makes feed stop and keep the tag for the next input.
  if (pos >= text.size()) return npos;  // the text ends inside the tag
  char next = text[pos];
  if (next == '>') return pos + 1;
  // A "/" without ">" gives npos, as do a letter or "=" below, so feed stops at this tag.
  if (next == '/') return starts_with_at(text, pos, "/>") ? pos + 2 : npos;
  if (is_ascii_alpha(next) || next == '=') return npos;
  // Any other byte ends the candidate tag at that byte; parse_starttag then finds no ">" at its
  // end and emits the span as text.
  return pos > start ? pos : start + 1;
}

std::size_t HtmlTokenizer::parse_starttag(std::size_t start) {
  std::size_t endpos = check_for_whole_start_tag(start);
  if (endpos == npos) return npos;
  std::string_view text = raw_;
  std::size_t name_end = scan_tag_name(text, start + 2);
  // The name starts at start + 1 and is lower-cased, ASCII or not.
  std::string tag = lower_name(text.substr(start + 1, name_end - start - 1));
  Attributes attrs;
  std::size_t pos = skip_spaces_and_slashes(text, name_end);
  while (pos < endpos) {
    std::size_t attr_end = scan_attribute_name(text, pos);
    if (attr_end == npos) break;
    std::string name = lower_name(text.substr(pos, attr_end - pos));
    std::optional<std::string> value;
    std::size_t next = attr_end;
    if (auto match = match_value_group(text, attr_end)) {
      std::string_view raw_value = text.substr(match->value_start, match->value_end - match->value_start);
      // Quotes are removed only when both ends hold the same quote; match_value_group can return
      // an unquoted run that begins with one.
      bool quoted = raw_value.size() >= 2 && (raw_value.front() == '\'' || raw_value.front() == '"') &&
                    raw_value.back() == raw_value.front();
      if (quoted) raw_value = raw_value.substr(1, raw_value.size() - 2);
      // An empty value becomes "" without unescaping, while a missing "=" leaves the value unset,
      // which differs from an empty one.
      value = raw_value.empty() ? std::string() : readers::html_unescape(raw_value);
      next = match->end;
    }
    attrs.emplace_back(std::move(name), std::move(value));
    pos = skip_spaces_and_slashes(text, next);
  }
  // What is left between the last attribute and endpos must be ">" or "/>", blanks aside;
  // otherwise the whole tag, from "<", goes out as text.
  std::string_view end = strip(text.substr(pos, endpos - pos));
  if (end != ">" && end != "/>") {
    handle_data(text.substr(start, endpos - start));
    return endpos;
  }
  if (end == "/>") {
    // A self-closing tag never starts raw-text mode, even for script or style.
    handle_startendtag(tag, attrs);
  } else {
    handle_starttag(tag, attrs);
    // From here until the matching end tag, find_text_end looks only for that end tag, and
    // emit_text passes text on without unescaping.
    if (tag == "script" || tag == "style") cdata_elem_ = tag;
  }
  return endpos;
}

std::size_t HtmlTokenizer::parse_endtag(std::size_t start) {
  std::string_view text = raw_;
  // An end tag needs a ">" somewhere later; until one arrives, feed waits.
  std::size_t gt = text.find('>', start + 1);
  if (gt == npos) return npos;
  std::size_t after_gt = gt + 1;
  // </ blanks name blanks >
  std::size_t pos = skip_spaces(text, start + 2);
  std::size_t name_start = pos;
  bool exact = false;
  // Exact form: optional blanks, a letter followed by letters, digits, "-", ".", ":" or "_",
  // optional blanks, then the first ">".
  if (pos < text.size() && is_ascii_alpha(text[pos])) {
    ++pos;
    while (pos < text.size() && (is_ascii_alnum(text[pos]) || text[pos] == '-' || text[pos] == '.' ||
                                 text[pos] == ':' || text[pos] == '_')) {
      ++pos;
    }
    exact = skip_spaces(text, pos) == gt;
  }
  if (!exact) {
    // Inside script or style, any other "</...>" is plain text.
    if (!cdata_elem_.empty()) {
      handle_data(text.substr(start, after_gt - start));
      return after_gt;
    }
    // A name right after "</" counts even with trailing junk: "</div class=x>" ends the div and
    // drops everything up to the ">".
    if (start + 2 < text.size() && is_ascii_alpha(text[start + 2])) {
      std::size_t name_end = scan_tag_name(text, start + 2);
      std::size_t close = text.find('>', name_end);
      handle_endtag(lower_name(text.substr(start + 2, name_end - start - 2)));
      return close + 1;
    }
    // "</>" is dropped without a callback; any other form, such as "</ 1>", becomes a bogus
    // comment with the text " 1".
    if (starts_with_at(text, start, "</>")) return start + 3;
    return parse_bogus_comment(start);
  }
  // Only ASCII letters are lowered here, which is enough because the exact form admits only ASCII.
  std::string elem = ascii_lower(text.substr(name_start, pos - name_start));
  // In raw-text mode, an end tag of another element, such as "</p>" inside a script, stays text.
  if (!cdata_elem_.empty() && elem != cdata_elem_) {
    handle_data(text.substr(start, after_gt - start));
    return after_gt;
  }
  handle_endtag(elem);
  cdata_elem_.clear();
  return after_gt;
}

std::size_t HtmlTokenizer::parse_comment(std::size_t start) {
  std::string_view text = raw_;
  // The comment ends at the first "--" that is followed, after optional blanks, by ">"; its text
  // lies between "<!--" and those dashes. Worked example: "<!-- a -- >" gives " a ".
  for (std::size_t dashes = text.find("--", start + 4); dashes != npos; dashes = text.find("--", dashes + 1)) {
    std::size_t close = skip_spaces(text, dashes + 2);
    if (close < text.size() && text[close] == '>') {
      handle_comment(text.substr(start + 4, dashes - start - 4));
      return close + 1;
    }
  }
  // No end yet, so feed waits for more input.
  return npos;
}

std::size_t HtmlTokenizer::parse_bogus_comment(std::size_t start) {
  std::string_view text = raw_;
  // A bogus comment's text runs from after its first two bytes to the next ">".
  std::size_t gt = text.find('>', start + 2);
  if (gt == npos) return npos;
  handle_comment(text.substr(start + 2, gt - start - 2));
  return gt + 1;
}

std::size_t HtmlTokenizer::parse_pi(std::size_t start) {
  std::string_view text = raw_;
  std::size_t gt = text.find('>', start + 2);
  if (gt == npos) return npos;
  handle_pi(text.substr(start + 2, gt - start - 2));
  return gt + 1;
}

std::size_t HtmlTokenizer::parse_html_declaration(std::size_t start) {
  std::string_view text = raw_;
  if (starts_with_at(text, start, "<!--")) return parse_comment(start);
  if (starts_with_at(text, start, "<![")) return parse_marked_section(start);
  // substr clamps, so a shorter remainder simply fails the comparison; the declaration text passed
  // on starts after "<!", as in "DOCTYPE html".
  if (ascii_lower(text.substr(start, 9)) == "<!doctype") {
    std::size_t gt = text.find('>', start + 9);
    if (gt == npos) return npos;
    handle_decl(text.substr(start + 2, gt - start - 2));
    return gt + 1;
  }
  return parse_bogus_comment(start);
}

std::size_t HtmlTokenizer::parse_marked_section(std::size_t start) {
  std::string_view text = raw_;
  std::size_t pos = start + 3;
  if (pos == text.size()) return npos;
  // HtmlTokenizeError propagates out of feed; strip_html catches it and keeps what came before.
  if (!is_ascii_alpha(text[pos])) throw HtmlTokenizeError("expected name token in marked section");
  std::size_t name_end = pos + 1;
  while (name_end < text.size() && (is_ascii_alnum(text[name_end]) || text[name_end] == '-' ||
                                    text[name_end] == '_' || text[name_end] == '.')) {
    ++name_end;
  }
  // Nothing but blanks after the keyword yet, so wait for more input.
  if (skip_spaces(text, name_end) == text.size()) return npos;
  std::string keyword = ascii_lower(text.substr(pos, name_end - pos));
  // These keywords close with "]]>" (blanks allowed between the parts), the conditional ones with
  // "]>".
  bool double_bracket = keyword == "temp" || keyword == "cdata" || keyword == "ignore" ||
                        keyword == "include" || keyword == "rcdata";
  bool office = keyword == "if" || keyword == "else" || keyword == "endif";
  if (!double_bracket && !office) throw HtmlTokenizeError("unknown keyword '" + keyword + "' in marked section");
  // Worked example: "<![CDATA[x]]>" hands "CDATA[x" to unknown_decl, the text from the keyword up
  // to the first "]" of the close.
  for (std::size_t bracket = text.find(']', pos); bracket != npos; bracket = text.find(']', bracket + 1)) {
    std::size_t next = skip_spaces(text, bracket + 1);
    if (double_bracket) {
      if (next >= text.size() || text[next] != ']') continue;
      next = skip_spaces(text, next + 1);
    }
    if (next < text.size() && text[next] == '>') {
      unknown_decl(text.substr(pos, bracket - pos));
      return next + 1;
    }
  }
  return npos;
}

// End of the text run starting at `pos`; sets `hold_back` when the rest must
// wait for more input.
std::size_t HtmlTokenizer::find_text_end(std::size_t pos, bool& hold_back) const {
  std::string_view text = raw_;
  hold_back = false;
  if (!cdata_elem_.empty()) {
    // In raw-text mode the run ends at the first "</" whose name, after optional blanks and
    // compared in ASCII lower case, is cdata_elem_ followed by optional blanks and ">".
    for (std::size_t open = text.find("</", pos); open != npos; open = text.find("</", open + 1)) {
      std::size_t name = skip_spaces(text, open + 2);
      if (ascii_lower(text.substr(name, cdata_elem_.size())) != cdata_elem_) continue;
      std::size_t close = skip_spaces(text, name + cdata_elem_.size());
      if (close < text.size() && text[close] == '>') return open;
    }
    // Without such an end tag, the whole rest waits for more input.
    hold_back = true;
    return npos;
  }
  std::size_t lt = text.find('<', pos);
  if (lt != npos) return lt;
  std::size_t window = text.size();
  // Moves window back by up to REFERENCE_LOOKBACK code points from the end, never before pos.
  for (std::size_t count = 0; window > pos && count < REFERENCE_LOOKBACK; ++count) {
    do {
      --window;
    } while (window > pos && is_continuation(text[window]));
  }
  std::size_t amp = text.rfind('&');
  // The whole run from pos waits, not only the part from the "&". Worked example: a run ending "x
  // &amp" is held, while one ending "x &amp;" is emitted.
  if (amp != npos && amp >= window) {
    bool ended = false;
    for (std::size_t idx = amp; idx < text.size() && !ended; ++idx) ended = text[idx] == ';' || space_at(text, idx);
    if (!ended) {
      hold_back = true;
      return npos;
    }
  }
  return text.size();
}

void HtmlTokenizer::emit_text(std::size_t from, std::size_t to) {
  std::string_view run = std::string_view(raw_).substr(from, to - from);
  if (cdata_elem_.empty()) {
    // Character references are decoded only outside script and style.
    handle_data(readers::html_unescape(run));
  } else {
    handle_data(run);
  }
}

void HtmlTokenizer::feed(std::string_view input) {
  // raw_ holds the unconsumed tail of earlier calls followed by the new input.
  raw_.append(input);
  std::string_view text = raw_;
  std::size_t pos = 0;
  while (pos < text.size()) {
    bool hold_back = false;
    std::size_t run_end = find_text_end(pos, hold_back);
    // Held-back text is neither emitted nor consumed; it stays in raw_.
    if (hold_back) break;
    if (pos < run_end) emit_text(pos, run_end);
    pos = run_end;
    if (pos == text.size()) break;
    std::size_t next = npos;
    // Dispatch on what follows "<": a letter means a start tag, and the checks run in this order,
    // so "<!--" is taken as a comment before the general "<!" case.
    if (pos + 1 < text.size() && is_ascii_alpha(text[pos + 1])) {
      next = parse_starttag(pos);
    } else if (starts_with_at(text, pos, "</")) {
      next = parse_endtag(pos);
    } else if (starts_with_at(text, pos, "<!--")) {
      next = parse_comment(pos);
    } else if (starts_with_at(text, pos, "<?")) {
      next = parse_pi(pos);
    } else if (starts_with_at(text, pos, "<!")) {
      next = parse_html_declaration(pos);
    } else if (pos + 1 < text.size()) {
      handle_data("<");
      next = pos + 1;
    }
    // npos from any parser stops the loop with pos at that construct's "<", keeping it for the
    // next call.
    if (next == npos) break;
    pos = next;
  }
  // Drops everything handled, so a later feed resumes at the first unfinished construct.
  raw_.erase(0, pos);
}

}  // namespace zirn
