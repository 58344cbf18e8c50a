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
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "common/clock.h"
#include "common/files.h"
#include "common/restore_journal.h"
#include "common/http_client.h"
#include "corpus_keeper/sources_manifest.h"
#include "enterprise/backup.h"
#include "enterprise/restore_test_util.h"
#include "server/server_process_test_util.h"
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

// The writers of any process waiting for the folder's writers lock, as
// /proc/locks lists the waiters on its file.
std::size_t waiting_for_writers_lock(const fs::path& data_dir) {
  struct stat lock_file {};
  if (::stat((data_dir / std::string(WRITERS_LOCK_FILE)).c_str(), &lock_file) != 0) return 0;
  const std::string inode = ":" + std::to_string(lock_file.st_ino);
  std::size_t waiting = 0;
  std::ifstream locks("/proc/locks");
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.size() > inode.size() && field.ends_with(inode) && std::count(field.begin(), field.end(), ':') == 2) {
        ++waiting;
      }
    }
  }
  return waiting;
}

// A request to the server at `port` (another process).
Reply send_to(int port, const std::string& method, const std::string& path, const std::string& body,
              HttpHeaders headers, double timeout_seconds = 120) {
  HttpRequest request;
  request.method = method;
  request.url = "http://127.0.0.1:" + std::to_string(port) + path;
  request.headers = std::move(headers);
  request.body = body;
  request.timeout_seconds = timeout_seconds;
  Reply reply;
  reply.raw = http_request(request);
  reply.status = reply.raw.status;
  reply.body = parse_json(reply.raw.body).value_or(Json());
  return reply;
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
// in flight (one per writer at most) finish. Requests that write (new
// memories) pass the gate for the whole request; reads that write a little
// (the recall counts of the memories they find) never wait for it, and
// leave their counts out while it is due; neither keeps the folder's
// writers lock from the restore.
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
    if (std::string_view(stream.method) == "POST") {
      EXPECT_LE(done_while_asking, WRITERS) << stream.path << ": writes that came after the restore asked went first";
    }
  }
}

