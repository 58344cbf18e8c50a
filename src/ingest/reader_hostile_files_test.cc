// The table of hostile files (readers/hostile_files.h), read the way every
// program reads documents: through a reader pool, here with small bounds so
// that each row ends in seconds. Every row ends with the status it must
// have (its text, the reader's own error, or the pool's reason), the pool
// reads an ordinary file after them all, and zirn-read, given some of them,
// exits 0 or 1 with the reason, never by a signal.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/process.h"
#include "ingest/reader_pool.h"
#include "ingest/readers/hostile_files.h"
#include "ingest/readers/reader_table.h"
#include "ingest/readers/test_files.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using readers::ReadResult;
using readers::hostile::Ending;
using readers::hostile::HostileFile;

constexpr std::uint64_t TABLE_MEMORY_MB = 1024;
constexpr double TABLE_CPU_SECONDS = 10;
constexpr std::size_t TABLE_WORKERS = 3;

// Each read's CPU time is bounded; its wall clock only loosely, since the
// rows share a busy machine.
ReaderBounds table_bounds() {
  ReaderBounds bounds;
  bounds.memory_mb = TABLE_MEMORY_MB;
  bounds.memory_budget_mb = TABLE_WORKERS * TABLE_MEMORY_MB;
  bounds.cpu_seconds = TABLE_CPU_SECONDS;
  bounds.cpu_seconds_per_mb = 0;
  bounds.deadline_slack_seconds = 120;
  return bounds;
}

std::vector<HostileFile> all_rows() {
  std::vector<HostileFile> rows;
  for (auto family : {readers::hostile::nesting_files, readers::hostile::expansion_files,
                      readers::hostile::pdf_structure_files, readers::hostile::pdf_object_files,
                      readers::hostile::pdf_resource_files, readers::hostile::pdf_library_files}) {
    for (HostileFile& row : family()) rows.push_back(std::move(row));
  }
  return rows;
}

// A row's file, written into a folder of its own.
struct Written {
  std::string path;
  std::string bytes;  // kept only for rows read as plain text
};

std::vector<Written> write_rows(const std::vector<HostileFile>& rows, const readers::testing::FileMaker& files) {
  std::vector<Written> written;
  for (std::size_t index = 0; index < rows.size(); ++index) {
    const fs::path folder = files.dir() / std::to_string(index);
    fs::create_directories(folder);
    std::string bytes = rows[index].bytes(files);
    const std::string path = files.make(std::to_string(index) + "/" + rows[index].name, bytes);
    written.push_back({path, rows[index].plain ? std::move(bytes) : std::string()});
  }
  return written;
}

bool is_failure(const std::string& tag) {
  return tag.starts_with(READER_ERROR) || tag.find("_error") != std::string::npos || tag.starts_with("needs");
}

// What every row must show, whatever its ending: a status, and for a file
// that gave no text because it failed, why.
void expect_a_status_and_a_reason(const std::string& name, const ReadResult& got) {
  EXPECT_FALSE(got.tag.empty()) << name;
  if (!is_failure(got.tag)) return;
  EXPECT_EQ(got.text, "") << name << ": " << got.tag;
  const std::size_t colon = got.tag.find(": ");
  EXPECT_TRUE(colon != std::string::npos && colon + 2 < got.tag.size()) << name << " gives no reason: " << got.tag;
}

void expect_ending(const HostileFile& row, const Written& file, const ReadResult& got) {
  expect_a_status_and_a_reason(row.name, got);
  switch (row.ending) {
    case Ending::read:
      EXPECT_EQ(got.tag, row.tag) << row.name;
      if (row.plain) {
        EXPECT_TRUE(got.text == file.bytes) << row.name << " is not read as its plain text";
      } else {
        EXPECT_EQ(got.text, row.text) << row.name;
      }
      break;
    case Ending::refused:
      EXPECT_TRUE(got.tag.starts_with(row.tag) && !got.tag.starts_with(READER_ERROR)) << row.name << ": " << got.tag;
      EXPECT_EQ(got.text, "") << row.name;
      break;
    case Ending::stopped:
      EXPECT_TRUE(got.tag.starts_with(std::string(READER_ERROR) + ": " + row.tag)) << row.name << ": " << got.tag;
      break;
    case Ending::ends:
      break;
  }
}

