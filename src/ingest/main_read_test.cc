// End-to-end checks of the zirn-read program: the built binary, run as a
// child process.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "common/text.h"
#include "ingest/ocr/image_codec.h"
#include "ingest/reader_pool.h"
#include "ingest/ocr/image_fixtures.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"
#include "ingest/readers/test_zip_writer.h"
#include "support/child_processes.h"
#include "support/hostile_pdf.h"
#include "support/test_env.h"
#include "support/wait.h"

extern char** environ;

namespace zirn {
namespace {

// The program in the build tree: $ZIRN_BINARY_DIR/bin, else found from this
// test binary, which sits in <build>/src/ingest.
std::filesystem::path zirn_read_program() {
  const std::filesystem::path from_env = zirn::testing::binary_dir() / "bin" / "zirn-read";
  if (std::filesystem::exists(from_env)) return from_env;
  const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe");
  return self.parent_path().parent_path().parent_path() / "bin" / "zirn-read";
}

ProcessResult run_read(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  ProcessOptions options;
  options.argv = {zirn_read_program().string()};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.env_set = std::move(env);
  options.timeout_seconds = 120;
  return run_process(options);
}

std::vector<std::string> lines_of(const std::string& out) { return split(out, "\n"); }

std::string repeat_text(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Nothing asked is a usage error: the usage goes to stderr, status 2.
TEST(ZirnRead, WithoutArgumentsPrintsUsageAndExitsNonZero) {
  const ProcessResult result = run_read({});
  ASSERT_TRUE(result.started) << result.error;
  EXPECT_EQ(result.exit_code, 2);
  EXPECT_EQ(result.out, "");
  const std::vector<std::string> lines = lines_of(result.err);
  ASSERT_EQ(lines.size(), 4u);  // three lines and the final line feed
  EXPECT_EQ(lines[0], "ZIRN Universal Document Reader");
  EXPECT_TRUE(lines[1].starts_with("  ") && lines[1].find("--formats") != std::string::npos &&
              lines[1].ends_with("Show supported formats"));
  EXPECT_TRUE(lines[2].starts_with("  ") && lines[2].find("/path/to/file") != std::string::npos &&
              lines[2].ends_with("Test reading a file"));
}

TEST(ZirnRead, FormatsReportListsEverySuffix) {
  const ProcessResult result = run_read({"--formats"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::vector<std::string> lines = lines_of(result.out);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "");
  EXPECT_TRUE(lines[1].starts_with("Ready to search (")) << lines[1];
  const std::vector<std::string> ready = split_whitespace(lines[2]);
  EXPECT_EQ(lines[1], "Ready to search (" + std::to_string(ready.size()) + " formats):");
  EXPECT_TRUE(std::is_sorted(ready.begin(), ready.end()));
  EXPECT_NE(std::find(ready.begin(), ready.end(), ".json"), ready.end());
  EXPECT_EQ(std::find(ready.begin(), ready.end(), ".ppt"), ready.end());

  // The install section, when something is missing: "  .pdf     -> needs:
  // ...", suffix padded to 8.
  std::size_t at = 3;
  std::size_t install = 0;
  if (at + 1 < lines.size() && lines[at + 1].starts_with("Install to unlock (")) {
    EXPECT_EQ(lines[at++], "");
    const std::string install_header = lines[at++];
    while (at < lines.size() && lines[at].starts_with("  ")) {
      EXPECT_EQ(lines[at].substr(10, 11), " -> needs: ") << lines[at];
      ++install;
      ++at;
    }
    EXPECT_EQ(install_header, "Install to unlock (" + std::to_string(install) + " more):");
  }
  EXPECT_EQ(ready.size() + install, 72u);

  // Nothing follows: ".ppt" is admitted by the folder walk but has no reader,
  // so it is neither ready nor installable.
  EXPECT_EQ(at, lines.size() - 1) << result.out;
}

// The README's count of file formats is the one the formats report gives
// (and GET /formats, which reads the same table).
TEST(ZirnRead, ReadmeCountsTheFormatsOfThisBuild) {
  const std::optional<std::string> readme = read_file(zirn::testing::source_dir() / "README.md");
  ASSERT_TRUE(readme.has_value());
  const std::string marker = " file formats";
  const std::size_t end = readme->find(marker);
  ASSERT_NE(end, std::string::npos) << "the README no longer says how many file formats it reads";
  std::size_t begin = end;
  while (begin > 0 && std::isdigit(static_cast<unsigned char>((*readme)[begin - 1]))) --begin;
  EXPECT_EQ(readme->substr(begin, end - begin), std::to_string(readers::get_supported_formats().size()));
}

TEST(ZirnRead, ReadsOneFile) {
  readers::testing::FileMaker files;
  std::string wide;
  for (int i = 0; i < 300; ++i) wide += "\xC3\xA9";  // 300 characters, 600 bytes
  const std::string path = files.make("wide.txt", wide);
  const ProcessResult result = run_read({path});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(result.out, "Reading: " + path + "\nFormat: txt\nLength: 300 chars\nPreview: " + wide + "\n");

  std::string long_text(600, 'a');
  long_text[1] = '\n';
  const std::string long_path = files.make("long.json", "\"" + std::string(1, 'a') + "\\n" + std::string(598, 'a') + "\"");
  const ProcessResult long_result = run_read({long_path});
  EXPECT_EQ(long_result.out,
            "Reading: " + long_path + "\nFormat: json\nLength: 600 chars\nPreview: " + long_text.substr(0, 500) + "\n");
}

// A path that names no file is not read at all: no format tag (a missing
// "/no/such/file" is not "unsupported"), a note on stderr, exit 1.
TEST(ZirnRead, PathThatIsNoFileIsNamedAsSuch) {
  readers::testing::FileMaker files;
  const std::string folder = files.dir().string();
  struct Case {
    std::string path;
    std::string note;
  };
  const Case cases[] = {
      {"/no/such/file", "no such file"},
      {files.path("none.json"), "no such file"},
      {files.path("none.txt"), "no such file"},
      {folder, "is a folder, not a file"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_read({c.path});
    EXPECT_EQ(result.exit_code, 1) << c.path;
    EXPECT_EQ(result.out, "Reading: " + c.path + "\n") << c.path;
    EXPECT_EQ(result.err, "zirn-read: " + c.path + ": " + c.note + "\n") << c.path;
  }
}

// A file that exists but gives no text: the report's four lines, then the
// reason on stderr, exit 1.
TEST(ZirnRead, SaysWhyAFileGaveNoText) {
  readers::testing::FileMaker files;
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> env;
    std::string format;
    std::string reason;
  };
  const std::string big = files.make("big.txt", std::string(64, 'a'));
  const Case cases[] = {
      {files.make("slides.ppt", "\xD0\xCF\x11\xE0 old slides"), {}, "unsupported",
       "no reader for .ppt: save it as .pptx"},
      {files.make("LICENSE", "plain words"), {}, "unsupported", "no reader for files without a suffix"},
      {files.make("model.bin", "bytes"), {}, "unsupported", "no reader for .bin files"},
      {big, {{"ZIRN_READER_MAX_FILE_BYTES", "10"}}, "read_error",
       "file larger than the reader limit of 10 bytes: '" + big + "'"},
      {big, {{"ZIRN_READER_MAX_TEXT_BYTES", "10"}}, "read_error", "text longer than the reader limit of 10 bytes"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_read({c.path}, c.env);
    EXPECT_EQ(result.exit_code, 1) << c.path;
    EXPECT_EQ(result.out, "Reading: " + c.path + "\nFormat: " + c.format + "\nLength: 0 chars\nPreview: \n") << c.path;
    EXPECT_EQ(result.err, "zirn-read: " + c.path + ": " + c.reason + "\n") << c.path;
  }
}

// Files that are read but give no text end the same way as files that can't
// be read: exit 1 and the reason on stderr, the reader's error included.
TEST(ZirnRead, EveryNoTextOutcomeExitsOneWithItsReason) {
  readers::testing::FileMaker files;
  const std::string blank_png =
      files.make("blank.png", readers::encode_image(readers::Image(300, 120, 1), readers::ImageFormat::png));
  readers::testing::PdfPageSpec blank_scan;
  blank_scan.images = {readers::testing::pdf_flate_image(readers::Image(600, 800, 1))};
  struct Case {
    std::string path;
    std::string reason_start;  // the reason on stderr begins so
  };
  const Case cases[] = {
      {blank_png, "no text found in the image (ocr_no_text)"},
      {files.make("blank_scan.pdf", readers::testing::scanned_pdf({blank_scan})), ""},
      {files.make("broken.pdf", "%PDF-1.4\nnot a page in sight\n"), "pdf_error: "},
      {files.make("empty.txt", ""), "the file holds no text (txt)"},
      {files.make("blank.md", " \n\t\n"), "the file holds no text (md)"},
      {files.make("empty.csv", ""), "the file holds no text (csv_empty)"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_read({c.path});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.exit_code, 1) << c.path << "\n" << result.out;
    const std::string prefix = "zirn-read: " + c.path + ": ";
    EXPECT_TRUE(result.err.starts_with(prefix + c.reason_start)) << c.path << ": " << result.err;
    EXPECT_GT(result.err.size(), prefix.size() + 1) << c.path << ": no reason given";
    EXPECT_TRUE(result.err.ends_with("\n")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

// One file at a time: a second argument is refused, not ignored.
TEST(ZirnRead, RefusesASecondArgument) {
  readers::testing::FileMaker files;
  const std::string first = files.make("a.txt", "alpha");
  const std::string second = files.make("b.txt", "beta");
  for (const std::vector<std::string>& args : {std::vector<std::string>{first, second},
                                               std::vector<std::string>{"--formats", second}}) {
    const ProcessResult result = run_read(args);
    EXPECT_EQ(result.exit_code, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_TRUE(result.err.starts_with("zirn-read: one argument at a time; unexpected '" + second + "'\n"))
        << result.err;
  }
}

// Hostile files end the program with the report and a status that names the
// cause, not a signal: a Word paragraph nested 100,000 deep (2.4 KB zipped),
// RTF groups as deep, and a page whose content saves 100,000 graphics states.
TEST(ZirnRead, HostileFilesEndWithTheirStatus) {
  readers::testing::FileMaker files;
  const std::string deep_paragraphs = repeat_text("<w:p>", 100000) + repeat_text("</w:p>", 100000);
  const std::string docx = files.path("deep.docx");
  readers::testing::write_zip(
      docx, {{"_rels/.rels",
              "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
              "Id=\"r1\" Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument\" "
              "Target=\"word/document.xml\"/></Relationships>"},
             {"word/document.xml", "<w:document xmlns:w=\"w\"><w:body>" + deep_paragraphs + "</w:body></w:document>"}});
  ASSERT_LT(std::filesystem::file_size(docx), 3000u);
  struct Case {
    std::string path;
    std::string format;
  };
  const Case cases[] = {
      {docx, "docx_error: the document part: nesting deeper than 1000 levels"},
      {files.make("deep.rtf", "{\\rtf1 " + std::string(100000, '{') + std::string(100000, '}') + "}"),
       "rtf_error: nesting deeper than 1000 levels"},
      {files.make("deep.json", std::string(100000, '[') + std::string(100000, ']')),
       "json_error: nesting deeper than 1000 levels: line 1 column 1002 (char 1001)"},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_read({c.path});
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.signal, 0) << c.path;
    EXPECT_EQ(result.exit_code, 1) << c.path;
    EXPECT_EQ(result.out, "Reading: " + c.path + "\nFormat: " + c.format + "\nLength: 0 chars\nPreview: \n");
  }
}

// The pool's test hook: a worker whose readers fail by the file's name
// ("crash.json" crashes, "sleep.json" hangs, ...), under small bounds.
std::vector<std::pair<std::string, std::string>> faulty_workers(const std::string& cpu_seconds = "2") {
  return {{TEST_WORKER_VARIABLE, (testing::binary_dir() / "bin" / "zirn-read-worker-faults").string()},
          {"ZIRN_READER_MEMORY_MB", "320"},
          {"ZIRN_READER_CPU_SECONDS", cpu_seconds},
          {"ZIRN_READER_CPU_SECONDS_PER_MB", "0.001"}};
}

// A worker that crashes, passes a bound or ends without an answer ends
// zirn-read with status 1 and the reason, never by a signal of its own; so
// does a real PDF that refers to itself.
TEST(ZirnRead, AFailedWorkerEndsTheReadWithItsReason) {
  readers::testing::FileMaker files;
  struct Case {
    std::string path;
    std::string reason_start;
  };
  const Case cases[] = {
      {files.make("crash.json", "[1]"), "reader_error: the reader crashed (signal 11)"},
      {files.make("spin.json", "[1]"), "reader_error: the reader passed its time limit of "},
      {files.make("swell.json", "[1]"), "reader_error: the reader passed its memory limit of 320 MB"},
      {files.make("exit.yaml", "a: 1"), "reader_error: the reader ended without an answer (exit 3)"},
      {files.make("length.pdf", testing::self_referring_pdf("/Length")), ""},
  };
  for (const Case& c : cases) {
    const ProcessResult result = run_read({c.path}, faulty_workers());
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_EQ(result.signal, 0) << c.path;
    EXPECT_EQ(result.exit_code, 1) << c.path << "\n" << result.err;
    const std::string said = "zirn-read: " + c.path + ": " + c.reason_start;
    EXPECT_TRUE(result.err.starts_with(said)) << c.path << "\n" << result.err;
    EXPECT_NE(result.out.find("\nFormat: " + c.reason_start), std::string::npos) << result.out;
  }
}

// However zirn-read is stopped while its worker hangs on a file, the worker
// ends with it.
TEST(ZirnRead, AStoppedReadLeavesNoWorker) {
  readers::testing::FileMaker files;
  const std::string hanging = files.make("sleep.json", "[1]");
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  for (const auto& [name, value] : faulty_workers("60")) entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : entries) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const std::string program = zirn_read_program().string();
  for (const int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGKILL}) {
    SCOPED_TRACE(signal_number);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(hanging.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t reading = 0;
    ASSERT_EQ(::posix_spawn(&reading, program.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    pid_t worker = 0;
    const bool busy = testing::wait_until([&] { return (worker = testing::child_holding(reading, hanging)) > 0; }, 60);
    const testing::ProcessEnd worker_end(worker);
    ::kill(reading, signal_number);
    int status = 0;
    ::waitpid(reading, &status, 0);
    ASSERT_TRUE(busy) << "no worker took the file";
    ASSERT_TRUE(worker_end.watching());
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << status;
    EXPECT_TRUE(worker_end.wait(10)) << "the worker outlived zirn-read";
  }
}

TEST(ZirnRead, ReadsFixtures) {
  struct Fixture {
    const char* name;
    std::string_view format;
    std::string_view text;
  };
  const Fixture fixtures[] = {
      {"readers/talk.vtt", "vtt", "Kind: captions\nWelcome to the station.\n10:30 is when the train leaves."},
      {"readers/service.yaml", "yaml",
       "defaults: .retries: 3\ndefaults: .verbose: False\ndefaults: .timeout: 1.5\n"
       "services: .web: .retries: 3\nservices: .web: .verbose: False\nservices: .web: .timeout: 1.5\n"
       "services: .web: .port: 8080\nservices: .web: .started: 2024-01-05 10:00:00+01:00\n"
       "services: .worker: .retries: 5\nservices: .worker: .verbose: False\nservices: .worker: .timeout: 1.5"},
  };
  for (const Fixture& f : fixtures) {
    const std::string path = zirn::testing::fixture_path(f.name).string();
    const ProcessResult result = run_read({path});
    ASSERT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "Reading: " + path + "\nFormat: " + std::string(f.format) + "\nLength: " +
                              std::to_string(code_point_count(f.text)) + " chars\nPreview: " + std::string(f.text) + "\n")
        << f.name;
  }
}

// Tesseract hands thin, noisy images (a scanner's edge strip) to Leptonica,
// which complains on stderr unless told not to; a scan's images reach
// Tesseract without passing our own decoder first.
TEST(ZirnRead, ScannedPdfsLeaveStderrAlone) {
  readers::Image strip(400, 8, 1);
  std::mt19937 noise(1);
  for (std::uint8_t& pixel : strip.pixels) pixel = static_cast<std::uint8_t>(noise() % 256);
  readers::testing::PdfPageSpec page;
  page.images = {readers::testing::pdf_flate_image(strip)};
  readers::testing::FileMaker files;
  const std::string path = files.make("strip.pdf", readers::testing::scanned_pdf({page}));
  const ProcessResult result = run_read({path});
  ASSERT_TRUE(result.started) << result.error;
  // Only the program's own line, for a strip that gives no text.
  if (!result.err.empty()) {
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_TRUE(result.err.starts_with("zirn-read: " + path + ": ")) << result.err;
    EXPECT_EQ(std::count(result.err.begin(), result.err.end(), '\n'), 1) << result.err;
  }
}

TEST(ZirnRead, SaysWhyImagesCannotBeRead) {
  readers::testing::FileMaker files;
  const std::string path = files.make(
      "label.png", readers::encode_image(readers::testing::text_image({"PART 12345"}, 40), readers::ImageFormat::png));
  const std::string empty = files.dir().string();  // holds no language data
  const std::string why = "Tesseract could not load its English data from TESSDATA_PREFIX=" + empty;
  const ProcessResult read = run_read({path}, {{"TESSDATA_PREFIX", empty}});
  EXPECT_EQ(read.exit_code, 1);
  EXPECT_NE(read.out.find("\nFormat: image_error: " + why + "\n"), std::string::npos) << read.out;
  const ProcessResult formats = run_read({"--formats"}, {{"TESSDATA_PREFIX", empty}});
  const std::string png_row =
      "\n  .png     -> needs: apt-get install tesseract-ocr-eng  (OCR unavailable: " + why + ")\n";
  EXPECT_NE(formats.out.find(png_row), std::string::npos) << formats.out;
  const ProcessResult capped = run_read({path}, {{"ZIRN_OCR_MAX_PIXELS", "1000"}});
  EXPECT_NE(capped.out.find(" pixels is over the limit of 1000 (ZIRN_OCR_MAX_PIXELS)\n"), std::string::npos)
      << capped.out;
  EXPECT_NE(capped.out.find("\nFormat: image_error: image of "), std::string::npos) << capped.out;
}

}  // namespace
}  // namespace zirn
