#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/hash.h"
#include "common/process.h"
#include "ingest/git_source.h"
#include "support/test_env.h"

namespace zirn {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

void git(const std::vector<std::string>& args, const fs::path& cwd) {
  ProcessOptions options;
  options.argv = {"git", "-c", "user.name=Test", "-c", "user.email=test@example.org", "-c",
                  "init.defaultBranch=main", "-c", "commit.gpgsign=false"};
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  options.cwd = cwd;
  const ProcessResult result = run_process(options);
  ASSERT_EQ(result.exit_code, 0) << args[0] << ": " << result.err;
}

// A bare repository at `bare` holding `files`, and its file:// URL.
std::string make_repository(const fs::path& bare, const std::vector<std::pair<std::string, std::string>>& files) {
  const fs::path work = bare.string() + "-work";
  fs::create_directories(work);
  git({"init", "-q"}, work);
  for (const auto& [name, text] : files) write(work / name, text);
  git({"add", "-A"}, work);
  git({"commit", "-q", "-m", "first"}, work);
  git({"clone", "-q", "--bare", work.string(), bare.string()}, work);
  return "file://" + bare.string();
}

void add_commit(const fs::path& bare, const std::string& name, const std::string& text) {
  const fs::path work = bare.string() + "-work";
  write(work / name, text);
  git({"add", "-A"}, work);
  git({"commit", "-q", "-m", "more"}, work);
  git({"push", "-q", bare.string(), "HEAD"}, work);
}

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> sources(const GitChunks& chunks) {
  std::vector<std::string> out;
  for (const ChunkRecord& record : chunks.records) {
    out.push_back(record.source_file->substr(chunks.clone_path.size() + 1));
  }
  return out;
}

class GitSourceTest : public ::testing::Test {
 protected:
  GitOptions options() const {
    GitOptions opts;
    opts.repos_dir = (tmp_.path() / "_repos").string();
    opts.timeout_seconds = 60;
    return opts;
  }
  fs::path repos() const { return tmp_.path() / "_repos"; }
  TempDir tmp_;
};

TEST_F(GitSourceTest, FirstCloneThenReuseWithoutFetching) {
  const std::string url = make_repository(tmp_.path() / "one" / "project.git",
                                          {{"README.md", "Read me first.\n"}, {"src/main.py", "print('hi')\n"},
                                           {"Okafor_2020.txt", "A paper.\n"}});
  const GitChunks first = clone_and_chunk(url, "project", std::nullopt, options());
  EXPECT_EQ(first.clone_path, (repos() / "project").string());
  EXPECT_EQ(sources(first), (std::vector<std::string>{"Okafor_2020.txt", "README.md", "src/main.py"}));
  EXPECT_EQ(first.records[0].source_name, "project");
  EXPECT_EQ(first.citations.size(), 1u);
  EXPECT_EQ(names_in(repos()), (std::vector<std::string>{"project"}));

  add_commit(tmp_.path() / "one" / "project.git", "NEW.md", "Added later.\n");
  const GitChunks again = clone_and_chunk(url, "project", std::nullopt, options());
  EXPECT_EQ(again.clone_path, first.clone_path);
  EXPECT_EQ(again.records, first.records);
}

TEST_F(GitSourceTest, SameNameOtherRepositoryGetsItsOwnFolder) {
  const std::string first_url = make_repository(tmp_.path() / "alice" / "project.git", {{"a.md", "Alice's.\n"}});
  const std::string second_url = make_repository(tmp_.path() / "bob" / "project.git", {{"b.md", "Bob's.\n"}});
  const GitChunks first = clone_and_chunk(first_url, "a", std::nullopt, options());
  const GitChunks second = clone_and_chunk(second_url, "b", std::nullopt, options());
  EXPECT_EQ(second.clone_path, (repos() / ("project-" + md5_hex(second_url).substr(0, 8))).string());
  EXPECT_EQ(sources(first), (std::vector<std::string>{"a.md"}));
  EXPECT_EQ(sources(second), (std::vector<std::string>{"b.md"}));
  // Each URL keeps finding its own clone.
  EXPECT_EQ(clone_and_chunk(second_url, "b", std::nullopt, options()).clone_path, second.clone_path);
  EXPECT_EQ(clone_and_chunk(first_url, "a", std::nullopt, options()).clone_path, first.clone_path);
}

TEST_F(GitSourceTest, CredentialsAreNotKeptInTheClone) {
  const fs::path bare = tmp_.path() / "private.git";
  make_repository(bare, {{"a.md", "private notes\n"}});
  const std::string url = "file://alice:s3cret-token@localhost" + bare.string();
  const GitChunks first = clone_and_chunk(url, "p", std::nullopt, options());
  const std::optional<std::string> config = read_file(fs::path(first.clone_path) / ".git" / "config");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->find("s3cret"), std::string::npos) << *config;
  EXPECT_NE(config->find("file://localhost" + bare.string()), std::string::npos) << *config;
  // The same address again still finds its clone.
  EXPECT_EQ(clone_and_chunk(url, "p", std::nullopt, options()).clone_path, first.clone_path);
  EXPECT_EQ(names_in(repos()), (std::vector<std::string>{"private"}));
}