// A backup sees the store and the manifest as one state: one asked for
// while an ingest of a new source, or a removal, is between its commit and
// its manifest write waits for that write, so the archive holds the source
// whole (its entry, its rows and the files it lists) or not at all, and
// leaves nothing out; restored, the source lists its files and counts its
// chunks, or is gone, with nothing to set right.
TEST_F(RestoreTest, ABackupWaitsForAWriterBetweenItsCommitAndItsManifest) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  std::vector<ChunkRecord> fish;
  for (int idx = 0; idx < 50; ++idx) {
    const std::string file = "/fish/f" + std::to_string(idx) + ".txt";
    fish.push_back(make_chunk("f" + std::to_string(idx), "the barracuda hunts in reef " + std::to_string(idx), file));
  }
  const struct {
    const char* name;
    bool ingest;  // else a removal of the source stored before
  } writers[] = {{"an ingest of a new source", true}, {"a removal", false}};
  for (const auto& writer : writers) {
    SCOPED_TRACE(writer.name);
    if (!writer.ingest) keeper().add_chunks("fish", "directory", "/fish", fish);
    std::atomic<bool> held_off{false};
    SourcesManifest::set_hold_wait_hook([&] { held_off = true; });
    std::optional<std::future<Reply>> backed_up;
    keeper()._set_committed_hook([&] {
      if (backed_up) return;
      backed_up = std::async(std::launch::async,
                             [&] { return send("POST", "/admin/backup", "", with_key(boot_.api_key, {})); });
      ASSERT_TRUE(testing_server::wait_until(
          [&] { return held_off || backed_up->wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60));
    });
    if (writer.ingest) {
      keeper().add_chunks("fish", "directory", "/fish", fish);
    } else {
      keeper().remove_source("fish");
    }
    keeper()._set_committed_hook(nullptr);
    SourcesManifest::set_hold_wait_hook(nullptr);
    ASSERT_TRUE(backed_up.has_value());
    Reply archive = backed_up->get();
    ASSERT_EQ(archive.status, 200);
    EXPECT_TRUE(held_off) << "the backup did not wait for the writer's manifest write";
    EXPECT_EQ(archive.raw.header(std::string(BACKUP_LEFT_OUT_HEADER)), "") << "a backup of one state left rows out";
    EXPECT_EQ(member_of(archive.raw.body, std::string(BACKUP_NOTES)), "");

    const std::vector<std::string> found = search_sources("barracuda");
    EXPECT_EQ(found.empty(), !writer.ingest);
    // The live folder moves on; the restore brings back what the backup saw.
    if (writer.ingest) {
      keeper().remove_source("fish");
    } else {
      keeper().add_chunks("fish", "directory", "/fish", fish);
    }
    Reply restored = restore(archive.raw.body);
    ASSERT_EQ(restored.status, 200) << restored.raw.body;
    EXPECT_EQ(restored.body["notes"], Json::array()) << restored.raw.body;
    Json listed;
    const Json sources = send("GET", "/sources", "", with_key(boot_.api_key, {})).body["sources"];
    for (const Json& source : sources) {
      if (source["name"] == "fish") listed = source;
    }
    EXPECT_EQ(search_sources("barracuda"), found);
    if (!writer.ingest) {
      EXPECT_TRUE(listed.is_null()) << sources;
      continue;
    }
    ASSERT_FALSE(listed.is_null()) << sources << member_of(archive.raw.body, "sources.json");
    EXPECT_EQ(listed["chunks"], 50);
    EXPECT_EQ(listed["files"], 50);
    keeper().remove_source("fish");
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
  EXPECT_NE(reply.raw.body.find("Another program (such as zirn-mcp) kept writing"), std::string::npos) << reply.raw.body;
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

// A write in flight that goes on past the restore's bound (an ingest held
// at its commit) ends the restore in a 503 that changes nothing. A login
// asked meanwhile is served at once (it passes no gate), and the writes
// that waited go on once the restore gave up.
TEST_F(RestoreTest, AWriteThatKeepsGoingEndsTheRestoreIn503) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  const std::map<std::string, std::string> files = live_files();
  enterprise_->folder_lock_wait = std::chrono::milliseconds(300);
  const fs::path page = dir_.path() / "kestrel.txt";
  write_file_atomic(page, "the kestrel hovers over the verge");
  std::promise<void> committed;
  std::promise<void> go_on;
  std::shared_future<void> gone_on = go_on.get_future().share();
  std::once_flag first;
  keeper()._set_committed_hook([&] {
    std::call_once(first, [&] {
      committed.set_value();
      gone_on.wait();
    });
  });
  auto ingest = std::async(std::launch::async, [&] {
    return send("POST", "/ingest", dumps(Json{{"paths", {page.string()}}, {"name", "kestrel"}}), with_key(boot_.api_key),
                120);
  });
  committed.get_future().wait();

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
  go_on.set_value();
  Reply ingested = ingest.get();
  keeper()._set_committed_hook(nullptr);
  EXPECT_EQ(ingested.status, 200) << ingested.raw.body;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_FALSE(fs::exists(fs::path(keeper().data_dir()) / std::string(RESTORE_JOURNAL_FILE)));
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_EQ(search_sources("kestrel"), std::vector<std::string>{page.string()});
}

// An ingest holds no restore off while it fetches and reads (a slow site
// may take minutes): an editor's crawl that waits for its page lets a
// restore through at once, and stores what it read after the restore, in
// the restored corpus.
TEST_F(RestoreTest, AnIngestHoldsNoRestoreOffWhileItFetches) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  const CreatedUser eddie = enterprise_->db.create_user("eddie", "pw", "editor");
  const std::string editor_key = enterprise_->db.create_api_key(eddie.user_id, "eddie's").api_key;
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
    return send("POST", "/ingest", dumps(Json{{"paths", {site.url("/page")}}, {"name", "web"}}), with_key(editor_key),
                120);
  });
  fetched.get_future().wait();

  // A client time-out only ends a wait that would otherwise never end.
  Reply restored = send("POST", "/admin/restore", archive,
                        with_key(boot_.api_key, {{"Content-Type", "application/zip"}}), 60);
  page.set_value();
  EXPECT_EQ(restored.status, 200) << restored.raw.body;
  Reply ingested = ingest.get();
  EXPECT_EQ(ingested.status, 200) << ingested.raw.body;
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_TRUE(search_sources("barracuda").empty()) << "the restore was not taken up";
  EXPECT_EQ(send("GET", "/search?q=kestrel", "", with_key(boot_.api_key, {})).body["results"].size(), 1u)
      << "what the crawl read was not stored after the restore";
  const Json sources = send("GET", "/sources", "", with_key(boot_.api_key, {})).body["sources"];
  EXPECT_NE(dumps(sources).find("\"web\""), std::string::npos) << sources;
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

