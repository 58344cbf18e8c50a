/*
 * Turns HTML into plain text with three single-pass scans run in order: ElementRemover drops
 * script and style elements with their content, replace_tags turns each remaining bracketed tag
 * into a blank, and html_unescape decodes character references; _strip_html then collapses white
 * space. Each scan walks the text left to right into a new string reserved at the input's size,
 * and none of them backtracks. Searches that can fail remember where they failed (ElementRemover)
 * or carry their last hit forward (replace_tags), and a reference name stops at 32 code points.
 * Entity names are found by binary search in a table built from an include file.
 */
#include "ingest/readers/markup.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/hex.h"
#include "common/text.h"

namespace zirn::readers {
namespace {

struct NamedReference {
  std::string_view name;
  std::string_view text;
};

// lower_bound in named_reference needs these entries sorted by name in std::string_view order.
constexpr NamedReference NAMED_REFERENCES[] = {
#include "ingest/readers/html_entities.inc"
};

// Finds exact matches only, with the name exactly as written, including its ';' when present; a
// prefix of a longer name does not match here.
std::optional<std::string_view> named_reference(std::string_view name) {
  const auto* end = std::end(NAMED_REFERENCES);
  const auto* found = std::lower_bound(std::begin(NAMED_REFERENCES), end, name,
                                       [](const NamedReference& ref, std::string_view key) {
                                         return ref.name < key;
                                       });
  if (found == end || found->name != name) return std::nullopt;
  return found->text;
}

// Lowers ASCII A–Z only, so callers compare against words that are already lower case.
char ascii_lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// True when `word` appears at `at`, ignoring ASCII case in `text` only, so `word` must be lower
// case. The size check keeps the loop inside `text`.
bool starts_with_ci(std::string_view text, std::size_t at, std::string_view word) {
  if (text.size() - at < word.size()) return false;
  for (std::size_t i = 0; i < word.size(); ++i) {
    if (ascii_lower_char(text[at + i]) != word[i]) return false;
  }
  return true;
}

// Jumps between occurrences of needle's first byte and tests each one. Every CLOSERS entry starts
// with '<', which has no case, so a plain find is enough for that byte.
std::size_t find_ci(std::string_view text, std::string_view needle, std::size_t from) {
  for (std::size_t at = text.find(needle.front(), from); at != std::string_view::npos;
       at = text.find(needle.front(), at + 1)) {
    if (starts_with_ci(text, at, needle)) return at;
  }
  return std::string_view::npos;
}

// Finds script/style elements left to right. Every failed forward search is
// remembered, so no stretch of the text is searched twice: linear overall.
class ElementRemover {
 public:
  // Holds only a view, so the text must outlive the remover.
  explicit ElementRemover(std::string_view text) : text_(text) {}

  // A complete script or style element is skipped whole. At any other '<' the '<' is written out
  // and the scan resumes one byte later, so an unclosed opener's tag text is left for replace_tags
  // and its content is kept.
  std::string run() {
    std::string out;
    out.reserve(text_.size());
    std::size_t at = 0;
    while (at < text_.size()) {
      const std::size_t lt = text_.find('<', at);
      if (lt == std::string_view::npos) break;
      out.append(text_.substr(at, lt - at));
      const std::size_t end = element_end(lt);
      if (end == std::string_view::npos) {
        out.push_back('<');
        at = lt + 1;
      } else {
        at = end;
      }
    }
    if (at < text_.size()) out.append(text_.substr(at));
    return out;
  }

 private:
  // Matched right after '<' without checking the next byte, so "<scriptx>" counts as a script
  // opener. CLOSERS[i] belongs to WORDS[i].
  static constexpr std::array<std::string_view, 2> WORDS = {"script", "style"};
  static constexpr std::array<std::string_view, 2> CLOSERS = {"</script>", "</style>"};

  // End of the element opening at `lt`, or npos.
  std::size_t element_end(std::size_t lt) {
    // The two words differ at their second letter, so at most one can match. The element ends at
    // that word's own closer, so "<script>a</style>b</script>c" ends after "</script>".
    for (std::size_t word = 0; word < WORDS.size(); ++word) {
      if (!starts_with_ci(text_, lt + 1, WORDS[word])) continue;
      const std::size_t gt = find_gt(lt + 1 + WORDS[word].size());
      if (gt == std::string_view::npos) return gt;
      const std::size_t close = find_closer(word, gt + 1);
      if (close == std::string_view::npos) return close;
      return close + CLOSERS[word].size();
    }
    return std::string_view::npos;
  }

