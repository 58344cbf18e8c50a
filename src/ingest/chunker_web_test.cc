/*
 * Exercises chunk_web against a local test site that serves a long page linking to a short one,
 * plus a redirect to the short page. Every crawl goes through chunk_quietly, which discards the
 * crawler's standard output. The tests check per-page doc ids and fields, stable ids across runs,
 * redirect resolution and the exception for an unreachable start.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ingest/chunker.h"
#include "ingest/web_harvester.h"
#include "ingest/web_test_site.h"
#include "support/test_env.h"

namespace zirn {
namespace {

using testing::ScopedEnv;
using testing::TestSite;

// Paragraphs of 100 words: five of them make more than two 500-word chunks.
std::string long_page(int paragraphs) {
  std::string html = "<title>Long</title>";
  for (int para = 0; para < paragraphs; ++para) {
    html += "<p>";
    for (int word = 0; word < 100; ++word) html += "w" + std::to_string(para) + "x" + std::to_string(word) + " ";
    html += "</p>";
  }
  return html + "<a href=\"/short\">next</a>";
}

class ChunkWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twelve paragraphs of 100 words give 1200 words, enough for the three or more chunks the
    // first test expects; the trailing link lets a depth-1 crawl reach /short.
    site_.page("/long", long_page(12));
    site_.page("/short", "<p>Short page</p>");
    site_.redirect("/moved", "/short");
    site_.start();
  }
  std::vector<ChunkRecord> chunk_quietly(const std::string& path, int depth) {
    ::testing::internal::CaptureStdout();
    try {
      std::vector<ChunkRecord> records = chunk_web(site_.url(path), "web", depth);
      ::testing::internal::GetCapturedStdout();
      return records;
    } catch (...) {
      ::testing::internal::GetCapturedStdout();
      throw;
    }
  }
  TestSite site_;
  ScopedEnv block_{FETCH_BLOCK_PRIVATE_ENV, std::nullopt};
};

TEST_F(ChunkWebTest, RecordsPerPageWithOwnIndexes) {
  std::vector<ChunkRecord> records = chunk_quietly("/long", 1);
  const std::string long_hash = _file_hash(site_.url("/long"));
  const std::string short_hash = _file_hash(site_.url("/short"));
  ASSERT_GE(records.size(), 4u);
  // Every record but the last belongs to /long: the start page comes first and /short yields
  // exactly one record.
  std::size_t long_count = records.size() - 1;
  EXPECT_GE(long_count, 3u);
  for (std::size_t idx = 0; idx < long_count; ++idx) {
    EXPECT_EQ(records[idx].doc_id, long_hash + ":" + std::to_string(idx));
    EXPECT_EQ(records[idx].title, "Long");
    EXPECT_EQ(records[idx].source_file, site_.url("/long"));
    EXPECT_EQ(records[idx].source_name, "web");
    EXPECT_FALSE(records[idx].file_mtime.has_value());
  }
  EXPECT_EQ(records[0].line, 1);
  const ChunkRecord& last = records.back();
  EXPECT_EQ(last.doc_id, short_hash + ":0");
  EXPECT_EQ(last.title, site_.url("/short"));  // no title element
  EXPECT_EQ(last.text, "Short page");
  // Ids are the hash of the page address plus the chunk index, so a second crawl reproduces them
  // exactly.
  EXPECT_EQ(chunk_quietly("/long", 1), records);  // same page, same ids
}

TEST_F(ChunkWebTest, RedirectedStartUsesTheFinalAddress) {
  // Depth 0 fetches only the start page; the record names the address the redirect ends at, not
  // /moved.
  std::vector<ChunkRecord> records = chunk_quietly("/moved", 0);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].source_file, site_.url("/short"));
  EXPECT_EQ(records[0].doc_id, _file_hash(site_.url("/short")) + ":0");
}

TEST_F(ChunkWebTest, UnreachableStartRaises) {
  EXPECT_THROW(chunk_quietly("/nowhere", 1), std::invalid_argument);
}

}  // namespace
}  // namespace zirn