// Reads never wait for a restore: while its take-up holds the gate and the
// folder, a search with a memory past its expiry and a recall that finds
// memories answer from the data in force, the expired memory left out and
// the recall counts left uncounted; the next search once the restore is
// over sweeps the memory.
TEST_F(RestoreTest, ReadsAnswerAtOnceWhileARestoreTakesUpItsFiles) {
  serve(http::ServerLimits{});
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  ASSERT_EQ(send("POST", "/memory", dumps(Json{{"text", "the petrel glides over the swell"}}), with_key(boot_.api_key))
                .status,
            200);
  const std::string archive = backup();
  const std::string expired_id =
      keeper().store_memory("the petrel nests on cliffs", std::nullopt, std::nullopt, std::string("agent"),
                            iso_from_epoch(now_epoch_seconds() - 60));
  std::optional<Reply> searched;
  std::optional<Reply> recalled;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "secret.key" || searched) return;
    // A client time-out only ends a wait that would otherwise never end.
    searched = send("GET", "/search?q=petrel", "", with_key(boot_.api_key, {}), 30);
    recalled = send("GET", "/memory?q=petrel&limit=5", "", with_key(boot_.api_key, {}), 30);
  };
  Reply reply = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(reply.status, 200) << reply.raw.body;
  ASSERT_TRUE(searched.has_value() && recalled.has_value());
  ASSERT_EQ(searched->status, 200) << searched->raw.body;
  const std::string results = dumps(searched->body["results"]);
  EXPECT_NE(results.find("glides over the swell"), std::string::npos) << results;
  EXPECT_EQ(results.find("nests on cliffs"), std::string::npos) << "an expired memory was found: " << results;
  ASSERT_EQ(recalled->status, 200) << recalled->raw.body;
  ASSERT_EQ(recalled->body.size(), 1u) << recalled->raw.body;
  EXPECT_EQ(recalled->body[0]["recall_count"], 0) << recalled->raw.body;
  // The restore is over: the memory goes at the next search, and the
  // restored one is recalled and counted.
  EXPECT_EQ(send("GET", "/search?q=petrel", "", with_key(boot_.api_key, {})).status, 200);
  EXPECT_FALSE(keeper().get_memory(expired_id).has_value());
  Reply after = send("GET", "/memory?q=petrel&limit=5", "", with_key(boot_.api_key, {}));
  ASSERT_EQ(after.body.size(), 1u) << after.raw.body;
  EXPECT_EQ(after.body[0]["recall_count"], 1) << after.raw.body;
}