TEST_F(GitSourceTest, FailingCloneLeavesNothingBehind) {
  const std::string url = "file://" + (tmp_.path() / "missing" / "gone.git").string();
  EXPECT_THROW(clone_and_chunk(url, "gone", std::nullopt, options()), GitCloneError);
  EXPECT_TRUE(names_in(repos()).empty());

  const fs::path target = tmp_.path() / "explicit";
  EXPECT_THROW(clone_and_chunk(url, "gone", target.string(), options()), GitCloneError);
  for (const std::string& name : names_in(tmp_.path())) EXPECT_EQ(name.find("explicit"), std::string::npos) << name;
}

TEST_F(GitSourceTest, ExplicitCloneDirAndRepositoryWithoutSupportedFiles) {
  const std::string url = make_repository(tmp_.path() / "bin.git", {{"blob.bin", "\x01\x02"}});
  const fs::path target = tmp_.path() / "mine";
  const GitChunks chunks = clone_and_chunk(url, "bin", target.string(), options());
  EXPECT_EQ(chunks.clone_path, target.string());
  EXPECT_TRUE(chunks.records.empty());
  EXPECT_TRUE(chunks.citations.empty());
  EXPECT_TRUE(fs::exists(target / "blob.bin"));
  EXPECT_FALSE(fs::exists(repos()));
}

// A cloned repository may hold links to files of the machine it lands on.
TEST_F(GitSourceTest, LinksLeavingTheCloneAreSkipped) {
  write(tmp_.path() / "private" / "secret.md", "do not index\n");
  const fs::path work = tmp_.path() / "links.git-work";
  fs::create_directories(work);
  write(work / "inside.md", "visible\n");
  fs::create_symlink((tmp_.path() / "private" / "secret.md").string(), work / "abs_link.md");
  fs::create_symlink("../../private/secret.md", work / "rel_link.md");
  fs::create_symlink("inside.md", work / "ok_link.md");
  git({"init", "-q"}, work);
  git({"add", "-A"}, work);
  git({"commit", "-q", "-m", "links"}, work);
  git({"clone", "-q", "--bare", work.string(), (tmp_.path() / "links.git").string()}, work);

  const GitChunks chunks =
      clone_and_chunk("file://" + (tmp_.path() / "links.git").string(), "l", std::nullopt, options());
  EXPECT_EQ(sources(chunks), (std::vector<std::string>{"inside.md", "ok_link.md"}));
}

TEST_F(GitSourceTest, ConcurrentClonesOfOneUrlShareOneFolder) {
  const std::string url = make_repository(tmp_.path() / "busy.git", {{"x.md", "shared\n"}});
  std::vector<std::future<GitChunks>> calls;
  for (int call = 0; call < 4; ++call) {
    calls.push_back(std::async(std::launch::async, [&] { return clone_and_chunk(url, "s", std::nullopt, options()); }));
  }
  std::vector<GitChunks> results;
  for (auto& call : calls) results.push_back(call.get());
  for (const GitChunks& result : results) EXPECT_EQ(result.records, results[0].records);
  EXPECT_EQ(names_in(repos()), (std::vector<std::string>{"busy"}));
}

TEST_F(GitSourceTest, RefusedAddresses) {
  const std::vector<std::string> refused = {"-uhack", "--upload-pack=touch /tmp/x", "", "file:///tmp/x/..",
                                            "https://host/.git", "https://host/a/./", "https://host/a\nb.git",
                                            "x\x7f"};
  for (const std::string& url : refused) {
    EXPECT_THROW(clone_and_chunk(url, "s", std::nullopt, options()), std::invalid_argument) << url;
  }
  EXPECT_FALSE(fs::exists(repos()) && !names_in(repos()).empty());
}

