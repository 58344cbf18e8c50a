/*
 * Checks the tokenizer against table cases: splitting, lower-casing, stemming, the "++" and "#"
 * exception, invalid bytes, a CJK run and the length cap. Later tests check the source spans,
 * agreement between threads, the stop list and filename extraction.
 */
#include "engine/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"

namespace zirn::engine {
namespace {

using Tokens = std::vector<std::string>;

TEST(Tokenize, Cases) {
  struct Case {
    const char* text;
    Tokens want;
  };
  // In "v2.0" the dot splits the run into "v2" and "0". In "a++b" the plus signs are dropped
  // because a word character follows them. That is why only "c++" and "c#", each followed by a
  // blank or ";", keep their marks.
  const Case cases[] = {
      {"Hello World", {"hello", "world"}},
      {"running runs RUNNER", {"run", "run", "runner"}},
      {"the cat and the hat", {"the", "cat", "and", "the", "hat"}},  // stop words stay
      {"a|b || c", {"a", "b", "c"}},
      {"   \t\n ", {}},
      {"", {}},
      {"snake_case-name", {"snake", "case", "name"}},
      {"v2.0 in 2024", {"v2", "0", "in", "2024"}},
      {"C++ and C# code; a++b x#y", {"c++", "and", "c#", "code", "a", "b", "x", "y"}},
      {"Straße ÉCOLE Naïve", {"straße", "école", "naïv"}},
      {"\xff\xfe" "abc\xc3", {"abc"}},  // invalid bytes split, never crash
      {"日本語のテキスト", {"日本語のテキスト"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_tokenize(c.text), c.want) << c.text;
  // A run of MAX_TOKEN_BYTES + 1 bytes (256) is dropped whole, while one of exactly
  // MAX_TOKEN_BYTES (255) still gives one token. So the cap includes the limit itself.
  std::string blob(MAX_TOKEN_BYTES + 1, 'x');
  blob.append(" ok");
  EXPECT_EQ(_tokenize(blob), Tokens{"ok"});  // over-long run dropped
  EXPECT_EQ(_tokenize(std::string(MAX_TOKEN_BYTES, 'x')).size(), 1u);
}

// No-break space, em space and zero-width space are mixed in with bars. None of them may end up
// inside a token or make an empty one.
TEST(Tokenize, NeverYieldsBarsOrBlanks) {
  for (const std::string& token : _tokenize("| a | | b\u00a0|\u2003 c ||| \u200b d"))
    EXPECT_TRUE(!token.empty() && token.find('|') == std::string::npos && token.find(' ') == std::string::npos)
        << token;
}

// spans[1] must cover the source bytes "BROWN", not the lower-cased token. spans[2] carries the
// stem "fox" for "foxes". The comma and "!" give no span, so there are three.
TEST(Tokenize, SpansPointAtTheSourceWords) {
  const std::string text = "Quick, BROWN foxes!";
  std::vector<TokenSpan> spans = thread_tokenizer().spans(text);
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(text.substr(spans[1].begin, spans[1].end - spans[1].begin), "BROWN");
  EXPECT_EQ(spans[2].token, "fox");
}

// The worker thread tokenizes the same text on its own. Its result must match the calling thread's
// result word for word.
TEST(Tokenize, SameResultOnEveryThread) {
  const std::string text = "Indexing documents concurrently with stemmers";
  Tokens here = _tokenize(text);
  Tokens there;
  std::thread worker([&] { there = _tokenize(text); });
  worker.join();
  EXPECT_EQ(here, there);
}

// Each word is tokenized before the lookup, so STOP is probed with the same forms the tokenizer
// gives.
TEST(Stop, HoldsStemmedStopWordsOnly) {
  const auto& stop = STOP();
  for (const char* word : {"the", "and", "is", "doing", "ourselves"})
    for (const std::string& token : _tokenize(word)) EXPECT_TRUE(stop.count(token)) << word;
  for (const char* word : {"search", "index", "kubernetes"})
    for (const std::string& token : _tokenize(word)) EXPECT_FALSE(stop.count(token)) << word;
}

// "1.5" gives nothing. A trailing "." or "?" is cut off. Slashes, hyphens, underscores and upper
// case stay in the name.
TEST(FindFilenames, Cases) {
  struct Case {
    std::string text;
    Tokens want;
  };
  const Case cases[] = {
      {"open report.pdf now", {"report.pdf"}},
      {"see src/main.cc.", {"src/main.cc"}},
      {"archive.tar.gz and notes.md", {"archive.tar.gz", "notes.md"}},
      {"version 1.5 of it", {}},
      {"no files here", {}},
      {"Q3-Budget_final.XLSX?", {"Q3-Budget_final.XLSX"}},
  };
  for (const Case& c : cases) EXPECT_EQ(find_filenames(c.text), c.want) << c.text;
  EXPECT_FALSE(FILENAME_RE().empty());
}

}  // namespace
}  // namespace zirn::engine