// Two servers and the tool bridge on one data folder. While this server's
// restore holds the folder, the other server's writes (a memory, an ingest,
// a removal) and the bridge's wait for it; the restore is then cut short
// with its journal left (its undo failing too, as a kill leaves it), and
// they are refused, not answered and then lost, as is every write until the
// next start, which puts the folder back as it was: every write that was
// answered is there. Reads are served throughout. The other server runs
// plain and in enterprise mode.
TEST_F(RestoreTest, AnotherServerAndTheToolBridgeLoseNoAnsweredWrite) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  const fs::path page = dir_.path() / "kestrel.txt";
  write_file_atomic(page, "the kestrel hovers over the verge");
  ensure_directory(dir_.path() / "home");
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
  } others[] = {
      {"plain", {}},
      {"enterprise",
       {{"ZIRN_ENTERPRISE", "1"}, {"ZIRN_HOST", "127.0.0.1"}, {"ZIRN_ADMIN_PASSWORD", testing::ADMIN_PASSWORD}}},
  };
  int round = 0;
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const std::string n = std::to_string(++round);
    const fs::path data = keeper().data_dir();
    const std::string archive = backup();
    const HttpHeaders json = with_key(boot_.api_key);
    const HttpHeaders plain = with_key(boot_.api_key, {});
    std::optional<testing_server::ServerProcess> server(std::in_place, data, dir_.path() / ("other" + n + ".log"),
                                                        other.env);
    int port = server->wait_for_port();
    ASSERT_GT(port, 0) << server->console();
    BridgeProcess bridge(data, dir_.path() / "home", dir_.path() / ("bridge" + n + ".log"));
    ASSERT_TRUE(bridge.started());
    int call = 0;
    // Each memory asked of the other server or the bridge, and whether it
    // was answered as stored.
    std::vector<std::pair<std::string, bool>> asked;
    std::mutex asked_mutex;
    auto note = [&](const std::string& text, bool stored) {
      std::lock_guard lock(asked_mutex);
      asked.emplace_back(text, stored);
    };
    auto remember = [&](const std::string& text) {
      Reply reply = send_to(port, "POST", "/memory", dumps(Json{{"text", text}}), json);
      note(text, reply.status == 200);
      return reply;
    };
    auto bridge_remembers = [&](const std::string& text) {
      bridge.call(++call, "store_memory", Json{{"text", text}});
      std::optional<Json> result = bridge.result(60);
      note(text, result && !result->value("isError", false));
      return result ? dumps(*result) : std::string("no reply");
    };
    ASSERT_EQ(remember("the ibis wades, before " + n).status, 200) << server->console();
    bridge_remembers("the ibis feeds, by the bridge before " + n);

    std::vector<std::future<Reply>> during;
    std::future<std::string> bridged;
    enterprise_->restore_step_hook = [&](std::string_view step) {
      if (step == "secret.key") {
        during.push_back(std::async(std::launch::async, [&] { return remember("the ibis sleeps, during " + n); }));
        during.push_back(std::async(std::launch::async, [&] {
          return send_to(port, "POST", "/ingest", dumps(Json{{"paths", {page.string()}}, {"name", "kestrel" + n}}),
                         json);
        }));
        during.push_back(
            std::async(std::launch::async, [&] { return send_to(port, "DELETE", "/sources?name=fish", "", plain); }));
        bridged = std::async(std::launch::async,
                             [&] { return bridge_remembers("the ibis dozes, by the bridge during " + n); });
        // Each waits for the folder's writers lock, which the restore holds.
        EXPECT_TRUE(testing_server::wait_until([&] { return waiting_for_writers_lock(data) >= during.size() + 1; }, 60))
            << "writers waiting: " << waiting_for_writers_lock(data);
        EXPECT_EQ(send_to(port, "GET", "/sources", "", plain, 30).status, 200) << "a read waited for the restore";
        throw std::runtime_error("killed");
      }
      if (step == "undo secret.key") throw std::runtime_error("killed again");
    };
    Reply cut = restore(archive);
    enterprise_->restore_step_hook = nullptr;
    EXPECT_EQ(cut.status, 500) << cut.raw.body;
    ASSERT_TRUE(fs::exists(data / std::string(RESTORE_JOURNAL_FILE)));
    for (auto& write : during) {
      Reply refused = write.get();
      EXPECT_EQ(refused.status, 503) << refused.raw.body;
      EXPECT_NE(refused.raw.body.find("could not be undone"), std::string::npos) << refused.raw.body;
    }
    ASSERT_TRUE(bridged.valid());
    const std::string bridge_said = bridged.get();
    EXPECT_NE(bridge_said.find("could not be undone"), std::string::npos) << bridge_said;
    // Until the next start every write is refused, and reads are served.
    EXPECT_EQ(remember("the ibis wakes, after " + n).status, 503);
    EXPECT_EQ(send_to(port, "GET", "/search?q=ibis", "", plain).status, 200);

    // The next start puts the folder back: every memory answered as stored
    // is in it, and none refused.
    server.reset();
    server.emplace(data, dir_.path() / ("other" + n + "-again.log"), other.env);
    port = server->wait_for_port();
    ASSERT_GT(port, 0) << server->console();
    EXPECT_FALSE(fs::exists(data / std::string(RESTORE_JOURNAL_FILE)));
    const std::string memories = send_to(port, "GET", "/memories?limit=500", "", plain).raw.body;
    ASSERT_EQ(asked.size(), 5u);
    for (const auto& [text, stored] : asked) {
      EXPECT_EQ(memories.find(text) != std::string::npos, stored)
          << text << (stored ? ": answered, then lost" : ": refused, yet stored") << ": " << memories;
    }
    const std::string sources = send_to(port, "GET", "/sources", "", plain).raw.body;
    EXPECT_NE(sources.find("\"fish\""), std::string::npos) << sources;
    EXPECT_EQ(sources.find("kestrel" + n), std::string::npos) << sources;
    EXPECT_EQ(remember("the ibis flies, after the start " + n).status, 200);
    server.reset();
    restart();  // this server too, past the restore it could not undo
  }
}

