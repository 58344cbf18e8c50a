#pragma once
// POST /exec and GET /cmd-history: one shell command run for a client on
// this machine, and the last runs. Helpers exposed for tests.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace zirn {

inline constexpr std::size_t CMD_STDOUT_CHARS = 4000;
inline constexpr std::size_t CMD_STDERR_CHARS = 2000;

// "$ZIRN_DATA_DIR/packages" when the variable is set and not empty, else
// "~/.zirn/packages". Reads the environment on every call; creates nothing.
std::string _get_packages_dir();

// "pip install ..." without "--target" gets ` --target "<packages_dir>"`
// right after its first "pip install"; anything else comes back unchanged.
std::string rewrite_pip_install(const std::string& cmd, const std::string& packages_dir);

// Output as the record keeps it: invalid UTF-8 repaired, "\r\n" and "\r"
// made "\n", the last `max_chars` code points.
std::string output_tail(std::string_view raw, std::size_t max_chars);

// Names of the variables in this process's environment that a command must
// not see (is_secret_variable). The programs take their secrets out of the
// environment at start-up (common/secret_env.h); this catches any set since.
std::vector<std::string> secret_variables();

// Runs `cmd` with `sh -c` in the home folder, in its own process group,
// stdin from /dev/null, without secret_variables(), killed (the whole group)
// after `timeout_seconds`.
// Returns the CommandRecord {cmd, stdout, stderr, exit_code}; `completed` is
// false for a time-out or a failure to start (exit_code -1, stderr saying why).
Json run_shell_command(const std::string& cmd, double timeout_seconds, bool& completed);

}  // namespace zirn
