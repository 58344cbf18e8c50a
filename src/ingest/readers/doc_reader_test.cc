#include "ingest/readers/doc_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"

namespace zirn::readers {
namespace {

using namespace std::string_view_literals;
using testing::FileMaker;
using testing::write_cfb;

std::string word_file(std::string_view word_stream) {
  return write_cfb({{"WordDocument", std::string(word_stream)}, {"1Table", "table"}}).bytes;
}

// A stand-in for the external program: a script that prints `output` and
// exits with `status`.
std::string fake_program(const FileMaker& files, const std::string& name, std::string_view output, int status,
                         std::string_view before = "") {
  std::string script = "#!/bin/sh\n" + std::string(before) + "\nprintf '%s' '" + std::string(output) + "'\nexit " +
                       std::to_string(status) + "\n";
  const std::string path = files.make(name, script);
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(DocReader, ProgramOutputIsTheText) {
  FileMaker files;
  const std::string doc = files.make("a.doc", word_file("scraped text that is long enough"));
  struct Case {
    const char* name;
    std::string_view output;
    std::string_view text;
  };
  const Case cases[] = {
      {"kept as printed", "\n\nHello world  \n\n", "\n\nHello world  \n\n"},
      {"line ends read as LF", "one\r\ntwo\rthree\n", "one\ntwo\nthree\n"},
      {"invalid UTF-8 replaced", "caf\xE9 na\xC3\xAFve\n", "caf\xEF\xBF\xBD na\xC3\xAFve\n"},
  };
  for (const Case& c : cases) {
    DocReaderOptions options;
    options.program = fake_program(files, "antiword-ok", c.output, 0);
    EXPECT_EQ(read_doc_with(doc, options), (ReadResult{std::string(c.text), "doc"})) << c.name;
  }
}

TEST(DocReader, FailingProgramFallsBackToTheWordStream) {
  FileMaker files;
  const std::string doc = files.make("a.doc", word_file("Quarterly report\0\0\0\0for the board"sv));
  const std::string scraped = "Quarterly report\nfor the board";
  const std::string not_executable = files.make("antiword-plain", "#!/bin/sh\necho text\n");
  ::chmod(not_executable.c_str(), 0644);
  struct Case {
    const char* name;
    std::string program;
    double timeout;
  };
  const Case cases[] = {
      {"non-zero exit", fake_program(files, "antiword-fail", "some output", 1), 30},
      {"blank output", fake_program(files, "antiword-blank", " \n\t\n", 0), 30},
      {"time-out", fake_program(files, "antiword-slow", "late", 0, "sleep 20"), 0.5},
      {"not found", files.path("no-such-antiword"), 30},
      {"cannot start", not_executable, 30},
  };
  for (const Case& c : cases) {
    DocReaderOptions options;
    options.program = c.program;
    options.timeout_seconds = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_doc_with(doc, options), (ReadResult{scraped, "doc"})) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
  }
}

TEST(DocReader, ScrapeRules) {
  struct Case {
    const char* name;
    std::string_view stream;
    std::string_view text;
  };
  const Case cases[] = {
      {"16-bit text", "H\0e\0l\0l\0o\0 \0w\0o\0r\0l\0d\0"sv, "H e l l o\nw o r l d"},
      {"controls and high bytes become blanks", "a\x01\x02" "b\xE9\xFF\x80" "c\x7F" "d"sv, "a  b\nc d"},
      {"tab, LF and CR stay", "x\ty\nz\r\nw"sv, "x\ty\nz\r\nw"},
      {"two blanks stay blanks", "p  q"sv, "p  q"},
      {"ends trimmed", "\0\0\0\n lead and trail \n\0\0"sv, "lead and trail"},
  };
  for (const Case& c : cases) EXPECT_EQ(scrape_word_stream(word_file(c.stream)), c.text) << c.name;
  EXPECT_EQ(scrape_word_stream(write_cfb({{"Other", "text"}}).bytes), "");
  EXPECT_EQ(scrape_word_stream("plain text, no compound file"), "");
}

TEST(DocReader, NeedsStatusWhenNeitherWayGivesText) {
  FileMaker files;
  DocReaderOptions options;
  options.program = fake_program(files, "antiword-fail", "", 1);
  struct Case {
    const char* name;
    std::string path;
    std::string_view tag;
  };
  const Case cases[] = {
      {"20 characters", files.make("twenty.doc", word_file("  12345678901234567890  ")), NEEDS_DOC},
      {"21 characters", files.make("21.doc", word_file("123456789012345678901")), "doc"},
      {"no WordDocument stream", files.make("other.doc", write_cfb({{"Contents", std::string(100, 'x')}}).bytes),
       NEEDS_DOC},
      {"not a compound file", files.make("text.doc", "just a text file pretending to be a document"), NEEDS_DOC},
      {"damaged compound file", files.make("cut.doc", word_file(std::string(9000, 'w')).substr(0, 3000)), NEEDS_DOC},
      {"missing file", files.path("absent.doc"), NEEDS_DOC},
  };
  for (const Case& c : cases) EXPECT_EQ(read_doc_with(c.path, options).tag, c.tag) << c.name;
}

TEST(DocReader, APathLikeAnOptionStaysAPath) {
  FileMaker files;
  files.make("-v.doc", "x");
  DocReaderOptions options;
  options.program = files.make("antiword-echo", "#!/bin/sh\nprintf 'argument: %s' \"$1\"\n");
  ::chmod(options.program.c_str(), 0755);
  const std::filesystem::path before = std::filesystem::current_path();
  std::filesystem::current_path(files.dir());
  const ReadResult got = read_doc_with("-v.doc", options);
  std::filesystem::current_path(before);
  EXPECT_EQ(got, (ReadResult{"argument: ./-v.doc", "doc"}));
}

// The installed program, given something that is no Word document, fails;
// the reader still returns the scraped text.
TEST(DocReader, RealProgramOnAForeignFileFallsBack) {
  FileMaker files;
  const std::string doc = files.make("fake.doc", word_file("This stream holds plain words only."));
  EXPECT_EQ(read_doc(doc), (ReadResult{"This stream holds plain words only.", "doc"}));
}

}  // namespace
}  // namespace zirn::readers
