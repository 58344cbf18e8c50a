#pragma once
// Child processes without a shell: fork/exec with a time-out and bounded output.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zirn {

struct ProcessOptions {
  std::vector<std::string> argv;                 // argv[0] is looked up on PATH
  std::optional<std::filesystem::path> cwd;
  std::vector<std::pair<std::string, std::string>> env_set;  // added to the inherited environment
  std::vector<std::string> env_unset;            // names left out of the inherited environment
  double timeout_seconds = 60;                   // 0 = none; kills the whole process group
  std::size_t max_output_bytes = 8u << 20;       // per stream; the tail is kept beyond it
  // Open descriptors handed to the child as its descriptors 3, 4, ... in
  // this order (the child reaches them as /proc/self/fd/3, ...); the caller
  // keeps its own.
  std::vector<int> pass_fds;
};

struct ProcessResult {
  bool started = false;         // false: exec failed (error says why)
  bool timed_out = false;
  int exit_code = -1;           // -1 when killed by a signal or not started
  int signal = 0;
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  std::string error;
};

// Runs the program in its own process group with stdin from /dev/null and no
// inherited descriptors besides the output pipes and `pass_fds`. Never throws.
ProcessResult run_process(const ProcessOptions& options);

}  // namespace zirn
