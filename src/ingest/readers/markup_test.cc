#include "ingest/readers/markup.h"

#include <gtest/gtest.h>

namespace zirn::readers {
namespace {

struct Case {
  std::string_view html;
  std::string_view text;
};

TEST(StripHtml, TagsScriptsReferencesAndWhiteSpace) {
  const Case cases[] = {
      {"&lt;p&gt;Hi&lt;/p&gt;", "<p>Hi</p>"},  // escaped markup survives as text
      {"<p>a</p><p>b</p>", "a b"},
      {"x<script>var s = 1;</script>y", "xy"},
      {"<SCRIPT>code</script> rest", "rest"},
      {"<script>code", "code"},  // no closer: only the tag goes
      {"<style a=\"1\">b{}</STYLE>c", "c"},
      {"<script>a</style>b</script>c", "c"},  // closes on its own word only
      {"<scriptx>1</scriptx>2</script>3", "3"},
      {"a < b and c > d", "a d"},
      {"<!-- a > b -->", "b -->"},
      {"<<a>>", ">"},
      {"<>x<>", "<>x<>"},
      {"<p\nclass=x>t</p\n>", "t"},
      {"<b> </b>\n\t", ""},
      {"a&nbsp;b\u2003c\x1c" "d", "a b c d"},  // every kind of white space collapses
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(_strip_html(c.html), c.text) << c.html;
}

TEST(StripHtml, CharacterReferences) {
  const Case cases[] = {
      {"&copy 2024", "\xC2\xA9 2024"},
      {"&copy; 2024", "\xC2\xA9 2024"},
      {"&#x41;&#66;", "AB"},
      {"&#X41", "A"},
      {"&#150;", "\xE2\x80\x93"},  // Windows-1252 en dash
      {"&#128;&#129;", "\xE2\x82\xAC\xC2\x81"},
      {"&#0;", "\xEF\xBF\xBD"},
      {"&#xD800;|&#x110000;|&#999999999999999999999;", "\xEF\xBF\xBD|\xEF\xBF\xBD|\xEF\xBF\xBD"},
      {"a&#1;&#11;&#127;&#xFFFE;&#x1FFFF;&#xFDD0;b", "ab"},  // removed
      {"&#13;x", "x"},
      {"&bogus;", "&bogus;"},
      {"&notit;", "\xC2\xACit;"},  // longest known prefix
      {"&ampx;", "&x;"},
      {"&amp", "&"},
      {"&lt&gt;", "<>"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"&# &#x; &; &&amp;", "&# &#x; &; &&"},
      {"&eacute;&Eacute", "\xC3\xA9\xC3\x89"},
  };
  for (const Case& c : cases) EXPECT_EQ(_strip_html(c.html), c.text) << c.html;
}

// Hostile markup: every opener lacks its closer. A scanner that searched
// from each opener again would take quadratic time here.
TEST(StripHtml, UnclosedOpenersStayLinear) {
  std::string html;
  for (int i = 0; i < 100000; ++i) html += "<script>x";
  const std::string text = _strip_html(html);
  EXPECT_EQ(text.size(), 100000u * 2 - 1);  // "x x x ... x"
  std::string brackets(200000, '<');
  EXPECT_EQ(_strip_html(brackets), brackets);
  std::string ampersands;
  for (int i = 0; i < 50000; ++i) ampersands += "&aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
  EXPECT_EQ(_strip_html(ampersands), ampersands);
}

}  // namespace
}  // namespace zirn::readers
