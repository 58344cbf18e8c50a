// A restore and the writes around it: the gate that holds them apart
// prefers the restore, the writes in flight and the folder's writers lock
// are waited for only so long, questions and logins hold no restore off,
// this server's writers outside requests wait at the gate, the take-up
// waits for no index build and checks the files it lists against the live
// ones under its locks, the gate is let go before the re-index, the route is
// known however its path is spelled, and another process on the folder
// sees the restore; only so many writes wait for a restore, only callers
// allowed to write are among them, and a login it overtakes costs no
// allowance.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/restore_journal.h"
#include "enterprise/restore_test_util.h"
#include "llm/answer_forge.h"
#include "support/fake_llm_backend.h"
#include "support/loopback_server.h"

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

// The folder's writers lock held shared as another process holds it (a
// lock of its own on the file, not this process's gate).
class HeldByAnotherProcess {
 public:
  explicit HeldByAnotherProcess(const fs::path& data_dir)
      : fd_(::open((data_dir / std::string(WRITERS_LOCK_FILE)).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    EXPECT_EQ(::flock(fd_, LOCK_SH), 0);
  }
  ~HeldByAnotherProcess() { ::close(fd_); }
  HeldByAnotherProcess(const HeldByAnotherProcess&) = delete;
  HeldByAnotherProcess& operator=(const HeldByAnotherProcess&) = delete;

 private:
  int fd_;
};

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
// in flight (one per writer at most) finish. Requests that write (new
// memories) pass the gate for the whole request; reads that write a little
// (the recall counts of the memories they find) pass it for their writes;
// neither keeps the folder's writers lock from the restore.
TEST_F(RestoreTest, ARestoreUnderAStreamOfWritesGoesFirst) {
  serve({24, 1 << 20, 5, 5});
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  for (int seed = 0; seed < 20; ++seed) {
    ASSERT_EQ(send("POST", "/memory", dumps(Json{{"text", "note seed " + std::to_string(seed)}}), with_key(boot_.api_key))
                  .status,
              200);
  }
  const std::string archive = backup();
  const struct {
    const char* method;
    const char* path;
  } streams[] = {{"POST", "/memory"}, {"GET", "/memory?q=note&limit=20"}};
  for (const auto& stream : streams) {
    constexpr int WRITERS = 8;
    constexpr int MOST_WRITES_EACH = 3000;  // a bound on the stream, should the restore never go first
    std::atomic<bool> stop{false};
    std::atomic<int> phase{0};  // 0 before the restore asked, 1 asked, 2 holding
    std::atomic<int> done_while_asking{0};
    std::atomic<int> started{0};
    std::atomic<int> folder_busy{0};
    enterprise_->restore_step_hook = [&](std::string_view step) {
      if (step == "asked" && phase == 0) phase = 1;
      if (step == "secret.key" && phase == 1) phase = 2;
      if (step == "folder busy") ++folder_busy;
    };
    std::vector<std::future<int>> writers;
    for (int writer = 0; writer < WRITERS; ++writer) {
      writers.push_back(std::async(std::launch::async, [&, writer] {
        int made = 0;
        ++started;
        while (!stop && made < MOST_WRITES_EACH) {
          const bool post = std::string_view(stream.method) == "POST";
          const std::string body =
              post ? dumps(Json{{"text", "note " + std::to_string(writer) + " " + std::to_string(made)}}) : "";
          Reply reply = send(stream.method, stream.path, body,
                             post ? with_key(boot_.api_key) : with_key(boot_.api_key, {}));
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
    for (auto& writer : writers) EXPECT_GT(writer.get(), 0) << stream.path;
    EXPECT_EQ(reply.status, 200) << stream.path << ": " << reply.raw.body;
    EXPECT_EQ(phase, 2) << stream.path;
    EXPECT_EQ(folder_busy, 0) << stream.path << ": this server's own writers held the folder's lock";
    EXPECT_LE(done_while_asking, WRITERS) << stream.path << ": writes that came after the restore asked went first";
  }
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

  std::optional<HeldByAnotherProcess> other(std::in_place, keeper().data_dir());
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

// A question whose answer the LLM is still writing holds no restore off:
// the gate covers a request's writes as it writes, and a question writes
// only once it has its answer.
TEST_F(RestoreTest, AQuestionWaitingForItsAnswerHoldsNoRestoreOff) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  std::promise<void> asked;
  std::promise<void> answer;
  std::shared_future<void> answered = answer.get_future().share();
  std::once_flag first;
  auto backend = std::make_shared<zirn::testing::ScriptedBackend>();
  backend->set_responder([&](const zirn::testing::ScriptedCall&, std::size_t) {
    std::call_once(first, [&] { asked.set_value(); });
    answered.wait();
    return zirn::testing::ScriptedReply{"The albatross migrates [1]."};
  });
  services().answer_eng->configure_with_backend_for_testing(backend, "local");
  auto question = std::async(std::launch::async, [&] {
    return send("POST", "/query", dumps(Json{{"q", "albatross"}}), with_key(boot_.api_key), 120);
  });
  asked.get_future().wait();

  auto restored = std::async(std::launch::async, [&] { return restore(archive); });
  const bool restored_meanwhile = restored.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  answer.set_value();
  EXPECT_TRUE(restored_meanwhile) << "the restore waited for the LLM's answer";
  EXPECT_EQ(restored.get().status, 200);
  Reply replied = question.get();
  EXPECT_EQ(replied.status, 200) << replied.raw.body;
  EXPECT_EQ(replied.body["answer"], "The albatross migrates [1].");
}

// A write in flight that goes on past the restore's bound (an ingest whose
// page is slow to come) ends the restore in a 503 that changes nothing. A
// login asked meanwhile is served at once (it passes no gate), and the
// writes that waited go on once the restore gave up.
TEST_F(RestoreTest, AWriteThatKeepsGoingEndsTheRestoreIn503) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  const std::map<std::string, std::string> files = live_files();
  enterprise_->folder_lock_wait = std::chrono::milliseconds(300);
  std::promise<void> fetched;
  std::promise<void> page;
  std::shared_future<void> page_sent = page.get_future().share();
  zirn::testing::LoopbackServer site;
  site.http().Get("/page", [&](const httplib::Request&, httplib::Response& res) {
    fetched.set_value();
    page_sent.wait();
    res.set_content("<html><body><p>the kestrel hovers over the verge</p></body></html>", "text/html");
  });
  site.start();
  auto ingest = std::async(std::launch::async, [&] {
    return send("POST", "/ingest", dumps(Json{{"paths", {site.url("/page")}}, {"name", "web"}}), with_key(boot_.api_key),
                120);
  });
  fetched.get_future().wait();

  std::optional<Reply> login;
  std::optional<std::future<Reply>> memory;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "asked" || login) return;
    login = send("POST", "/admin/login", dumps(Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}}),
                 {{"Content-Type", "application/json"}}, 30);
    memory = std::async(std::launch::async, [&] {
      return send("POST", "/memory", dumps(Json{{"text", "the heron waits"}}), with_key(boot_.api_key), 120);
    });
    ASSERT_TRUE(testing_server::wait_until([&] { return enterprise_->writers.writes_waiting() == 1; }, 60));
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 503) << reply.raw.body;
  EXPECT_NE(reply.raw.body.find("Writes in progress on this server"), std::string::npos) << reply.raw.body;
  EXPECT_NE(reply.raw.body.find("nothing was changed"), std::string::npos) << reply.raw.body;
  ASSERT_TRUE(login.has_value());
  EXPECT_EQ(login->status, 200) << login->raw.body;
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->get().status, 200) << "a write that waited for the restore went on once it gave up";
  EXPECT_EQ(live_files().at("sources.json"), files.at("sources.json"));
  page.set_value();
  Reply ingested = ingest.get();
  EXPECT_EQ(ingested.status, 200) << ingested.raw.body;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(fs::path(keeper().data_dir()) / std::string(RESTORE_JOURNAL_FILE)));
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
}

