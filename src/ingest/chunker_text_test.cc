/*
 * Pins the chunker's output on small hand-traced texts and on larger generated ones: chunk
 * boundaries, the overlap carried between chunks, code-point offsets and 1-based lines, the
 * cutting of long paragraphs and over-long sentences, context lines from harvested names, and the
 * word count every budget uses. Expected spans are written as text, code-point start, line.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/chunker.h"

namespace zirn {
namespace {

struct ChunkCase {
  const char* name;
  std::string text;
  int target;
  int overlap;
  std::vector<ChunkSpan> want;
};

// count copies of word joined by single blanks; 0 gives an empty string.
std::string words(int count, const std::string& word = "w") {
  std::string out;
  for (int idx = 0; idx < count; ++idx) {
    if (idx > 0) out += ' ';
    out += word;
  }
  return out;
}

TEST(ChunkText, BoundariesOverlapAndOffsets) {
  // In the first overlap case "a b c" plus "d e f" is 6 words > 5, so "a b c" goes out and its
  // last 2 words "b c", found at byte 2, open the next chunk; with double blanks "b c" is not in
  // the text, so the chunk starts at byte 7, the end of the consumed paragraph. A single paragraph
  // never flushes against itself. In the non-breaking-space case "c" is at byte 5 but code point
  // 4.
  const ChunkCase cases[] = {
      {"blank text", " \n\t \n", 5, 2, {}},
      {"empty text", "", 5, 2, {}},
      {"overlap is the tail of the last paragraph",
       "a b c\n\nd e f\n\ng h i", 5, 2,
       {{"a b c", 0, 1}, {"b c\n\nd e f", 2, 1}, {"e f\n\ng h i", 9, 3}}},
      {"overlap not in the text takes the end of the paragraph",
       "a  b  c\n\nd e f\n\ng", 5, 2,
       {{"a  b  c", 0, 1}, {"b c\n\nd e f", 7, 1}, {"e f\n\ng", 11, 3}}},
      {"leading and trailing blank lines", "\n\nx y\n\n", 5, 2, {{"x y", 2, 3}}},
      {"CR LF paragraph ends", "a b\r\n\r\nc d", 5, 2, {{"a b\n\nc d", 0, 1}}},
      {"carriage returns alone do not break lines", "a b\rc d\re f", 5, 2, {{"a b\rc d\re f", 0, 1}}},
      {"blank line of spaces separates; many blank lines count once",
       "a b\n   \t\n\n\nc d", 3, 1, {{"a b", 0, 1}, {"b\n\nc d", 2, 1}}},
      {"exactly the target does not flush", "a b\n\nc d e", 5, 2, {{"a b\n\nc d e", 0, 1}}},
      {"paragraph of exactly twice the target is not cut",
       "a b c d e f g h i j", 5, 2, {{"a b c d e f g h i j", 0, 1}}},
      {"first long paragraph is cut at sentences",
       "one two three. four five six. seven eight nine.", 4, 3,
       {{"one two three.", 0, 1},
        {"one two three. four five six.", 0, 1},
        {"four five six. seven eight nine.", 15, 1}}},
      {"sentence pieces keep their own line",
       "one two three.\nfour five six.\nseven eight nine.", 4, 0,
       {{"one two three.", 0, 1}, {"four five six.", 15, 2}, {"seven eight nine.", 30, 3}}},
      {"short paragraphs repeat whole", "a\n\nb\n\nc", 1, 2, {{"a", 0, 1}, {"a\n\nb", 0, 1}, {"b\n\nc", 3, 3}}},
      {"non-breaking space separates words", "a\u00a0b c\n\nd e f", 4, 1,
       {{"a\u00a0b c", 0, 1}, {"c\n\nd e f", 4, 1}}},
      {"offsets count code points", "\u00e9\u00e9 x\n\ny z", 2, 1, {{"\u00e9\u00e9 x", 0, 1}, {"x\n\ny z", 3, 1}}},
  };
  for (const ChunkCase& c : cases) {
    EXPECT_EQ(chunk_text(c.text, c.target, c.overlap), c.want) << c.name;
  }
}

// A long paragraph arriving while text is pending used to join that chunk
// whole; now the pending chunk goes out first and the paragraph is cut.
TEST(ChunkText, LongParagraphAfterPendingTextIsCut) {
  const std::string text = "p q\n\none two three. four five six. seven eight nine.";
  EXPECT_EQ(chunk_text(text, 4, 3),
            (std::vector<ChunkSpan>{{"p q", 0, 1},
                                    {"one two three.", 5, 3},
                                    {"one two three. four five six.", 5, 3},
                                    {"four five six. seven eight nine.", 20, 3}}));

  // Real sizes: a book-like text of 400-word paragraphs with one 3,000-word
  // paragraph in the middle never yields a chunk far above the target.
  std::string book;
  for (int para = 0; para < 6; ++para) {
    std::string paragraph;
    // Each sentence has six words, so the plain paragraphs hold 240 words and the fourth 1,800;
    // the book is cut with the default budgets.
    const int sentences = para == 3 ? 300 : 40;
    for (int sentence = 0; sentence < sentences; ++sentence) paragraph += "the river ran on and on. ";
    book += paragraph + "\n\n";
  }
  std::size_t max_words = 0;
  for (const ChunkSpan& span : chunk_text(book)) max_words = std::max(max_words, _estimate_tokens(span.text));
  EXPECT_LE(max_words, 2u * DEFAULT_TARGET_TOKENS + DEFAULT_OVERLAP_TOKENS);
}

TEST(ChunkText, OverlongSentenceIsCutIntoWordWindows) {
  // 23 words, no sentence end: windows of 10 words stepping by 7, then the
  // next sentence continues after the last 3 words.
  std::string long_sentence;
  // The blank goes before every word but the first; the "." then ends the 23-word sentence.
  for (int idx = 0; idx < 23; ++idx) long_sentence += (idx ? " " : "") + std::string("w") + std::to_string(idx);
  const std::string text = long_sentence + ". tail end.";
  // Target 10 and overlap 3 step the windows by 7: words 0-9, 7-16 and 14-22; the last three words
  // are carried and lead into "tail end.", giving the fourth span.
  const std::vector<ChunkSpan> spans = chunk_text(text, 10, 3);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].text, "w0 w1 w2 w3 w4 w5 w6 w7 w8 w9");
  EXPECT_EQ(spans[1].text, "w7 w8 w9 w10 w11 w12 w13 w14 w15 w16");
  EXPECT_EQ(spans[2].text, "w14 w15 w16 w17 w18 w19 w20 w21 w22.");
  EXPECT_EQ(spans[3].text, "w20 w21 w22. tail end.");
  // The text is ASCII, so byte offsets from find equal code-point offsets.
  EXPECT_EQ(spans[1].char_start, text.find("w7"));
  EXPECT_EQ(spans[3].char_start, text.find("w20"));

  // Line breaks inside a window stay, so its first line is exact.
  const std::string rows = "r1 a b c d\nr2 a b c d\nr3 a b c d\nr4 a b c d\nr5 a b c d";
  // With no sentence end the 25 words are one over-long sentence; overlap 0 makes the step 10, so
  // windows cover rows 1-2, 3-4 and 5.
  const std::vector<ChunkSpan> row_spans = chunk_text(rows, 10, 0);
  ASSERT_EQ(row_spans.size(), 3u);
  EXPECT_EQ(row_spans[1].text, "r3 a b c d\nr4 a b c d");
  EXPECT_EQ(row_spans[1].line_start, 3u);
  EXPECT_EQ(row_spans[2].line_start, 5u);
}

// Real prose: context lines carry the names of recent chunks; the first
// chunk has none; line numbers point at each chunk's first paragraph.
TEST(ChunkText, ContextLinesOnRealText) {
  const std::string text =
      "Marie Curie was born in Warsaw.\n\n"
      "She moved to Paris to study physics.\n\n"
      "there she met a fellow researcher.\n\n"
      "together they studied radioactivity.";
  // The context line's words count toward the budget ("[Context: Marie Curie, Warsaw]" is 4, the
  // overlap "in Warsaw." 2), so each paragraph ends up in its own chunk.
  const std::vector<ChunkSpan> spans = chunk_text(text, 8, 2);
  ASSERT_EQ(spans.size(), 4u);
  EXPECT_EQ(spans[0].text, "Marie Curie was born in Warsaw.");
  EXPECT_EQ(spans[1].text, "[Context: Marie Curie, Warsaw]\n\nin Warsaw.\n\nShe moved to Paris to study physics.");
  EXPECT_EQ(spans[2].text,
            "[Context: Paris, Warsaw, Marie Curie]\n\nstudy physics.\n\nthere she met a fellow researcher.");
  EXPECT_EQ(spans[3].text,
            "[Context: Paris, Warsaw, Marie Curie]\n\nfellow researcher.\n\ntogether they studied radioactivity.");
  EXPECT_EQ(spans[1].line_start, 1u);
  EXPECT_EQ(spans[2].line_start, 3u);
  EXPECT_EQ(spans[3].line_start, 5u);

  // Names expire after six chunks.
  std::string names_then_plain = "Bartholomew spoke.";
  for (int para = 0; para < 8; ++para) names_then_plain += "\n\nplain words here.";
  // Only chunk 0 names anyone, so the name shows in chunk 1's context line and has left the window
  // by chunk 7.
  const std::vector<ChunkSpan> later = chunk_text(names_then_plain, 3, 1);
  ASSERT_GE(later.size(), 8u);
  EXPECT_NE(later[1].text.find("[Context: Bartholomew]"), std::string::npos);
  EXPECT_EQ(later[7].text.find("[Context"), std::string::npos);
}

TEST(ChunkText, SameInputSameChunks) {
  std::string text;
  // Paragraphs mix names with 0 to 89 extra words; two runs on the default budgets must agree
  // exactly.
  for (int para = 0; para < 200; ++para) {
    text += "Paragraph " + std::to_string(para) + " mentions Alice Smith and Bob. " + words(para % 90) + "\n\n";
  }
  EXPECT_EQ(chunk_text(text), chunk_text(text));
  EXPECT_FALSE(chunk_text(text).empty());
}

TEST(ChunkText, InvalidUtf8IsRepaired) {
  // The stray 0xFF byte becomes U+FFFD, encoded EF BF BD.
  const std::vector<ChunkSpan> spans = chunk_text("ab\xff cd", 5, 2);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0].text, "ab\xef\xbf\xbd cd");
}

// Words end at every white-space character, one byte or several long.
TEST(EstimateTokens, UnicodeWhiteSpace) {
  struct Case {
    std::string text;
    std::size_t words;
  };
  // The literal is split after each \x escape so the next letter is not read as another hex digit;
  // U+200B joins words, while the other characters here separate them.
  const Case cases[] = {
      {"", 0},
      {" \t\n ", 0},
      {"one two  three", 3},
      {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e\vf\fg\rh", 8},
      {"caf\u00e9 \u4e2d\u6587", 2},
      {"a\u00a0" "b\u3000" "c\u2009" "d\u2028" "e\u0085" "f", 6},
      {"\u3000lead and trail\u00a0", 3},
      {"zero\u200bwidth", 1},
      {"ab\xff cd", 2},
  };
  for (const Case& c : cases) EXPECT_EQ(_estimate_tokens(c.text), c.words) << c.text;
  // Chunk budgets count the same words.
  std::string spaced;
  for (int word = 0; word < 12; ++word) spaced += "w\u3000";
  const std::vector<ChunkSpan> spans = chunk_text(spaced + "\n\n" + spaced, 12, 0);
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[1].line_start, 3u);
}

TEST(EntityNames, Harvesting) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  std::string ten_names;
  const char* firsts[] = {"Alan", "Beth", "Carl", "Dora", "Evan", "Fay", "Gus", "Hal", "Ivy", "Jon"};
  for (const char* first : firsts) ten_names += std::string(first) + " Smith, ";
  ten_names += "and Zed.";
  // The cases expect one entry per distinct name, a longer name covering a later lone "Anna", at
  // most eight names, and names of several words before single ones.
  const Case cases[] = {
      {"", {}},
      {"The Table", {}},
      {"However, These", {}},
      {"Anna Berg met Anna.", {"Anna Berg"}},
      {"New York", {"New York"}},
      {"First Part", {}},
      {"When Alice left", {"When Alice"}},
      {"visited Rome\n\nSenate votes", {"Rome\n\nSenate"}},
      {"NASA Al McDonald Zo\u00eb Room101 x_Anna", {}},
      {"[Context: Alice, Bob]\nonly Carol here", {"Carol"}},
      {"The Great Hall", {"The Great Hall"}},
      {ten_names, {"Alan Smith", "Beth Smith", "Carl Smith", "Dora Smith", "Evan Smith", "Fay Smith",
                   "Gus Smith", "Hal Smith"}},
      {"Bob met Carol and Bob.", {"Bob", "Carol"}},
      {"Alan, Beth, Carl, Dora, Evan, Fay, Gus, Hal, Ivy and Anna Berg.",
       {"Anna Berg", "Alan", "Beth", "Carl", "Dora", "Evan", "Fay", "Gus"}},
  };
  for (const Case& c : cases) EXPECT_EQ(_extract_entity_names(c.text), c.want) << c.text;
}

TEST(EntityNames, ContextLine) {
  // A higher chunk index comes first, ties keep the map's key order, and at most eight are listed:
  // the five with index 1 lead, and Ngx and Nix are dropped.
  EXPECT_EQ(_make_context_prefix({}), "");
  EXPECT_EQ(_make_context_prefix({{"Bob", 3}, {"Alice", 3}, {"Carol", 5}}), "[Context: Carol, Alice, Bob]");
  EXPECT_EQ(_make_context_prefix({{"Anna Berg", 1}, {"Anna", 1}, {"Bob", 1}}), "[Context: Anna, Anna Berg, Bob]");
  std::map<std::string, std::size_t> ten;
  for (int idx = 0; idx < 10; ++idx) ten["N" + std::string(1, static_cast<char>('a' + idx)) + "x"] = idx % 2;
  EXPECT_EQ(_make_context_prefix(ten), "[Context: Nbx, Ndx, Nfx, Nhx, Njx, Nax, Ncx, Nex]");
}

}  // namespace
}  // namespace zirn