// git looks an address up as a path in its working folder before anything
// else, "host:path" and "<scheme>://" ones too: run in this process's
// folder, it cloned the repositories planted there under those names.
TEST_F(GitSourceTest, NoAddressResolvesToThisProcesssFolder) {
  const fs::path here = tmp_.path() / "here";
  const std::string addresses[] = {"git@127.0.0.1:r.git", "git@/r.git", "git@/tmp/a://r.git",
                                   "https://127.0.0.1:1/r.git"};
  for (const std::string& address : addresses) {
    // Made aside: git takes no "://" in the path it makes one from.
    const fs::path aside = tmp_.path() / "aside" / md5_hex(address);
    make_repository(aside, {{"a.txt", "alpha"}});
    fs::create_directories((here / address).parent_path());
    fs::rename(aside, here / address);
  }
  const zirn::testing::ScopedWorkingFolder in(here);
  for (const std::string& address : addresses) {
    EXPECT_THROW(clone_and_chunk(address, "r", std::nullopt, options()), GitCloneError) << address;
  }
  EXPECT_TRUE(names_in(repos()).empty());

  // A relative clone folder is still this process's.
  const std::string url = make_repository(tmp_.path() / "project.git", {{"a.txt", "alpha"}});
  const GitChunks chunks = clone_and_chunk(url, "project", "clone", options());
  EXPECT_EQ(chunks.clone_path, (here / "clone").string());
  EXPECT_EQ(chunks.records.size(), 1u);
}

TEST_F(GitSourceTest, TimeOutKillsTheCloneAndHidesCredentials) {
  // A listener that never answers: the clone hangs until the time-out.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(listen(listener, 8), 0);
  socklen_t length = sizeof(address);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const std::string url = "http://alice:s3cr3t-token@127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/r.git";

  GitOptions opts = options();
  opts.timeout_seconds = 1.5;
  try {
    clone_and_chunk(url, "r", std::nullopt, opts);
    ADD_FAILURE() << "clone should time out";
  } catch (const GitCloneError& error) {
    EXPECT_TRUE(error.timed_out());
    EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
    EXPECT_NE(std::string(error.what()).find("http://***@127.0.0.1"), std::string::npos) << error.what();
  }
  close(listener);
  EXPECT_TRUE(names_in(repos()).empty());
}

TEST(GitNames, RepositoryNameAndRedaction) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {{"https://host/owner/project.git", "project"}, {"https://host/owner/project/", "project"},
                        {"git@host:owner/project.git", "project"},    {"https://host/owner/Project.GIT", "Project.GIT"},
                        {"git@host:project.git", "git@host:project"}, {"https://host/", "host"},
                        {"/", ""}};
  for (const Case& c : cases) EXPECT_EQ(repository_name(c.url), c.name) << c.url;

  const std::string url = "https://user:hunter22@example.org/r.git";
  EXPECT_EQ(redact_url_credentials("fatal: could not read from https://user:hunter22@example.org/r.git", url),
            "fatal: could not read from https://***@example.org/r.git");
  EXPECT_EQ(redact_url_credentials("password hunter22 refused", url), "password *** refused");
  EXPECT_EQ(redact_url_credentials("https://TOKEN@example.org/r.git", "https://TOKEN@example.org/r.git"),
            "https://***@example.org/r.git");
  EXPECT_EQ(redact_url_credentials("git@host:r.git", "git@host:r.git"), "git@host:r.git");
}

// Which addresses git clones from this machine's files: file:// ones,
// whatever is neither "<scheme>://" (only at the start) nor "host:path",
// which git takes as a path (here one under the working folder, as git
// itself finds it), and any that names an existing path.
TEST(GitNames, AddressesGitReadsFromThisMachine) {
  struct Case {
    const char* url;
    bool local;
  };
  const Case cases[] = {
      {"file:///srv/r.git", true},        {"file://host/srv/r.git", true}, {"git@/srv/r.git", true},
      {"git@r.git", true},                {"git@dir/x:r.git", true},       {"git@host:r.git", false},
      {"git@host:/srv/r.git", false},     {"https://host/r.git", false},   {"http://host/o/r", false},
      {"git@/tmp/a://b.git", true},       {"git@d/x://host/r.git", true},  {"FILE:///srv/r.git", true},
      {"git+ssh://host/r.git", false},    {"ssh://git@host/r.git", false},
  };
  for (const Case& c : cases) EXPECT_EQ(git_reads_local_files(c.url), c.local) << c.url;

  TempDir tmp;
  {
    fs::create_directories(tmp.path() / "git@host:named.git");
    fs::create_directories(tmp.path() / "https:" / "host" / "r.git");
    const zirn::testing::ScopedWorkingFolder in(tmp.path());
    for (const char* url : {"git@host:named.git", "git@host:named", "https://host/r.git", "https://host/r"}) {
      EXPECT_TRUE(git_reads_local_files(url)) << url;
    }
    EXPECT_FALSE(git_reads_local_files("git@host:other.git"));
  }
  make_repository(tmp.path() / "git@" / "r.git", {{"a.txt", "alpha"}});
  ProcessOptions options;
  options.argv = {"git", "ls-remote", "--", "git@/r.git"};
  options.cwd = tmp.path();
  EXPECT_EQ(run_process(options).exit_code, 0) << "git read git@/r.git as a path";
}

}  // namespace
}  // namespace zirn
