#pragma once
// Test helpers for what other processes of the same user can read of a
// program's memory.
//
// Root reads every process's memory through CAP_SYS_PTRACE, and CI runs as
// root; a process may also only read one whose capabilities are a subset of
// its own. So both the program under test and the reading process start
// without CAP_SYS_PTRACE (dropped from the bounding set before exec), as any
// two processes of an ordinary user would. For a user without capabilities
// the drop changes nothing.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace zirn::testing {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// Starts `argv` (argv[0] a path) without CAP_SYS_PTRACE, with this process's
// environment plus `env`, stdin from /dev/null and stdout and stderr into
// `console`. The child's pid, or 0 when it could not be started.
pid_t spawn_without_ptrace(const std::vector<std::string>& argv, const EnvPairs& env,
                           const std::filesystem::path& console);

// A /bin/sh script that searches readable memory for `secret` without
// holding it in one piece as text (so the command line or a request that
// carries the script never contains it): it prints "self=<count> target=<count>",
// the lines of its own shell's memory holding the secret (at least 1 when
// reading memory works at all) and those of the process `target_pid`
// (a number, or a shell expression such as "$PPID").
std::string memory_search_script(const std::string& secret, const std::string& target_pid);

// Runs memory_search_script() without CAP_SYS_PTRACE; its output.
std::string search_memory_without_ptrace(const std::string& secret, pid_t target);

}  // namespace zirn::testing
