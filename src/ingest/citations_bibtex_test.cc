/*
 * Table-driven tests for three parts of the citations library: BibTeX parsing, metadata from file
 * names, and matching bib entries to file paths. Each row pairs an input with the exact expected
 * result, compared as whole vectors or maps, so a stray, missing or renamed field fails the row,
 * and the row's name or argument labels the failure. Several rows pin down scanner quirks, such as
 * a one-line entry swallowing the next one. A separate test checks that very long and hostile .bib
 * text still parses quickly and keeps later fields.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/citations.h"

namespace zirn {
namespace {

struct BibCase {
  const char* name;
  std::string text;
  std::vector<CitationMeta> want;
};

TEST(ParseBibtex, EntriesAndFieldRules) {
  // Types are lower-cased while keys are only trimmed, field names match regardless of case, and
  // fields outside the fixed list, such as month, are dropped. In the one-line case the first "}"
  // that starts a line comes after entry b, so a's body holds b's fields and b is never scanned on
  // its own. In the comment case the key runs from "hello" to the first comma, inside b's header.
  const BibCase cases[] = {
      {"typical entry",
       "@Article{Lindqvist2019,\n"
       "  Author = {Lindqvist, Maja and Okafor, Chidi},\n"
       "  title = \"A {Study} of \\& Things 50\\%\",\n"
       "  year = 2019,\n"
       "  month = jan\n"
       "}\n",
       {{{"key", "Lindqvist2019"},
         {"type", "article"},
         {"author", "Lindqvist, Maja and Okafor, Chidi"},
         {"title", "A Study of & Things 50%"},
         {"year", "2019"}}}},
      {"no author or title is dropped; an empty author is kept",
       "@misc{a,\n year = 2001\n}\n@misc{b,\n author = {}\n}\n",
       {{{"key", "b"}, {"type", "misc"}, {"author", ""}}}},
      {"later field wins",
       "@book{k,\n title = {One},\n title = {Two}\n}\n",
       {{{"key", "k"}, {"type", "book"}, {"title", "Two"}}}},
      {"same key twice gives two records",
       "@misc{k,\n title={A}\n}\n@misc{k,\n title={B}\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "A"}}, {{"key", "k"}, {"type", "misc"}, {"title", "B"}}}},
      {"bare number takes the digits only",
       "@misc{k,\n title={T},\n year = 2019a\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "T"}, {"year", "2019"}}}},
      {"two nested brace levels drop the field",
       "@misc{k,\n author={Alder, Rowan},\n title = {A {B {C}} D}\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"author", "Alder, Rowan"}}}},
      {"one-line entry absorbs the next entry",
       "@misc{a, title={X}}\n@article{b,\n author = {Y},\n title={Z},\n year = 2020\n}\n",
       {{{"key", "a"}, {"type", "misc"}, {"title", "Z"}, {"author", "Y"}, {"year", "2020"}}}},
      {"comment without a comma absorbs the next entry",
       "@comment{hello}\n@article{k1,\n title={T}\n}\n",
       {{{"key", "hello}\n@article{k1"}, {"type", "comment"}, {"title", "T"}}}},
      {"closing brace after blank lines and spaces",
       "@misc{k,\n title={T}\n\n\n    }\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "T"}}}},
      {"CR LF line ends",
       "@misc{k,\r\n  title = {T},\r\n  year = 1999\r\n}\r\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "T"}, {"year", "1999"}}}},
      {"value spanning lines keeps its line break",
       "@misc{k,\n title = {First line\n    second}\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "First line\n    second"}}}},
      {"concatenation keeps the first quoted piece",
       "@misc{k,\n title = \"A\" # \"B\"\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"title", "A"}}}},
      {"key spans whitespace and is trimmed",
       "@InProceedings { my key ,\n title={T}\n}\n",
       {{{"key", "my key"}, {"type", "inproceedings"}, {"title", "T"}}}},
      {"accent command keeps its backslash",
       "@misc{k,\n author = {G{\\\"o}del, Kurt}\n}\n",
       {{{"key", "k"}, {"type", "misc"}, {"author", "G\\\"odel, Kurt"}}}},
      {"entry without a comma is not found", "@misc{k\n title={T}\n}\n", {}},
      {"closing brace sharing a line is not found", "@misc{k, title={T}}", {}},
      {"empty text", "", {}},
  };
  for (const BibCase& c : cases) {
    // Comparing whole vectors checks record count, order and every field at once; the case name
    // tells which row failed.
    EXPECT_EQ(parse_bibtex(c.text), c.want) << c.name;
  }
}

// Exports carry abstracts of many kilobytes; the fields after one must not be
// lost, and a hostile file must not take long.
TEST(ParseBibtex, LongValuesAndHostileInput) {
  // Each sentence is 25 characters, so the abstract is about 125,000 characters with 5000
  // single-level brace pairs; the title and year after it must survive.
  std::string abstract;
  for (int sentence = 0; sentence < 5000; ++sentence) abstract += "Words {of} the abstract. ";
  const std::string text = "@article{big,\n abstract = {" + abstract + "},\n title = {Kept},\n year = 2021\n}\n";
  const std::vector<CitationMeta> records = parse_bibtex(text);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(citation_field(records[0], "title"), "Kept");
  EXPECT_EQ(citation_field(records[0], "year"), "2021");

  std::string hostile;
  // These are 200,000 copies of "@a{k," with no line that starts with "}". Every "@" opens a
  // candidate entry that never closes, and all of them must be rejected without rescanning the
  // rest of the text each time.
  for (int entry = 0; entry < 200000; ++entry) hostile += "@a{k,";
  EXPECT_TRUE(parse_bibtex(hostile).empty());
  // A two-million-character word stands ahead of the field. After a failed field match the parser
  // jumps past the whole word, so the title is still found right after it.
  std::string words(2'000'000, 'x');
  EXPECT_TRUE(parse_bibtex("@misc{k,\n" + words + " title={T}\n}\n").size() == 1);
}

struct FileNameCase {
  const char* argument;
  std::optional<CitationMeta> want;
};

TEST(ExtractFromFilename, NamingHabits) {
  // The arXiv rows take the year from the id's first two digits: 2301 gives 2023 and 0704 gives
  // 2007. An upper-case .PDF gives nothing for an arXiv-style name. In the underscore form,
  // lindqvist_ and McKay_ keep only the year. The compact form accepts any case and capitalises
  // the result, so LINDQVIST2019deep gives Lindqvist and abc3000 gives Abc. Lindqvist_20190 and
  // the .tar.gz name fall to the bare-year rule.
  const FileNameCase cases[] = {
      {"2301.12345v2.pdf", CitationMeta{{"arxiv_id", "2301.12345"}, {"year", "2023"}}},
      {"papers/2301.12345.pdf", CitationMeta{{"arxiv_id", "2301.12345"}, {"year", "2023"}}},
      {"2301.1234.pdf", CitationMeta{{"arxiv_id", "2301.1234"}, {"year", "2023"}}},
      {"0704.0001v1.pdf", CitationMeta{{"arxiv_id", "0704.0001"}, {"year", "2007"}}},
      {"2301.12345.PDF", std::nullopt},
      {"Lindqvist_2019.pdf", CitationMeta{{"author", "Lindqvist"}, {"year", "2019"}}},
      {"Lindqvist_2019_deep_nets.pdf", CitationMeta{{"author", "Lindqvist"}, {"year", "2019"}}},
      {"Lindqvist-et-al-2019.pdf", CitationMeta{{"author", "Lindqvist et al."}, {"year", "2019"}}},
      {"Lindqvist_et_al_2019.txt", CitationMeta{{"author", "Lindqvist et al."}, {"year", "2019"}}},
      {"Lindqvist_et-al_2019", CitationMeta{{"author", "Lindqvist et al."}, {"year", "2019"}}},
      {"lindqvist_2019.pdf", CitationMeta{{"year", "2019"}}},
      {"McKay_2019.pdf", CitationMeta{{"year", "2019"}}},
      {"Lindqvist_20190.pdf", CitationMeta{{"year", "2019"}}},
      {"Lindqvist2019.pdf", CitationMeta{{"author", "Lindqvist"}, {"year", "2019"}}},
      {"LINDQVIST2019deep.PDF", CitationMeta{{"author", "Lindqvist"}, {"year", "2019"}}},
      {"lindqvist2019.txt", CitationMeta{{"year", "2019"}}},
      {"abc3000.pdf", CitationMeta{{"author", "Abc"}, {"year", "3000"}}},
      {"Lindqvist_2019.tar.gz", CitationMeta{{"year", "2019"}}},
      {"report_1999_final.docx", CitationMeta{{"year", "1999"}}},
      {"scan12019.png", CitationMeta{{"year", "2019"}}},
      {"docs/Varga_2020/", CitationMeta{{"author", "Varga"}, {"year", "2020"}}},
      {"1234.pdf", std::nullopt},
      {"notes.txt", std::nullopt},
      {"", std::nullopt},
      {"/", std::nullopt},
  };
  for (const FileNameCase& c : cases) {
    EXPECT_EQ(extract_from_filename(c.argument), c.want) << c.argument;
  }
}

// Builds a minimal article record. An empty author, year or file leaves that field out, while the
// key is always set, even when empty.
CitationMeta entry(std::string key, std::string author = "", std::string year = "",
                   std::string file = "") {
  CitationMeta meta{{"key", std::move(key)}, {"type", "article"}};
  if (!author.empty()) meta["author"] = std::move(author);
  if (!year.empty()) meta["year"] = std::move(year);
  if (!file.empty()) meta["file"] = std::move(file);
  return meta;
}

TEST(MatchBibToFiles, ThreePassesInPriorityOrder) {
  // The file field carries a label, a path and a type separated by colons; its file name
  // varga2020.pdf matches papers/Varga2020.PDF despite the different case.
  const CitationMeta by_file =
      entry("zotero1", "", "", "Full Text PDF:files/12/varga2020.pdf:application/pdf");
  // Pass 2: the key okafor2019 sits inside the stem Okafor2019_slides, compared regardless of
  // case.
  const CitationMeta by_key = entry("okafor2019");
  // Pass 3: the surname Lindqvist, taken before the first comma, and the year 2018 both occur in
  // lindqvist-2018-talk.txt.
  const CitationMeta by_name = entry("unrelated", "Lindqvist, Maja and Okafor, Kwame", "2018");
  // Nothing in the paths fits this entry, so neither it nor a/notes.md appears in the result.
  const CitationMeta unmatched = entry("zzz", "Nobody", "1900");
  const std::vector<std::string> paths = {"a/notes.md", "papers/Varga2020.PDF",
                                          "b/Okafor2019_slides.pdf", "c/lindqvist-2018-talk.txt"};
  const CitationMap map = match_bib_to_files({by_file, by_key, by_name, unmatched}, paths);
  EXPECT_EQ(map, (CitationMap{{"papers/Varga2020.PDF", by_file},
                              {"b/Okafor2019_slides.pdf", by_key},
                              {"c/lindqvist-2018-talk.txt", by_name}}));
}

TEST(MatchBibToFiles, EdgeCases) {
  EXPECT_TRUE(match_bib_to_files({}, {"a.pdf"}).empty());
  EXPECT_TRUE(match_bib_to_files({entry("a")}, {}).empty());

  // Same file name in two folders: the first path takes the file-field entry.
  const CitationMeta named = entry("x", "", "", "varga2020.pdf");
  EXPECT_EQ(match_bib_to_files({named}, {"one/varga2020.pdf", "two/varga2020.pdf"}),
            (CitationMap{{"one/varga2020.pdf", named}}));

  // Two entries naming one file: the later one keeps it, the earlier gets nothing
  // even though its key would fit another file.
  const CitationMeta first = entry("other", "", "", "a.pdf");
  const CitationMeta second = entry("zzz", "", "", "a.pdf");
  EXPECT_EQ(match_bib_to_files({first, second}, {"a.pdf", "other.pdf"}),
            (CitationMap{{"a.pdf", second}}));

  // Shared stems: only the last path of a stem can be matched by key.
  const CitationMeta keyed = entry("varga2020");
  EXPECT_EQ(match_bib_to_files({keyed}, {"varga2020.pdf", "varga2020.txt"}),
            (CitationMap{{"varga2020.txt", keyed}}));

  // The stem may sit inside the key.
  EXPECT_EQ(match_bib_to_files({keyed}, {"x/varga.md"}), (CitationMap{{"x/varga.md", keyed}}));

  // Surname of "Given Last and Given Last" is the last word before the first comma.
  const CitationMeta given_first = entry("k1", "Marta Varga and Kwame Okafor", "2019");
  // With no comma in the list, the whole list stands before it, and its last word, Okafor, is the
  // surname.
  EXPECT_EQ(match_bib_to_files({given_first}, {"varga_2019.pdf", "okafor_2019.pdf"}),
            (CitationMap{{"okafor_2019.pdf", given_first}}));

  // Plain substring tests: "li" and "2019" both occur in this name.
  const CitationMeta li = entry("k2", "Li, Wei", "2019");
  EXPECT_EQ(match_bib_to_files({li}, {"english_notes_2019.pdf"}),
            (CitationMap{{"english_notes_2019.pdf", li}}));

  // No surname, no year, or an empty key: never matched by those passes.
  EXPECT_TRUE(match_bib_to_files({entry("k3", ", Marta", "2019"), entry("k4", "Varga")},
                                 {"varga_2019.pdf"})
                  .empty());
  EXPECT_TRUE(match_bib_to_files({entry("")}, {"anything.pdf"}).empty());
}

}  // namespace
}  // namespace zirn
