#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/files.h"
#include "common/hash.h"
#include "common/process.h"
#include "common/text.h"
#include "ingest/git_source.h"
#include "support/loopback_server.h"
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

// Runs `git http-backend` for one request, as a CGI server would.
void serve_through_http_backend(const fs::path& root, const fs::path& scratch, const httplib::Request& request,
                                httplib::Response& response) {
  const fs::path body = scratch / ("body-" + random_hex(6));
  write_file_atomic(body, request.body);
  const int body_fd = open(body.c_str(), O_RDONLY | O_CLOEXEC);
  ProcessOptions options;
  options.argv = {"sh", "-c", "exec git http-backend <&3"};
  options.pass_fds = {body_fd};
  options.env_set = {{"GIT_PROJECT_ROOT", root.string()},
                     {"GIT_HTTP_EXPORT_ALL", "1"},
                     {"REQUEST_METHOD", request.method},
                     {"PATH_INFO", request.path},
                     {"QUERY_STRING", request.target.find('?') == std::string::npos
                                          ? ""
                                          : request.target.substr(request.target.find('?') + 1)},
                     {"CONTENT_TYPE", request.get_header_value("Content-Type")},
                     {"CONTENT_LENGTH", std::to_string(request.body.size())},
                     {"HTTP_CONTENT_ENCODING", request.get_header_value("Content-Encoding")},
                     {"GIT_PROTOCOL", request.get_header_value("Git-Protocol")}};
  options.timeout_seconds = 60;
  const ProcessResult result = run_process(options);
  close(body_fd);
  fs::remove(body);
  const std::size_t head_end = result.out.find("\r\n\r\n");
  if (result.exit_code != 0 || head_end == std::string::npos) {
    response.status = 500;
    return;
  }
  std::string content_type = "application/octet-stream";
  for (const std::string& line : split(result.out.substr(0, head_end), "\r\n")) {
    const std::size_t colon = line.find(": ");
    if (colon == std::string::npos) continue;
    const std::string name = line.substr(0, colon);
    const std::string value = line.substr(colon + 2);
    if (name == "Status") response.status = std::stoi(value);
    else if (name == "Content-Type") content_type = value;
    else response.set_header(name, value);
  }
  response.set_content(result.out.substr(head_end + 4), content_type);
}

// Bare repositories under `root` over git's smart HTTP on loopback, and
// "/moved.git/..." redirected to "/repo.git/...". Every path asked for is
// logged.
class HttpGitServer {
 public:
  HttpGitServer(const fs::path& root, const fs::path& scratch) {
    auto backend = [root, scratch](const httplib::Request& request, httplib::Response& response) {
      serve_through_http_backend(root, scratch, request, response);
    };
    server_.http().Get("/repo.git/.*", backend);
    server_.http().Post("/repo.git/.*", backend);
    server_.http().Get("/moved.git/(.*)", [](const httplib::Request& request, httplib::Response& response) {
      const std::size_t query = request.target.find('?');
      response.set_redirect("/repo.git/" + std::string(request.matches[1]) +
                            (query == std::string::npos ? "" : request.target.substr(query)));
    });
    server_.http().set_logger([this](const httplib::Request& request, const httplib::Response&) {
      std::lock_guard<std::mutex> hold(mutex_);
      paths_.push_back(request.path);
    });
    server_.start();
  }
  std::string port() const { return std::to_string(server_.port()); }
  std::vector<std::string> paths() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return paths_;
  }

 private:
  testing::LoopbackServer server_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;  // GUARDED_BY(mutex_)
};

// git's own protocol on a loopback port: each connection, in turn, is served
// by `git daemon --inetd` over the bare repositories under `root`.
class GitProtocolServer {
 public:
  explicit GitProtocolServer(fs::path root) : root_(std::move(root)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 8) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~GitProtocolServer() {
    shutdown(listener_, SHUT_RDWR);  // ends the accept
    thread_.join();
    close(listener_);
  }
  std::string port() const { return std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      ProcessOptions options;
      options.argv = {"sh", "-c", "exec git daemon --inetd --export-all --base-path=\"$0\" <&3 >&3", root_.string()};
      options.pass_fds = {connection};
      options.timeout_seconds = 60;
      run_process(options);
      close(connection);
    }
  }
  fs::path root_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

