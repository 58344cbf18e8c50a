/*
 * Starts a program with CAP_SYS_PTRACE dropped from its bounding set and its output sent to a
 * file. It also builds and runs a shell script that counts where a secret appears in its own
 * memory and in another process's memory. The argument and environment pointer arrays are built
 * before fork(), so the child only calls prctl, open, dup2, execve and _exit.
 */
#include "support/memory_probe.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string_view>

#include "common/files.h"

extern char** environ;

namespace zirn::testing {

namespace {

// This process's environment with `env` put over it, as "NAME=value" texts.
std::vector<std::string> environment_with(const EnvPairs& env) {
  // Entries named in `env` are skipped and then appended with the new value: PATH=/bin and
  // HOME=/root with {HOME=/tmp} gives PATH=/bin, HOME=/tmp. An entry without '=' is compared by
  // its whole text.
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view item(*entry);
    const std::string_view name = item.substr(0, item.find('='));
    bool replaced = false;
    for (const auto& given : env) replaced = replaced || given.first == name;
    if (!replaced) entries.emplace_back(item);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
  // The pointers point into `texts`, which must outlive them unchanged; the trailing null is the
  // terminator execve expects.
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

pid_t spawn_without_ptrace(const std::vector<std::string>& argv, const EnvPairs& env,
                           const std::filesystem::path& console) {
  // Copied because pointers() needs mutable strings.
  std::vector<std::string> args = argv;
  std::vector<std::string> entries = environment_with(env);
  std::vector<char*> arg_pointers = pointers(args);
  std::vector<char*> env_pointers = pointers(entries);
  const std::string console_path = console.string();
  const pid_t pid = ::fork();
  // The parent returns here; a failed fork (-1) becomes 0.
  if (pid != 0) return pid < 0 ? 0 : pid;
  // The child: only calls that are safe after fork() in a threaded process.
  ::prctl(PR_CAPBSET_DROP, CAP_SYS_PTRACE, 0, 0, 0);  // fails harmlessly without CAP_SETPCAP
  const int input = ::open("/dev/null", O_RDONLY);
  const int output = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (input < 0 || output < 0) ::_exit(127);
  ::dup2(input, STDIN_FILENO);
  ::dup2(output, STDOUT_FILENO);
  ::dup2(output, STDERR_FILENO);
  ::execve(arg_pointers[0], arg_pointers.data(), env_pointers.data());
  ::_exit(127);
}

std::string memory_search_script(const std::string& secret, const std::string& target_pid) {
  // The halves are joined only when the script runs: "abcdef" becomes a='abc' and b='def', and a
  // 7-character secret gives 3 and 4.
  const std::size_t half = secret.size() / 2;
  return "a='" + secret.substr(0, half) + "'; b='" + secret.substr(half) + "'; k=\"$a$b\"\n" +
         R"SH(scan() {
  while read -r range perms rest; do
    case "$perms" in r*) ;; *) continue ;; esac
    start=$((0x${range%-*})); end=$((0x${range#*-}))
    dd if="/proc/$1/mem" bs=65536 iflag=skip_bytes,count_bytes skip="$start" count="$((end - start))" 2>/dev/null
  done 2>/dev/null < "/proc/$1/maps" | grep -a -c -F -e "$k"
}
echo "self=$(scan $$) target=$(scan )SH" +
         target_pid + ")\"\n";
}

std::string search_memory_without_ptrace(const std::string& secret, pid_t target) {
  const TempDir dir("zirn-memory-probe-");
  const std::filesystem::path output = dir.path() / "out.txt";
  const pid_t reader =
      spawn_without_ptrace({"/bin/sh", "-c", memory_search_script(secret, std::to_string(target))}, {}, output);
  // waitpid runs before the file is read, so the script's output is complete; a failed spawn or a
  // missing file gives "".
  if (reader <= 0) return "";
  int status = 0;
  ::waitpid(reader, &status, 0);
  return read_file(output).value_or("");
}

}  // namespace zirn::testing
