#include "ingest/readers/doc_reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "ingest/checked_open.h"
#include "ingest/readers/cfb_test_writer.h"
#include "ingest/readers/document_readers.h"
#include "ingest/readers/test_files.h"
#include "support/file_identity.h"
#include "support/test_env.h"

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
      {"time-out", fake_program(files, "antiword-slow", "late", 0, "sleep 600"), 0.5},
      {"not found", files.path("no-such-antiword"), 30},
      {"cannot start", not_executable, 30},
  };
  for (const Case& c : cases) {
    DocReaderOptions options;
    options.program = c.program;
    options.timeout_seconds = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(read_doc_with(doc, options), (ReadResult{scraped, "doc"})) << c.name;
    // The slow program would run for ten minutes: its time-out ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(300)) << c.name;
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

// Neither way gives text: installing the program helps only when it could
// not be run; a program that ran and refused the file says why, naming it.
TEST(DocReader, StatusWhenNeitherWayGivesText) {
  FileMaker files;
  const std::string rejecting =
      fake_program(files, "antiword-reject", "", 1, "echo \"$1 is not a Word Document.\" >&2");
  const std::string silent = fake_program(files, "antiword-silent", "", 1);
  const std::string blank = fake_program(files, "antiword-blank", " \n", 0);
  const std::string slow = fake_program(files, "antiword-slow", "late", 0, "sleep 600");
  const std::string absent = files.path("no-such-antiword");
  const std::string twenty = files.make("twenty.doc", word_file("  12345678901234567890  "));
  struct Case {
    const char* name;
    std::string path;
    std::string program;
    ReadResult want;
  };
  const Case cases[] = {
      {"rejected", twenty, rejecting,
       {"", "doc_error: antiword-reject failed: " + twenty + " is not a Word Document."}},
      {"rejected without a word", twenty, silent, {"", "doc_error: antiword-silent failed with exit status 1"}},
      {"no text", twenty, blank, {"", "doc_error: antiword-blank found no text"}},
      {"timed out", twenty, slow, {"", "doc_error: antiword-slow timed out after 0.5 s"}},
      {"21 characters", files.make("21.doc", word_file("123456789012345678901")), rejecting,
       {"123456789012345678901", "doc"}},
      {"no program, 20 characters", twenty, absent, {"", NEEDS_DOC}},
      {"no program, no WordDocument stream",
       files.make("other.doc", write_cfb({{"Contents", std::string(100, 'x')}}).bytes), absent, {"", NEEDS_DOC}},
      {"no program, not a compound file", files.make("text.doc", "just a text file pretending to be a document"),
       absent, {"", NEEDS_DOC}},
      {"damaged compound file", files.make("cut.doc", word_file(std::string(9000, 'w')).substr(0, 3000)), silent,
       {"", "doc_error: antiword-silent failed with exit status 1"}},
      {"missing file", files.path("absent.doc"), rejecting,
       {"", "doc_error: [Errno 2] No such file or directory: '" + files.path("absent.doc") + "'"}},
  };
  for (const Case& c : cases) {
    DocReaderOptions options;
    options.program = c.program;
    // The slow program never ends by itself; the others are given time
    // enough to end on their own on a busy machine.
    options.timeout_seconds = c.program == slow ? 0.5 : 120;
    EXPECT_EQ(read_doc_with(c.path, options), c.want) << c.name;
  }
}

// Text past ZIRN_READER_MAX_TEXT_BYTES is refused on every way the reader
// has, as the other readers refuse it: the program's output cut at the limit
// fell back to a scrape that had none.
TEST(DocReader, TextPastTheLimitIsRefusedOnEveryWay) {
  const zirn::testing::ScopedEnv cap("ZIRN_READER_MAX_TEXT_BYTES", "40");
  FileMaker files;
  const std::string long_doc = files.make("long.doc", word_file("a stream of scraped words well past forty bytes"));
  const std::string short_doc = files.make("short.doc", word_file("twenty-one characters"));
  const std::string failing = fake_program(files, "antiword-fail", "", 1);
  const std::string past_limit = "text longer than the reader limit of 40 bytes";
  struct Case {
    const char* name;
    std::string path;
    std::string program;
    ReadResult want;
  };
  const Case cases[] = {
      {"program's text past it", short_doc, fake_program(files, "antiword-long", std::string(50, 'x'), 0),
       {"", "doc_error: antiword-long: " + past_limit}},
      {"program's text past it once repaired", short_doc,
       fake_program(files, "antiword-invalid", std::string(20, '\xFF'), 0),
       {"", "doc_error: antiword-invalid: " + past_limit}},
      {"scraped text past it", long_doc, failing, {"", "doc_error: " + past_limit}},
      {"scraped text past it, no program", long_doc, files.path("no-such-antiword"), {"", "doc_error: " + past_limit}},
      {"scraped text within it", short_doc, failing, {"twenty-one characters", "doc"}},
      {"program's text within it", long_doc, fake_program(files, "antiword-ok", "forty bytes or fewer\n", 0),
       {"forty bytes or fewer\n", "doc"}},
  };
  for (const Case& c : cases) {
    DocReaderOptions options;
    options.program = c.program;
    EXPECT_EQ(read_doc_with(c.path, options), c.want) << c.name;
  }
}

// The program is handed the file that was opened and checked, never the
// path: it reads that file even when the path is swapped for a link
// meanwhile, and a file the thread's rules refuse is never handed to it.
TEST(DocReader, TheProgramReadsTheFileThatWasChecked) {
  FileMaker files;
  const std::string doc = files.make("a.doc", word_file("a"));
  const std::string other = files.make("other.doc", word_file("b"));
  const std::string ran = files.path("ran");
  DocReaderOptions options;
  // Swaps the path it was asked about for a link to the other file first,
  // as a racing writer would, then says what its argument opens.
  options.program = fake_program(files, "antiword-identity", "", 0,
                                 "touch '" + ran + "'; ln -sfn '" + other + "' '" + doc + ".swap'; mv -fT '" + doc +
                                     ".swap' '" + doc + "'; printf '%s %s' \"$1\" \"$(stat -L -c '%d:%i' \"$1\")\"");
  const FileIdentity original = identity_at(doc);
  const std::string expected =
      "/proc/self/fd/3 " + std::to_string(original.device) + ":" + std::to_string(original.inode);
  EXPECT_EQ(read_doc_with(doc, options), (ReadResult{expected, "doc"}));
  EXPECT_EQ(identity_at(doc), identity_at(other)) << "the program swapped the path";

  // Under rules that expect another file, nothing is run.
  std::filesystem::remove(ran);
  const std::string fresh = files.make("fresh.doc", word_file("c"));
  ReadRulesScope rules(ReadRules{identity_at(other), nullptr});
  EXPECT_EQ(read_doc_with(fresh, options),
            (ReadResult{"", "doc_error: " + std::string(CHANGED_REFUSAL) + ": '" + fresh + "'"}));
  EXPECT_FALSE(std::filesystem::exists(ran)) << "the program ran on a refused file";
}

// The installed program, given something that is no Word document, fails;
// the reader still returns the scraped text, or else the program's refusal.
TEST(DocReader, RealProgramOnAForeignFileFallsBack) {
  FileMaker files;
  const std::string doc = files.make("fake.doc", word_file("This stream holds plain words only."));
  EXPECT_EQ(read_doc(doc), (ReadResult{"This stream holds plain words only.", "doc"}));
  // With nothing to scrape, its refusal is the status: it is installed.
  const std::string tiny = files.make("tiny.doc", "no document");
  EXPECT_EQ(read_doc(tiny), (ReadResult{"", "doc_error: antiword failed: " + tiny + " is not a Word Document."}));
}

}  // namespace
}  // namespace zirn::readers
