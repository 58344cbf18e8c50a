// One path of an ingest: chunked by kind, stored, and every failure reported
// as a value with the stage it happened in.

#include "services/path_ingest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "common/files.h"
#include "corpus_keeper/corpus_keeper.h"
#include "support/loopback_server.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders, and writes in binary mode so the bytes land exactly as given.
void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

TEST(PathIngestMtimes, StampsEachFileOnceAndNullsWhatCannotBeRead) {
  TempDir dir("zirn-mtime-");
  const fs::path file = dir.path() / "a.txt";
  write_text(file, "x");
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // Uses the same seconds-plus-nanoseconds formula as the code under test, so EXPECT_DOUBLE_EQ
  // compares results of identical arithmetic.
  const double want = static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;

  // Two chunks share one file, one names a file that does not exist, and one has no file at all.
  std::vector<ChunkRecord> chunks(4);
  chunks[0].source_file = file.string();
  chunks[1].source_file = file.string();
  chunks[2].source_file = (dir.path() / "vanished.txt").string();
  // chunks[3] has no source_file
  _stamp_file_mtimes(chunks);
  ASSERT_TRUE(chunks[0].file_mtime.has_value());
  EXPECT_DOUBLE_EQ(*chunks[0].file_mtime, want);
  // The second chunk gets the value cached from the first.
  EXPECT_EQ(chunks[1].file_mtime, chunks[0].file_mtime);
  EXPECT_FALSE(chunks[2].file_mtime.has_value());
  EXPECT_FALSE(chunks[3].file_mtime.has_value());
}

class PathIngestTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temporary folder exists before the keeper
  // creates its data folder inside it.
  TempDir dir_{"zirn-path-ingest-"};
  CorpusKeeper keeper_{(dir_.path() / "data").string()};
};

TEST_F(PathIngestTest, FileIsStoredWithItsMtimesAndFileNameCitation) {
  const fs::path file = dir_.path() / "Smith_2020_otters.txt";
  write_text(file, "Sea otters hold hands while they sleep.");
  // The file's name yields a citation through its base name, which the last check looks up under
  // the full path.
  PathIngestOutcome outcome = ingest_path(keeper_, KIND_FILE, file.string(), "otters");
  ASSERT_EQ(outcome.status, PathIngestOutcome::Status::added) << outcome.error;
  EXPECT_EQ(outcome.chunks, 1);
  EXPECT_EQ(outcome.files, 1);
  ASSERT_EQ(keeper_.get_sources().size(), 1u);
  EXPECT_EQ(keeper_.get_sources()[0].type, "file");
  EXPECT_TRUE(keeper_.get_citation(file.string()).has_value());
}

TEST_F(PathIngestTest, OptionsLeaveOutMtimesAndCitations) {
  const fs::path file = dir_.path() / "Smith_2020_otters.txt";
  write_text(file, "Sea otters hold hands while they sleep.");
  PathIngestOptions options;
  options.stamp_mtimes = false;
  options.store_citations = false;
  options.classify_authority = false;
  // chunk_path is called directly to see that the mtime is left unset when stamp_mtimes is false.
  PathChunks chunks = chunk_path(KIND_FILE, file.string(), "otters", options);
  ASSERT_EQ(chunks.chunks.size(), 1u);
  EXPECT_FALSE(chunks.chunks[0].file_mtime.has_value());
  ASSERT_EQ(ingest_path(keeper_, KIND_FILE, file.string(), "otters", options).status,
            PathIngestOutcome::Status::added);
  EXPECT_FALSE(keeper_.get_citation(file.string()).has_value());
}

TEST_F(PathIngestTest, FailuresComeBackWithTheirStage) {
  const fs::path folder = dir_.path() / "notes";
  write_text(folder / "a.txt", "Narwhal tusks are teeth.");
  const fs::path blank = dir_.path() / "blank.unknownsuffix";
  // Two control bytes under an unknown suffix yield no text, so the path is skipped rather than
  // failed.
  write_text(blank, std::string("\x00\x01", 2));
  testing::LoopbackServer remote;
  remote.http();  // answers 404 to everything
  remote.start();
  const std::string missing_repo = remote.url("/team/missing.git");
  // The URL is taken and the server stopped, so the crawl cannot connect and the failure is
  // reported as fetch_failed.
  testing::LoopbackServer closed;
  const std::string gone_page = closed.url("/gone/");
  closed.stop();

  struct Case {
    std::string label, kind, path, name;
    PathIngestOutcome::Status status;
    PathIngestOutcome::Stage stage;
    bool clone_failed;
    bool fetch_failed = false;
  };
  using Status = PathIngestOutcome::Status;
  using Stage = PathIngestOutcome::Stage;
  // Only "reserved name" gets through chunking: the folder chunks fine, and the keeper then
  // refuses the MEMORY_SOURCE name at storing. The 404 remote fails the clone, and both web cases
  // fail on their start page.
  const Case cases[] = {
      {"no text", KIND_FILE, blank.string(), "blank", Status::no_text, Stage::chunking, false},
      {"reserved name", KIND_DIRECTORY, folder.string(), std::string(MEMORY_SOURCE), Status::failed, Stage::storing,
       false},
      {"clone fails", KIND_GIT, missing_repo, "missing.git", Status::failed, Stage::chunking, true},
      {"page unreachable", KIND_WEB, gone_page, "gone", Status::failed, Stage::chunking, false, true},
      {"page missing", KIND_WEB, remote.url("/gone/"), "gone", Status::failed, Stage::chunking, false, true},
      {"unknown kind", "tape", folder.string(), "tape", Status::failed, Stage::chunking, false},
  };
  for (const Case& c : cases) {
    PathIngestOutcome outcome = ingest_path(keeper_, c.kind, c.path, c.name);
    EXPECT_EQ(outcome.status, c.status) << c.label;
    if (c.status == Status::failed) {
      EXPECT_EQ(outcome.stage, c.stage) << c.label;
      EXPECT_FALSE(outcome.error.empty()) << c.label;
    }
    EXPECT_EQ(outcome.clone_failed, c.clone_failed) << c.label;
    EXPECT_EQ(outcome.fetch_failed, c.fetch_failed) << c.label;
    EXPECT_FALSE(outcome.address_refused) << c.label;
  }
  // No case adds a source, the no-text skip included.
  EXPECT_TRUE(keeper_.get_sources().empty());
}

}  // namespace
}  // namespace zirn
