// The roads a file takes after an editor's ingest, run against the real
// server in enterprise mode over real HTTP: refreshes of the editor's source
// (by anyone, by the folder watcher, after a restart), the names an ingest
// of several paths would store, a program that reads the file itself (a
// stand-in antiword reporting the identity it opened, and swapping files as
// a racing editor would), a .bib read again for the citation map, and git
// sources that point elsewhere.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "common/text.h"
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
    install_stand_in_antiword();
    start_enterprise();
    keeper().set_editor_folders({allowed_.string()});
    editor_key_ = key_of_new_user("eddie", "editor");
    viewer_key_ = key_of_new_user("vera", "viewer");
  }

  // A stand-in antiword, found first on PATH (set before the server's
  // threads start): it carries out a planned swap when it is run on the
  // planned file (as a racing editor would), then says which file its
  // argument opens.
  void install_stand_in_antiword() {
    const fs::path bin = dir_.path() / "bin";
    fs::create_directories(bin);
    swap_plan_ = bin / "swap-plan";
    write_file_atomic(bin / "antiword",
                      "#!/bin/sh\n"
                      "plan='" + swap_plan_.string() + "'\n"
                      "if [ -f \"$plan\" ] && [ \"$(stat -L -c %i \"$1\")\" = \"$(sed -n 3p \"$plan\")\" ]; then\n"
                      "  victim=$(sed -n 1p \"$plan\"); target=$(sed -n 2p \"$plan\"); rm -f \"$plan\"\n"
                      "  ln -s \"$target\" \"$victim.swap\" && mv -fT \"$victim.swap\" \"$victim\"\n"
                      "fi\n"
                      "stat -L -c 'opened %d %i' \"$1\"\n",
                      0700);
    const char* path = std::getenv("PATH");
    programs_.emplace("PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin"));
  }
  // When the stand-in is run on `victim`, it first swaps it for a link to `target`.
  void plan_swap(const fs::path& victim, const fs::path& target) {
    write_file_atomic(swap_plan_, victim.string() + "\n" + target.string() + "\n" +
                                      std::to_string(identity_at(victim).inode) + "\n");
  }
  static std::string opened(const FileIdentity& identity) {
    return "opened " + std::to_string(identity.device) + " " + std::to_string(identity.inode);
  }
  // The stored texts of `file`'s chunks.
  std::vector<std::string> stored_texts(const fs::path& file) {
    Statement st = keeper().database().prepare("SELECT text FROM chunks WHERE source_file = ?");
    st.bind(1, file.string());
    std::vector<std::string> texts;
    while (st.step()) texts.push_back(std::string(strip(st.column_text(0))));
    return texts;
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
  Reply ingest_as(const std::string& key, const fs::path& path, const std::string& name) {
    return send("POST", "/ingest", dumps(Json{{"paths", {path.string()}}, {"name", name}}), with_key(key));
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

  std::optional<zirn::testing::ScopedEnv> programs_;
  fs::path swap_plan_;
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

  // The source's own folder swapped for a link to a private one.
  fs::create_directories(allowed_ / "sub");
  write_file_atomic(allowed_ / "sub" / "s.txt", "the sanderling runs\n");
  ASSERT_EQ(ingest(editor_key_, {(allowed_ / "sub").string()}).status, 200);
  fs::rename(allowed_ / "sub", allowed_ / "sub-before");
  fs::create_directory_symlink(kept_, allowed_ / "sub");
  EXPECT_EQ(refresh(boot_.api_key, "sub").status, 200);
  EXPECT_EQ(hits("bittern"), 0u) << "the swapped folder";

  zirn::testing::BindMount mount(kept_, allowed_ / "mnt");
  if (!mount.mounted()) GTEST_SKIP() << "bind mounts are not allowed here";
  EXPECT_EQ(refresh(editor_key_, "shared").status, 200);
  keeper()._poll_watched_sources();
  EXPECT_EQ(hits("bittern"), 0u);

  // The admin's own source reads the same folder anywhere.
  ASSERT_EQ(ingest(boot_.api_key, {(allowed_ / "mnt").string()}).status, 200);
  EXPECT_EQ(hits("bittern"), 1u);
}

// Rows are stored once per file: the admin's ingest of the editor's folder
// under a second name made the editor's source list every file of it, a
// second hard link of a private file and a link out too, and the admin's
// removal of that name passed their rows on to the editor's source, whose
// refresh then found nothing changed. So did a folder of the admin's around
// the editor's, and a file source of the admin's. The editor's source lists
// and takes over only what the editors' folders hold; the rest goes with
// the admin's source, whoever refreshes after.
TEST_F(EditorReadsTest, AnAdminsSourceOverAnEditorsFolderLeavesItNoOutsideFile) {
  struct Case {
    std::string what;
    std::function<fs::path(const fs::path& team)> admins;  // the path the admin stores
  };
  const Case cases[] = {
      {"the folder under a second name", [](const fs::path& team) { return team; }},
      {"a folder around it", [](const fs::path& team) { return team.parent_path(); }},
      {"the hard link alone", [](const fs::path& team) { return team / "hard.txt"; }},
  };
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the reeds\n");
  int round = 0;
  for (const Case& c : cases) {
    const std::string team_name = "team" + std::to_string(++round);
    const fs::path team = allowed_ / team_name / "team";
    fs::create_directories(team);
    // Written in place, as its status has not changed since: it passes on.
    std::ofstream(team / "a.txt") << "the avocet sweeps the mud\n";
    ASSERT_EQ(ingest(editor_key_, {team.string()}).status, 200) << c.what;
    fs::create_hard_link(kept_ / "b.txt", team / "hard.txt");
    fs::create_symlink(kept_ / "b.txt", team / "link.txt");
    ASSERT_EQ(ingest_as(boot_.api_key, c.admins(team), "second").status, 200) << c.what;
    ASSERT_GE(hits("bittern"), 1u) << c.what << ": the admin's source reads anywhere";
    const Json sources = send("GET", "/sources", "", with_key(editor_key_, {})).body;
    for (const Json& source : sources["sources"]) {
      if (source["name"] == "team") EXPECT_EQ(source["files"], 1) << c.what << ": " << source.dump();
    }

    EXPECT_EQ(send("DELETE", "/sources?name=second", "", with_key(boot_.api_key)).status, 200) << c.what;
    EXPECT_EQ(hits("bittern"), 0u) << c.what << ": the editor's source took the private file over";
    EXPECT_EQ(hits("avocet"), 1u) << c.what;
    const Reply refreshed = refresh(editor_key_, "team");
    EXPECT_EQ(refreshed.status, 200) << refreshed.raw.body;
    EXPECT_NE(refreshed.body["status"], "up_to_date") << c.what << ": the refresh found the links no new files";
    keeper()._poll_watched_sources();
    EXPECT_EQ(refresh(boot_.api_key, "team").status, 200);
    EXPECT_EQ(hits("bittern"), 0u) << c.what;
    EXPECT_EQ(hits("avocet"), 1u) << c.what;
    EXPECT_EQ(send("DELETE", "/sources?name=team", "", with_key(boot_.api_key)).status, 200);
  }
}

// A store of the build before bounds were kept read every source anywhere
// after the upgrade: once an editor turned its folder into a link to
// outside, the watcher read the outside files into it. Its sources take the
// bounds of where they lie: the editor's reads within the editors' folders
// (by the watcher, by the admin), the admin's outside them anywhere.
TEST_F(EditorReadsTest, AnOlderStoresSourcesTakeTheBoundsOfWhereTheyLie) {
  fs::create_directories(allowed_ / "sub");
  write_file_atomic(allowed_ / "sub" / "s.txt", "the sanderling runs\n");
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the reeds\n");
  ASSERT_EQ(ingest(editor_key_, {(allowed_ / "sub").string()}).status, 200);
  ASSERT_EQ(ingest(boot_.api_key, {kept_.string()}).status, 200);
  ASSERT_EQ(hits("bittern"), 1u);

  // The same store as the earlier build wrote it, opened by this one.
  stop_http();
  const fs::path corpus = fs::path(keeper().data_dir()) / "corpus.db";
  services_.reset();
  Database(corpus).exec("ALTER TABLE source_origins DROP COLUMN read_bounds");
  restart();

  fs::rename(allowed_ / "sub", allowed_ / "sub-before");
  fs::create_directory_symlink(kept_, allowed_ / "sub");
  write_file_atomic(kept_ / "c.txt", "the curlew calls\n");
  keeper()._poll_watched_sources();
  EXPECT_EQ(hits("bittern"), 1u) << "the watcher read outside files into the editor's source";
  EXPECT_EQ(hits("curlew"), 1u) << "the admin's source outside the folders reads anywhere";
  EXPECT_EQ(refresh(boot_.api_key, "sub").status, 200);
  EXPECT_EQ(hits("bittern"), 1u) << "the admin's refresh read outside files into the editor's source";
  EXPECT_EQ(hits("sanderling"), 0u);
}

// A source the admin added (or added again over the editor's) reads
// anywhere; a refresh the editor asked for read a hard link planted in it
// all the same. The editor's request reads within the editors' folders; the
// admin's and the watcher's within the source's own bounds.
TEST_F(EditorReadsTest, AnEditorsRefreshOfTheAdminsSourceReadsOnlyWhatTheFoldersHold) {
  write_file_atomic(allowed_ / "a.txt", "the avocet sweeps the mud\n");
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the reeds\n");
  struct Case {
    std::string how_added;
    std::string first_key;  // "" : none before the admin's
  };
  const Case cases[] = {{"by the admin", ""}, {"by the admin over the editor's", editor_key_}};
  for (const Case& c : cases) {
    if (!c.first_key.empty()) {
      ASSERT_EQ(ingest(c.first_key, {allowed_.string()}).status, 200) << c.how_added;
    }
    ASSERT_EQ(ingest(boot_.api_key, {allowed_.string()}).status, 200) << c.how_added;
    ASSERT_EQ(hits("avocet"), 1u) << c.how_added;
    fs::create_hard_link(kept_ / "b.txt", allowed_ / "hard.txt");
    EXPECT_EQ(refresh(editor_key_, "shared").status, 200) << c.how_added;
    EXPECT_EQ(hits("bittern"), 0u) << c.how_added;
    fs::remove(allowed_ / "hard.txt");
    EXPECT_EQ(send("DELETE", "/sources?name=shared", "", with_key(boot_.api_key)).status, 200);
  }

  // The admin's own refresh of the source reads it anywhere.
  ASSERT_EQ(ingest(boot_.api_key, {allowed_.string()}).status, 200);
  fs::create_hard_link(kept_ / "b.txt", allowed_ / "hard-admin.txt");
  EXPECT_EQ(refresh(boot_.api_key, "shared").status, 200);
  EXPECT_EQ(hits("bittern"), 1u);

  // The admin's source outside the editors' folders: the editor's refresh,
  // which could read none of it, is refused and costs it nothing.
  ASSERT_EQ(ingest(boot_.api_key, {kept_.string()}).status, 200);
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the rushes\n");
  fs::last_write_time(kept_ / "b.txt", fs::last_write_time(kept_ / "b.txt") - std::chrono::hours(1));
  write_file_atomic(kept_ / "c.txt", "the curlew calls\n");
  const Reply refused = refresh(editor_key_, "private");
  EXPECT_EQ(refused.status, 403) << refused.raw.body;
  EXPECT_EQ(hits("rushes"), 0u);
  EXPECT_EQ(hits("reeds"), 2u) << "the refused refresh took rows away";
  EXPECT_EQ(refresh(boot_.api_key, "private").status, 200);
  EXPECT_EQ(hits("rushes"), 1u);
  EXPECT_EQ(hits("curlew"), 1u);
}

// A file of the admin's source that the editors' rules now refuse (a hard
// link put where a plain file was) lost its rows at the editor's refresh,
// and the admin's refresh then found nothing changed. A refused file was
// not read: it keeps its rows until a refresh may read it.
TEST_F(EditorReadsTest, AFileTheEditorsRefreshMayNotReadKeepsItsRows) {
  write_file_atomic(allowed_ / "a.txt", "the avocet sweeps the mud\n");
  write_file_atomic(kept_ / "b.txt", "the bittern booms in the reeds\n");
  ASSERT_EQ(ingest(boot_.api_key, {allowed_.string()}).status, 200);
  ASSERT_EQ(hits("avocet"), 1u);
  fs::remove(allowed_ / "a.txt");
  fs::create_hard_link(kept_ / "b.txt", allowed_ / "a.txt");
  fs::last_write_time(allowed_ / "a.txt", fs::last_write_time(allowed_ / "a.txt") - std::chrono::hours(1));

  EXPECT_EQ(refresh(editor_key_, "shared").status, 200);
  EXPECT_EQ(hits("bittern"), 0u);
  EXPECT_EQ(hits("avocet"), 1u) << "the editor's refresh took the rows of a file it could not read";

  EXPECT_EQ(refresh(boot_.api_key, "shared").status, 200);
  EXPECT_EQ(hits("bittern"), 1u) << "the admin's refresh did not read the file again";
  EXPECT_EQ(hits("avocet"), 0u);
}

// An editor's ingest under the name of the admin's source replaced it: the
// origin was overwritten, so the admin's next refresh dropped its rows (or,
// with a file in its place, was refused while deleted files stayed found).
// An editor replaces only a source an editor could have added.
TEST_F(EditorReadsTest, EditorsReplaceNoSourceTheyCouldNotHaveAdded) {
  for (const fs::path& folder : {kept_ / "o", allowed_ / "ex", allowed_ / "in"}) fs::create_directories(folder);
  write_file_atomic(kept_ / "o" / "w.txt", "the wren sings in the hedge\n");
  write_file_atomic(allowed_ / "ex" / "h.txt", "the heron stands in the shallows\n");
  write_file_atomic(allowed_ / "in" / "k.txt", "the kestrel hovers\n");
  struct Case {
    std::string what;
    fs::path admins;
    std::string word;  // in the admin's source
    fs::path editors;
  };
  const Case cases[] = {
      {"folder outside, by a folder", kept_ / "o", "wren", allowed_ / "ex"},
      {"folder outside, by a file", kept_ / "o", "wren", allowed_ / "ex" / "h.txt"},
      {"folder inside, read anywhere", allowed_ / "in", "kestrel", allowed_ / "ex"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(ingest_as(boot_.api_key, c.admins, "taken").status, 200) << c.what;
    const Reply reply = ingest_as(editor_key_, c.editors, "taken");
    EXPECT_EQ(reply.status, 403) << c.what << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("an editor may not replace it"), std::string::npos) << reply.raw.body;
    EXPECT_EQ(hits("heron"), 0u) << c.what;
    EXPECT_EQ(refresh(boot_.api_key, "taken").status, 200) << c.what;
    EXPECT_EQ(hits(c.word), 1u) << c.what << ": the admin's rows went";
    EXPECT_EQ(send("DELETE", "/sources?name=taken", "", with_key(boot_.api_key)).status, 200);
  }

  // The editor's own source is replaced as before, while its folder is one
  // the editors may ingest from.
  ASSERT_EQ(ingest_as(editor_key_, allowed_ / "ex", "mine").status, 200);
  EXPECT_EQ(ingest_as(editor_key_, allowed_ / "in", "mine").status, 200);
  EXPECT_EQ(hits("kestrel"), 1u);
  keeper().set_editor_folders({(allowed_ / "ex").string()});
  const Reply moved = ingest_as(editor_key_, allowed_ / "ex", "mine");
  EXPECT_EQ(moved.status, 403) << moved.raw.body;
  EXPECT_EQ(hits("kestrel"), 1u);
}

// An editor's ingest of several paths asked about each name only as it
// came to store it: with the admin's source under the second name, the
// first was stored and the reply was 403. Every name is asked before any
// path is read.
TEST_F(EditorReadsTest, AnEditorsIngestOfSeveralPathsStoresNothingWhenOneNameIsRefused) {
  for (const fs::path& folder : {kept_ / "o", allowed_ / "a", allowed_ / "b"}) fs::create_directories(folder);
  write_file_atomic(kept_ / "o" / "w.txt", "the wren sings in the hedge\n");
  write_file_atomic(allowed_ / "a" / "h.txt", "the heron stands in the shallows\n");
  write_file_atomic(allowed_ / "b" / "i.txt", "the ibis probes the mud\n");
  for (const std::string admins : {"x_1", "x_0"}) {
    ASSERT_EQ(ingest_as(boot_.api_key, kept_ / "o", admins).status, 200) << admins;
    const Reply reply =
        send("POST", "/ingest",
             dumps(Json{{"paths", {(allowed_ / "a").string(), (allowed_ / "b").string()}}, {"name", "x"}}),
             with_key(editor_key_));
    EXPECT_EQ(reply.status, 403) << admins << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("Source '" + admins + "'"), std::string::npos) << reply.raw.body;
    EXPECT_EQ(hits("heron"), 0u) << admins << ": a path before the refused name was stored";
    EXPECT_EQ(hits("ibis"), 0u) << admins;
    EXPECT_EQ(hits("wren"), 1u) << admins;
    const std::string sources = send("GET", "/sources", "", with_key(boot_.api_key, {})).raw.body;
    EXPECT_EQ(sources.find(admins == "x_1" ? "\"x_0\"" : "\"x_1\""), std::string::npos) << sources;
    EXPECT_EQ(send("DELETE", "/sources?name=" + admins, "", with_key(boot_.api_key)).status, 200);
  }
}

