/*
 * Table-driven tests fix the observable output of the citation functions: author short and
 * abbreviated forms, inline labels, reference entries, page markers, source-label splitting and
 * the full inline rewrite of an answer. Each loop streams the case name or input into the failure
 * message, so a failing row can be identified. The edge rows record current behaviour exactly,
 * including odd results for malformed author lists, so they act as a specification.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/citations.h"

namespace zirn {
namespace {

// Several rows record results for malformed lists. "Marta Varga and" is one name because nothing
// follows "and". "Varga, Marta and " splits into an empty second name, giving "Varga & ". Braces
// are not treated as grouping.
TEST(AuthorForms, ShortAndAbbreviated) {
  struct Case {
    std::string author;
    std::string short_form;
    std::string abbreviated;
  };
  const Case cases[] = {
      {"Varga, Marta Ilona", "Varga", "Varga, M.I."},
      {"Varga, Marta and Okafor, Kwame", "Varga & Okafor", "Varga, M., Okafor, K."},
      {"Marta Varga and Kwame Okafor and Ines Lindqvist", "Varga et al.",
       "Varga, M., Okafor, K., Lindqvist, I."},
      {"Anna van der Berg", "Berg", "Berg, A.v.d."},
      {"van der Berg, Anna", "van der Berg", "van der Berg, A."},
      {"Okafor, K. M.", "Okafor", "Okafor, K.M."},
      {"Varga, Jean-Luc", "Varga", "Varga, J."},
      {"Tamsor", "Tamsor", "Tamsor"},
      {"", "", ""},
      {"   ", "", ""},
      {"Varga AND Okafor", "Okafor", "Okafor, V.A."},
      {"Marta Varga and", "and", "and, M.V."},
      {"Varga,", "Varga", "Varga, "},
      {", Marta", "", ", M."},
      {"Varga, Marta and ", "Varga & ", "Varga, M., "},
      {"Varga, M. and \n", "Varga & ", "Varga, M., "},
      {"Sanderson, Ola and Sand, Per", "Sanderson & Sand", "Sanderson, O., Sand, P."},
      {"{Alder and Birch}", "{Alder & Birch}", "{Alder, Birch}"},
      {"Ørsted, Åse and Łukasiewicz, Ěva", "Ørsted & Łukasiewicz", "Ørsted, Å., Łukasiewicz, Ě."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(author_short(c.author), c.short_form) << c.author;
    // Each case checks both forms, so one author string fixes both behaviours together.
    EXPECT_EQ(_abbreviate_authors(c.author), c.abbreviated) << c.author;
  }
}

// Fifty authors check that the short form collapses to "et al." while the abbreviated form keeps
// every name.
TEST(AuthorForms, ManyAuthors) {
  std::string fifty;
  std::string abbreviated;
  for (int author = 0; author < 50; ++author) {
    // The comma operator adds both separators for every author after the first, giving "Name0,
    // Given and Name1, Given ..." against "Name0, G., Name1, G., ...".
    if (author > 0) fifty += " and ", abbreviated += ", ";
    fifty += "Name" + std::to_string(author) + ", Given";
    abbreviated += "Name" + std::to_string(author) + ", G.";
  }
  EXPECT_EQ(author_short(fifty), "Name0 et al.");
  EXPECT_EQ(_abbreviate_authors(fifty), abbreviated);
}

// The rows show that a page alone never makes a label. An author with no surname, such as ",
// Marta", yields an empty result, and the page is kept as literal text.
TEST(FormatCitation, LabelShapes) {
  struct Case {
    const char* name;
    CitationMeta meta;
    std::optional<PageNumber> page;
    std::string want;
  };
  // Two authors give the short form "Alder & Birch".
  const CitationMeta alder{{"author", "Alder, Rowan and Birch, Hazel"}, {"year", "2021"}};
  const Case cases[] = {
      {"author, year, page", alder, "4", "[Alder & Birch, 2021, p.4]"},
      {"author, year", alder, std::nullopt, "[Alder & Birch, 2021]"},
      {"author only", {{"author", "Alder, Rowan"}}, std::nullopt, "[Alder]"},
      {"author and page", {{"author", "Alder, Rowan"}}, "9", "[Alder, p.9]"},
      {"year and page", {{"year", "2019"}}, "7", "[2019, p.7]"},
      {"page 0 is a page", {{"year", "2019"}}, "0", "[2019, p.0]"},
      {"stored short form ignored when author present",
       {{"author", "Alder, Rowan"}, {"author_short", "Cedar"}}, std::nullopt, "[Alder]"},
      {"stored short form when author empty",
       {{"author", ""}, {"author_short", "Cedar"}, {"year", "2019"}}, std::nullopt, "[Cedar, 2019]"},
      {"neither author nor year", {{"title", "T"}, {"doi", "10.1/x"}}, "3", ""},
      {"author that yields no surname", {{"author", ", Marta"}}, std::nullopt, ""},
      {"overlong page stays text", {{"year", "2019"}}, "123456789012345678901234567890",
       "[2019, p.123456789012345678901234567890]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_citation(c.meta, c.page), c.want) << c.name;
}

// The rows cover venue choice, the volume-then-number rule, and the dropping of volume and pages
// without a venue. A title ending in "?" still gets a full stop.
TEST(FormatReference, EntryShapes) {
  struct Case {
    const char* name;
    CitationMeta meta;
    std::string want;
  };
  const std::string authors = "Alder, Rowan and Birch, Hazel";
  const Case cases[] = {
      {"full journal entry",
       {{"author", authors}, {"year", "2021"}, {"title", "Reading Trees"}, {"journal", "Forest Notes"},
        {"volume", "12"}, {"number", "3"}, {"pages", "45--67"}, {"doi", "10.5555/fn.12"}},
       "Alder, R., Birch, H. (2021) Reading Trees. Forest Notes, 12(3), 45--67. doi:10.5555/fn.12"},
      {"proceedings",
       {{"author", authors}, {"year", "2021"}, {"title", "T"}, {"booktitle", "Proceedings of Roots"},
        {"pages", "1--2"}},
       "Alder, R., Birch, H. (2021) T. Proceedings of Roots, 1--2."},
      {"empty journal falls back to booktitle",
       {{"journal", ""}, {"booktitle", "Proceedings of Roots"}}, "Proceedings of Roots."},
      {"journal wins over booktitle", {{"journal", "J"}, {"booktitle", "B"}}, "J."},
      {"number without volume", {{"journal", "Forest Notes"}, {"number", "3"}}, "Forest Notes."},
      {"volume only", {{"journal", "Forest Notes"}, {"volume", "12"}}, "Forest Notes, 12."},
      {"pages only", {{"journal", "Forest Notes"}, {"pages", "45--67"}}, "Forest Notes, 45--67."},
      {"number and pages",
       {{"journal", "Forest Notes"}, {"number", "3"}, {"pages", "45--67"}}, "Forest Notes, 45--67."},
      {"no venue ignores volume and pages",
       {{"year", "2020"}, {"title", "T"}, {"volume", "1"}, {"pages", "2"}}, "(2020) T."},
      {"question mark title", {{"title", "Why?"}}, "Why?."},
      {"author and doi", {{"author", "Alder, Rowan"}, {"doi", "10.1/x"}}, "Alder, R. doi:10.1/x"},
      {"short form alone gives nothing", {{"author_short", "Cedar"}}, ""},
      {"empty record", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(format_reference(c.meta), c.want) << c.name;
}

// The rows show that markers are case-insensitive, accept tabs and newlines, lose leading zeros,
// keep overlong digits as text and map non-ASCII digits to ASCII. Only the first of several
// markers counts.
TEST(ExtractPage, Markers) {
  struct Case {
    std::string text;
    std::optional<PageNumber> want;
  };
  const Case cases[] = {
      {"[Page 12] text", "12"},
      {"x [page 12]", "12"},
      {"[PAGE\t3]", "3"},
      {"[Page\n5]", "5"},
      {"[Page 007]", "7"},
      {"[Page 000]", "0"},
      {"[Page12]", std::nullopt},
      {"a [Page 3] b [Page 4]", "3"},
      {"no marker", std::nullopt},
      {"[Page 99999999999999999999999999]", "99999999999999999999999999"},
      {"[Page \u0663]", "3"},  // Arabic-Indic digit three
  };
  for (const Case& c : cases) EXPECT_EQ(extract_page(c.text), c.want) << c.text;
}

// A line number is split off only when the text after the last colon is one or more ASCII digits.
// Drive letters, URL ports, a trailing colon and "1x" therefore leave the label whole.
TEST(SplitSourceLabel, LineOnlyWhenDigits) {
  struct Case {
    std::string label;
    std::string path;
    std::optional<std::string> line;
  };
  const Case cases[] = {
      {"docs/a.md:42", "docs/a.md", "42"},
      {"docs/a.md", "docs/a.md", std::nullopt},
      {"C:/docs/a.pdf", "C:/docs/a.pdf", std::nullopt},
      {"C:/docs/a.pdf:3", "C:/docs/a.pdf", "3"},
      {"https://example.org/page", "https://example.org/page", std::nullopt},
      {"https://example.org:8080/a.pdf:12", "https://example.org:8080/a.pdf", "12"},
      {"notes.txt:", "notes.txt:", std::nullopt},
      {"a.txt:1x", "a.txt:1x", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto [path, line] = split_source_label(c.label);
    EXPECT_EQ(path, c.path) << c.label;
    EXPECT_EQ(line, c.line) << c.label;
  }
  // The fallback keeps only the file name plus any line suffix.
  EXPECT_EQ(_fallback_label("docs/guide/setup.md:42"), "setup.md:42");
  EXPECT_EQ(_fallback_label("/data/notes.txt"), "notes.txt");
  EXPECT_EQ(_fallback_label("C:/docs/a.pdf"), "a.pdf");
  EXPECT_EQ(_fallback_label("https://example.org/wiki/Page"), "Page");
}

// This record's inline label is "[Alder & Birch, 2021]", and the marker tests below reuse it.
const CitationMeta ALDER{{"author", "Alder, Rowan and Birch, Hazel"}, {"year", "2021"},
                         {"title", "Reading Trees"}};

// Label 1 finds its metadata by the path before ":10" and takes page 4 from chunk 1. Label 2 has
// no metadata, so it falls back to "roots.md:4". Only label 1 adds a reference line, keyed without
// the page.
TEST(FormatInlineCitations, WorkedExample) {
  const std::string out = format_inline_citations(
      "Trees grow slowly [1], and roots spread [2].", {"docs/alder2021.pdf:10", "notes/roots.md:4"},
      {{"docs/alder2021.pdf", ALDER}}, {"[Page 4]\nTrees...", "roots"});
  EXPECT_EQ(out,
            "Trees grow slowly [Alder & Birch, 2021, p.4], and roots spread [roots.md:4].\n\n"
            "References:\n"
            "  [Alder & Birch, 2021] Alder, R., Birch, H. (2021) Reading Trees.\n");
}

// Markers with no label stay as written. This covers "[0]", out-of-range numbers, "[K1]" and
// numbers over 18 digits, while "[01]" is read as 1. An empty record under the exact path blocks
// the file-name lookup, so that label falls back too.
TEST(FormatInlineCitations, MarkersAndMerging) {
  struct Case {
    const char* name;
    std::string answer;
    std::vector<std::string> labels;
    CitationMap meta;
    std::vector<std::string> chunks;
    std::string want;
  };
  // Every row that resolves metadata expects this same single reference block appended to the
  // answer.
  const std::string refs = "\n\nReferences:\n  [Alder & Birch, 2021] Alder, R., Birch, H. (2021) Reading Trees.\n";
  const Case cases[] = {
      {"no labels: unchanged", "See [1].", {}, {{"a.pdf", ALDER}}, {}, "See [1]."},
      {"no metadata: file labels, no references", "A [1] B [2] C [3]", {"x/a.md:3", "b.txt"}, {}, {},
       "A [a.md:3] B [b.txt] C [3]"},
      {"zero, out of range, keyword and leading zeros", "[0] [5] [K1] [01] [1]", {"a.pdf:1"},
       {{"a.pdf", ALDER}}, {}, "[0] [5] [K1] [Alder & Birch, 2021] [Alder & Birch, 2021]" + refs},
      {"overlong marker names no entry", "[100000000000000000000000000000001] [1]", {"a.pdf"},
       {{"a.pdf", ALDER}}, {}, "[100000000000000000000000000000001] [Alder & Birch, 2021]" + refs},
      {"same file, two pages, one reference", "[1] [2]", {"a.pdf:1", "a.pdf:9"}, {{"a.pdf", ALDER}},
       {"[Page 4] x", "[Page 9] y"}, "[Alder & Birch, 2021, p.4] [Alder & Birch, 2021, p.9]" + refs},
      {"chunk texts shorter than labels", "[1] [2]", {"a.pdf:1", "a.pdf:9"}, {{"a.pdf", ALDER}},
       {"[Page 4] x"}, "[Alder & Birch, 2021, p.4] [Alder & Birch, 2021]" + refs},
      {"lookup by file name", "[1]", {"elsewhere/a.pdf:2"}, {{"docs/a.pdf", ALDER}}, {},
       "[Alder & Birch, 2021]" + refs},
      {"empty record under the exact key: file label", "[1]", {"docs/a.pdf:2"},
       {{"docs/a.pdf", {}}, {"other/a.pdf", ALDER}}, {}, "[a.pdf:2]"},
      {"title and doi only: file label", "[1]", {"a.pdf"}, {{"a.pdf", {{"title", "T"}, {"doi", "d"}}}},
       {}, "[a.pdf]"},
      {"references without markers", "No markers.", {"a.pdf"}, {{"a.pdf", ALDER}}, {},
       "No markers." + refs},
      {"drive-letter path stays whole", "[1]", {"C:/docs/a.pdf"}, {{"C:/docs/a.pdf", ALDER}}, {},
       "[Alder & Birch, 2021]" + refs},
      {"URL label keeps its colon", "[1]", {"https://example.org/a.pdf:7"},
       {{"https://example.org/a.pdf", ALDER}}, {}, "[Alder & Birch, 2021]" + refs},
      {"replacement text is literal", "[1]", {"a\\1$0.md"}, {}, {}, "[a\\1$0.md]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_inline_citations(c.answer, c.labels, c.meta, c.chunks), c.want) << c.name;
  }
}

TEST(FormatInlineCitations, SameShortFormAndYearShareOneReference) {
  const CitationMeta first{{"author", "Alder, Rowan"}, {"year", "2021"}, {"title", "First"}};
  const CitationMeta second{{"author", "Alder, Iris"}, {"year", "2021"}, {"title", "Second"}};
  const std::string out =
      format_inline_citations("[1] [2]", {"a.pdf", "b.pdf"}, {{"a.pdf", first}, {"b.pdf", second}});
  // Two different works share the reference label "[Alder, 2021]". Only the first one's entry is
  // listed, so "Second" never appears.
  EXPECT_EQ(out, "[Alder, 2021] [Alder, 2021]\n\nReferences:\n  [Alder, 2021] Alder, R. (2021) First.\n");
}

}  // namespace
}  // namespace zirn
