/*
 * Checks the tokenizer's callback stream by recording every event as one text line and comparing
 * whole sequences. Recorder overrides the start, end, data, comment and declaration callbacks, and
 * tokenize() feeds one string to a fresh Recorder and returns its lines. Two tables cover what is
 * reported and what is held back at the end of the input. A two-call feed shows held-back text
 * resuming on the next call, and the last test checks that a marked section without a keyword
 * throws after earlier events were already recorded.
 */
#include "ingest/web_html_tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zirn {
namespace {

// Writes every event as one line: "start a href=x", "end a", "data text", ...
class Recorder : public HtmlTokenizer {
 public:
  // Lines in callback order; they accumulate across successive feed() calls on the same Recorder.
  std::vector<std::string> events;

 protected:
  void handle_starttag(const std::string& tag, const Attributes& attrs) override {
    std::string line = "start " + tag;
    // A value-less attribute prints as the bare name and an empty value as "name=", so
    // expectations such as "href=" can tell the two apart.
    for (const auto& [name, value] : attrs) line += " " + name + (value ? "=" + *value : "");
    events.push_back(line);
  }
  void handle_endtag(const std::string& tag) override { events.push_back("end " + tag); }
  void handle_data(std::string_view data) override { events.push_back("data " + std::string(data)); }
  void handle_comment(std::string_view data) override { events.push_back("comment " + std::string(data)); }
  void handle_decl(std::string_view data) override { events.push_back("decl " + std::string(data)); }
};

// A fresh Recorder per call keeps anything held back by one case from reaching the next.
std::vector<std::string> tokenize(std::string_view html) {
  Recorder recorder;
  recorder.feed(html);
  return recorder.events;
}

using Events = std::vector<std::string>;

TEST(HtmlTokenizer, ReportsTagsAndText) {
  struct Case {
    const char* html;
    Events want;
  };
  const Case cases[] = {
      {"<p class=x>Hi &amp; bye</p>", {"start p class=x", "data Hi & bye", "end p"}},
      {"<A HREF='a&amp;b' Disabled>x</A>", {"start a href=a&b disabled", "data x", "end a"}},
      {"<a href=\"1\" href=\"2\" href=\"\">", {"start a href=1 href=2 href="}},
      {"<br/><br>", {"start br", "end br", "start br"}},
      {"<img src=x/>", {"start img src=x/"}},
      {"<a href= 'open>", {"start a href= 'open"}},  // unclosed quote: empty value, then a bare name
      {"<script>if (a<b) x = '&amp;';</script>y", {"start script", "data if (a<b) x = '&amp;';", "end script", "data y"}},
      {"<style>p{}</p></STYLE >z", {"start style", "data p{}</p>", "end style", "data z"}},
      {"<!DOCTYPE html><!-- <a href=x> -->t", {"decl DOCTYPE html", "comment  <a href=x> ", "data t"}},
      {"<!weird>t", {"comment weird", "data t"}},
      {"a < b", {"data a ", "data <", "data  b"}},
      {"</ p>x</>y", {"end p", "data x", "data y"}},
      {"</div class=x>z", {"end div", "data z"}},
      {"<![CDATA[ raw ]]>after", {"data after"}},
      {"&nbsp;x", {"data \u00a0x"}},
  };
  // The input is streamed as the failure message so a failing row names itself.
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.html), c.want) << c.html;
}

TEST(HtmlTokenizer, HoldsBackWhatIsNotFinished) {
  struct Case {
    const char* html;
    Events want;
  };
  // Rows whose input ends mid-construct expect only the events before it; "x<" reports "x" and
  // keeps the lone "<".
  const Case cases[] = {
      {"text<a href=\"x", {"data text"}},
      {"text<a href=x", {"data text"}},
      {"text<!-- open", {"data text"}},
      {"<script>never closed", {"start script"}},
      {"a &amp", {}},          // might still become a longer reference
      {"a &amp; b", {"data a & b"}},
      {"x<", {"data x"}},
  };
  for (const Case& c : cases) EXPECT_EQ(tokenize(c.html), c.want) << c.html;

  // "<b" is unfinished at the end of the first feed, so only "start p" and "data one " appear
  // until the second feed completes the tag.
  Recorder recorder;
  recorder.feed("<p>one <b");
  recorder.feed(">two</b>");
  EXPECT_EQ(recorder.events, (Events{"start p", "data one ", "start b", "data two", "end b"}));
}

TEST(HtmlTokenizer, MarkedSectionWithoutKeywordFailsAfterEarlierEvents) {
  Recorder recorder;
  // The throw leaves the three earlier events in place, and "after" is never reported.
  EXPECT_THROW(recorder.feed("<p>before</p><![ bogus]>after"), HtmlTokenizeError);
  EXPECT_EQ(recorder.events, (Events{"start p", "data before", "end p"}));
  Recorder unknown;
  EXPECT_THROW(unknown.feed("<![foo[x]]>"), HtmlTokenizeError);
  // Recorder does not override unknown_decl, so the "if" and "endif" sections leave no line and
  // only the text between them is recorded.
  EXPECT_EQ(tokenize("<![if !IE]>x<![endif]>"), (Events{"data x"}));
}

}  // namespace
}  // namespace zirn