class GitSourceTest : public ::testing::Test {
 protected:
  GitOptions options() const {
    GitOptions opts;
    opts.repos_dir = (tmp_.path() / "_repos").string();
    opts.timeout_seconds = 60;
    return opts;
  }
  fs::path repos() const { return tmp_.path() / "_repos"; }
  // `served/repo.git`; the folder that holds it.
  fs::path served_repository() const {
    const fs::path bare = tmp_.path() / "served" / "repo.git";
    make_repository(bare, {{"secret.md", "wolverine plans\n"}});
    return bare.parent_path();
  }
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

// With private addresses blocked, a remote that is or resolves to one is
// refused before git runs, in every spelling git takes, and so is a form
// whose connection can't be checked; a clone made while nothing was blocked
// is not handed out either.
TEST_F(GitSourceTest, BlockedRemotesAtPrivateAddressesAreRefusedBeforeGitRuns) {
  const HttpGitServer server(served_repository(), tmp_.path());
  const std::string port = server.port();
  GitOptions opts = options();
  opts.block_private_addresses = false;
  clone_and_chunk("http://127.0.0.1:" + port + "/repo.git", "r", std::nullopt, opts);
  const std::size_t asked = server.paths().size();
  ASSERT_GT(asked, 0u);

  opts.block_private_addresses = true;
  const std::string private_address = ": refused: the address is loopback, private or link-local";
  const std::string not_plain = ": refused: the host is not a plain host name or address";
  const std::string helper = ": refused: a remote helper's connection can't be checked";
  struct Case {
    std::string url;
    std::string reason;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + port + "/repo.git", private_address},
      {"http://localhost:" + port + "/repo.git", private_address},
      {"http://u:pw@LOCALHOST:" + port + "/repo.git", private_address},
      {"http://[::1]:" + port + "/repo.git", private_address},
      {"https://[::ffff:127.0.0.1]:" + port + "/repo.git", private_address},
      {"http://2130706433:" + port + "/repo.git", private_address},
      {"http://0x7f.1:" + port + "/repo.git", private_address},
      {"https://10.20.30.40/team/repo.git", private_address},
      {"HTTP://192.168.1.1/repo.git", private_address},
      {"git://127.0.0.1:" + port + "/repo.git", private_address},
      {"ssh://git@127.0.0.1/team/repo.git", private_address},
      {"git+ssh://[::1]:22/team/repo.git", private_address},
      {"git@localhost:team/repo.git", private_address},
      {"http://a@b@127.0.0.1:" + port + "/repo.git", not_plain},
      {"http://127.0.0.1\\@example.org/repo.git", not_plain},
      {"http://127.0.0.1%2e:" + port + "/repo.git", not_plain},
      {"http://localhost.:" + port + "/repo.git", not_plain},
      {"http://127.0.0.1:99999/repo.git", not_plain},
      {"git://u@127.0.0.1/repo.git", not_plain},
      {"[::1]:team/repo.git", not_plain},
      {"ftp://127.0.0.1/repo.git", ": refused: a clone over \"ftp\" can't be checked"},
      {"ext::sh -c touch% /tmp/zirn-git-helper", helper},
      {"https::http://127.0.0.1:" + port + "/repo.git", helper},
  };
  for (const Case& c : cases) {
    try {
      clone_and_chunk(c.url, "r", std::nullopt, opts);
      ADD_FAILURE() << c.url << " was cloned";
    } catch (const GitAddressRefused& error) {
      const std::string message = error.what();
      EXPECT_TRUE(message.starts_with("Failed to clone ")) << message;
      EXPECT_TRUE(message.ends_with(c.reason)) << c.url << ": " << message;
      EXPECT_EQ(message.find("u:pw"), std::string::npos) << message;
    }
  }
  EXPECT_EQ(server.paths().size(), asked);
  EXPECT_EQ(names_in(repos()), (std::vector<std::string>{"repo"}));  // the one made before
}

