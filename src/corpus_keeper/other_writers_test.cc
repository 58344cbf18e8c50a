// Two keepers on one data folder, as the server and the tool bridge are:
// each notices the chunk rows the other commits, and only those.

#include <gtest/gtest.h>

#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

std::vector<ChunkRecord> notes(const std::string& prefix, int count) {
  std::vector<ChunkRecord> records;
  for (int idx = 0; idx < count; ++idx) {
    ChunkRecord record;
    record.doc_id = prefix + ":" + std::to_string(idx);
    record.text = "note " + prefix + " number " + std::to_string(idx);
    record.source_file = "/notes/" + prefix + ".txt";
    records.push_back(record);
  }
  return records;
}

class OtherWritersTest : public ::testing::Test {
 protected:
  TempDir dir_{"zirn-other-writers-"};
  std::string data_ = (dir_.path() / "data").string();
};

TEST_F(OtherWritersTest, EachKeeperNoticesOnlyTheOthersChunkCommits) {
  CorpusKeeper server(data_);
  CorpusKeeper bridge(data_);
  EXPECT_FALSE(bridge.notice_other_writers());

  struct Step {
    std::string label;
    std::function<void()> change;
    bool server_notices, bridge_notices;
  };
  const Step steps[] = {
      {"server ingests", [&] { server.add_chunks("a", "file", "/notes/a.txt", notes("a", 3)); }, false, true},
      {"bridge ingests", [&] { bridge.add_chunks("b", "file", "/notes/b.txt", notes("b", 2)); }, true, false},
      {"server saves a setting", [&] { server.set_project_config("wm:default:k", "v"); }, false, false},
      {"bridge stores a memory", [&] { bridge.store_memory("The otter is called Pip"); }, true, false},
      {"bridge removes a source", [&] { bridge.remove_source("a"); }, true, false},
      {"nothing", [] {}, false, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(server.notice_other_writers(), step.server_notices) << step.label;
    EXPECT_EQ(bridge.notice_other_writers(), step.bridge_notices) << step.label;
    EXPECT_FALSE(server.notice_other_writers()) << step.label << " (again)";
    EXPECT_EQ(server.total_chunks(), bridge.total_chunks()) << step.label;
  }
  EXPECT_EQ(server.total_chunks(), 3);  // b's two notes and the memory
}

TEST_F(OtherWritersTest, TheSyncThreadReindexesWithoutBeingAsked) {
  CorpusKeeper server(data_);
  CorpusKeeper bridge(data_);
  bridge.start_sync_watch(0.05);
  server.add_chunks("a", "file", "/notes/a.txt", notes("a", 4));
  // The bridge counts chunks again only when it noticed the server's commit.
  EXPECT_TRUE(testing::wait_until([&] { return bridge.total_chunks() == 4; }));
}

}  // namespace
}  // namespace zirn