// Writes that wait for a restore never take up the threads that serve
// reads: once REQUEST_WRITES_MAY_WAIT wait, a further write is answered at
// once with 503 and Retry-After and changes nothing, and the writes that
// waited go on after.
TEST_F(RestoreTest, OnlySoManyWritesWaitForARestore) {
  serve(http::ServerLimits{});
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  std::vector<std::future<Reply>> waiting;
  std::optional<Reply> refused;
  std::optional<Reply> stats;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "asked" || refused) return;
    for (std::size_t idx = 0; idx < REQUEST_WRITES_MAY_WAIT; ++idx) {
      waiting.push_back(std::async(std::launch::async, [&, idx] {
        return send("POST", "/memory", dumps(Json{{"text", "the egret " + std::to_string(idx)}}),
                    with_key(boot_.api_key), 120);
      }));
    }
    ASSERT_TRUE(testing_server::wait_until(
        [&] { return enterprise_->writers.writes_waiting() == REQUEST_WRITES_MAY_WAIT; }, 60));
    // A client time-out only ends a wait that would otherwise never end.
    refused = send("POST", "/memory", dumps(Json{{"text", "the crane"}}), with_key(boot_.api_key), 30);
    stats = send("GET", "/stats", "", with_key(boot_.api_key, {}), 30);
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503) << refused->raw.body;
  EXPECT_NE(refused->raw.body.find("nothing was changed"), std::string::npos) << refused->raw.body;
  EXPECT_FALSE(refused->raw.header("Retry-After").empty());
  EXPECT_EQ(stats->status, 200);
  for (auto& write : waiting) EXPECT_EQ(write.get().status, 200);
  const std::string memories = send("GET", "/memories", "", with_key(boot_.api_key, {})).raw.body;
  EXPECT_NE(memories.find("the egret 0"), std::string::npos) << memories;
  EXPECT_EQ(memories.find("the crane"), std::string::npos) << memories;
}

