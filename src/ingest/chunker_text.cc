// Paragraph-based text chunking with overlap, context lines and line numbers.
//
// Work is done on byte offsets of valid UTF-8; offsets handed out are
// converted to code points. Paragraphs are located by their own positions
// (a stripped paragraph always starts where the split left it), and every
// search is bounded by the text already consumed, so a text is cut in time
// linear in its length even when nothing is found.

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.h"
#include "ingest/chunker.h"
#include "ingest/citations_text.h"

namespace zirn {

namespace {

struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
  bool empty() const { return begin == end; }
  std::size_t size() const { return end - begin; }
};

// Bytes below 0x80 that are white space (the ASCII part of is_py_space).
constexpr std::array<bool, 128> ASCII_SPACE = [] {
  std::array<bool, 128> table{};
  for (unsigned byte = 0x09; byte <= 0x0D; ++byte) table[byte] = true;
  for (unsigned byte = 0x1C; byte <= 0x20; ++byte) table[byte] = true;
  return table;
}();

// The character at `pos` (a lead byte of 0x80 or more): its byte length and
// whether it is white space.
struct Wide {
  std::size_t length;
  bool space;
};
[[gnu::noinline]] Wide wide_at(std::string_view text, std::size_t pos) {
  char32_t cp = 0;
  const std::size_t length = citations_text::decode_at(text, pos, cp);
  return {length, is_py_space(cp)};
}

// Byte length of the white-space character at `pos`, 0 when it is none.
inline std::size_t space_at(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return ASCII_SPACE[byte] ? 1 : 0;
  const Wide wide = wide_at(text, pos);
  return wide.space ? wide.length : 0;
}

inline std::size_t char_length(std::string_view text, std::size_t pos) {
  const auto byte = static_cast<unsigned char>(text[pos]);
  if (byte < 0x80) return 1;
  return wide_at(text, pos).length;
}

// The end of the word that starts at `pos`: the next white space or `end`.
inline std::size_t word_end(std::string_view text, std::size_t pos, std::size_t end) {
  while (pos < end) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte < 0x80) {
      if (ASCII_SPACE[byte]) return pos;
      ++pos;
      continue;
    }
    const Wide wide = wide_at(text, pos);
    if (wide.space) return pos;
    pos += wide.length;
  }
  return end;
}

// Calls `on_word(begin, end)` for every word of text[range].
template <typename OnWord>
void for_each_word(std::string_view text, Range range, OnWord&& on_word) {
  std::size_t pos = range.begin;
  while (pos < range.end) {
    while (pos < range.end) {
      const std::size_t space = space_at(text, pos);
      if (space == 0) break;
      pos += space;
    }
    if (pos >= range.end) break;
    const std::size_t word_begin = pos;
    pos = word_end(text, pos, range.end);
    on_word(word_begin, pos);
  }
}

bool is_blank(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t space = space_at(text, pos);
    if (space == 0) return false;
    pos += space;
  }
  return true;
}

// The words of text[range]: characters that are not white space right after
// one that is (or at the start).
std::size_t count_words(std::string_view text, Range range) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = range.begin; pos < range.end;) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    bool space = false;
    if (byte < 0x80) {
      space = ASCII_SPACE[byte];
      ++pos;
    } else {
      const Wide wide = wide_at(text, pos);
      space = wide.space;
      pos += wide.length;
    }
    words += !space && !in_word ? 1 : 0;
    in_word = !space;
  }
  return words;
}