// antiword was run on the path, which it opened itself, following links,
// with none of the checks: a hard-linked .doc was stored where the .txt
// beside it was refused, and a walk that raced a link swap read the link's
// target. It is handed the file that was checked, or nothing.
TEST_F(EditorReadsTest, AntiwordReadsOnlyTheFileThatWasChecked) {
  write_file_atomic(kept_ / "secret.doc", "a private document");
  write_file_atomic(allowed_ / "own.doc", "an editor's document");
  write_file_atomic(allowed_ / "race.doc", "a document swapped while it is read");
  fs::create_hard_link(kept_ / "secret.doc", allowed_ / "hard.doc");
  const FileIdentity own = identity_at(allowed_ / "own.doc");
  const FileIdentity race = identity_at(allowed_ / "race.doc");
  const FileIdentity secret = identity_at(kept_ / "secret.doc");
  plan_swap(allowed_ / "race.doc", kept_ / "secret.doc");

  ASSERT_EQ(ingest(editor_key_, {allowed_.string()}).status, 200);
  ASSERT_TRUE(fs::is_symlink(allowed_ / "race.doc")) << "the stand-in swapped the file it was run on";
  EXPECT_EQ(stored_texts(allowed_ / "own.doc"), std::vector<std::string>{opened(own)});
  EXPECT_EQ(stored_texts(allowed_ / "race.doc"), std::vector<std::string>{opened(race)});
  EXPECT_EQ(stored_texts(allowed_ / "hard.doc"), std::vector<std::string>{});
  Statement leaked = keeper().database().prepare("SELECT COUNT(*) FROM chunks WHERE text LIKE ?");
  leaked.bind(1, "%" + opened(secret) + "%");
  ASSERT_TRUE(leaked.step());
  EXPECT_EQ(leaked.column_int(0), 0) << "the private document was read";
}

