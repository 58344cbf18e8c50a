// The keeper's writes against a restore of the data folder: every write
// waits while a restore (here another process, holding the folder's
// writers lock alone) takes up its files, and none is made once a
// restore's journal is left (a failed undo): those a caller asks for are
// refused (RestoreNotUndone), those made on the side are left out. Reads
// never wait: their bookkeeping (recall counts, the expiry sweep) waits for
// a later read, and an expired memory stays out of what they find.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <optional>

#include "common/clock.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "common/write_gate.h"
#include "corpus_keeper/keeper_test_util.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;
using testing_keeper::KeeperTest;
using testing_keeper::chunk;
using testing_keeper::ingest_folder;
using testing_keeper::write_text;

// The folder's writers lock held alone, as another process's restore holds
// it over its take-up (a lock of its own on the file, not this process's
// gate).
class RestoreOfAnotherProcess {
 public:
  explicit RestoreOfAnotherProcess(const fs::path& data_dir)
      : fd_(::open((data_dir / std::string(WRITERS_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
  }
  ~RestoreOfAnotherProcess() { ::close(fd_); }
  RestoreOfAnotherProcess(const RestoreOfAnotherProcess&) = delete;
  RestoreOfAnotherProcess& operator=(const RestoreOfAnotherProcess&) = delete;

 private:
  int fd_;
};

void leave_journal(const fs::path& data_dir) {
  write_file_atomic(data_dir / std::string(RESTORE_JOURNAL_FILE), "{\"kept\": [], \"absent\": []}");
}

// Runs `write` on another thread while another process's restore holds the
// folder: it must reach the writers lock and wait there, and have written
// nothing by then; once the restore lets go, it goes on.
void expect_held_off(const fs::path& data_dir, const std::string& name, const std::function<void()>& write,
                     const std::function<bool()>& written) {
  std::atomic<bool> noted{false};
  set_writers_lock_wait_hook([&] { noted = true; });
  std::future<void> done;
  {
    RestoreOfAnotherProcess restoring(data_dir);
    done = std::async(std::launch::async, write);
    EXPECT_TRUE(testing_keeper::wait_until(
        [&] { return noted || done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    EXPECT_TRUE(noted) << name << ": it did not wait for the restore";
    EXPECT_FALSE(written()) << name << ": written while a restore held the folder";
  }
  done.get();
  set_writers_lock_wait_hook(nullptr);
  EXPECT_TRUE(written()) << name << ": not written once the take-up was over";
}

TEST_F(KeeperTest, WritesOutsideTheRequestsWaitForATakeUpAndStopAfterAFailedUndo) {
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
    expect_held_off(data_dir(), c.name, [&] { c.write(row); }, [&] { return c.written(row); });
  }
  std::vector<std::string> rows;
  for (const Case& c : cases) rows.push_back(c.arrange(2));
  leave_journal(data_dir());
  for (std::size_t idx = 0; idx < std::size(cases); ++idx) {
    cases[idx].write(rows[idx]);
    EXPECT_FALSE(cases[idx].written(rows[idx])) << cases[idx].name << ": written after a failed undo";
  }
}

// What a caller asks for (an ingest, a removal, a refresh, a memory, a
// setting) waits for another process's take-up, and is refused once a
// restore's journal is left: the next start would put the previous files
// back and lose it.
TEST_F(KeeperTest, WritesACallerAsksForWaitForATakeUpAndAreRefusedAfterAFailedUndo) {
  const fs::path folder = dir_.path() / "notes";
  write_text(folder / "a.txt", "the osprey dives");
  ingest_folder(keeper(), "notes", folder);
  keeper().add_chunks("gone", "file", "/gone.txt", {chunk("g:0", "the grebe floats", "/gone.txt")});
  struct Case {
    const char* name;
    std::function<void(int)> write;  // round 1 while a restore holds the folder, 2 after a failed undo
    std::function<bool(int)> written;
  };
  auto memory = [](int round) { return "the kite hovers " + std::to_string(round); };
  const Case cases[] = {
      {"ingest",
       [&](int round) {
         keeper().add_chunks("fish" + std::to_string(round), "file", "/fish.txt",
                             {chunk("f" + std::to_string(round) + ":0", "the barracuda hunts", "/fish.txt")});
       },
       [&](int round) { return keeper().source_entry("fish" + std::to_string(round)).has_value(); }},
      {"refresh",
       [&](int round) {
         write_text(folder / ("new" + std::to_string(round) + ".txt"), "the plover runs " + std::to_string(round));
         keeper().refresh_source("notes");
       },
       [&](int round) {
         return query_int("SELECT COUNT(*) FROM chunks WHERE text = 'the plover runs " + std::to_string(round) + "'") ==
                1;
       }},
      {"memory", [&](int round) { keeper().store_memory(memory(round)); },
       [&](int round) { return keeper().get_memory(CorpusKeeper::memory_id_of(memory(round))).has_value(); }},
      {"setting", [&](int round) { keeper().set_project_instructions("cite pages " + std::to_string(round)); },
       [&](int round) { return keeper().get_project_instructions() == "cite pages " + std::to_string(round); }},
      {"authority", [&](int round) { keeper().set_authority("/a" + std::to_string(round) + ".txt", 2.0, "custom"); },
       [&](int round) { return keeper().get_authority("/a" + std::to_string(round) + ".txt") == 2.0; }},
      {"memory deleted",
       [&](int round) { keeper().delete_memory(CorpusKeeper::memory_id_of(memory(round - 1))); },
       [&](int round) { return !keeper().get_memory(CorpusKeeper::memory_id_of(memory(round - 1))).has_value(); }},
      {"removal", [&](int round) { keeper().remove_source(round == 1 ? "gone" : "notes"); },
       [&](int round) { return !keeper().source_entry(round == 1 ? "gone" : "notes").has_value(); }},
  };
  keeper().store_memory(memory(0));
  for (const Case& c : cases) {
    expect_held_off(data_dir(), c.name, [&] { c.write(1); }, [&] { return c.written(1); });
  }
  leave_journal(data_dir());
  for (const Case& c : cases) {
    EXPECT_THROW(c.write(2), RestoreNotUndone) << c.name;
    EXPECT_FALSE(c.written(2)) << c.name << ": written after a failed undo";
  }
}

// A read never waits for a restore, of this process or another, nor for
// the folder after one that could not be undone: the recall count it would
// add is left out, and the memory whose expiry passed is left out of what
// it finds (its chunk too) until a later read can sweep it.
TEST_F(KeeperTest, ReadsNeverWaitForARestore) {
  enum class Due { another_process, this_process, failed_undo };
  const struct {
    const char* name;
    Due due;
  } cases[] = {{"another process's take-up", Due::another_process},
               {"this process's restore holding the gate", Due::this_process},
               {"a restore that could not be undone", Due::failed_undo}};
  const char* birds[] = {"avocet", "bittern", "curlew"};
  int round = 0;
  for (const auto& c : cases) {
    const std::string bird = birds[round++];
    const std::string kept = keeper().store_memory("the " + bird + " wades");
    const std::string expired = keeper().store_memory("the " + bird + " sleeps", std::nullopt,
                                                      std::nullopt, std::string("agent"),
                                                      iso_from_epoch(now_epoch_seconds() - 60));
    std::optional<RestoreOfAnotherProcess> other;
    std::optional<WriteGate::Pass> gate;
    if (c.due == Due::another_process) other.emplace(data_dir());
    if (c.due == Due::this_process) {
      gate = WriteGate::of_folder(data_dir()).enter_restore(WriteGate::Clock::now() + std::chrono::hours(1));
      ASSERT_TRUE(gate.has_value());
    }
    if (c.due == Due::failed_undo) leave_journal(data_dir());
    std::atomic<bool> waited{false};
    set_writers_lock_wait_hook([&] { waited = true; });
    auto read = std::async(std::launch::async, [&] {
      const bool swept = keeper().sweep_due_memories();
      return std::make_pair(swept, keeper().recall_memories(bird, 10));
    });
    ASSERT_TRUE(testing_keeper::wait_until(
        [&] {
          return read.wait_for(std::chrono::seconds(0)) == std::future_status::ready || waited ||
                 WriteGate::of_folder(data_dir()).writes_waiting() > 0;
        },
        60));
    set_writers_lock_wait_hook(nullptr);
    const bool answered = read.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    EXPECT_TRUE(answered) << c.name << ": the read waited";
    if (!answered) {
      gate.reset();
      other.reset();
      fs::remove(data_dir() / std::string(RESTORE_JOURNAL_FILE));
      read.get();
      continue;
    }
    const auto [swept, hits] = read.get();
    EXPECT_FALSE(swept) << c.name;
    ASSERT_EQ(hits.size(), 1u) << c.name;
    EXPECT_EQ(hits.front().record.memory_id, kept) << c.name;
    EXPECT_EQ(hits.front().record.recall_count, 0) << c.name;
    EXPECT_EQ(keeper().get_memory(kept)->recall_count, 0) << c.name << ": counted while a restore was due";
    EXPECT_TRUE(keeper().cached_rows({kept, expired}).contains(kept)) << c.name;
    EXPECT_FALSE(keeper().cached_rows({kept, expired}).contains(expired)) << c.name << ": an expired memory's chunk";
    EXPECT_TRUE(keeper().get_memory(expired).has_value()) << c.name << ": swept while a restore was due";
    gate.reset();
    other.reset();
    fs::remove(data_dir() / std::string(RESTORE_JOURNAL_FILE));
    // Once nothing is due, the next read sweeps and counts.
    EXPECT_TRUE(keeper().sweep_due_memories()) << c.name;
    EXPECT_FALSE(keeper().get_memory(expired).has_value()) << c.name;
    EXPECT_EQ(keeper().recall_memories(bird + " wades", 1).front().record.recall_count, 1) << c.name;
  }
}

}  // namespace
}  // namespace zirn
