/*
 * Splits UTF-8 text into word runs, taking ASCII letters and digits from a table and other code
 * points by their Unicode category, and lets a run of ASCII letters take a trailing "++" or "#".
 * Each run is lower-cased and, unless it is all digits or ends in one of those signs, stemmed by
 * the Snowball English stemmer through a per-thread cache. Tokenizer keeps the stemmer, the cache
 * and a scratch lower-case buffer in a heap State, and the string_views it returns point into that
 * buffer or cache. For that reason thread_tokenizer gives each thread its own instance. The free
 * functions read the "[Context:...]" prefix a chunk may start with and count heading words, build
 * the stop-word set by running its word list through the same tokenizer, and find file names with
 * a regex.
 */
#include "engine/tokenizer.h"

#include <libstemmer.h>
#include <unicode/uchar.h>

#include <array>
#include <stdexcept>
#include <unordered_set>

#include "common/regex.h"
#include "common/text.h"
#include "engine/engine.h"
#include "engine/generation.h"

namespace zirn::engine {
namespace {

// Stems kept per thread before the cache starts over; bounds memory on
// hostile input while holding a whole corpus vocabulary.
constexpr std::size_t STEM_CACHE_LIMIT = 1u << 20;

// Underscore and all other ASCII punctuation stay false, so "foo_bar" splits into two runs.
constexpr std::array<bool, 128> make_ascii_word() {
  std::array<bool, 128> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) table[c] = true;
  return table;
}
constexpr std::array<bool, 128> ASCII_WORD = make_ascii_word();

// Decodes the code point at text[pos]; an invalid sequence reads as one
// byte of U+FFFD.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& length) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(pos);
  length = 1;
  if (lead < 0x80) return lead;
  // Continuation bytes expected from the lead: 3 from F0, 2 from E0, 1 from C0; a stray
  // continuation byte (80 to BF) gives 0 and reads as U+FFFD.
  std::size_t need = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC0 ? 1 : 0;
  if (need == 0 || lead > 0xF4 || pos + need >= text.size()) return 0xFFFD;
  // Keeps the lead's payload bits: 0x3F >> need gives 0x1F for two-byte sequences, 0x0F for three
  // and 0x07 for four.
  char32_t cp = lead & (0x3F >> need);
  for (std::size_t i = 1; i <= need; ++i) {
    unsigned char next = byte(pos + i);
    if ((next & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (next & 0x3F);
  }
  static constexpr char32_t MIN_BY_LENGTH[4] = {0, 0x80, 0x800, 0x10000};
  // Rejects overlong forms, values past U+10FFFF and surrogates; "C0 80" decodes to 0, which is
  // below 0x80, so it fails, length stays 1 and decoding resumes at the next byte.
  if (cp < MIN_BY_LENGTH[need] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  length = need + 1;
  return cp;
}

bool is_word(char32_t cp) {
  if (cp < 0x80) return ASCII_WORD[cp];
  // U+FFFD is also what invalid bytes decode to, so excluding it makes malformed input a
  // separator.
  if (cp == 0xFFFD) return false;
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

bool word_at(std::string_view text, std::size_t pos) {
  // Past the end of text counts as no word, so a sign at the very end still extends a run.
  if (pos >= text.size()) return false;
  std::size_t length = 0;
  return is_word(decode(text, pos, length));
}

bool ascii_letters(std::string_view run) {
  for (char c : run) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!((u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z'))) return false;
  }
  return true;
}

constexpr const char* STOP_WORDS[] = {
    "a", "about", "above", "after", "again", "against", "all", "am", "an", "and", "any", "are", "as",
    "at", "be", "because", "been", "before", "being", "below", "between", "both", "but", "by", "can",
    "could", "did", "do", "does", "doing", "down", "during", "each", "few", "for", "from", "further",
    "had", "has", "have", "having", "he", "her", "here", "hers", "herself", "him", "himself", "his",
    "how", "i", "if", "in", "into", "is", "it", "its", "itself", "just", "me", "more", "most", "my",
    "myself", "no", "nor", "not", "now", "of", "off", "on", "once", "only", "or", "other", "our",
    "ours", "ourselves", "out", "over", "own", "same", "she", "should", "so", "some", "such", "than",
    "that", "the", "their", "theirs", "them", "themselves", "then", "there", "these", "they", "this",
    "those", "through", "to", "too", "under", "until", "up", "very", "was", "we", "were", "what",
    "when", "where", "which", "while", "who", "whom", "why", "will", "with", "would", "you", "your",
    "yours", "yourself", "yourselves"};

// A name, then optional further name parts (dots, dashes, path separators),
// then a dot and an extension that starts with a letter: "report.pdf",
// "src/main.cc", "archive.tar.gz". Not inside a longer word or path.
constexpr std::string_view FILENAME_PATTERN =
    R"((?<![\w.\-/\\])\w[\w.\-/\\]*\.[A-Za-z][A-Za-z0-9]{0,9}(?![\w\-]))";

}  // namespace

struct Tokenizer::State {
  sb_stemmer* stemmer = nullptr;
  TextMap<std::string> stems;
  std::string lower;
};

Tokenizer::Tokenizer() : state_(new State) {
  state_->stemmer = sb_stemmer_new("english", "UTF_8");
  if (state_->stemmer == nullptr) {
    delete state_;
    throw std::runtime_error("Snowball English stemmer unavailable");
  }
}

Tokenizer::~Tokenizer() {
  sb_stemmer_delete(state_->stemmer);
  delete state_;
}

// Skips non-word code points, then takes the longest run of word code points, decoding only
// non-ASCII bytes; returns false when no word remains, and otherwise leaves pos at the run's end.
bool Tokenizer::next_run(std::string_view text, std::size_t& pos, std::size_t& begin, std::size_t& end) {
  std::size_t length = 0;
  while (pos < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (ASCII_WORD[byte]) break;
      ++pos;
      continue;
    }
    if (is_word(decode(text, pos, length))) break;
    pos += length;
  }
  if (pos >= text.size()) return false;
  begin = pos;
  while (pos < text.size()) {
    unsigned char byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (!ASCII_WORD[byte]) break;
      ++pos;
      continue;
    }
    if (!is_word(decode(text, pos, length))) break;
    pos += length;
  }
  end = pos;
  std::string_view run = text.substr(begin, end - begin);
  // Only an all-ASCII-letter run takes a sign, and only if no word character follows it: "C++
  // code" yields "C++", while in "c++x" the run stays "c".
  if (end < text.size() && ascii_letters(run)) {
    if (text.substr(end, 2) == "++" && !word_at(text, end + 2)) end += 2;
    else if (text.substr(end, 1) == "#" && !word_at(text, end + 1)) end += 1;
  }
  pos = end;
  return true;
}

std::string_view Tokenizer::lower_run(std::string_view run, bool& stemmable) {
  stemmable = false;
  // A run longer than MAX_TOKEN_BYTES yields an empty view and is not stemmable.
  if (run.size() > MAX_TOKEN_BYTES) return {};
  std::string& lower = state_->lower;
  // One pass copies, lower-cases ASCII and sees what the run holds; a run
  // with other letters is lower-cased again whole by ICU.
  lower.resize(run.size());
  bool ascii = true;
  bool digits = true;
  for (std::size_t i = 0; i < run.size(); ++i) {
    const auto u = static_cast<unsigned char>(run[i]);
    if (u >= 0x80) ascii = false;
    if (u < '0' || u > '9') digits = false;
    lower[i] = static_cast<char>(u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u);
  }
  // Lower-casing by ICU can change the byte length, so the whole run is redone rather than
  // patched.
  if (!ascii) lower = to_lower(run);
  // Digit runs such as "123", and runs ending in a sign, such as "c++", are kept as they are.
  stemmable = !digits && !lower.empty() && lower.back() != '+' && lower.back() != '#';
  return lower;
}

std::string_view Tokenizer::normalise(std::string_view run) {
  bool stemmable = false;
  std::string_view lower = lower_run(run, stemmable);
  // The result points into the stem cache or into the scratch buffer, so it must be used before
  // the next call on this tokenizer.
  return stemmable ? stem(lower) : lower;
}

std::string_view Tokenizer::stem(std::string_view lower_word) {
  auto found = state_->stems.find(lower_word);
  if (found != state_->stems.end()) return found->second;
  // Reaching the limit clears the whole cache, so views handed out earlier by stem must not be
  // kept across later calls.
  if (state_->stems.size() >= STEM_CACHE_LIMIT) state_->stems.clear();
  const sb_symbol* out = sb_stemmer_stem(state_->stemmer, reinterpret_cast<const sb_symbol*>(lower_word.data()),
                                         static_cast<int>(lower_word.size()));
  std::string stemmed;
  if (out != nullptr) stemmed.assign(reinterpret_cast<const char*>(out), sb_stemmer_length(state_->stemmer));
  // When the stemmer returns nothing, the word is kept as given.
  if (stemmed.empty()) stemmed.assign(lower_word);
  auto inserted = state_->stems.emplace(std::string(lower_word), std::move(stemmed));
  return inserted.first->second;
}

std::string_view Tokenizer::stem_uncached(std::string_view lower_word) {
  const sb_symbol* out = sb_stemmer_stem(state_->stemmer, reinterpret_cast<const sb_symbol*>(lower_word.data()),
                                         static_cast<int>(lower_word.size()));
  // The result views the stemmer's own buffer, which the next stem call on this stemmer
  // overwrites; null or empty output falls back to the input.
  if (out == nullptr || sb_stemmer_length(state_->stemmer) == 0) return lower_word;
  return {reinterpret_cast<const char*>(out), static_cast<std::size_t>(sb_stemmer_length(state_->stemmer))};
}

std::vector<std::string> Tokenizer::tokens(std::string_view text) {
  std::vector<std::string> out;
  each(text, [&](std::string_view token, std::size_t, std::size_t) { out.emplace_back(token); });
  return out;
}

std::vector<TokenSpan> Tokenizer::spans(std::string_view text) {
  std::vector<TokenSpan> out;
  each(text, [&](std::string_view token, std::size_t begin, std::size_t end) {
    // Begin and end are byte offsets into text.
    out.push_back(TokenSpan{std::string(token), begin, end});
  });
  return out;
}

Tokenizer& thread_tokenizer() {
  // Made on first use in each thread; its constructor throws if the stemmer cannot be created.
  thread_local Tokenizer tokenizer;
  return tokenizer;
}

namespace {

constexpr std::string_view CONTEXT_OPEN = "[Context:";

}  // namespace

// Returns where a chunk's own text begins after a "[Context:...]" line: for "[Context:a b]\nbody",
// ']' sits at 12 and the break is skipped, giving 14. Returns 0 with no prefix, no ']', or a ']'
// not followed by a line break.
std::size_t own_text_start(std::string_view text) {
  if (!text.starts_with(CONTEXT_OPEN)) return 0;
  const std::size_t close = text.find(']', CONTEXT_OPEN.size());
  if (close == std::string_view::npos) return 0;
  std::size_t start = close + 1;
  // The chunker puts a line break after the line; a file's own first line
  // that merely starts so is text.
  if (start < text.size() && text[start] != '\n' && text[start] != '\r') return 0;
  while (start < text.size() && (text[start] == '\n' || text[start] == '\r')) ++start;
  return start;
}

std::string_view context_names(std::string_view text) {
  // Names are taken only when own_text_start accepted the prefix, so a first line that merely
  // starts alike yields none.
  if (own_text_start(text) == 0) return {};
  const std::size_t close = text.find(']', CONTEXT_OPEN.size());
  return text.substr(CONTEXT_OPEN.size(), close - CONTEXT_OPEN.size());
}

std::string context_token(std::string_view token) {
  // The mark prefix lets is_context_token tell context words apart from the chunk's own tokens.
  std::string out(CONTEXT_MARK);
  out += token;
  return out;
}

bool is_context_token(std::string_view token) { return token.starts_with(CONTEXT_MARK); }

std::size_t context_word_count(std::string_view text) {
  const std::string_view names = context_names(text);
  if (names.empty()) return 0;
  std::size_t words = 0;
  thread_tokenizer().each_word(names, [&words](std::string_view, bool) { ++words; });
  return words;
}

// The first line of the own text counts as a heading only if a line break ends it within
// HEADING_MAX_BYTES + 1 bytes and it holds at most HEADING_MAX_WORDS words; otherwise, and for
// text with no line break at all, the count is 0.
std::size_t heading_word_count(std::string_view text) {
  text.remove_prefix(own_text_start(text));
  // A line longer than a heading is not searched to its end.
  const std::size_t end = text.substr(0, HEADING_MAX_BYTES + 1).find('\n');
  if (end == std::string_view::npos) return 0;
  std::size_t words = 0;
  thread_tokenizer().each_word(text.substr(0, end), [&words](std::string_view, bool) { ++words; });
  return words > HEADING_MAX_WORDS ? 0 : words;
}

// Runs on the calling thread's tokenizer and copies each token out of its buffers.
std::vector<std::string> _tokenize(std::string_view text) { return thread_tokenizer().tokens(text); }

const std::unordered_set<std::string>& STOP() {
  // Built once; each stop word goes through the tokenizer, so the set holds the stemmed form that
  // query tokens take.
  static const std::unordered_set<std::string> stop = [] {
    std::unordered_set<std::string> set;
    for (const char* word : STOP_WORDS)
      for (std::string& token : _tokenize(word)) set.insert(std::move(token));
    return set;
  }();
  return stop;
}

std::string_view FILENAME_RE() { return FILENAME_PATTERN; }

std::vector<std::string> find_filenames(std::string_view text) {
  // The pattern is compiled once, on first call.
  static const Regex pattern(FILENAME_PATTERN);
  return pattern.findall(text);
}

}  // namespace zirn::engine
