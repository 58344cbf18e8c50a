#pragma once
// Test helpers: the child processes of a program (its reader workers), what
// they hold open, and the end of a process awaited through a pidfd.

#include <poll.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace zirn::testing {

// The children of `pid`, of every thread of it.
inline std::vector<pid_t> children_of(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::istringstream listed(read_file(task.path() / "children").value_or(""));
    for (pid_t child = 0; listed >> child;) children.push_back(child);
  }
  return children;
}

// The files `pid` holds open, as their links read.
inline std::vector<std::string> open_files_of(pid_t pid) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", error)) {
    std::error_code link_error;
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error) files.push_back(target.string());
  }
  return files;
}

// The child of `pid` that holds `file` open, or 0.
inline pid_t child_holding(pid_t pid, const std::filesystem::path& file) {
  for (const pid_t child : children_of(pid)) {
    for (const std::string& open : open_files_of(child)) {
      if (open == file.string()) return child;
    }
  }
  return 0;
}

// The state letter of `pid` ('Z' for a zombie), or nullopt once it is gone.
inline std::optional<char> state_of(pid_t pid) {
  const std::optional<std::string> stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return std::nullopt;
  const std::size_t name_end = stat->rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= stat->size()) return std::nullopt;
  return (*stat)[name_end + 2];
}

// The end of a process, child or not, awaited through a pidfd taken while it
// runs (so a reused pid can't answer for it).
class ProcessEnd {
 public:
  explicit ProcessEnd(pid_t pid) : fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~ProcessEnd() {
    if (fd_ >= 0) ::close(fd_);
  }
  ProcessEnd(const ProcessEnd&) = delete;
  ProcessEnd& operator=(const ProcessEnd&) = delete;

  bool watching() const { return fd_ >= 0; }
  // True once the process has ended, waiting up to `seconds` for it.
  bool wait(double seconds) const {
    pollfd ended{fd_, POLLIN, 0};
    for (;;) {
      const int got = ::poll(&ended, 1, static_cast<int>(seconds * 1000));
      if (got >= 0) return got == 1;
      if (errno != EINTR) return false;
    }
  }
  bool ended() const { return wait(0); }

 private:
  int fd_ = -1;
};

}  // namespace zirn::testing
