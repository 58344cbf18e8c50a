// HTML pages to title and visible text.

#include <array>
#include <string>

#include "common/text.h"
#include "ingest/web_harvester.h"
#include "ingest/web_html_tokenizer.h"

namespace zirn {
namespace {

// Elements whose text is dropped; names are compared with the lower-cased tag names that the
// tokenizer passes in.
constexpr std::array<std::string_view, 6> _SKIP_TAGS = {"script", "style", "nav", "footer", "header", "noscript"};
// Each start tag and each end tag of these adds one line break, so "<p>x</p>" gives "\nx\n".
constexpr std::array<std::string_view, 16> _BLOCK_TAGS = {"p",  "br", "div", "h1", "h2",         "h3",  "h4", "h5",
                                                          "h6", "li", "tr",  "blockquote", "pre", "hr", "section",
                                                          "article"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  for (std::string_view entry : names) {
    if (entry == name) return true;
  }
  return false;
}

// Collects title and text from the tokenizer's callbacks while feed runs.
class TextExtractor : public HtmlTokenizer {
 public:
  std::string text;   // text runs and block line breaks, in document order
  std::string title;

 protected:
  void handle_starttag(const std::string& tag, const Attributes& /*attrs*/) override {
    if (contains(_SKIP_TAGS, tag)) {
      ++skip_depth_;
    } else if (tag == "title") {
      in_title_ = true;
    } else if (contains(_BLOCK_TAGS, tag)) {
      text.push_back('\n');
    }
  }

  void handle_endtag(const std::string& tag) override {
    if (contains(_SKIP_TAGS, tag)) {
      // A stray end tag leaves the count at zero, and any skip end tag lowers the one count:
      // "<nav>a</footer>b" shows "b".
      if (skip_depth_ > 0) --skip_depth_;  // one counter for all skip elements
    } else if (tag == "title") {
      in_title_ = false;
    } else if (contains(_BLOCK_TAGS, tag)) {
      text.push_back('\n');
    }
  }

  // Title text goes into text as well, unless it lies inside a skipped element, which drops it
  // from both.
  void handle_data(std::string_view data) override {
    if (skip_depth_ > 0) return;
    if (in_title_) title.append(data);
    text.append(data);
  }

 private:
  int skip_depth_ = 0;
  bool in_title_ = false;
};

// "[ \t]+" -> " ", then "\n{3,}" -> "\n\n" (one pass gives the same result).
std::string tidy_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool in_blanks = false;
  std::size_t newline_run = 0;
  for (char c : text) {
    bool blank = c == ' ' || c == '\t';
    if (blank && !in_blanks) out.push_back(' ');
    in_blanks = blank;
    // Line breaks beyond the second in an unbroken run are dropped.
    newline_run = c == '\n' ? newline_run + 1 : 0;
    if (!blank && newline_run <= 2) out.push_back(c);
  }
  return out;
}

}  // namespace

// The page is decoded to UTF-8 before tokenizing and is fed in a single call.
PageText strip_html(std::string_view html_bytes, std::string_view content_type) {
  const std::string decoded = decode_page(html_bytes, content_type);
  TextExtractor extractor;
  // The tokenizer throws HtmlTokenizeError on some marked sections; the text and title gathered up
  // to that point are kept.
  try {
    extractor.feed(decoded);
  } catch (const std::exception&) {
    // Broken markup: keep what was collected before it.
  }
  PageText page;
  // Trimming runs after tidying, so leading and trailing line breaks and single blanks are
  // removed.
  page.text = std::string(strip(tidy_blanks(extractor.text)));
  page.title = std::string(strip(extractor.title));
  return page;
}

}  // namespace zirn
