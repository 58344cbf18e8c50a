// The keeper's writes that no request gate holds off (expiry sweeps, recall
// counts, answers stored after their stream) against a restore of the data
// folder: they wait while it holds the folder's writers lock, and write
// nothing once a restore's journal is left (a failed undo).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>

#include "common/clock.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

using testing_keeper::KeeperTest;

TEST_F(KeeperTest, WritesOutsideTheRequestsWaitForATakeUpAndStopAfterAFailedUndo) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::function<std::string(int)> arrange;  // the row the write is about
    std::function<void(const std::string&)> write;
    std::function<bool(const std::string&)> written;
  };
  const Case cases[] = {
      {"expiry sweep",
       [&](int round) {
         return keeper().store_memory("the heron waits " + std::to_string(round), std::nullopt, std::nullopt,
                                      std::string("agent"), iso_from_epoch(now_epoch_seconds() - 60));
       },
       [&](const std::string&) { keeper().cleanup_expired_memories(); },
       [&](const std::string& id) { return !keeper().get_memory(id).has_value(); }},
      {"recall count",
       [&](int round) { return keeper().store_memory("the stork migrates south " + std::to_string(round)); },
       [&](const std::string&) { keeper().recall_memories("stork migrates", 10); },
       [&](const std::string& id) { return keeper().get_memory(id)->recall_count > 0; }},
      {"stored answer", [](int round) { return "where do storks go " + std::to_string(round); },
       [&](const std::string& query) { keeper().store_artifact(query, "south", Json::array(), 1, 1); },
       [&](const std::string& query) {
         Statement count = keeper().database().prepare("SELECT COUNT(*) FROM knowledge_artifacts WHERE query_text = ?");
         count.bind(1, query);
         return count.step() && count.column_int(0) == 1;
       }},
  };
  for (const Case& c : cases) {
    const std::string row = c.arrange(1);
    std::future<void> done;
    {
      WritersLock restoring(data_dir(), WritersLock::Role::restore);
      done = std::async(std::launch::async, [&] { c.write(row); });
      // Room for a write that is not held off to land.
      EXPECT_EQ(done.wait_for(1s), std::future_status::timeout) << c.name;
      EXPECT_FALSE(c.written(row)) << c.name;
    }
    done.get();
    EXPECT_TRUE(c.written(row)) << c.name << ": not written once the take-up was over";
  }
  write_file_atomic(data_dir() / std::string(RESTORE_JOURNAL_FILE), "{\"kept\": [], \"absent\": []}");
  for (const Case& c : cases) {
    const std::string row = c.arrange(2);
    c.write(row);
    EXPECT_FALSE(c.written(row)) << c.name << ": written after a failed undo";
  }
}

}  // namespace
}  // namespace zirn