// With private addresses blocked, git connects only where the check looked:
// a name the system can't resolve is reached at the address the check gave
// (over http and git's own protocol, and by ssh), and a redirect is not
// followed. Here the check takes 127.0.0.1 for a public address.
TEST_F(GitSourceTest, BlockedClonesConnectOnlyWhereTheCheckLooked) {
  const fs::path root = served_repository();
  const HttpGitServer server(root, tmp_.path());
  GitOptions opts = options();
  opts.block_private_addresses = true;
  opts.address_check.resolve = [](const std::string& host) -> std::vector<std::string> {
    if (host == "repo.invalid") return {"127.0.0.1"};
    if (host == "mixed.invalid") return {"127.0.0.1", "127.0.0.2"};
    return {};
  };
  opts.address_check.refused = [](const std::string& address) { return address != "127.0.0.1"; };

  const std::string base = "http://repo.invalid:" + server.port();
  EXPECT_THROW(clone_and_chunk(base + "/moved.git", "m", std::nullopt, opts), GitCloneError);
  EXPECT_EQ(server.paths(), (std::vector<std::string>{"/moved.git/info/refs"}));

  const GitChunks over_http = clone_and_chunk(base + "/repo.git", "r", std::nullopt, opts);
  EXPECT_EQ(sources(over_http), (std::vector<std::string>{"secret.md"}));

  const GitProtocolServer daemon(root);
  const std::string git_url = "git://repo.invalid:" + daemon.port() + "/repo.git";
  const GitChunks over_git = clone_and_chunk(git_url, "g", (tmp_.path() / "over-git").string(), opts);
  EXPECT_EQ(sources(over_git), (std::vector<std::string>{"secret.md"}));
  const std::optional<std::string> config = read_file(fs::path(over_git.clone_path) / ".git" / "config");
  ASSERT_TRUE(config.has_value());
  EXPECT_NE(config->find("url = " + git_url + "\n"), std::string::npos) << *config;

  // An ssh that records how it was asked to connect, then runs the command locally.
  const fs::path bin = tmp_.path() / "bin";
  write(bin / "ssh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nfor last; do :; done\nexec sh -c \"$last\"\n");
  fs::permissions(bin / "ssh", fs::perms::owner_all);
  const testing::ScopedEnv path("PATH", bin.string() + ":" + std::string(std::getenv("PATH")));
  const GitChunks over_ssh =
      clone_and_chunk("ssh://git@repo.invalid" + (root / "repo.git").string(), "s", (tmp_.path() / "over-ssh").string(), opts);
  EXPECT_EQ(sources(over_ssh), (std::vector<std::string>{"secret.md"}));
  const std::optional<std::string> ssh_args = read_file(bin / "ssh.args");
  ASSERT_TRUE(ssh_args.has_value());
  EXPECT_NE(ssh_args->find("HostName=127.0.0.1\n"), std::string::npos) << *ssh_args;
  EXPECT_NE(ssh_args->find("HostKeyAlias=repo.invalid\n"), std::string::npos) << *ssh_args;

  for (const std::string& refused :
       {"http://mixed.invalid:" + server.port() + "/repo.git", std::string("http://none.invalid/repo.git")}) {
    EXPECT_THROW(clone_and_chunk(refused, "x", std::nullopt, opts), GitAddressRefused) << refused;
  }
}

