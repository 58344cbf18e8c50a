// The roads a file takes after an editor's ingest, run against the real
// server in enterprise mode over real HTTP: refreshes of the editor's source
// (by anyone, by the folder watcher, after a restart), a program that reads
// the file itself (a stand-in antiword reporting the identity it opened, and
// swapping files as a racing editor would), a .bib read again for the
// citation map, and git sources that point elsewhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "enterprise/enterprise_test_util.h"
#include "support/bind_mount.h"
#include "support/file_identity.h"
#include "support/test_env.h"

namespace zirn::enterprise {
namespace {

namespace fs = std::filesystem;
using testing_server::Reply;

class EditorReadsTest : public testing::EnterpriseServerTest {
 protected:
  void SetUp() override {
    EnterpriseServerTest::SetUp();
    allowed_ = dir_.path() / "shared";
    kept_ = dir_.path() / "private";
    fs::create_directories(allowed_);
    fs::create_directories(kept_);
    start_enterprise();
    keeper().set_editor_folders({allowed_.string()});
    editor_key_ = key_of_new_user("eddie", "editor");
    viewer_key_ = key_of_new_user("vera", "viewer");
  }

  std::string key_of_new_user(const std::string& name, const std::string& role) {
    Reply user = as_admin("POST", "/admin/users", Json{{"username", name}, {"password", "pw"}, {"role", role}});
    EXPECT_EQ(user.status, 200) << user.raw.body;
    Reply key = as_admin("POST", "/admin/api-keys", Json{{"name", name}, {"user_id", user.body["user_id"]}});
    EXPECT_EQ(key.status, 200) << key.raw.body;
    return key.body.value("api_key", "");
  }

  Reply ingest(const std::string& key, const std::vector<std::string>& paths) {
    return send("POST", "/ingest", dumps(Json{{"paths", paths}}), with_key(key));
  }
  Reply refresh(const std::string& key, const std::string& name) {
    return send("POST", "/refresh?name=" + name, "", with_key(key));
  }
  std::size_t hits(const std::string& word) {
    return send("GET", "/search?q=" + word, "", with_key(editor_key_)).body["results"].size();
  }

  // The server as a restart leaves it: the same data folder and enterprise
  // store, a new corpus keeper given the same folders.
  void restart() {
    stop_http();
    services_.reset();
    start_services();
    keeper().set_editor_folders({allowed_.string()});
    serve({4, 1 << 20, 5, 5});
  }

  fs::path allowed_;
  fs::path kept_;
  std::string editor_key_;
  std::string viewer_key_;
};

// A hard link to a private file was refused at the editor's ingest, then
// read by the next refresh or watcher poll (and a bind mount likewise). The
// editor's source is refreshed under the editor's rules by whoever or
// whatever refreshes it, also after a restart; new files the folder holds
// are still taken.
TEST_F(EditorReadsTest, RefreshesOfAnEditorsSourceReadOnlyWhatTheFoldersHold) {
  write_file_atomic(allowed_ / "a.txt", "the avocet sweeps the mud\n");
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the reeds\n");
  fs::create_hard_link(kept_ / "b.txt", allowed_ / "hard.txt");
  ASSERT_EQ(ingest(editor_key_, {allowed_.string()}).status, 200);
  ASSERT_EQ(hits("avocet"), 1u);
  ASSERT_EQ(hits("bittern"), 0u);

  struct Case {
    std::string who;
    std::string word;  // of a new file the folder holds
    std::function<void()> refresh;
  };
  const Case cases[] = {
      {"the editor", "plover", [&] { EXPECT_EQ(refresh(editor_key_, "shared").status, 200); }},
      {"the admin", "dunlin", [&] { EXPECT_EQ(refresh(boot_.api_key, "shared").status, 200); }},
      {"the watcher", "godwit", [&] { keeper()._poll_watched_sources(); }},
      {"the admin after a restart", "whimbrel", [&] {
         restart();
         EXPECT_EQ(refresh(boot_.api_key, "shared").status, 200);
       }},
  };
  for (const Case& c : cases) {
    // A new name of the private file each time, and a new file of the folder.
    fs::create_hard_link(kept_ / "b.txt", allowed_ / ("hard-" + c.word + ".txt"));
    write_file_atomic(allowed_ / (c.word + ".txt"), "the " + c.word + " runs\n");
    c.refresh();
    EXPECT_EQ(hits("bittern"), 0u) << c.who;
    EXPECT_EQ(hits(c.word), 1u) << c.who;
  }

  zirn::testing::BindMount mount(kept_, allowed_ / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  EXPECT_EQ(refresh(editor_key_, "shared").status, 200);
  keeper()._poll_watched_sources();
  EXPECT_EQ(hits("bittern"), 0u);

  // The admin's own source reads the same folder anywhere.
  ASSERT_EQ(ingest(boot_.api_key, {(allowed_ / "mnt").string()}).status, 200);
  EXPECT_EQ(hits("bittern"), 1u);
}

}  // namespace
}  // namespace zirn::enterprise
