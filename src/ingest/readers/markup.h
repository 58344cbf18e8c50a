#pragma once
// HTML to one line of plain text, with linear-time scanners (no pattern
// engine, so hostile markup cannot make it backtrack). Stateless; safe on
// any number of threads; never throws on text input.

#include <string>
#include <string_view>

namespace zirn::readers {

// Reduces HTML markup to one line: (1) script and style elements go with
// their content (an opening "<script"/"<style" tag, any case, up to the
// first "</script>"/"</style>" of the same word; an opener without a closer
// stays); (2) every remaining "<...>" with at least one character inside
// becomes one blank; (3) character references are decoded
// (`html_unescape`); (4) runs of white space become one blank; (5) the ends
// are trimmed. References decode after tags go, so "&lt;b&gt;" gives "<b>".
std::string _strip_html(std::string_view html);

// Decodes HTML character references the way the HTML standard does for
// text: named references (longest known prefix for legacy names without
// ";"), decimal and hexadecimal ones with the standard's corrections
// (0 -> U+FFFD, 128-159 through Windows-1252, surrogates and numbers past
// U+10FFFF -> U+FFFD, disallowed controls and noncharacters removed).
std::string html_unescape(std::string_view text);

// Removes every "<...>" (at least one character between the brackets) and
// puts `replacement` in its place.
std::string replace_tags(std::string_view text, std::string_view replacement);

}  // namespace zirn::readers
