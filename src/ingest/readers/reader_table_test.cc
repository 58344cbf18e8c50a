/*
 * Tests the reader table end to end, with every file written by FileMaker. They cover dispatch by
 * suffix and its case, the table's contents and the support report, and one table of broken inputs
 * run against eight reader families under caps set through environment variables. A final test
 * compares reads made on several threads with the same reads made one at a time.
 */
#include "ingest/readers/reader_table.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "ingest/readers/document_readers.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn::readers {
namespace {

using testing::FileMaker;

// The names probe case folding: "notes.MD" is read yet keeps the tag "MD". They also probe
// dotfiles: "local.env" is read while ".env" and ".gitignore" alone are unsupported. Finally they
// probe names that no reader takes, such as "archive.tar.gz", "Makefile" and "slides.ppt".
TEST(ReadFile, DispatchesBySuffix) {
  struct Case {
    const char* name;
    std::string_view bytes;
    std::string_view text;
    std::string_view tag;
  };
  const Case cases[] = {
      {"REPORT.PDF", "%PDF-1.4", "", "pdf_error: could not open the PDF document"},
      {"notes.MD", "# Notes", "# Notes", "MD"},
      {"page.HTM", "<b>bold</b> &amp; more", "bold & more", "html"},
      {"index.html", "", "", "html"},
      {"INDEX.HTML", "", "", "HTML"},
      {"tags.html", "<p> </p>", "", "html"},
      {"local.env", "A=1", "A=1", "env"},
      {".env", "A=1", "", "unsupported"},
      {".gitignore", "build/", "", "unsupported"},
      {"x.gitignore", "build/", "build/", "gitignore"},
      {"Makefile", "all:", "", "unsupported"},
      {"archive.tar.gz", "x", "", "unsupported"},
      {"slides.ppt", "x", "", "unsupported"},
      {"data.tsv", "a\tb\n", "a | b", "csv"},
      {"data.json", "{\"a\": 1}", "a: 1", "json"},
      {"data.yml", "a: 1", "a: 1", "yaml"},
      {"data.toml", "a = 1", "a: 1", "toml"},
      {"data.xml", "<a>1</a>", "a: 1", "xml"},
      {"talk.vtt", "WEBVTT\n\nhi", "hi", "vtt"},
      {"photo.JPG", "x", "", "image_error: not an image file of a known format"},
      {"mail.eml", "x", "x", "eml"},
      {"bundle.zip", "x", "", "zip_error: File is not a zip file"},
  };
  FileMaker files;
  for (const Case& c : cases) {
    const ReadResult got = read_file(files.make(c.name, c.bytes));
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_EQ(got.tag, c.tag) << c.name;
  }
  // A missing HTML file gives empty text, so the HTML branch keeps _read_text's "read_error"
  // instead of stripping.
  EXPECT_EQ(read_file(files.path("missing.html")), (ReadResult{"", "read_error"}));
}

// These nine structured text suffixes are also in TEXT_EXTENSIONS, yet each must resolve through
// the table. The test also checks that every table suffix is known to ALL_EXTENSIONS.
TEST(ReadFile, TableBindsTheTextSuffixesWithReadersOfTheirOwn) {
  EXPECT_EQ(READERS().size(), 32u);
  for (const char* suffix : {".csv", ".tsv", ".json", ".xml", ".yaml", ".yml", ".toml", ".srt", ".vtt"}) {
    EXPECT_TRUE(TEXT_EXTENSIONS.contains(suffix)) << suffix;
    EXPECT_NE(find_reader(suffix), nullptr) << suffix;
  }
  for (const ReaderEntry& entry : READERS()) EXPECT_TRUE(ALL_EXTENSIONS.contains(entry.suffix)) << entry.suffix;
  EXPECT_EQ(find_reader(".ppt"), nullptr);
  EXPECT_EQ(find_reader(".html"), nullptr);
}

TEST(SupportedFormats, EverySuffixButPptWithAStatus) {
  const SupportedFormats formats = get_supported_formats();
  std::map<std::string, std::string> by_suffix(formats.begin(), formats.end());
  EXPECT_EQ(formats.size(), 72u);
  // The map holding 72 keys from 72 pairs shows that no suffix appears twice in the report.
  EXPECT_EQ(by_suffix.size(), 72u);
  EXPECT_EQ(by_suffix.count(".ppt"), 0u);
  for (const std::string_view suffix : TEXT_EXTENSIONS) {
    EXPECT_EQ(by_suffix[std::string(suffix)], "supported") << suffix;
  }
  for (const auto& [suffix, status] : formats) {
    EXPECT_TRUE(status.starts_with("supported") || status.starts_with("needs: ")) << suffix;
    EXPECT_TRUE(ALL_EXTENSIONS.contains(suffix)) << suffix;
  }
  // A reader that is not built answers with the status the report gives.
  FileMaker files;
  // Each reader whose build flag is off must answer a read with exactly the report's "needs: ..."
  // status as its tag. Readers that are built are skipped.
  for (const ReaderEntry& entry : READERS()) {
    const std::string& status = by_suffix[std::string(entry.suffix)];
    if (!status.starts_with("needs: ")) continue;
    EXPECT_EQ(read_file(files.make("x" + std::string(entry.suffix), "x")).tag, status) << entry.suffix;
  }
}

// Writes depth opens and then depth closes; nested("[", "]", 2) gives "[[]]".
std::string nested(std::string_view open, std::string_view close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Anchor a holds nine items, and each of b through i lists nine aliases of the level before. That
// makes i expand to 9^9 = 387,420,489 items from a few hundred bytes.
std::string yaml_laughs() {
  std::string yaml = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (char level = 'b'; level <= 'i'; ++level) {
    yaml += std::string(1, level) + ": &" + level + " [" + std::string(1, '*') + static_cast<char>(level - 1);
    for (int i = 1; i < 9; ++i) yaml += std::string(", *") + static_cast<char>(level - 1);
    yaml += "]\n";
  }
  return yaml;
}

// The entity l0 is 30 characters, and each of l1 through l9 names the entity before it ten times.
// So &l9; expands to 30 × 10^9 characters.
std::string xml_laughs() {
  std::string xml = "<!DOCTYPE r [<!ENTITY l0 \"lollollollollollollollollollol\">";
  for (int level = 1; level <= 9; ++level) {
    xml += "<!ENTITY l" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) xml += "&l" + std::to_string(level - 1) + ";";
    xml += "\">";
  }
  return xml + "]><r>&l9;</r>";
}

// Every reader of this library against the same broken inputs: a missing
// file, a directory, a FIFO (which must not block), an empty file, content
// that is no such document, a file over the size cap, and a bomb (a small
// file that expands past a bound). Readers with an error tag of their own
// carry the failure's message after it; the others report "read_error" or
// fall back to plain text.
TEST(ReadFile, FailureTableAcrossReaders) {
  using namespace std::string_view_literals;
  struct Family {
    const char* suffix;
    std::string_view error;  // "read_error", or the prefix before a message
    std::string_view empty_tag;
    std::string_view garbage;
    std::string_view garbage_text;
    std::string_view garbage_tag;  // a prefix
    std::string bomb;
    std::string_view bomb_tag;  // a prefix; the text is empty, or the bomb itself for plain-text fallbacks
  };
  // Each family names the tag prefix for an empty file, a garbage input with its expected text,
  // and a bomb. An HTML or SRT bomb of 5000 bytes, for example, already passes the 4096-byte text
  // cap set below.
  const Family families[] = {
      {".txt", "read_error", "txt", "\xFF\xFE\x00"sv, "\xEF\xBF\xBD", "txt", std::string(3000, '\xE9'), "read_error"},
      {".html", "read_error", "html", "<<<>>>", ">>", "html", std::string(5000, 'a'), "read_error"},
      {".json", "json_error: ", "json_error: Expecting value", "{nope", "", "json_error: Expecting property name",
       nested("[", "]", 5000), "json_error: nesting deeper than 1000 levels"},
      {".yaml", "read_error", "yaml", "a: [1", "a: [1", "yaml", yaml_laughs(), "yaml"},
      {".xml", "xml_error: ", "xml_error: no element found", "<a></b>", "", "xml_error: mismatched tag",
       xml_laughs(), "xml_error: text longer than the reader limit of 4096 bytes"},
      {".toml", "read_error", "toml", "= 1", "= 1", "toml", "x = " + nested("[", "]", 300), "toml"},
      {".csv", "csv_error: ", "csv_empty", "\x00\x01\x02"sv, "\x00\x01\x02"sv, "csv", std::string(200000, 'x'),
       "csv_error: field larger than field limit"},
      {".srt", "read_error", "srt", "\xFF\xFE-\x00-\x00>\x00"sv, "", "srt", std::string(5000, 'a'), "read_error"},
  };
  FileMaker files;
  for (const Family& f : families) {
    const std::string suffix = f.suffix;
    const std::string dir = files.path("dir" + suffix);
    std::filesystem::create_directory(dir);
    const std::string fifo = files.path("fifo" + suffix);
    // The ASSERT ends the test when the system cannot make a FIFO, since the checks below depend
    // on one existing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string big = files.make("big" + suffix, std::string(65, 'a'));
    const std::pair<std::string, std::string_view> broken[] = {
        {files.path("missing" + suffix), "[Errno 2] No such file or directory"},
        {dir, "[Errno 21] Is a directory"},
        {fifo, "not a regular file"},
        {big, "file larger than the reader limit of 64 bytes"},
    };
    // A 64-byte cap makes the 65-byte "big" file exactly one byte over the limit.
    zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_FILE_BYTES", "64");
    for (const auto& [path, message] : broken) {
      const ReadResult got = read_file(path);
      EXPECT_EQ(got.text, "") << path;
      // Families that report "read_error" are checked only on that tag. The others must carry the
      // OS or limit message after their prefix, for example "json_error: [Errno 2] No such file or
      // directory".
      const std::string want = f.error == "read_error" ? std::string(f.error) : std::string(f.error) + std::string(message);
      EXPECT_TRUE(got.tag.starts_with(want)) << path << " -> " << got.tag;
    }
    const ReadResult empty = read_file(files.make("empty" + suffix, ""));
    EXPECT_EQ(empty.text, "") << suffix;
    EXPECT_TRUE(empty.tag.starts_with(f.empty_tag)) << suffix << " -> " << empty.tag;
    const ReadResult garbage = read_file(files.make("garbage" + suffix, f.garbage));
    EXPECT_EQ(garbage.text, f.garbage_text) << suffix;
    EXPECT_TRUE(garbage.tag.starts_with(f.garbage_tag)) << suffix << " -> " << garbage.tag;

    zirn::testing::ScopedEnv text_cap("ZIRN_READER_MAX_TEXT_BYTES", "4096");
    // The file-size cap is cleared so that the bomb, which is larger than 64 bytes, is judged by
    // what it expands to rather than refused for its size.
    zirn::testing::ScopedEnv file_cap("ZIRN_READER_MAX_FILE_BYTES", std::nullopt);
    const ReadResult bomb = read_file(files.make("bomb" + suffix, f.bomb));
    // When the bomb's tag is the bare suffix (yaml, toml), the reader fell back to plain text, and
    // its text must then be the bomb's own bytes.
    const bool plain_fallback = f.bomb_tag == suffix.substr(1);
    EXPECT_EQ(bomb.text, plain_fallback ? f.bomb : "") << suffix;
    EXPECT_TRUE(bomb.tag.starts_with(f.bomb_tag)) << suffix << " -> " << bomb.tag;
  }
}

// Readers share only start-up state (tables, compiled patterns), so files
// read on several threads at once come out as they do one at a time.
TEST(ReadFile, ConcurrentReadsAgree) {
  // The inputs include values a reader might interpret: "yes", hex, dates, a ';' delimiter, an
  // HTML entity and a Latin-1 byte.
  FileMaker files;
  const std::vector<std::string> paths = {
      files.make("a.yaml", "a: yes\nb: 0x10\nc: 2024-01-05\n"), files.make("b.json", "{\"k\": [1.5, true]}"),
      files.make("c.csv", "x;y\n1;2\n"),                     files.make("d.html", "<b>&copy;</b> x"),
      files.make("e.xml", "<r><t>v</t></r>"),                   files.make("f.toml", "t = 1979-05-27\n"),
      files.make("g.srt", "1\n00:01 --> 00:02\nhi\n"),        files.make("h.txt", "caf\xE9"),
  };
  std::vector<ReadResult> expected;
  for (const std::string& path : paths) expected.push_back(read_file(path));
  std::vector<std::vector<ReadResult>> got(8);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < got.size(); ++t) {
    // Each thread appends only to its own vector, so no result slot is written by two threads.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (const std::string& path : paths) got[t].push_back(read_file(path));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::vector<ReadResult>& results : got) {
    // Every round reads the paths in the same order, so result i belongs to path i % 8.
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], expected[i % paths.size()]);
  }
}

}  // namespace
}  // namespace zirn::readers