// A caller is known, and its role checked, before its write may wait for a
// restore or be refused for one: strangers (no key, a wrong key) and a
// role too low for the write are answered at once as they would be without
// a restore, and take none of the places an admin's write then waits in.
TEST_F(RestoreTest, OnlyCallersAllowedToWriteWaitForARestore) {
  serve(http::ServerLimits{});
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  const CreatedUser vera = enterprise_->db.create_user("vera", "pw", "viewer");
  const std::string viewer_key = enterprise_->db.create_api_key(vera.user_id, "vera's").api_key;
  const struct {
    const char* caller;
    HttpHeaders headers;
    int status;
  } strangers[] = {
      {"no key", {{"Content-Type", "application/json"}}, 401},
      {"a wrong key", with_key("zirn_not_a_key"), 401},
      {"a viewer's key", with_key(viewer_key), 403},
  };
  std::vector<std::pair<std::string, int>> answered;
  std::optional<std::future<Reply>> admin_write;
  bool admin_waited = false;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "asked" || admin_write) return;
    for (const auto& stranger : strangers) {
      std::vector<std::future<Reply>> sent;
      for (std::size_t idx = 0; idx <= REQUEST_WRITES_MAY_WAIT; ++idx) {
        sent.push_back(std::async(std::launch::async, [&] {
          // A client time-out only ends a wait that would otherwise never end.
          return send("POST", "/memory", dumps(Json{{"text", "the stranger's note"}}), stranger.headers, 30);
        }));
      }
      for (auto& reply : sent) answered.emplace_back(stranger.caller, reply.get().status);
    }
    admin_write = std::async(std::launch::async, [&] {
      return send("POST", "/memory", dumps(Json{{"text", "the egret waits"}}), with_key(boot_.api_key), 120);
    });
    admin_waited = testing_server::wait_until([&] {
      return enterprise_->writers.writes_waiting() == 1 ||
             admin_write->wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    }, 60) && enterprise_->writers.writes_waiting() == 1;
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  ASSERT_EQ(answered.size(), std::size(strangers) * (REQUEST_WRITES_MAY_WAIT + 1));
  for (const auto& [caller, status] : answered) {
    const auto row = std::find_if(std::begin(strangers), std::end(strangers),
                                  [&](const auto& stranger) { return caller == stranger.caller; });
    EXPECT_EQ(status, row->status) << caller;
  }
  EXPECT_TRUE(admin_waited) << "the admin's write was not let wait for the restore";
  ASSERT_TRUE(admin_write.has_value());
  EXPECT_EQ(admin_write->get().status, 200);
  const std::string memories = send("GET", "/memories", "", with_key(boot_.api_key, {})).raw.body;
  EXPECT_NE(memories.find("the egret waits"), std::string::npos) << memories;
  EXPECT_EQ(memories.find("the stranger's note"), std::string::npos) << memories;
}

