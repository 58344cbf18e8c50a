/*
 * Checks which addresses count as documents and how downloaded bytes are read through a temporary
 * file. _is_file_url is driven by a table of addresses. The _read_file_url tests point TMPDIR at a
 * per-test directory and count what is left there afterwards, so a temporary file that is not
 * removed makes them fail. The cases cover the order in which a reader suffix is chosen, readers
 * that give no text, and a temporary directory that cannot be used.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/files.h"
#include "ingest/web_harvester.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::ScopedEnv;

TEST(IsFileUrl, DecidesByThePathSuffix) {
  struct Case {
    const char* url;
    bool want;
  };
  // A path parameter or fragment does not hide the suffix. A version-like directory name gives no
  // suffix, and neither does a file named only ".pdf". An address that fails to parse counts as no
  // document.
  const Case cases[] = {
      {"http://h/files/Report.PDF", true},
      {"http://h/download?file=a.pdf", false},
      {"http://h/a.pdf;jsessionid=1", true},
      {"http://h/a.pdf#page=2", true},
      {"http://h/archive.tar.gz", false},
      {"http://h/docs/1.2/page", false},
      {"http://h/.pdf", false},
      {"http://h/index.html", false},
      {"http://h/data.CSV", true},
      {"http://h/notes.odt", false},
      {"http://h/", false},
      {"http://[::1/a.pdf", false},
  };
  for (const Case& c : cases) EXPECT_EQ(_is_file_url(c.url), c.want) << c.url;
}

// Each test gets its own temporary directory, checked empty afterwards.
class ReadFileUrlTest : public ::testing::Test {
 protected:
  std::size_t files_left() const {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tmp_.path())) ++count;
    return count;
  }
  TempDir tmp_;
  // Points temp_directory_path at this test's own directory.
  ScopedEnv tmpdir_{"TMPDIR", tmp_.path().string()};
};

TEST_F(ReadFileUrlTest, SuffixFromAddressThenRequestedAddressThenContentType) {
  struct Case {
    const char* name;
    const char* url;
    const char* content_type;
    const char* requested;
    const char* want;
  };
  // The CSV reader gives "a | b" rows, while the ".txt" read returns the bytes unchanged. A ".ppt"
  // file gives empty text without a warning being printed.
  const Case cases[] = {
      {"csv by suffix", "http://h/t.csv", "", "", "a | b\n1 | 2"},
      {"suffix case kept", "http://h/T.CSV", "text/plain", "", "a | b\n1 | 2"},
      {"no suffix: text", "http://h/download", "application/octet-stream", "", "a,b\n1,2"},
      {"no suffix, empty type: text", "http://h/download", "", "", "a,b\n1,2"},
      {"redirected from a document name", "http://h/download", "application/octet-stream", "http://h/t.csv",
       "a | b\n1 | 2"},
      {"unknown final suffix", "http://h/get.php", "", "http://h/t.csv", "a | b\n1 | 2"},
      {"ppt has no reader", "http://h/slides.ppt", "", "", ""},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(_read_file_url("a,b\n1,2", c.url, c.content_type, c.requested), c.want) << c.name;
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(files_left(), 0u) << c.name;
  }
}

TEST_F(ReadFileUrlTest, PdfTypeWithoutSuffixGoesToThePdfReader) {
  // Not a real PDF: the PDF reader answers with an empty text (an error or
  // a missing component), where a ".txt" read would give the bytes back.
  EXPECT_EQ(_read_file_url("plain words", "http://h/get", "Application/PDF"), "");
  // The same bytes with a text type take the ".txt" read and come back unchanged.
  EXPECT_EQ(_read_file_url("plain words", "http://h/get", "text/plain"), "plain words");
}

TEST_F(ReadFileUrlTest, UnusableTemporaryDirectoryWarnsAndLeavesNothing) {
  // A TMPDIR that does not exist makes the temporary file fail, so a warning is printed, with the
  // credentials removed from the address.
  ScopedEnv tmpdir("TMPDIR", (tmp_.path() / "absent").string());
  ::testing::internal::CaptureStdout();
  const std::string text = _read_file_url("x", "http://user:secret@h/a.txt", "");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(text, "");
  EXPECT_EQ(out.rfind("  Warning: failed to read http://h/a.txt: ", 0), 0u) << out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << out;
  EXPECT_EQ(files_left(), 0u);
}

}  // namespace
}  // namespace zirn
