// A restore and the writes around it: the gate that holds them apart
// prefers the restore, the folder's writers lock is waited for only so
// long, the gate is let go before the re-index, the route is known however
// its path is spelled, and another process on the folder sees the restore.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/restore_journal.h"
#include "enterprise/restore_test_util.h"
#include "enterprise/write_gate.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using testing::BridgeProcess;
using testing::RestoreTest;
using testing_server::make_chunk;
using testing_server::Reply;

// True when a process opening `data_dir` would not wait for a restore (its
// restore lock, on the folder itself, is free).
bool restore_lock_free(const fs::path& data_dir) {
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
  ::close(fd);
  return free;
}

// Once a restore asks, a write that comes later waits for it, however long
// the writes already in flight take; they finish first.
TEST(WriteGate, ARestoreThatAskedGoesBeforeLaterWrites) {
  WriteGate gate;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard lock(order_mutex);
    order.push_back(what);
  };
  std::optional<WriteGate::Pass> in_flight = gate.enter_write();
  std::promise<void> asked;
  std::thread restore([&] {
    WriteGate::Pass alone = gate.enter_restore([&] { asked.set_value(); });
    note("restore");
  });
  asked.get_future().wait();
  std::thread later([&] {
    WriteGate::Pass writing = gate.enter_write();
    note("later write");
  });
  ASSERT_TRUE(testing_server::wait_until([&] { return gate.writes_waiting() == 1; }, 60));
  note("in flight done");
  in_flight.reset();
  restore.join();
  later.join();
  EXPECT_EQ(order, (std::vector<std::string>{"in flight done", "restore", "later write"}));
  // Nothing is held after them.
  WriteGate::Pass again = gate.enter_restore();
  again.release();
  WriteGate::Pass writing = gate.enter_write();
}

// The restore route decides the gate by the route, however its path is
// spelled: a restore never asks, alone, for the gate its own request holds.
TEST_F(RestoreTest, EverySpellingOfTheRestoreRouteRestores) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  for (const std::string path : {"/admin/restore", "/admin/restore/", "/admin/restore//"}) {
    auto restored = std::async(std::launch::async, [&] {
      return send("POST", path, archive, with_key(boot_.api_key, {{"Content-Type", "application/zip"}}), 60);
    });
    Reply reply = restored.get();
    EXPECT_EQ(reply.status, 200) << path << ": " << reply.raw.body;
    EXPECT_EQ(as_admin("POST", "/admin/users", Json{{"username", "after" + std::to_string(path.size())},
                                                     {"password", "pw"}}).status,
              200)
        << path << ": a write after the restore";
  }
}

// A steady stream of overlapping writes holds no restore off: from the
// moment it asks for the gate until it holds it, only the writes already
// in flight (one per writer at most) finish.
TEST_F(RestoreTest, ARestoreUnderAStreamOfWritesGoesFirst) {
  serve({24, 1 << 20, 5, 5});
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  constexpr int WRITERS = 8;
  constexpr int MOST_WRITES_EACH = 3000;  // a bound on the stream, should the restore never go first
  std::atomic<bool> stop{false};
  std::atomic<int> phase{0};  // 0 before the restore asked, 1 asked, 2 holding
  std::atomic<int> done_while_asking{0};
  std::atomic<int> started{0};
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step == "asked" && phase == 0) phase = 1;
    if (step == "secret.key" && phase == 1) phase = 2;
  };
  std::vector<std::future<int>> writers;
  for (int writer = 0; writer < WRITERS; ++writer) {
    writers.push_back(std::async(std::launch::async, [&, writer] {
      int made = 0;
      ++started;
      while (!stop && made < MOST_WRITES_EACH) {
        Reply reply = send("POST", "/memory",
                           dumps(Json{{"text", "note " + std::to_string(writer) + " " + std::to_string(made)}}),
                           with_key(boot_.api_key));
        if (reply.status != 200) return -reply.status;
        ++made;
        if (phase == 1) ++done_while_asking;
      }
      return made;
    }));
  }
  ASSERT_TRUE(testing_server::wait_until([&] { return started == WRITERS; }, 60));
  Reply reply = restore(archive);
  stop = true;
  enterprise_->restore_step_hook = nullptr;
  for (auto& writer : writers) EXPECT_GT(writer.get(), 0);
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_EQ(phase, 2);
  EXPECT_LE(done_while_asking, WRITERS) << "writes that came after the restore asked went before it";
}