  // A failed search from p means there is no '>' at or after p, so every later search from p
  // onward fails at once; no_gt_from_ only ever moves down.
  std::size_t find_gt(std::size_t from) {
    if (from >= no_gt_from_) return std::string_view::npos;
    const std::size_t gt = text_.find('>', from);
    if (gt == std::string_view::npos) no_gt_from_ = from;
    return gt;
  }

  // The same memo is kept for each word: with 100000 unclosed "<script>" tags, the first search
  // for "</script>" runs to the end and every later one returns immediately.
  std::size_t find_closer(std::size_t word, std::size_t from) {
    if (from >= no_closer_from_[word]) return std::string_view::npos;
    const std::size_t close = find_ci(text_, CLOSERS[word], from);
    if (close == std::string_view::npos) no_closer_from_[word] = from;
    return close;
  }

  std::string_view text_;
  // npos means no search has failed yet.
  std::size_t no_gt_from_ = std::string_view::npos;
  std::array<std::size_t, 2> no_closer_from_ = {std::string_view::npos, std::string_view::npos};
};

// Decodes one UTF-8 code point at `at` (the text is valid UTF-8 or repaired
// upstream; a stray byte counts as one code point).
std::size_t code_point_length(std::string_view text, std::size_t at) {
  // The length comes from the lead byte alone and is clamped to the bytes left, so a cut-off
  // sequence at the end never reads past the text.
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  return std::min(length, text.size() - at);
}

// Tab, LF, FF, space, '<', '&', '#' and ';' end a reference name; every byte of a multi-byte code
// point passes.
bool is_name_byte(char c) {
  return c != '\t' && c != '\n' && c != '\f' && c != ' ' && c != '<' && c != '&' && c != '#' &&
         c != ';';
}

// Callers pass only 0x80..0x9F, so number - 0x80 indexes the 32 entries; for example, 0x80 reads
// entry 0.
char32_t windows_1252(std::uint32_t number) {
  static constexpr char32_t TABLE[32] = {
      0x20AC, 0x81,   0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
      0x2039, 0x0152, 0x8D,   0x017D, 0x8F,   0x90,   0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
      0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x9D,   0x017E, 0x0178};
  return TABLE[number - 0x80];
}

// The first test takes controls other than tab, LF, FF and CR. The mask takes the two
// noncharacters that end every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
bool removed_code_point(std::uint32_t number) {
  if ((number >= 0x1 && number <= 0x8) || number == 0xB || (number >= 0xE && number <= 0x1F) ||
      number == 0x7F) {
    return true;
  }
  if (number >= 0xFDD0 && number <= 0xFDEF) return true;
  return (number & 0xFFFE) == 0xFFFE;
}

// The order matters: 0 becomes U+FFFD first, and 128–159 go through the table before the general
// rules. Only after that do surrogates and values past U+10FFFF become U+FFFD and the removable
// ones disappear.
void append_numeric(std::string& out, std::uint32_t number) {
  if (number == 0) return out.append("\xEF\xBF\xBD"), void();
  if (number == 0x0D) return out.push_back('\r');
  if (number >= 0x80 && number <= 0x9F) return append_utf8(out, windows_1252(number));
  if ((number >= 0xD800 && number <= 0xDFFF) || number > 0x10FFFF) {
    return out.append("\xEF\xBF\xBD"), void();
  }
  if (removed_code_point(number)) return;
  append_utf8(out, number);
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A numeric reference after "&#" at `at`; returns the index after it, or
// npos when there are no digits.
std::size_t decode_numeric(std::string_view text, std::size_t at, std::string& out) {
  const bool hex = at < text.size() && (text[at] == 'x' || text[at] == 'X');
  std::size_t digit = hex ? at + 1 : at;
  const std::size_t first = digit;
  std::uint32_t number = 0;
  constexpr std::uint32_t SATURATED = 0x110000;  // anything past U+10FFFF decodes alike
  // Saturation keeps any run of digits from overflowing while staying past U+10FFFF, so
  // "&#999999999999999999999;" becomes U+FFFD.
  for (; digit < text.size(); ++digit) {
    const char c = text[digit];
    if (hex ? !is_hex(c) : !(c >= '0' && c <= '9')) break;
    const std::uint32_t value = hex ? hex_value(c) : c - '0';
    number = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(std::uint64_t{number} * (hex ? 16 : 10) + value, SATURATED));
  }
  // With no digits, "&#" and "&#x;" stay literal, because the caller writes '&' and rescans from
  // the next byte.
  if (digit == first) return std::string_view::npos;
  // The ';' is optional: "&#X41" still gives "A".
  if (digit < text.size() && text[digit] == ';') ++digit;
  append_numeric(out, number);
  return digit;
}

// A named reference after "&" at `at`; returns the index after it (the name
// is consumed even when unknown, and then copied as written).
std::size_t decode_named(std::string_view text, std::size_t at, std::string& out) {
  std::size_t end = at;
  std::vector<std::size_t> boundaries;  // byte offsets after each code point
  // At most 32 code points, which bounds each lookup and the prefix loop below; the rest of a
  // longer run of name bytes is copied as plain text by html_unescape.
  while (end < text.size() && boundaries.size() < 32 && is_name_byte(text[end])) {
    end += code_point_length(text, end);
    boundaries.push_back(end);
  }
  if (boundaries.empty()) return std::string_view::npos;
  // A closing ';' becomes the last boundary, so it is part of the whole-name lookup.
  if (end < text.size() && text[end] == ';') {
    ++end;
    boundaries.push_back(end);
  }
  const std::string_view name = text.substr(at, end - at);
  if (std::optional<std::string_view> whole = named_reference(name)) {
    out.append(*whole);
    return end;
  }
  // Longest known prefix of at least two characters, the rest kept as text.
  for (std::size_t count = boundaries.size() - 1; count >= 2; --count) {
    const std::size_t cut = boundaries[count - 1];
    if (std::optional<std::string_view> part = named_reference(text.substr(at, cut - at))) {
      out.append(*part);
      out.append(text.substr(cut, end - cut));
      return end;
    }
  }
  // An unknown name is consumed along with its '&', so the scan never visits it again.
  out.push_back('&');
  out.append(name);
  return end;
}

}  // namespace

// Text between references is copied in blocks. A failed attempt writes the '&' alone and resumes
// one byte later, so "&&amp;" gives "&&".
std::string html_unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) break;
    out.append(text.substr(at, amp - at));
    std::size_t next = std::string_view::npos;
    if (amp + 1 < text.size() && text[amp + 1] == '#') {
      next = decode_numeric(text, amp + 2, out);
    } else {
      next = decode_named(text, amp + 1, out);
    }
    if (next == std::string_view::npos) {
      out.push_back('&');
      at = amp + 1;
    } else {
      at = next;
    }
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string replace_tags(std::string_view text, std::string_view replacement) {
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  std::size_t gt = text.find('>');  // the first '>' at or after `at`
  while (at < text.size()) {
    const std::size_t lt = text.find('<', at);
    if (lt == std::string_view::npos) break;
    out.append(text.substr(at, lt - at));
    // gt only moves forward and is searched again only when a '<' has passed it, so all '>'
    // searches together cover the text once. Once gt is npos no '>' remains, and every later '<'
    // stays as text.
    if (gt != std::string_view::npos && gt <= lt) gt = text.find('>', lt + 1);
    // With no '>' ahead, or for "<>", the '<' stays as text. Otherwise the whole span is replaced:
    // "<<a>>" loses "<<a>" to one blank and keeps the last '>'.
    if (gt == std::string_view::npos || gt == lt + 1) {
      out.push_back('<');
      at = lt + 1;
      continue;
    }
    out.append(replacement);
    at = gt + 1;
  }
  if (at < text.size()) out.append(text.substr(at));
  return out;
}

std::string _strip_html(std::string_view html) {
  // Blanks in place of tags keep words apart: "<p>a</p><p>b</p>" becomes "a b", not "ab".
  const std::string without_elements = ElementRemover(html).run();
  const std::string without_tags = replace_tags(without_elements, " ");
  const std::string decoded = html_unescape(without_tags);
  return join(split_whitespace(decoded), " ");
}

}  // namespace zirn::readers
