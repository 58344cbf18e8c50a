/*
 * Gives restore tests a running enterprise server and a second process on its data folder.
 * RestoreTest starts the server in SetUp. Its helpers fetch a backup archive, rebuild it member by
 * member (swapping bytes, or running SQL on a copy of a database member) and post the result back
 * for restore. live_files, served and leftovers record the folder's bytes, what callers see and
 * any stray .backup or .restore entries, so a test can compare them before and after. restart
 * keeps the bootstrap result across a fresh setup. BridgeProcess spawns zirn-mcp on pipes; call
 * writes one tools/call line and result reads back the next newline-terminated reply.
 */
#pragma once
// Test fixture for backup and restore: the real server in enterprise mode
// (enterprise_test_util.h), archives taken, altered and restored over HTTP,
// the data folder's files and what a caller sees of them, a restart on the
// same folder; and the real tool bridge as another process on the folder.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sqlite.h"
#include "corpus_keeper/corpus_keeper.h"
#include "enterprise/enterprise_test_util.h"
#include "ingest/readers/test_zip_writer.h"
#include "ingest/readers/zip_archive.h"
#include "support/test_env.h"

// Declared here so the bridge's environment can be built from this process's own.
extern char** environ;

namespace zirn::enterprise::testing {

namespace fs = std::filesystem;
using testing_server::Reply;

// The real tool bridge (zirn-mcp) as another process on the server's data
// folder, spoken to over its stdio one JSON-RPC line at a time.
class BridgeProcess {
 public:
  // Copies this process's environment without any ZIRN_ or HOME= entry, so only the four values
  // added below reach the bridge; its model hub and Ollama URLs both point at port 9 on loopback.
  // If a pipe cannot be made it returns with pid_ 0, so started() is false.
  BridgeProcess(const fs::path& data_dir, const fs::path& home, const fs::path& console) {
    int to_child[2];
    int from_child[2];
    // O_CLOEXEC keeps the pipe ends out of the child except where dup2 puts them on stdin and
    // stdout. Without it the child would keep its own copy of the write end of its input, and
    // closing to_ would not end that input.
    if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return;
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string item(*entry);
      if (!item.starts_with("ZIRN_") && !item.starts_with("HOME=")) entries.push_back(item);
    }
    for (const std::string& entry : {"ZIRN_DATA_DIR=" + data_dir.string(), "HOME=" + home.string(),
                                     std::string("ZIRN_MODEL_HUB_URL=http://127.0.0.1:9/"),
                                     std::string("ZIRN_TEST_OLLAMA_URL=http://127.0.0.1:9")}) {
      entries.push_back(entry);
    }
    std::vector<char*> envp;
    // envp points into the strings held by entries, so entries must stay alive and unchanged until
    // posix_spawn has run.
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string program = (zirn::testing::binary_dir() / "bin" / "zirn-mcp").string();
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, to_child[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, from_child[1], STDOUT_FILENO);
    // The bridge's stderr goes to the console file, truncated on each start and created with mode
    // 0600.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // On failure pid_ is set to 0. The pipe ends are still stored below, so the destructor closes
    // them and skips the kill.
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
    ::close(to_child[0]);
    ::close(from_child[1]);
    to_ = to_child[1];
    from_ = from_child[0];
  }
  // Closes the bridge's input first, then kills and reaps it so no child outlives the test, and
  // only then closes the reply pipe.
  ~BridgeProcess() {
    ::close(to_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(from_);
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void call(int id, const std::string& tool, const Json& arguments) {
    const std::string line =
        dumps(Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                   {"params", Json{{"name", tool}, {"arguments", arguments}}}}) + "\n";
    // A short or failed write fails the test at once. ASSERT returns from this void method, so
    // nothing else is sent.
    ASSERT_EQ(::write(to_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }
  // The next reply's result, waiting up to `seconds`; nullopt when none came.
  std::optional<Json> result(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Reads until a whole line is buffered; bytes past that line stay in buffer_ for the next
    // call.
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd ready{from_, POLLIN, 0};
      // A timeout or interrupted poll only loops. The remaining time is worked out again, and the
      // check above ends the wait once the deadline has passed.
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char bytes[4096];
      const ssize_t got = ::read(from_, bytes, sizeof bytes);
      // End of file or a read error means no further reply can arrive.
      if (got <= 0) return std::nullopt;
      buffer_.append(bytes, static_cast<std::size_t>(got));
    }
    const std::size_t end = buffer_.find('\n');
    std::optional<Json> reply = parse_json(buffer_.substr(0, end));
    // The newline is erased too, so the next call starts at the next reply.
    buffer_.erase(0, end + 1);
    // An unparsable line, or a reply with no result (such as a JSON-RPC error), becomes an object
    // with isError true that carries the raw reply. Callers then handle it like a failed tool
    // result.
    if (!reply || !reply->contains("result")) return Json{{"isError", true}, {"reply", reply ? *reply : Json()}};
    return (*reply)["result"];
  }

 private:
  // The child's pid; 0 when it was never started.
  pid_t pid_ = 0;
  // Write end of the bridge's stdin.
  int to_ = -1;
  // Read end of the bridge's stdout.
  int from_ = -1;
  // Bytes read past the last line returned.
  std::string buffer_;
};

// Every test starts with the enterprise server running, and each helper authenticates with
// boot_.api_key.
class RestoreTest : public EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    start_enterprise();
  }
  std::string backup() {
    // EXPECT rather than ASSERT: a failed backup still returns its body, and the test goes on to
    // its own checks.
    Reply reply = send("POST", "/admin/backup", "", with_key(boot_.api_key, {}));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.raw.header("Content-Type"), "application/zip");
    EXPECT_EQ(reply.raw.header("Content-Disposition"), "attachment; filename=zirn_backup.zip");
    return reply.raw.body;
  }
  Reply restore(const std::string& archive, const std::string& type = "application/zip") {
    // type lets a test post the same bytes under another Content-Type.
    return send("POST", "/admin/restore", archive, with_key(boot_.api_key, {{"Content-Type", type}}), 120);
  }
  std::vector<std::string> search_sources(const std::string& q) {
    // q goes into the URL as given, so callers pass plain words.
    Reply reply = send("GET", "/search?q=" + q, "", with_key(boot_.api_key, {}));
    std::vector<std::string> files;
    // One entry per hit, in reply order, with repeats kept.
    for (const Json& hit : reply.body["results"]) files.push_back(hit["source"]);
    return files;
  }
  // The members of an archive, by name, in archive order.
  std::vector<readers::testing::ZipMember> members_of(const std::string& archive) {
    // Every call overwrites this one file, because ZipArchive reads from a path.
    const fs::path file = dir_.path() / "members-of.zip";
    write_file_atomic(file, archive);
    auto opened = readers::ZipArchive::open(file.string());
    // std::get throws std::bad_variant_access when the archive did not open, which fails the test.
    auto& zip = std::get<readers::ZipArchive>(opened);
    std::vector<readers::testing::ZipMember> members;
    for (const auto& entry : zip.entries()) members.push_back({entry.name, std::get<std::string>(zip.read(entry.name))});
    return members;
  }
  std::string zip_of(const std::vector<readers::testing::ZipMember>& members) {
    // The counter gives each crafted archive its own file for the whole run, so bytes returned
    // earlier are never overwritten on disk.
    static int made = 0;
    const fs::path file = dir_.path() / ("crafted-" + std::to_string(++made) + ".zip");
    readers::testing::write_zip(file.string(), members);
    return read_file(file).value();
  }
  // `archive` with the database member `name` changed by `sql`.
  std::string with_sql(const std::string& archive, const std::string& name, const std::string& sql) {
    static int made = 0;
    std::vector<readers::testing::ZipMember> members = members_of(archive);
    // Every member with that name is altered; if none has it, the archive is only rewritten.
    for (auto& member : members) {
      if (member.name != name) continue;
      const fs::path file = dir_.path() / ("altered-" + std::to_string(++made) + ".db");
      write_file_atomic(file, member.data);
      // The temporary Database is destroyed at the end of this statement, before the file is read
      // back.
      Database(file).exec(sql);
      member.data = read_file(file).value();
    }
    return zip_of(members);
  }
  // `archive` with the member `name` made `bytes`.
  std::string with_member(const std::string& archive, const std::string& name, const std::string& bytes) {
    std::vector<readers::testing::ZipMember> members = members_of(archive);
    for (auto& member : members) {
      if (member.name == name) member.data = bytes;
    }
    return zip_of(members);
  }
  // An absent member and an empty one both give "".
  std::string member_of(const std::string& archive, const std::string& name) {
    for (const auto& member : members_of(archive)) {
      if (member.name == name) return member.data;
    }
    return "";
  }
  // The files of the data folder a restore may replace, as bytes (the
  // accounts as the store lists them: every request adds audit rows).
  std::map<std::string, std::string> live_files() {
    std::map<std::string, std::string> files;
    // A file that is absent is left out of the map, so a vanished WAL shows as a missing key.
    for (const char* name : {"corpus.db", "corpus.db-wal", "sources.json", "secret.key"}) {
      if (auto bytes = read_file(fs::path(keeper().data_dir()) / name)) files[name] = *bytes;
    }
    return files;
  }
  bool has_user(const std::string& username) {
    for (const auto& user : enterprise_->db.list_users()) {
      if (user.username == username) return true;
    }
    return false;
  }
  Json accounts() {
    Json users = Json::array();
    // Each user as [username, role, user_id]; each key below as [prefix, revoked]; organisations
    // only as a count.
    for (const auto& user : enterprise_->db.list_users()) users.push_back(Json::array({user.username, user.role, user.user_id}));
    Json keys = Json::array();
    for (const auto& key : enterprise_->db.list_api_keys()) keys.push_back(Json::array({key.prefix, key.revoked}));
    return Json{{"users", users}, {"keys", keys}, {"orgs", enterprise_->db.list_orgs().size()}};
  }
  // What a caller sees of the stored data.
  Json served() {
    Json view = Json::object();
    view["sources"] = send("GET", "/sources", "", with_key(boot_.api_key, {})).body["sources"];
    view["albatross"] = search_sources("albatross");
    view["barracuda"] = search_sources("barracuda");
    view["config"] = send("GET", "/config", "", with_key(boot_.api_key, {})).body;
    view["accounts"] = accounts();
    return view;
  }
  // Stops the server and starts it again on the same data folder.
  void restart() {
    // boot_ is copied first and put back after setup, so later requests keep using the first run's
    // API key.
    const BootstrapResult boot = boot_;
    TearDown();
    // enterprise_ is released so that setup builds a new one on the same data folder.
    enterprise_.reset();
    // Qualified so that this class's setup, with start_enterprise, runs again.
    RestoreTest::SetUp();
    boot_ = boot;
  }
  std::vector<std::string> leftovers() {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(keeper().data_dir())) {
      const std::string name = entry.path().filename().string();
      // Only top-level entries of the data folder are listed.
      if (name.starts_with(".backup") || name.starts_with(".restore")) names.push_back(name);
    }
    return names;
  }
};

}  // namespace zirn::enterprise::testing