// With a proxy in the environment git connected to it unchecked (only
// direct connections were pinned), while the web fetches refuse a private
// proxy. The proxy is checked and pinned as a remote is; git takes no other.
// Here the check takes 203.0.113.9, then 127.0.0.1, for public.
TEST_F(GitSourceTest, BlockedClonesGoThroughNoProxyTheCheckRefuses) {
  const fs::path root = served_repository();
  const HttpGitServer proxy(root, tmp_.path());
  GitOptions opts = options();
  opts.block_private_addresses = true;
  opts.address_check.resolve = [](const std::string& host) -> std::vector<std::string> {
    if (host == "repo.invalid") return {"203.0.113.9"};
    if (host == "proxy.invalid" || host == "127.0.0.1") return {"127.0.0.1"};
    return {};
  };
  opts.address_check.refused = [](const std::string& address) { return address != "203.0.113.9"; };
  struct Case {
    std::string variable;
    std::string proxy;
    std::string url;
    std::string reason;
  };
  const std::string at = "127.0.0.1:" + proxy.port();
  const Case cases[] = {
      {"http_proxy", "http://" + at, "http://repo.invalid/repo.git",
       ": refused: the proxy 127.0.0.1: the address is loopback, private or link-local"},
      {"http_proxy", "u:pw@proxy.invalid:" + proxy.port(), "http://repo.invalid/repo.git",
       ": refused: the proxy proxy.invalid: the address is loopback, private or link-local"},
      {"HTTPS_PROXY", "http://" + at, "https://repo.invalid/repo.git",
       ": refused: the proxy 127.0.0.1: the address is loopback, private or link-local"},
      {"ALL_PROXY", "socks5h://" + at, "https://repo.invalid/repo.git",
       ": refused: the proxy 127.0.0.1: the address is loopback, private or link-local"},
      {"http_proxy", "http://nowhere.invalid:3128", "http://repo.invalid/repo.git",
       ": refused: the proxy nowhere.invalid can't be resolved"},
      {"http_proxy", "gopher://" + at, "http://repo.invalid/repo.git", ": refused: the proxy gopher://" + at +
                                                                          " can't be checked"},
  };
  for (const Case& c : cases) {
    const testing::ScopedEnv variable(c.variable, c.proxy);
    try {
      clone_and_chunk(c.url, "r", std::nullopt, opts);
      ADD_FAILURE() << c.proxy << " was used";
    } catch (const GitAddressRefused& error) {
      EXPECT_TRUE(std::string(error.what()).ends_with(c.reason)) << c.proxy << ": " << error.what();
      EXPECT_EQ(std::string(error.what()).find("pw"), std::string::npos) << error.what();
    } catch (const std::exception& error) {
      ADD_FAILURE() << c.proxy << ": " << error.what();
    }
  }
  EXPECT_EQ(proxy.paths(), std::vector<std::string>{}) << "git reached the refused proxy";

  // A proxy the check allows is reached at the address it checked.
  opts.address_check.refused = [](const std::string& address) { return address != "127.0.0.1"; };
  opts.address_check.resolve = [](const std::string& host) -> std::vector<std::string> {
    return host == "proxy.invalid" || host == "repo.invalid" ? std::vector<std::string>{"127.0.0.1"}
                                                             : std::vector<std::string>{};
  };
  const testing::ScopedEnv variable("http_proxy", "http://proxy.invalid:" + proxy.port());
  EXPECT_THROW(clone_and_chunk("http://repo.invalid:1/repo.git", "p", std::nullopt, opts), GitCloneError);
  EXPECT_FALSE(proxy.paths().empty()) << "git did not go through the checked proxy";

  // git's own protocol runs no proxy command.
  const fs::path command = tmp_.path() / "proxy-command";
  write(command, "#!/bin/sh\ntouch \"$0.ran\"\nexit 1\n");
  fs::permissions(command, fs::perms::owner_all);
  const testing::ScopedEnv proxy_command("GIT_PROXY_COMMAND", command.string());
  const GitProtocolServer daemon(root);
  const GitChunks over_git = clone_and_chunk("git://repo.invalid:" + daemon.port() + "/repo.git", "g",
                                             (tmp_.path() / "over-git").string(), opts);
  EXPECT_EQ(sources(over_git), (std::vector<std::string>{"secret.md"}));
  EXPECT_FALSE(fs::exists(command.string() + ".ran"));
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
