#pragma once
// A forgiving HTML tokenizer that reports start tags, end tags and text runs
// through virtual callbacks, without building a tree. Behaviour the web
// harvester relies on:
//  - tag and attribute names arrive lower-cased; attribute values with their
//    quotes removed and character references decoded; an attribute written
//    without "=" has no value;
//  - text arrives with character references decoded, except inside script
//    and style elements, whose content is passed raw up to the matching end
//    tag ("</script>", any case, blanks allowed before ">");
//  - a self-closing tag ("<br/>") calls handle_startendtag, which by default
//    calls handle_starttag and then handle_endtag;
//  - comments, declarations and processing instructions go to their own
//    callbacks, which do nothing by default;
//  - what cannot be decided yet at the end of the fed text (an unfinished
//    tag or comment, an unclosed script element, trailing text that might
//    still be a character reference) is held back, and is never reported
//    unless more text is fed.
// Input and output are UTF-8. One instance per document; not thread-safe.
// The scanners are linear: no pattern engine, no backtracking blow-up.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zirn {

// Thrown by feed() on a marked section ("<![...") without a known keyword;
// the callbacks made before it stand.
class HtmlTokenizeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class HtmlTokenizer {
 public:
  using Attributes = std::vector<std::pair<std::string, std::optional<std::string>>>;

  HtmlTokenizer() = default;
  virtual ~HtmlTokenizer() = default;
  HtmlTokenizer(const HtmlTokenizer&) = delete;
  HtmlTokenizer& operator=(const HtmlTokenizer&) = delete;

  // Tokenizes `text` after whatever was held back by the previous call.
  // Throws HtmlTokenizeError (see above); exceptions of callbacks pass through.
  void feed(std::string_view text);

 protected:
  virtual void handle_starttag(const std::string& /*tag*/, const Attributes& /*attrs*/) {}
  virtual void handle_endtag(const std::string& /*tag*/) {}
  virtual void handle_startendtag(const std::string& tag, const Attributes& attrs) {
    handle_starttag(tag, attrs);
    handle_endtag(tag);
  }
  virtual void handle_data(std::string_view /*data*/) {}
  virtual void handle_comment(std::string_view /*data*/) {}
  virtual void handle_decl(std::string_view /*decl*/) {}
  virtual void handle_pi(std::string_view /*data*/) {}
  virtual void unknown_decl(std::string_view /*data*/) {}

 private:
  // Each parse_* returns the position after the construct, or npos when the
  // construct is not complete yet (held back).
  std::size_t parse_starttag(std::size_t start);
  std::size_t parse_endtag(std::size_t start);
  std::size_t parse_comment(std::size_t start);
  std::size_t parse_bogus_comment(std::size_t start);
  std::size_t parse_pi(std::size_t start);
  std::size_t parse_html_declaration(std::size_t start);
  std::size_t parse_marked_section(std::size_t start);
  std::size_t check_for_whole_start_tag(std::size_t start) const;
  std::size_t find_text_end(std::size_t pos, bool& hold_back) const;
  void emit_text(std::size_t from, std::size_t to);

  std::string raw_;
  std::string cdata_elem_;  // "script"/"style" while inside one; else empty
};

}  // namespace zirn
