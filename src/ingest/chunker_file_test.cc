/*
 * Exercises the chunker end to end on files written into a TempDir: chunk_file's record ids,
 * titles and start lines, chunk_directory's walk order, console skip lines, thread-count
 * independence and citation map, _build_citations' .bib reading, and chunk_web_page's record form.
 * Record ids are the eight-character path hash, the file name and the chunk index joined by
 * colons, so the tests rebuild expected ids from _file_hash. Console output is checked by
 * capturing stdout around a call, because skip reasons are only printed, never returned.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/files.h"
#include "ingest/chunker.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/readers/pdf_test_writer.h"
#include "ingest/readers/registry.h"
#include "ingest/readers/test_ooxml_files.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

// Parent folders are created first so nested tree paths can be written in one call; binary mode
// keeps CR LF bytes exactly as given, which the .eml and .bib cases rely on.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gives `count` copies of "word" joined by single spaces, e.g. words(3) is "word word word", and
// an empty string for zero; used to size paragraphs so texts split into several chunks.
std::string words(int count) {
  std::string out;
  for (int idx = 0; idx < count; ++idx) out += idx ? " word" : "word";
  return out;
}

// The hash is taken over the path string as spelled, not the file contents, so these expectations
// hold without any file on disk.
TEST(FileHash, FirstEightHexOfMd5) {
  EXPECT_EQ(_file_hash("docs/notes.md"), "d9c888e8");
  EXPECT_EQ(_file_hash("notes.md"), "db235fc9");
}

// Thirty paragraphs of about thirty words each make the text long enough for at least two chunks;
// every record must carry the file name alone as title, the source name given, and no mtime, since
// read_and_chunk always passes std::nullopt for it.
TEST(ChunkFile, RecordsIdsAndLines) {
  TempDir tmp;
  const fs::path notes = tmp.path() / "docs" / "notes.md";
  std::string text = "# Title\n\nfirst paragraph line one\nline two\n\n";
  for (int para = 0; para < 30; ++para) text += "paragraph " + std::to_string(para) + " " + words(30) + ".\n\n";
  write(notes, text);
  const std::string path = notes.string();
  const std::vector<ChunkRecord> records = chunk_file(path, "my-source");
  ASSERT_GE(records.size(), 2u);
  const std::string hash = _file_hash(path);
  for (std::size_t idx = 0; idx < records.size(); ++idx) {
    const ChunkRecord& record = records[idx];
    EXPECT_EQ(record.doc_id, hash + ":notes.md:" + std::to_string(idx));
    EXPECT_EQ(record.title, "notes.md");
    EXPECT_EQ(record.source_file, path);
    EXPECT_EQ(record.source_name, "my-source");
    EXPECT_FALSE(record.file_mtime.has_value());
  }
  // Lines count from 1, and the first chunk begins at the heading.
  EXPECT_EQ(records[0].line, 1);
  // Each later chunk starts on the line of its overlap (a whole, unique
  // paragraph here), after the context line naming "Title".
  for (std::size_t idx = 1; idx < records.size(); ++idx) {
    // rfind with position 0 is a prefix test: every later chunk must open with the context line.
    ASSERT_EQ(records[idx].text.rfind("[Context: Title]\n\n", 0), 0u) << records[idx].text;
    // The body is the first paragraph after the context line, cut at the next blank-line
    // separator; because each paragraph is unique, finding it in the source text locates the
    // chunk's start.
    std::string body = records[idx].text.substr(records[idx].text.find("\n\n") + 2);
    body = body.substr(0, body.find("\n\n"));
    const std::size_t offset = text.find(body);
    ASSERT_NE(offset, std::string::npos);
    EXPECT_EQ(*records[idx].line, 1 + std::count(text.begin(), text.begin() + static_cast<long>(offset), '\n'));
  }
  // Chunking the same file again must give equal records, so ids and lines don't depend on run
  // state.
  EXPECT_EQ(chunk_file(path, "my-source"), records);
}

// The "./" spelling names the same file but hashes a different string, so its doc_id differs while
// its title is still "notes.md"; blank text, an extension no reader admits and a missing file all
// give empty results, while only a path that isn't valid UTF-8 throws.
TEST(ChunkFile, PathSpellingsAndEmptyFiles) {
  TempDir tmp;
  write(tmp.path() / "docs" / "notes.md", "hello there\n");
  write(tmp.path() / "blank.txt", " \t\n\n  \n");
  write(tmp.path() / "data.xyz", "not admitted\n");
  write(tmp.path() / "a:b.txt", "colons\n");

  const std::string plain = (tmp.path() / "docs/notes.md").string();
  const std::string dotted = (tmp.path() / "./docs/notes.md").string();
  const std::vector<ChunkRecord> first = chunk_file(plain, "s");
  const std::vector<ChunkRecord> second = chunk_file(dotted, "s");
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(first[0].doc_id, second[0].doc_id);
  EXPECT_EQ(second[0].source_file, dotted);
  EXPECT_EQ(second[0].title, "notes.md");

  EXPECT_TRUE(chunk_file((tmp.path() / "blank.txt").string(), "s").empty());
  EXPECT_TRUE(chunk_file((tmp.path() / "data.xyz").string(), "s").empty());
  EXPECT_TRUE(chunk_file((tmp.path() / "missing.txt").string(), "s").empty());
  const std::string colon_path = (tmp.path() / "a:b.txt").string();
  // Ids are plain concatenation, so a colon in the file name stays inside the id and the id can't
  // be split on ':' into three fields.
  EXPECT_EQ(chunk_file(colon_path, "s").at(0).doc_id, _file_hash(colon_path) + ":a:b.txt:0");
  EXPECT_THROW(chunk_file((tmp.path() / "bad\xff.txt").string(), "s"), std::invalid_argument);
}

// Records come in walk order, and the .bib is chunked as text like any other file; node_modules
// and the name with a 0xff byte give nothing.
TEST(ChunkDirectory, WalkOrderAndEmptyInputs) {
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  write(root / "b.txt", "bee\n");
  write(root / "a.txt", "ay\n");
  write(root / "sub" / "c.md", "see\n");
  write(root / "node_modules" / "x.md", "skipped\n");
  write(root / "refs.bib", "@misc{k,\n title={T}\n}\n");
  write(root / std::string("bad\xff.txt"), "skipped\n");

  // With or without a trailing slash, the walk must report the same source paths.
  for (const std::string& spelling : {root.string(), root.string() + "/"}) {
    const DirectoryChunks chunks = chunk_directory(spelling, "src");
    std::vector<std::string> sources;
    for (const ChunkRecord& record : chunks.records) sources.push_back(*record.source_file);
    // Sorted order: a.txt, b.txt, refs.bib, then the nested sub/c.md.
    EXPECT_EQ(sources, (std::vector<std::string>{root.string() + "/a.txt", root.string() + "/b.txt",
                                                 root.string() + "/refs.bib", root.string() + "/sub/c.md"}))
        << spelling;
  }
  // A path that doesn't exist and a regular file given as the folder both give no records and no
  // citations rather than an error.
  for (const std::string& empty : {(tmp.path() / "missing").string(), (root / "a.txt").string()}) {
    const DirectoryChunks chunks = chunk_directory(empty, "src");
    EXPECT_TRUE(chunks.records.empty() && chunks.citations.empty()) << empty;
  }
  fs::create_directory(tmp.path() / "empty");
  EXPECT_TRUE(chunk_directory((tmp.path() / "empty").string(), "src").records.empty());
}

// The paragraph count (file * 7 + dir) % 40 + 1 runs from 1 to 40, e.g. file 5 in folder 3 gets
// 39, so file sizes differ and chunk_all's largest-first schedule differs from walk order;
// outcomes are stored by file index, so records must still match the single-threaded run.
TEST(ChunkDirectory, ParallelChunkingKeepsOrderAndIds) {
  TempDir tmp;
  for (int dir = 0; dir < 12; ++dir) {
    for (int file = 0; file < 15; ++file) {
      std::string text;
      for (int para = 0; para < (file * 7 + dir) % 40 + 1; ++para) {
        text += "Paragraph " + std::to_string(para) + " of Alice Walker in folder " + std::to_string(dir) +
                " with a few more plain words to count.\n\n";
      }
      write(tmp.path() / ("d" + std::to_string(dir)) / ("f" + std::to_string(file) + ".txt"), text);
    }
  }
  const DirectoryChunks single = chunk_directory(tmp.path().string(), "s");
  const DirectoryChunks parallel = chunk_directory(tmp.path().string(), "s", {.threads = 4});
  // 180 files give at least 180 records; more than that shows some files split into several
  // chunks.
  ASSERT_GT(single.records.size(), 180u);
  EXPECT_EQ(parallel.records, single.records);
  EXPECT_EQ(parallel.citations, single.citations);
}

// A tree of every common kind: PDFs of one to many pages, HTML, Markdown,
// e-mail, a Word file, a large text, blank and broken files, a .bib, files
// named by author and year, nested and skipped folders. Every thread count
// must give the single-threaded records (ids, texts, lines, order) and map.
void write_mixed_tree(const fs::path& root) {
  // 900 two-line paragraphs whose word counts cycle from 0 to 69, so chunk boundaries and line
  // numbers vary through the text.
  std::string long_text;
  for (int para = 0; para < 900; ++para) {
    long_text += "Section " + std::to_string(para) + " by Maria Lopez, line one\nline two " + words(para % 70) +
                 ".\n\n";
  }
  std::vector<readers::testing::PdfPage> many_pages;
  for (int page = 0; page < 40; ++page) many_pages.push_back({"Page text " + std::to_string(page), words(60)});
  write(root / "Lindqvist_2019.pdf", readers::testing::make_pdf(many_pages));
  write(root / "short.pdf", readers::testing::make_pdf({{"A single Oslo page"}}));
  // A PDF header with no body gives a reader error status and no records.
  write(root / "broken.pdf", "%PDF-1.4 not really");
  write(root / "big.txt", long_text);
  write(root / "blank.md", "\n \n");
  write(root / "page.html", "<html><body><h1>Greta Holm</h1><p>" + words(900) + "</p></body></html>");
  write(root / "refs.bib", "@article{Lindqvist2019,\n  author = {Lindqvist, Maja},\n  title = {Roots},\n"
                           "  year = 2019\n}\n");
  write(root / "mail" / "note.eml",
        "From: Ada <ada@example.org>\r\nSubject: Budget\r\n\r\nThe Budget for Bergen " + words(300) + "\r\n");
  readers::testing::write_zip((root / "mail" / "Okafor-2021.docx").string(),
                              readers::testing::docx_members(readers::testing::w_p("Soil of Lagos " + words(700))));
  // Thirty notes spread over d0 to d3 by file % 4, with file * 3 % 23 + 1 paragraphs each; file
  // 0's paragraphs hold no extra words.
  for (int file = 0; file < 30; ++file) {
    std::string text;
    for (int para = 0; para < file * 3 % 23 + 1; ++para) text += "Note " + std::to_string(para) + " " + words(file * 9) + "\n\n";
    write(root / ("d" + std::to_string(file % 4)) / ("n" + std::to_string(file) + ".md"), text);
  }
  write(root / "d1" / "deeper" / "Varga2020.txt", long_text.substr(0, 20000));
  // The walk is expected to pass over the build folder, so this file never reaches a reader.
  write(root / "build" / "skipped.txt", "never read\n");
}

// Every file that gives no records says why on the console, in walk order;
// a single file does too.
TEST(ChunkDirectory, SkippedFilesPrintTheReadersStatus) {
  // Each case has a different reason path: a "_empty" tag and the error or "needs: " tags pass
  // is_status_tag, while the blank Markdown has only a format tag and so reports "no text".
  TempDir tmp;
  const fs::path root = tmp.path() / "skips";
  write(root / "a_empty.csv", "");
  write(root / "b_blank.md", "\n \n");
  write(root / "c_kept.txt", "kept text\n");
  write(root / "d_broken.docx", "not a zip");
  write(root / "e_broken.pdf", "%PDF-1.4 not really");
  write(root / "f_blank.png", readers::encode_image(readers::Image(120, 80, 1), readers::ImageFormat::png));
  write(root / "g_blob.bin", "\x7f" "ELF");
  // A link to a file that doesn't exist is reported by the walk itself, not by a reader.
  fs::create_symlink(root / "gone.md", root / "h_dangling.md");
  ::testing::internal::CaptureStdout();
  // Three threads, yet skip lines are printed only after every file is done, walking outcomes in
  // index order, which is what makes the order check below hold.
  const DirectoryChunks chunks = chunk_directory(root.string(), "s", {.threads = 3});
  const std::string output = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(chunks.records.size(), 1u);
  struct Case {
    std::string file;
    std::string reason_start;
  };
  const Case cases[] = {
      {"a_empty.csv", "csv_empty"},
      {"b_blank.md", "no text"},
      {"d_broken.docx", readers::HAS_DOCX ? "docx_error: " : "needs: "},
      {"e_broken.pdf", readers::HAS_PYPDF ? "pdf_error: " : "needs: "},
      {"f_blank.png", readers::HAS_OCR ? "ocr_no_text" : "needs: "},
  };
  // Each case's line must come at or after the previous one, so the cases must stay listed in walk
  // order.
  std::size_t previous = 0;
  for (const Case& c : cases) {
    const std::string line = "  [SKIP] " + (root / c.file).string() + ": " + c.reason_start;
    const std::size_t at = output.find(line);
    ASSERT_NE(at, std::string::npos) << line << "\n" << output;
    EXPECT_GE(at, previous) << c.file;
    previous = at;
  }
  // A file that gave records prints nothing.
  EXPECT_EQ(output.find("c_kept.txt"), std::string::npos) << output;
  // Files no reader is tried on get their line too.
  for (const auto& [file, reason] : {std::pair<std::string, std::string>{"g_blob.bin", "unsupported"},
                                     {"h_dangling.md", "a symbolic link to nothing"}}) {
    const std::string line = "  [SKIP] " + (root / file).string() + ": " + reason + "\n";
    EXPECT_NE(output.find(line), std::string::npos) << line << "\n" << output;
  }

  ::testing::internal::CaptureStdout();
  // chunk_file prints its own skip line, since no walk reports for it.
  EXPECT_TRUE(chunk_file((root / "e_broken.pdf").string(), "s").empty());
  // The file doesn't exist, yet the expected reason is "unsupported".
  EXPECT_TRUE(chunk_file((root / "x.unknown").string(), "s").empty());
  const std::string single = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(single.find("  [SKIP] " + (root / "e_broken.pdf").string() + ": "), std::string::npos) << single;
  EXPECT_NE(single.find("  [SKIP] " + (root / "x.unknown").string() + ": unsupported\n"), std::string::npos)
      << single;
}

// Mixes readers of different speeds and sizes; thread counts up to 64 exceed the file count.
TEST(ChunkDirectory, ParallelRunsGiveTheSingleThreadedResultOnMixedKinds) {
  TempDir tmp;
  const fs::path root = tmp.path() / "mixed";
  write_mixed_tree(root);
  const DirectoryChunks single = chunk_directory(root.string(), "s");
  std::set<std::string> kinds;
  for (const ChunkRecord& record : single.records) kinds.insert(fs::path(*record.source_file).extension().string());
  // Six extensions with both PDF and DOCX readers built, four otherwise.
  EXPECT_GE(kinds.size(), readers::HAS_PYPDF && readers::HAS_DOCX ? 6u : 4u);
  EXPECT_GT(single.records.size(), 100u);
  EXPECT_GE(single.citations.size(), 2u);
  for (const std::size_t threads : {2u, 3u, 4u, 8u, 64u}) {
    const DirectoryChunks parallel = chunk_directory(root.string(), "s", {.threads = threads});
    ASSERT_EQ(parallel.records.size(), single.records.size()) << threads;
    for (std::size_t idx = 0; idx < single.records.size(); ++idx) {
      // Compared record by record so a failure names the first differing index and thread count.
      ASSERT_EQ(parallel.records[idx], single.records[idx]) << threads << " threads, record " << idx;
    }
    EXPECT_EQ(parallel.citations, single.citations) << threads;
  }
}

// A real .bib beside PDFs named by author and year: BibTeX matches win, the
// other files get file-name metadata, the .bib files are chunked as text too.
TEST(ChunkDirectory, CitationMapFromBibAndFileNames) {
  // Every cited file here is a PDF, so without a PDF reader none would have records and the map
  // would be empty.
  if (!readers::HAS_PYPDF) GTEST_SKIP() << "this build has no PDF reader";
  TempDir tmp;
  const fs::path root = tmp.path() / "papers";
  write(root / "Lindqvist_2019.pdf", readers::testing::make_pdf({{"Deep roots of trees"}}));
  write(root / "Okafor-et-al-2021.pdf", readers::testing::make_pdf({{"Soil and water"}}));
  // Expected to get an arxiv_id without the version suffix plus a year, from the file name alone.
  write(root / "2301.01234v2.pdf", readers::testing::make_pdf({{"Preprint on leaves"}}));
  write(root / "notes.md", "plain notes\n");
  // Expected to take the library.bib entry, whose file field names it in lower case, rather than
  // file-name metadata.
  write(root / "zotero" / "Varga2020.pdf", readers::testing::make_pdf({{"Bark studies"}}));
  write(root / "refs.bib",
        "@article{Lindqvist2019,\n"
        "  author = {Lindqvist, Maja and Okafor, Chidi},\n"
        "  title = {Deep Roots},\n"
        "  journal = {Forest Notes},\n"
        "  year = 2019\n"
        "}\n");
  // CR LF line ends; read_bib_text turns them into LF before parsing.
  write(root / "more" / "library.bib",
        "@misc{zot1,\r\n  title = {Bark Studies},\r\n  author = {Varga, Marta},\r\n"
        "  file = {Full Text PDF:files/9/varga2020.pdf:application/pdf}\r\n}\r\n");

  const DirectoryChunks chunks = chunk_directory(root.string(), "papers");
  const std::string base = root.string() + "/";
  std::set<std::string> bib_chunks;
  for (const ChunkRecord& record : chunks.records) {
    if (record.source_file->ends_with(".bib")) bib_chunks.insert(*record.source_file);
  }
  EXPECT_EQ(bib_chunks, (std::set<std::string>{base + "refs.bib", base + "more/library.bib"}));
  // notes.md has neither a BibTeX match nor file-name metadata, so it has no entry, and the .bib
  // files themselves are not keys.
  const CitationMap want = {
      {base + "Lindqvist_2019.pdf",
       {{"key", "Lindqvist2019"}, {"type", "article"}, {"author", "Lindqvist, Maja and Okafor, Chidi"},
        {"title", "Deep Roots"}, {"journal", "Forest Notes"}, {"year", "2019"}}},
      {base + "Okafor-et-al-2021.pdf", {{"author", "Okafor et al."}, {"year", "2021"}}},
      {base + "2301.01234v2.pdf", {{"arxiv_id", "2301.01234"}, {"year", "2023"}}},
      {base + "zotero/Varga2020.pdf",
       {{"key", "zot1"}, {"type", "misc"}, {"title", "Bark Studies"}, {"author", "Varga, Marta"},
        {"file", "Full Text PDF:files/9/varga2020.pdf:application/pdf"}}},
  };
  EXPECT_EQ(chunks.citations, want);
}

// The .bib files are read again for the citation map after every file is
// chunked; one swapped meanwhile for a link to another (here by the stand-in
// antiword run on the first file of the walk) is read neither as a document
// nor for the map.
TEST(ChunkDirectory, ABibSwappedAfterTheWalkIsNotReadForTheMap) {
  // The script found first on PATH under the name antiword runs while a.doc, first in walk order,
  // is read; it swaps refs.bib for a symlink with an atomic mv -T, so both later reads see a file
  // unlike the one the walk recorded.
  TempDir tmp;
  const fs::path root = tmp.path() / "docs";
  const fs::path bin = tmp.path() / "bin";
  write(root / "a.doc", "a legacy document");
  write(root / "notes.txt", "plain notes\n");
  write(root / "refs.bib", "@misc{notes,\n  title = {Walked Title},\n  author = {Alder, Rowan}\n}\n");
  write(tmp.path() / "elsewhere" / "other.bib",
        "@misc{notes,\n  title = {Swapped Title},\n  author = {Birch, Sol}\n}\n");
  const fs::path swap = root / "refs.bib.swap";
  // chunk_directory passes walk.bib_identities, so bib_entries_of reads each .bib only while it is
  // still what the walk saw, and the swapped entry's title must appear nowhere.
  write(bin / "antiword", "#!/bin/sh\nln -s '" + (tmp.path() / "elsewhere" / "other.bib").string() + "' '" +
                              swap.string() + "' && mv -fT '" + swap.string() + "' '" + (root / "refs.bib").string() +
                              "'\necho legacy words\n");
  // The script must be executable to be found and run.
  fs::permissions(bin / "antiword", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  // bin is prepended so it wins over any system program; an unset PATH falls back to the usual
  // system folders.
  zirn::testing::ScopedEnv programs("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));

  const DirectoryChunks chunks = chunk_directory(root.string(), "docs");
  // Guards the test's premise: without the swap the checks below would pass trivially.
  ASSERT_TRUE(fs::is_symlink(root / "refs.bib")) << "the stand-in ran first";
  for (const ChunkRecord& record : chunks.records) {
    EXPECT_EQ(record.text.find("Swapped"), std::string::npos) << *record.source_file;
  }
  const auto notes = chunks.citations.find((root / "notes.txt").string());
  // The notes key matches notes.txt only through the swapped file, so notes.txt must have no
  // title.
  EXPECT_EQ(notes == chunks.citations.end() ? "" : citation_field(notes->second, "title"), "");
}

// One file carries a byte-order mark, CR LF line ends and a lone 0xe9 byte; the entry must still
// parse with key "k1", and the bad byte becomes U+FFFD through repair_utf8. The missing file is
// passed over because load_file fails and its loop step continues.
TEST(BuildCitations, BibReadingRules) {
  TempDir tmp;
  const std::string bib = (tmp.path() / "x.bib").string();
  write(bib, "\xef\xbb\xbf@misc{k1,\r\n title = {Caf\xe9 Notes},\r\n author = {Alder, Rowan}\r\n}\r\n");
  // Records with an empty or absent source_file are skipped when collecting source files, so only
  // two paths reach the map.
  const std::vector<ChunkRecord> docs = {
      {"1", "k1_paper.txt", "t", "dir/k1_paper.txt", "s", 1, std::nullopt},
      {"2", "", "t", "", "s", 1, std::nullopt},
      {"3", "", "t", std::nullopt, "s", 1, std::nullopt},
      {"4", "Smith_2001.txt", "t", "dir/Smith_2001.txt", "s", 1, std::nullopt},
  };
  const CitationMap map = _build_citations({(tmp.path() / "vanished.bib").string(), bib}, docs);
  EXPECT_EQ(map, (CitationMap{
                     {"dir/k1_paper.txt",
                      {{"key", "k1"}, {"type", "misc"}, {"title", "Caf\xef\xbf\xbd Notes"}, {"author", "Alder, Rowan"}}},
                     {"dir/Smith_2001.txt", {{"author", "Smith"}, {"year", "2001"}}},
                 }));
  // Only a ".bib" and nothing chunked: no map at all.
  EXPECT_TRUE(_build_citations({bib}, {}).empty());
}

// The walk lists such names in invalid_names; report_invalid_names prints them after repair_utf8,
// so the 0xff byte shows as U+FFFD.
TEST(ChunkDirectory, NamesThatAreNotUtf8GetAConsoleLine) {
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  write(root / "a.txt", "ay\n");
  write(root / std::string("bad\xff.txt"), "skipped\n");
  ::testing::internal::CaptureStdout();
  const DirectoryChunks chunks = chunk_directory(root.string(), "src");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(chunks.records.size(), 1u);
  EXPECT_NE(printed.find("  [SKIP] " + root.string() + "/bad\xef\xbf\xbd.txt: name is not valid UTF-8"),
            std::string::npos)
      << printed;
}

// One ingest's context reaches every reader thread: a cancelled token stops
// the walk's files.
TEST(ChunkDirectory, TheIngestContextReachesEveryReaderThread) {
  // Six notes and six Word files, each short enough for one chunk, give twelve records.
  TempDir tmp;
  const fs::path root = tmp.path() / "tree";
  for (int idx = 0; idx < 6; ++idx) {
    write(root / ("n" + std::to_string(idx) + ".txt"), "plain note " + std::to_string(idx) + "\n");
    readers::testing::write_zip((root / ("w" + std::to_string(idx) + ".docx")).string(),
                                readers::testing::docx_members(readers::testing::w_p("Word text " + words(20))));
  }
  auto context = std::make_shared<IngestContext>();
  const DirectoryChunks whole = chunk_directory(root.string(), "src", {.threads = 4, .context = context});
  EXPECT_EQ(whole.records.size(), 12u);

  // Cancelled before the call, so chunk_all starts no file and throw_if_cancelled raises Cancelled
  // once the loop returns.
  context->cancel.cancel();
  EXPECT_THROW(chunk_directory(root.string(), "src", {.threads = 4, .context = context}), Cancelled);
}

// Web ids are the URL hash and index with no file name; an empty title falls back to the URL,
// which also fills source_file.
TEST(ChunkWebPage, WebRecordForm) {
  std::string text;
  for (int para = 0; para < 40; ++para) text += words(40) + ".\n\n";
  const std::vector<ChunkRecord> records = chunk_web_page("https://example.org/a", "", text, "web");
  ASSERT_GE(records.size(), 1u);
  const std::string hash = _file_hash("https://example.org/a");
  for (std::size_t idx = 0; idx < records.size(); ++idx) {
    EXPECT_EQ(records[idx].doc_id, hash + ":" + std::to_string(idx));
    EXPECT_EQ(records[idx].title, "https://example.org/a");
    EXPECT_EQ(records[idx].source_file, "https://example.org/a");
  }
  EXPECT_EQ(chunk_web_page("https://example.org/a", "Title", "x", "web").at(0).title, "Title");
}

}  // namespace
}  // namespace zirn