TEST(ReaderHostileFiles, EachRowEndsAsItMustAndThePoolReadsOn) {
  const std::vector<HostileFile> rows = all_rows();
  readers::testing::FileMaker files;
  const std::vector<Written> written = write_rows(rows, files);
  ReaderPool pool(ReaderPool::Options{{}, table_bounds()});
  std::vector<ReadResult> results(rows.size());
  std::vector<double> seconds(rows.size());
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> readers;
  for (std::size_t thread = 0; thread < TABLE_WORKERS; ++thread) {
    readers.emplace_back([&] {
      for (std::size_t index = next++; index < rows.size(); index = next++) {
        const auto start = std::chrono::steady_clock::now();
        results[index] = pool.read(written[index].path);
        seconds[index] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      }
    });
  }
  for (std::thread& thread : readers) thread.join();
  for (std::size_t index = 0; index < rows.size(); ++index) {
    expect_ending(rows[index], written[index], results[index]);
    // Within its bounds: no read outlasts the deadline its worker is killed at.
    EXPECT_LE(seconds[index], static_cast<double>(pool.bounds().deadline_for(fs::file_size(written[index].path))) + 5)
        << rows[index].name;
    // Each row's time and status, for whoever reads the log.
    std::cout << std::fixed << std::setprecision(1) << std::setw(6) << seconds[index] << " s  " << rows[index].name
              << "  " << results[index].tag.substr(0, 120) << "\n";
  }
  const std::string ordinary = files.make("ordinary.json", "{\"still\": \"read\"}");
  EXPECT_EQ(pool.read(ordinary), readers::read_file(ordinary));
}

// The program in the build tree.
fs::path zirn_read_program() { return testing::binary_dir() / "bin" / "zirn-read"; }

// zirn-read on rows that end in each way: its exit status is 0 or 1, never
// a signal, and a file without text has its reason on stderr.
TEST(ReaderHostileFiles, ZirnReadExitsWithAStatusAndTheReason) {
  struct Case {
    const char* row;
    int exit_code;
    std::vector<std::string> reasons;  // on stderr, one of them, for exit 1
  };
  const Case cases[] = {
      {"deep.json", 1, {"json_error: nesting deeper than 1000 levels"}},
      {"long-xref-chain.pdf", 1, {"pdf_error: xref sections: a chain longer than 10000"}},
      {"cmaps-using-each-other-beyond-64-bits.pdf", 1, {"reader_error: the reader crashed (signal 11)"}},
      {"dense-text-layout.pdf", 1, {"reader_error: the reader passed its time limit of 6 s"}},
      // Its CPU time lies near the bound: read to the end or stopped.
      {"jbig2-region-bombs.pdf", 1, {"reader_error: the reader passed its ", "the file holds no text (pdf)"}},
      {"linearized-hint-table-unlisted-page.pdf", 0, {}},
  };
  std::vector<HostileFile> rows = all_rows();
  readers::testing::FileMaker files;
  const TempDir data("zirn-read-data-");
  for (const Case& c : cases) {
    const auto row = std::find_if(rows.begin(), rows.end(), [&](const HostileFile& r) { return r.name == c.row; });
    ASSERT_NE(row, rows.end()) << c.row;
    ProcessOptions options;
    options.argv = {zirn_read_program().string(), files.make(row->name, row->bytes(files))};
    options.env_set = {{"ZIRN_READER_CPU_SECONDS", "5"},
                       {"ZIRN_READER_CPU_SECONDS_PER_MB", "0.001"},
                       {"ZIRN_READER_MEMORY_MB", std::to_string(TABLE_MEMORY_MB)},
                       {"ZIRN_DATA_DIR", data.path().string()}};
    options.timeout_seconds = 120;
    const ProcessResult result = run_process(options);
    ASSERT_TRUE(result.started) << result.error;
    EXPECT_FALSE(result.timed_out) << c.row;
    EXPECT_EQ(result.signal, 0) << c.row;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.row << "\n" << result.err;
    if (c.exit_code == 1) {
      EXPECT_TRUE(std::any_of(c.reasons.begin(), c.reasons.end(),
                              [&](const std::string& reason) { return result.err.find(reason) != std::string::npos; }))
          << c.row << "\n" << result.err;
    }
  }
}

}  // namespace
}  // namespace zirn