// A folder in an allowed folder holding only a ".git" file that points
// elsewhere let an editor ingest any repository the server's user can read;
// so do a "gitdir:" file itself, alternates, and a path git takes as local
// (also one it finds in its working folder).
// git reads a local repository where those lead, whatever is checked of the
// path named: editors get no local git sources. The admin still does.
TEST_F(EditorReadsTest, EditorsCloneNoRepositoryOfThisMachine) {
  auto git = [](const std::vector<std::string>& args, const fs::path& cwd) {
    ProcessOptions options;
    options.argv = {"git", "-c", "user.name=T", "-c", "user.email=t@example.org", "-c", "init.defaultBranch=main"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.cwd = cwd;
    const ProcessResult result = run_process(options);
    EXPECT_EQ(result.exit_code, 0) << args.front() << ": " << result.err;
  };
  const fs::path repo = kept_ / "repo";
  fs::create_directories(repo);
  git({"init", "-q"}, repo);
  write_file_atomic(repo / "secret.txt", "the bittern booms in the reeds\n");
  git({"add", "-A"}, repo);
  git({"commit", "-q", "-m", "private"}, repo);
  fs::create_directories(allowed_ / "pointer.git");
  write_file_atomic(allowed_ / "pointer.git" / ".git", "gitdir: " + (repo / ".git").string() + "\n");
  write_file_atomic(allowed_ / "gitfile.git", "gitdir: " + (repo / ".git").string() + "\n");
  git({"init", "-q", "--bare", (allowed_ / "borrowed.git").string()}, allowed_);
  write_file_atomic(allowed_ / "borrowed.git" / "objects" / "info" / "alternates",
                    (repo / ".git" / "objects").string() + "\n");
  git({"--git-dir", (allowed_ / "borrowed.git").string(), "fetch", "-q", (repo / ".git").string(),
       "main:refs/heads/main"},
      allowed_);

  for (const std::string& url : {"file://" + (allowed_ / "pointer.git").string(),
                                 "file://" + (allowed_ / "gitfile.git").string(),
                                 "file://" + (allowed_ / "borrowed.git").string(),
                                 "file://" + (repo / ".git").string(), "git@/" + (allowed_ / "pointer.git").string()}) {
    Reply reply = ingest(editor_key_, {url});
    EXPECT_EQ(reply.status, 403) << url << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("no local git repository"), std::string::npos) << reply.raw.body;
  }
  EXPECT_EQ(hits("bittern"), 0u);

  // git looks an address up as a path in its working folder first: with the
  // server's in an allowed folder, "host:path" and an address holding "://"
  // after a "/" named folders planted there.
  const zirn::testing::ScopedWorkingFolder in(allowed_);
  for (const char* url : {"git@127.0.0.1:x.git", "git@/tmp/a://b.git", "https://127.0.0.1:1/c.git"}) {
    fs::create_directories(allowed_ / url);
    write_file_atomic(allowed_ / url / ".git", "gitdir: " + (repo / ".git").string() + "\n");
    Reply reply = ingest(editor_key_, {url});
    EXPECT_EQ(reply.status, 403) << url << " " << reply.raw.body;
    EXPECT_NE(reply.raw.body.find("no local git repository"), std::string::npos) << reply.raw.body;
  }
  EXPECT_EQ(hits("bittern"), 0u);
}

}  // namespace
}  // namespace zirn::enterprise
