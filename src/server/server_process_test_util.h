#pragma once
// Test helper: the real zirn-server program as a child process on a free
// loopback port, with its console in a file.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

#include "common/files.h"
#include "support/memory_probe.h"
#include "support/test_env.h"
#include "support/wait.h"

extern char** environ;

namespace zirn::testing_server {

class ServerProcess {
 public:
  // Whether the program may read other processes' memory (root may).
  enum class Ptrace : bool { as_this_process, dropped };

  // Starts the program on `data_dir` with this process's environment plus
  // `env`; pid() is 0 when it could not be started. With Ptrace::dropped it
  // runs without CAP_SYS_PTRACE (support/memory_probe.h), as an ordinary
  // user's program would, and so do the commands it runs.
  ServerProcess(const std::filesystem::path& data_dir, const std::filesystem::path& console,
                std::vector<std::pair<std::string, std::string>> env = {}, Ptrace ptrace = Ptrace::as_this_process)
      : console_(console) {
    env.emplace_back("ZIRN_DATA_DIR", data_dir.string());
    env.emplace_back("ZIRN_PORT", "0");
    env.emplace_back("ZIRN_HTTP_THREADS", "4");
    const std::string program = (testing::binary_dir() / "bin" / "zirn-server").string();
    if (ptrace == Ptrace::dropped) {
      pid_ = testing::spawn_without_ptrace({program}, env, console);
      return;
    }
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view item(*entry);
      const std::string_view name = item.substr(0, item.find('='));
      bool replaced = false;
      for (const auto& [given, value] : env) replaced = replaced || given == name;
      if (!replaced) entries.emplace_back(item);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> argv = {const_cast<char*>(program.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, console.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = 0;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ServerProcess() {
    if (pid_ <= 0 || exited_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string console() const { return read_file(console_).value_or(""); }

  // The port from "ZIRN is running → http://127.0.0.1:<port>", waiting up
  // to `seconds` for it; 0 when it never came.
  int wait_for_port(double seconds = 60) {
    int port = 0;
    testing::wait_until([&] { return (port = printed_port()) > 0; }, seconds);
    return port;
  }

  // Waits up to `seconds` for the program to end; its wait status, or
  // nullopt while it still runs.
  std::optional<int> wait_for_exit(double seconds) {
    int status = 0;
    if (!testing::wait_until([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, seconds)) return std::nullopt;
    exited_ = true;
    return status;
  }

 private:
  int printed_port() const {
    const std::string text = console();
    const std::string marker = "http://127.0.0.1:";
    const std::size_t at = text.find(marker);
    return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + marker.size());
  }

  std::filesystem::path console_;
  pid_t pid_ = 0;
  bool exited_ = false;
};

}  // namespace zirn::testing_server
