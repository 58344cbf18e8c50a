#pragma once
// The index's tokenizer.
//
// A token is a maximal run of word characters (Unicode letters, marks and
// numbers; "_" and every other character split), lower-cased with the full
// Unicode mapping (ICU) and stemmed with the Snowball English stemmer. Two
// programming-language names survive as written: a run of ASCII letters
// directly followed by "++" or "#" and then a non-word character keeps them
// ("c++", "c#"); such tokens are not stemmed. Runs of digits are not
// stemmed. Runs longer than MAX_TOKEN_BYTES are dropped (encoded blobs, not
// words). Scripts without spaces (CJK) give one token per run.
// Stop words stay in the output; STOP() lists their stemmed forms.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zirn::engine {

constexpr std::size_t MAX_TOKEN_BYTES = 255;

// One token and the bytes of the source text it came from.
struct TokenSpan {
  std::string token;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Per-thread tokenizer: owns a Snowball stemmer (not thread-safe) and a
// bounded cache of stems. Use thread_tokenizer() to get the calling
// thread's instance.
class Tokenizer {
 public:
  Tokenizer();
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // Calls visit(token, begin, end) for each token in text order; `token`
  // is valid only during the call.
  template <typename Visit>
  void each(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    std::size_t begin = 0, end = 0;
    while (next_run(text, pos, begin, end)) {
      std::string_view token = normalise(text.substr(begin, end - begin));
      if (!token.empty()) visit(token, begin, end);
    }
  }

  // Calls visit(word, stemmable) for each token before stemming: `word` is
  // the lower-cased run; its token is stem(word) when stemmable, else word.
  // Lets a caller cache whole words (the build does).
  template <typename Visit>
  void each_word(std::string_view text, Visit&& visit) {
    std::size_t pos = 0;
    std::size_t begin = 0, end = 0;
    while (next_run(text, pos, begin, end)) {
      bool stemmable = false;
      std::string_view word = lower_run(text.substr(begin, end - begin), stemmable);
      if (!word.empty()) visit(word, stemmable);
    }
  }

  std::vector<std::string> tokens(std::string_view text);
  std::vector<TokenSpan> spans(std::string_view text);
  // Stem of one lower-cased word (cached).
  std::string_view stem(std::string_view lower_word);
  // The same without the cache, for callers that cache whole words; the
  // result is valid until the next call on this tokenizer.
  std::string_view stem_uncached(std::string_view lower_word);

 private:
  // Finds the next word run at or after pos; false at the end of the text.
  static bool next_run(std::string_view text, std::size_t& pos, std::size_t& begin, std::size_t& end);
  // Lower-cased, stemmed form of one run; empty to drop it.
  std::string_view normalise(std::string_view run);
  // Lower-cased run (empty to drop it); `stemmable` tells whether it stems.
  std::string_view lower_run(std::string_view run, bool& stemmable);

  struct State;
  State* state_;
};

// The calling thread's tokenizer.
Tokenizer& thread_tokenizer();

// A chunk after the first of a file may begin with a context line that
// names what earlier chunks mentioned: "[Context: A, B]" up to its first
// "]" (a name may hold line breaks), then a line break. The chunk's own
// text begins after it and the line breaks that follow. The index holds
// the names apart from the chunk's own words, each as its context token:
// a chunk that only carries a name in that line is found by the name, but
// does not hold it.
// Where the own text begins: 0 for a text without a context line.
std::size_t own_text_start(std::string_view text);
// The names of the context line (between "[Context:" and its "]"); empty
// for a text without one.
std::string_view context_names(std::string_view text);
// The index token of `token` standing in a context line. No token of a
// text or a query begins with its mark.
constexpr std::string_view CONTEXT_MARK = "\x1F";
std::string context_token(std::string_view token);
bool is_context_token(std::string_view token);
// The words of context_names(text): the ids a document's coded tokens
// hold ahead of its own text's.
std::size_t context_word_count(std::string_view text);

// A first line of at most this many words and bytes, with a line break
// after it, is a heading (a paper's or note's title).
constexpr std::size_t HEADING_MAX_WORDS = 24;
constexpr std::size_t HEADING_MAX_BYTES = 400;
static_assert(HEADING_MAX_WORDS <= 255, "kept in a byte per document");
// The words of the first line of `text`'s own text when it is a heading,
// else 0: a context line is no heading.
std::size_t heading_word_count(std::string_view text);

}  // namespace zirn::engine