// A write that waited for a restore is let through by the accounts the
// restore left: a key made after the backup no longer writes.
TEST_F(RestoreTest, AWriteThatWaitedAnswersToTheRestoredAccounts) {
  serve(http::ServerLimits{});
  const std::string archive = backup();
  const std::string later_key = enterprise_->db.create_api_key(boot_.user_id, "made after the backup").api_key;
  std::optional<std::future<Reply>> write;
  bool waited = false;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "asked" || write) return;
    write = std::async(std::launch::async, [&] {
      return send("POST", "/memory", dumps(Json{{"text", "the heron's late note"}}), with_key(later_key), 120);
    });
    waited = testing_server::wait_until([&] { return enterprise_->writers.writes_waiting() == 1; }, 60);
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_TRUE(waited);
  ASSERT_TRUE(write.has_value());
  EXPECT_EQ(write->get().status, 401);
  const std::string memories = send("GET", "/memories", "", with_key(boot_.api_key, {})).raw.body;
  EXPECT_EQ(memories.find("the heron's late note"), std::string::npos) << memories;
}

// A login that restores overtake at every check is answered 503 and costs
// no allowance: more of them than the failures allowed leave the right
// password working, and each is audited as a refused login.
TEST_F(RestoreTest, ALoginTheRestoresOvertookCostsNoAllowance) {
  const std::string archive = backup();
  enterprise_->login_checked_hook = [&] { EXPECT_EQ(restore(archive).status, 200); };
  const std::string credentials = dumps(Json{{"username", "admin"}, {"password", testing::ADMIN_PASSWORD}});
  for (std::size_t attempt = 0; attempt <= LOGIN_FAILURES_ALLOWED; ++attempt) {
    Reply login = send("POST", "/admin/login", credentials, {{"Content-Type", "application/json"}}, 120);
    ASSERT_EQ(login.status, 503) << attempt << ": " << login.raw.body;
  }
  enterprise_->login_checked_hook = nullptr;
  enterprise_->db.flush();
  const std::vector<AuditEntry> rows = enterprise_->db.query_audit(std::string(LOGIN_ACTION), "admin", 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_NE(rows.front().detail.find("restored during the login"), std::string::npos) << rows.front().detail;
  Reply login = send("POST", "/admin/login", credentials, {{"Content-Type", "application/json"}}, 120);
  EXPECT_EQ(login.status, 200) << login.raw.body;
}

// A login passes no gate, so a restore may replace the accounts while it
// checks a password: its session opens only if the accounts in force take
// the password too, and then the restore does not end it.
TEST_F(RestoreTest, ALoginDuringARestoreGoesByTheAccountsInForce) {
  const std::string archive = backup();  // without vera
  ASSERT_EQ(as_admin("POST", "/admin/users", Json{{"username", "vera"}, {"password", "vera pw"}}).status, 200);
  const struct {
    const char* username;
    const char* password;
    int status;
  } cases[] = {{"vera", "vera pw", 401}, {"admin", testing::ADMIN_PASSWORD, 200}};
  for (const auto& c : cases) {
    bool restored = false;
    enterprise_->login_checked_hook = [&] {
      if (std::exchange(restored, true)) return;
      EXPECT_EQ(restore(archive).status, 200) << c.username;
    };
    Reply login = send("POST", "/admin/login", dumps(Json{{"username", c.username}, {"password", c.password}}),
                       {{"Content-Type", "application/json"}}, 120);
    enterprise_->login_checked_hook = nullptr;
    EXPECT_TRUE(restored) << c.username;
    EXPECT_EQ(login.status, c.status) << c.username << ": " << login.raw.body;
    if (login.status != 200) continue;
    const std::string cookie = login.raw.header("Set-Cookie").substr(0, login.raw.header("Set-Cookie").find(';'));
    EXPECT_EQ(send("GET", "/admin/users", "", {{"Cookie", cookie}}).status, 200) << c.username;
  }
}

// A writer of this server outside the requests (the watcher's refresh, an
// expiry sweep, a recall count) that comes once a restore asked waits at
// the gate like a request: the folder's writers lock stays free for the
// restore, which never takes this server's writers for another program.
TEST_F(RestoreTest, ABackgroundWriterThatComesLaterWaitsForTheRestore) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  enterprise_->folder_lock_wait = std::chrono::milliseconds(300);
  std::atomic<bool> taken_up{false};
  std::atomic<bool> restored{false};
  std::atomic<bool> wrote_before_taken_up{false};
  std::atomic<bool> locked{false};
  std::optional<std::thread> writer;
  std::vector<std::string> steps;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    steps.emplace_back(step);
    if (step == "settings") taken_up = true;
    if (step != "asked" || writer) return;
    writer.emplace([&, data = keeper().data_dir()] {
      WritersLock writing = WritersLock::for_write(data);
      locked = true;
      wrote_before_taken_up = !taken_up;
      while (!restored) std::this_thread::yield();  // a long write, once it got in
    });
    ASSERT_TRUE(testing_server::wait_until([&] { return locked || enterprise_->writers.writes_waiting() == 1; }, 60));
  };
  Reply reply = restore(archive);
  restored = true;
  enterprise_->restore_step_hook = nullptr;
  ASSERT_TRUE(writer.has_value());
  writer->join();
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  EXPECT_FALSE(wrote_before_taken_up) << "a writer that came after the restore asked went first";
  EXPECT_EQ(std::count(steps.begin(), steps.end(), "folder busy"), 0) << "this server's own writer held the folder";
}