// The data folder's restore lock held by another process (another
// server's restore, a program opening the folder) makes a restore wait only
// so long: 503 with the reason, nothing changed; and a second restore of
// this server waits for the first only so long too. Reads and writes are
// served meanwhile.
TEST_F(RestoreTest, ARestoreWaitsForTheFolderAndForAnotherRestoreOnlySoLong) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string archive = backup();
  keeper().add_chunks("fish", "directory", "/fish", {make_chunk("f1", "the barracuda hunts in reefs", "fish.txt")});
  const std::map<std::string, std::string> files = live_files();
  enterprise_->folder_lock_wait = std::chrono::milliseconds(300);
  {
    const fs::path data = keeper().data_dir();
    const int folder = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    std::vector<int> served_meanwhile;
    enterprise_->restore_step_hook = [&](std::string_view step) {
      if (step != "restore lock busy" || !served_meanwhile.empty()) return;
      served_meanwhile.push_back(send("GET", "/sources", "", with_key(boot_.api_key, {}), 30).status);
      served_meanwhile.push_back(
          send("POST", "/memory", dumps(Json{{"text", "the heron waits"}}), with_key(boot_.api_key), 30).status);
    };
    Reply reply = restore(archive);
    enterprise_->restore_step_hook = nullptr;
    ::close(folder);
    EXPECT_EQ(reply.status, 503) << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("kept the data folder locked"), std::string::npos) << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("nothing was changed"), std::string::npos) << reply.raw.body;
    EXPECT_EQ(served_meanwhile, (std::vector<int>{200, 200}));
    EXPECT_EQ(live_files().at("sources.json"), files.at("sources.json"));
  }
  // A restore held at its take-up: the second one answers 503 and changes
  // nothing, the first goes on.
  std::optional<Reply> second;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step != "secret.key" || second) return;
    second = restore(archive);
  };
  Reply first = restore(archive);
  enterprise_->restore_step_hook = nullptr;
  EXPECT_EQ(first.status, 200) << first.raw.body;
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 503) << second->raw.body;
  EXPECT_NE(second->raw.body.find("Another restore is in progress"), std::string::npos) << second->raw.body;
  EXPECT_TRUE(leftovers().empty());
  EXPECT_EQ(search_sources("albatross"), std::vector<std::string>{"birds.txt"});
  EXPECT_TRUE(search_sources("barracuda").empty());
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
// removal in flight, held at its commit, as the restore asked for the
// gate) refuses a corpus.db-only archive that lists its files, and changes
// nothing.
TEST_F(RestoreTest, ListedFilesGoWithTheManifestAtTheTakeUp) {
  add({make_chunk("a1", "the albatross migrates over southern oceans", "birds.txt")});
  const std::string corpus_only = zip_of({{"corpus.db", member_of(backup(), "corpus.db")}});
  std::promise<void> asked;
  std::once_flag first;
  enterprise_->restore_step_hook = [&](std::string_view step) {
    if (step == "asked") std::call_once(first, [&] { asked.set_value(); });
  };
  std::optional<std::future<Reply>> restoring;
  keeper()._set_committed_hook([&] {
    if (restoring) return;
    restoring = std::async(std::launch::async, [&] { return restore(corpus_only); });
    asked.get_future().wait();
  });
  keeper().remove_source("notes");
  keeper()._set_committed_hook(nullptr);
  ASSERT_TRUE(restoring.has_value());
  Reply raced = restoring->get();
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