Range strip_range(std::string_view text, Range range) {
  while (range.begin < range.end) {
    const std::size_t space = space_at(text, range.begin);
    if (space == 0) break;
    range.begin += space;
  }
  while (range.end > range.begin) {
    std::size_t start = range.end - 1;
    while (start > range.begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (space_at(text, start) == 0) break;
    range.end = start;
  }
  return range;
}

// Raw paragraphs: the text split at every "\n\s*\n" (a line end, white space,
// the last line end of that white-space run).
std::vector<Range> split_paragraphs(std::string_view text) {
  std::vector<Range> paragraphs;
  std::size_t start = 0;
  std::size_t pos = text.find('\n');
  while (pos != std::string_view::npos) {
    std::size_t scan = pos + 1;
    std::size_t last_newline = std::string_view::npos;
    while (scan < text.size()) {
      const std::size_t space = space_at(text, scan);
      if (space == 0) break;
      if (text[scan] == '\n') last_newline = scan;
      scan += space;
    }
    if (last_newline == std::string_view::npos) {
      pos = scan < text.size() ? text.find('\n', scan) : std::string_view::npos;
      continue;
    }
    paragraphs.push_back({start, pos});
    start = last_newline + 1;
    pos = text.find('\n', start);
  }
  paragraphs.push_back({start, text.size()});
  return paragraphs;
}

// Sentences of a stripped paragraph: split at white-space runs that follow
// ".", "!" or "?"; the runs are dropped, each sentence keeps its punctuation.
std::vector<Range> split_sentences(std::string_view text, Range para) {
  std::vector<Range> sentences;
  std::size_t start = para.begin;
  std::size_t pos = para.begin;
  while (pos < para.end) {
    const std::size_t space = space_at(text, pos);
    if (space == 0) {
      pos += char_length(text, pos);
      continue;
    }
    const char before = pos > para.begin ? text[pos - 1] : '\0';
    if (before != '.' && before != '!' && before != '?') {
      pos += space;
      continue;
    }
    std::size_t run_end = pos;
    while (run_end < para.end) {
      const std::size_t next = space_at(text, run_end);
      if (next == 0) break;
      run_end += next;
    }
    sentences.push_back({start, pos});
    start = pos = run_end;
  }
  sentences.push_back({start, para.end});
  return sentences;
}

// Maps byte offsets to code-point offsets, cheaply for nearby offsets.
class CodePointIndex {
 public:
  explicit CodePointIndex(std::string_view text) : text_(text) {}

  std::size_t at(std::size_t byte) {
    if (byte >= byte_) {
      code_points_ += count(byte_, byte);
    } else {
      code_points_ -= count(byte, byte_);
    }
    byte_ = byte;
    return code_points_;
  }

 private:
  std::size_t count(std::size_t from, std::size_t to) const {
    std::size_t points = 0;
    for (std::size_t pos = from; pos < to; ++pos) {
      if ((static_cast<unsigned char>(text_[pos]) & 0xC0) != 0x80) ++points;
    }
    return points;
  }

  std::string_view text_;
  std::size_t byte_ = 0;
  std::size_t code_points_ = 0;
};

// A piece of a long paragraph: its text and where its first word stands.
struct SentencePiece {
  std::string text;
  std::size_t begin = 0;
};

// Cuts one long paragraph into pieces of whole sentences (one sentence of at
// most `overlap` words repeated between pieces); a sentence longer than
// `long_limit` words is cut into windows of `target` words that overlap by
// `overlap` words.
class LongParagraphSplitter {
 public:
  LongParagraphSplitter(std::string_view text, std::size_t target, std::size_t overlap,
                        std::size_t long_limit)
      : text_(text), target_(target), overlap_(overlap), long_limit_(long_limit) {}

  std::vector<SentencePiece> split(Range para) {
    for (const Range sentence : split_sentences(text_, para)) {
      const std::size_t words = count_words(text_, sentence);
      if (words > long_limit_) {
        cut_into_windows(sentence);
        continue;
      }
      // After a window cut, the carried tail just leads into the next sentence.
      if (has_new_ && current_tokens_ + words > target_) flush_keeping_overlap();
      current_.push_back({sentence, words});
      current_tokens_ += words;
      has_new_ = true;
    }
    if (has_new_) pieces_.push_back(joined());
    return std::move(pieces_);
  }

 private:
  struct Sentence {
    Range range;
    std::size_t words = 0;
  };

  SentencePiece joined() const {
    SentencePiece piece{std::string(), current_.front().range.begin};
    for (const Sentence& sentence : current_) {
      if (!piece.text.empty()) piece.text += ' ';
      piece.text.append(text_.substr(sentence.range.begin, sentence.range.size()));
    }
    return piece;
  }

  void flush_keeping_overlap() {
    pieces_.push_back(joined());
    const Sentence last = current_.back();
    current_.clear();
    current_tokens_ = 0;
    has_new_ = false;
    if (last.words <= overlap_) {
      current_.push_back(last);
      current_tokens_ = last.words;
    }
  }

  void cut_into_windows(Range sentence) {
    // Pending text that is only the repeated overlap adds nothing new.
    if (has_new_) pieces_.push_back(joined());
    current_.clear();
    current_tokens_ = 0;
    has_new_ = false;

    std::vector<Range> words;
    for_each_word(text_, sentence, [&](std::size_t begin, std::size_t end) {
      words.push_back({begin, end});
    });
    const std::size_t step = target_ > overlap_ ? target_ - overlap_ : 1;
    for (std::size_t first = 0;; first += step) {
      const std::size_t last = std::min(first + target_, words.size()) - 1;
      const Range window{words[first].begin, words[last].end};
      pieces_.push_back({std::string(text_.substr(window.begin, window.size())), window.begin});
      if (last + 1 == words.size()) break;
    }
    const std::size_t tail_words = std::min(overlap_, words.size());
    if (tail_words == 0) return;
    current_.push_back({{words[words.size() - tail_words].begin, sentence.end}, tail_words});
    current_tokens_ = tail_words;
  }

  std::string_view text_;
  std::size_t target_;
  std::size_t overlap_;
  std::size_t long_limit_;
  std::vector<SentencePiece> pieces_;
  std::vector<Sentence> current_;
  std::size_t current_tokens_ = 0;
  bool has_new_ = false;  // current_ holds more than the carried overlap
};

class TextChunker {
 public:
  TextChunker(std::string_view text, int target_tokens, int overlap_tokens)
      : text_(text),
        target_(static_cast<std::size_t>(std::max(target_tokens, 1))),
        overlap_(static_cast<std::size_t>(std::max(overlap_tokens, 0))),
        long_limit_(static_cast<std::size_t>(static_cast<double>(target_) * LONG_PARAGRAPH_FACTOR)),
        code_points_(text) {
    line_starts_.push_back(0);
    for (std::size_t pos = text.find('\n'); pos != std::string_view::npos; pos = text.find('\n', pos + 1)) {
      line_starts_.push_back(pos + 1);
    }
  }

  std::vector<ChunkSpan> run() {
    for (const Range raw : split_paragraphs(text_)) add_paragraph(strip_range(text_, raw));
    if (!parts_.empty()) emit_pending();
    return std::move(chunks_);
  }

 private:
  void add_paragraph(Range para) {
    if (para.empty()) {
      cursor_ = advance_code_points(cursor_, 2);
      return;
    }
    const std::size_t para_tokens = count_words(text_, para);
    if (para_tokens > long_limit_) {
      if (!parts_.empty()) emit_pending();
      parts_.clear();
      parts_tokens_ = 0;
      cut_long_paragraph(para);
      cursor_ = para.end;
      return;
    }
    if (!parts_.empty() && parts_tokens_ + para_tokens > target_) flush(para);
    if (parts_.empty()) chunk_start_ = para.begin;
    parts_.push_back(text_.substr(para.begin, para.size()));
    parts_tokens_ += para_tokens;
    cursor_ = para.end;
  }

  // Emits the pending chunk and starts the next one with the overlap (the
  // tail of the last paragraph) behind a context line.
  void flush(Range next_para) {
    emit_pending();
    auto [overlap_part, overlap_words] = overlap_of(parts_.back());
    prefix_text_ = _make_context_prefix(window_);
    overlap_text_ = std::move(overlap_part);
    parts_.clear();
    parts_tokens_ = 0;
    if (!prefix_text_.empty()) {
      parts_.push_back(prefix_text_);
      parts_tokens_ += _estimate_tokens(prefix_text_);
    }
    if (overlap_text_.empty()) {
      chunk_start_ = next_para.begin;
      return;
    }
    // The overlap normally stands verbatim at the end of the consumed text;
    // when it doesn't (words joined across line breaks), take the end of it.
    const std::size_t found = text_.substr(0, cursor_).find(overlap_text_, chunk_start_);
    chunk_start_ = found == std::string_view::npos ? cursor_ : found;
    parts_.push_back(overlap_text_);
    parts_tokens_ += overlap_words;
  }

  // `last` itself when it has at most `overlap_` words, else its last
  // `overlap_` words joined by single blanks; and the word count.
  std::pair<std::string, std::size_t> overlap_of(std::string_view last) const {
    std::vector<Range> words;
    for_each_word(last, {0, last.size()}, [&](std::size_t begin, std::size_t end) {
      words.push_back({begin, end});
    });
    if (words.size() <= overlap_) return {std::string(last), words.size()};
    std::string tail;
    for (std::size_t word_idx = words.size() - overlap_; word_idx < words.size(); ++word_idx) {
      if (!tail.empty()) tail += ' ';
      tail.append(last.substr(words[word_idx].begin, words[word_idx].size()));
    }
    return {std::move(tail), overlap_};
  }

  void emit_pending() {
    std::size_t size = 0;
    for (std::string_view part : parts_) size += part.size() + 2;
    std::string joined;
    joined.reserve(size);
    for (std::string_view part : parts_) {
      if (!joined.empty()) joined += "\n\n";
      joined += part;
    }
    append_chunk(std::move(joined), chunk_start_, std::nullopt);
  }

  void cut_long_paragraph(Range para) {
    LongParagraphSplitter splitter(text_, target_, overlap_, long_limit_);
    for (SentencePiece& piece : splitter.split(para)) {
      const std::string prefix = _make_context_prefix(window_);
      if (prefix.empty() || chunks_.empty()) {
        append_chunk(std::move(piece.text), piece.begin, std::nullopt);
        continue;
      }
      std::string names_text = piece.text;
      append_chunk(prefix + "\n" + piece.text, piece.begin, std::move(names_text));
    }
  }

  // Appends a chunk and records the names of `names_text` (default: the
  // chunk's own text) in the entity window.
  void append_chunk(std::string chunk, std::size_t byte_start, std::optional<std::string> names_text) {
    const std::size_t line = static_cast<std::size_t>(
        std::upper_bound(line_starts_.begin(), line_starts_.end(), byte_start) - line_starts_.begin());
    const std::size_t chunk_idx = chunks_.size();
    const std::vector<std::string> names = _extract_entity_names(names_text ? *names_text : chunk);
    chunks_.push_back({std::move(chunk), code_points_.at(byte_start), line});
    for (const std::string& name : names) window_[name] = chunk_idx;
    if (chunk_idx < ENTITY_WINDOW_DEPTH) return;
    const std::size_t cutoff = chunk_idx - ENTITY_WINDOW_DEPTH;
    std::erase_if(window_, [cutoff](const auto& entry) { return entry.second < cutoff; });
  }

  std::size_t advance_code_points(std::size_t pos, std::size_t count) const {
    for (std::size_t step = 0; step < count && pos < text_.size(); ++step) pos += char_length(text_, pos);
    return pos;
  }

  std::string_view text_;
  std::size_t target_;
  std::size_t overlap_;
  std::size_t long_limit_;
  CodePointIndex code_points_;
  std::vector<std::size_t> line_starts_;  // byte offsets where lines begin

  std::vector<ChunkSpan> chunks_;
  // Pending parts: context line, overlap, paragraphs. Views into text_,
  // prefix_text_ and overlap_text_, the two parts not taken from the text.
  std::vector<std::string_view> parts_;
  std::string prefix_text_;
  std::string overlap_text_;
  std::size_t parts_tokens_ = 0;
  std::size_t chunk_start_ = 0;     // byte offset the pending chunk begins at
  std::size_t cursor_ = 0;          // byte offset just past the last located paragraph
  std::map<std::string, std::size_t> window_;  // name -> newest chunk index
};

}  // namespace

std::size_t _estimate_tokens(std::string_view text) { return count_words(text, {0, text.size()}); }

std::vector<ChunkSpan> chunk_text(std::string_view text, int target_tokens, int overlap_tokens) {
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = repair_utf8(text);
    text = repaired;
  }
  if (is_blank(text)) return {};
  return TextChunker(text, target_tokens, overlap_tokens).run();
}

}  // namespace zirn