// Another program holding the folder's writers lock makes the restore wait
// only so long: it answers 503 and changes nothing, and the server serves
// reads and writes while it waits.
TEST_F(RestoreTest, ARestoreWaitsForAnotherWriterOnlySoLong) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  keeper().settle_index();
  const Json view = served();
  const std::map<std::string, std::string> files = live_files();
  enterprise_->folder_lock_wait = std::chrono::milliseconds(300);

  std::optional<WritersLock> other = WritersLock::for_write(keeper().data_dir());
  std::vector<int> served_meanwhile;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "folder busy" || !served_meanwhile.empty()) return;
    served_meanwhile.push_back(send("GET", "/sources", "", with_key(boot_.api_key, {}), 30).status);
    served_meanwhile.push_back(as_admin("POST", "/admin/users", Json{{"username", "meanwhile"}, {"password", "pw"}}).status);
  };
  auto waited = std::async(std::launch::async, [&] {
    return send("POST", "/admin/restore", archive, with_key(boot_.api_key, {{"Content-Type", "application/zip"}}), 60);
  });
  Reply reply = waited.get();
  other.reset();
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 503) << reply.raw.body;
  EXPECT_NE(reply.raw.body.find("nothing was changed"), std::string::npos) << reply.raw.body;
  EXPECT_EQ(served_meanwhile, (std::vector<int>{200, 200}));
  EXPECT_TRUE(live_files() == files) << "a live file changed";
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(fs::path(keeper().data_dir()) / std::string(RESTORE_JOURNAL_FILE)));
  EXPECT_TRUE(has_user("meanwhile"));
  Json now = served();
  now["accounts"] = view["accounts"];
  EXPECT_EQ(now, view);

  // Once the other writer let go, the same archive restores.
  ASSERT_EQ(restore(archive).status, 200);
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_TRUE(search_sources("barracuda").empty());
}

// The re-index a take-up starts runs after the restore let go of the gate
// and the folder's locks: a write made while it reads the corpus is served
// at once (and is in the index it builds), and a process opening the folder
// would not wait.
TEST_F(RestoreTest, WritesGoOnWhileTheRestoredCorpusIsIndexed) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  std::optional<Reply> during;
  std::optional<bool> folder_opens;
  std::atomic<bool> taking_up{false};
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step == "secret.key") taking_up = true;
  };
  keeper()._set_snapshot_read_hook([&] {
    if (!taking_up || during) return;
    during = send("POST", "/memory", dumps(Json{{"text", "the kestrel hovers over the verge"}}), with_key(boot_.api_key),
                  30);
    folder_opens = restore_lock_free(keeper().data_dir());
  });
  Reply reply = restore(archive);
  keeper()._set_snapshot_read_hook(nullptr);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  ASSERT_TRUE(during.has_value()) << "the restore re-indexed nothing once it let go";
  EXPECT_EQ(during->status, 200) << "a write waited for the re-index: " << during->raw.body;
  EXPECT_EQ(folder_opens, true) << "a process opening the folder would wait for the re-index";
  keeper().settle_index();
  Reply found = send("GET", "/memory?q=kestrel", "", with_key(boot_.api_key, {}));
  EXPECT_NE(found.raw.body.find("kestrel hovers"), std::string::npos) << found.raw.body;
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
}

// The tool bridge on the same folder (another process) learns that a
// restore happened and serves what it put there: the corpus of the backup,
// not the one it had indexed before.
TEST_F(RestoreTest, TheToolBridgeFindsWhatARestorePutThere) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().remove_source("notes");
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  ensure_directory(dir_.path() / "home");
  BridgeProcess bridge(keeper().data_dir(), dir_.path() / "home", dir_.path() / "bridge.log");
  ASSERT_TRUE(bridge.started());
  int id = 0;
  auto search = [&](const std::string& query) {
    bridge.call(++id, "search", Json{{"query", query}});
    std::optional<Json> result = bridge.result(60);
    return result ? dumps(*result) : std::string("no reply");
  };
  ASSERT_NE(search("barracuda").find("fish.txt"), std::string::npos) << read_file(dir_.path() / "bridge.log").value_or("");

  ASSERT_EQ(restore(archive).status, 200);
  const std::string albatross = search("albatross");
  EXPECT_NE(albatross.find("birds.txt"), std::string::npos) << albatross;
  const std::string barracuda = search("barracuda");
  EXPECT_EQ(barracuda.find("fish.txt"), std::string::npos) << barracuda;
  EXPECT_EQ(barracuda.find("barracuda"), std::string::npos) << barracuda;
}

// A restore cut short is undone by the next start, which puts the previous
// files back as they were kept: the tool bridge, which saw the restored
// corpus meanwhile, finds the previous one again.
TEST_F(RestoreTest, TheToolBridgeFindsWhatAnUndoPutBack) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().remove_source("notes");
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  const fs::path data = keeper().data_dir();
  ensure_directory(dir_.path() / "home");
  BridgeProcess bridge(data, dir_.path() / "home", dir_.path() / "bridge.log");
  ASSERT_TRUE(bridge.started());
  int id = 0;
  auto search = [&](const std::string& query) {
    bridge.call(++id, "search", Json{{"query", query}});
    std::optional<Json> result = bridge.result(60);
    return result ? dumps(*result) : std::string("no reply");
  };
  ASSERT_NE(search("barracuda").find("fish.txt"), std::string::npos) << read_file(dir_.path() / "bridge.log").value_or("");

  std::string restored_seen;
  std::string put_back_seen;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "corpus.db") return;
    restored_seen = search("albatross");
    // What the next start does after a kill here (the restore holds the
    // folder's restore lock, as a start would).
    put_back_previous_files(data, read_restore_journal(data).value());
    put_back_seen = search("barracuda");
    throw std::runtime_error("killed");
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 500) << reply.raw.body;
  EXPECT_NE(restored_seen.find("birds.txt"), std::string::npos) << restored_seen;
  EXPECT_NE(put_back_seen.find("fish.txt"), std::string::npos) << put_back_seen;
  EXPECT_NE(search("barracuda").find("fish.txt"), std::string::npos);
}

}  // namespace
}  // namespace zirn::enterprise