// A take-up never waits for a whole index already running (here one that
// another process's writes started): the restore lets go of the gate and
// the folder's locks while that build still reads, writes go on, and the
// re-index that follows brings the restored corpus in.
TEST_F(RestoreTest, ATakeUpWaitsForNoIndexBuild) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  keeper().settle_index();
  std::promise<void> reading;
  std::promise<void> go_on;
  std::shared_future<void> gone_on = go_on.get_future().share();
  std::atomic<bool> held{false};
  keeper()._set_snapshot_read_hook([&] {
    if (held.exchange(true)) return;
    reading.set_value();
    gone_on.wait();
  });
  auto build = std::async(std::launch::async, [&] { keeper().rebuild_index(); });
  reading.get_future().wait();

  std::promise<void> released;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step == "released") released.set_value();
  };
  auto restored = std::async(std::launch::async, [&] { return restore(archive); });
  const bool let_go = released.get_future().wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::optional<Reply> memory;
  if (let_go) memory = send("POST", "/memory", dumps(Json{{"text", "the heron waits"}}), with_key(boot_.api_key), 60);
  go_on.set_value();
  build.get();
  Reply reply = restored.get();
  enterprise_->restore_step_hook = nullptr;
  keeper()._set_snapshot_read_hook(nullptr);
  EXPECT_TRUE(let_go) << "the take-up waited for the index build";
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  ASSERT_TRUE(memory.has_value());
  EXPECT_EQ(memory->status, 200) << memory->raw.body;
  keeper().settle_index();
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_TRUE(search_sources("barracuda").empty());
}

// The files a restored corpus lists go with the manifest in force at its
// take-up, not at the archive's check: a source removed in between (a
// removal in flight as the restore asked for the gate) refuses a
// corpus.db-only archive that lists its files, and changes nothing.
TEST_F(RestoreTest, ListedFilesGoWithTheManifestAtTheTakeUp) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string corpus_only = zip_of({{"corpus.db", member_of(backup(), "corpus.db")}});
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step == "asked") keeper().remove_source("notes");
  };
  Reply raced = restore(corpus_only);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(raced.status, 422) << raced.raw.body;
  EXPECT_NE(raced.raw.body.find("corpus.db lists files of the source 'notes'"), std::string::npos) << raced.raw.body;
  EXPECT_NE(raced.raw.body.find("nothing was changed"), std::string::npos) << raced.raw.body;
  EXPECT_TRUE(leftovers().empty());
  Database corpus(fs::path(keeper().data_dir()) / "corpus.db");
  Statement listed = corpus.prepare("SELECT COUNT(*) FROM source_files");
  ASSERT_TRUE(listed.step());
  EXPECT_EQ(listed.column_int(0), 0);
  EXPECT_TRUE(search_sources("albatross").empty());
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
