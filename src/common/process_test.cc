/*
 * Tests run_process only through the results it returns. They cover the exit status and both
 * captured streams, arguments passed without shell parsing, a time-out that kills a whole process
 * group, truncation that keeps the tail, start failures, and the working folder, environment and
 * stdin. They also check which descriptors the child inherits. Most tests run a script through "sh
 * -c" via the shell helper, so the script does any shell work, not run_process. Each test builds
 * its own ProcessOptions and checks the fields of the ProcessResult.
 */
#include "common/process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>

#include "common/clock.h"
#include "common/files.h"

namespace zirn {
namespace {

// Wraps a script as argv for "sh -c". The default limit of 120 seconds keeps ordinary tests clear
// of it, while the time-out test passes its own.
ProcessOptions shell(const std::string& script, double timeout = 120) {
  ProcessOptions options;
  options.argv = {"sh", "-c", script};
  options.timeout_seconds = timeout;
  return options;
}

TEST(Process, ExitCodeAndBothStreams) {
  ProcessResult result = run_process(shell("echo out; echo err >&2; exit 3"));
  EXPECT_TRUE(result.started);
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_code, 3);
  EXPECT_EQ(result.out, "out\n");
  EXPECT_EQ(result.err, "err\n");
  EXPECT_TRUE(result.error.empty());
}

TEST(Process, ArgumentsAreNotInterpretedByAShell) {
  ProcessOptions options;
  // printf repeats "%s|" once per remaining argument. Had a shell parsed them, "a b" would split,
  // "$(echo no)" would run and ";rm" would start a second command.
  options.argv = {"printf", "%s|", "a b", "$(echo no)", ";rm"};
  ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_EQ(result.out, "a b|$(echo no)|;rm|");
}

TEST(Process, TimeoutKillsTheWholeGroup) {
  Stopwatch watch;
  // One sleep runs in the background and one in the foreground, and both hold the output pipes;
  // with a 0.5 second limit, run_process can only return early if the whole group is killed.
  ProcessResult result = run_process(shell("sleep 300 & sleep 300", 0.5));
  EXPECT_TRUE(result.started);
  EXPECT_TRUE(result.timed_out);
  EXPECT_EQ(result.signal, SIGKILL);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_FALSE(result.error.empty());
  // The background grandchild held the pipes: returning long before it
  // would have ended shows it died too.
  EXPECT_LT(watch.elapsed_seconds(), 150.0);
}

TEST(Process, KeepsTheTailOfLongOutput) {
  // Prints "line0" to "line2999" and then "END", far beyond the 100-byte cap, so only the last 100
  // bytes survive; the last 13 bytes, "line2999\nEND\n", show that the tail is kept, not the head.
  ProcessOptions options = shell("i=0; while [ $i -lt 3000 ]; do echo line$i; i=$((i+1)); done; echo END");
  options.max_output_bytes = 100;
  ProcessResult result = run_process(options);
  EXPECT_EQ(result.exit_code, 0);
  EXPECT_TRUE(result.out_truncated);
  EXPECT_FALSE(result.err_truncated);
  EXPECT_EQ(result.out.size(), 100u);
  EXPECT_EQ(result.out.substr(result.out.size() - 13), "line2999\nEND\n");
}

TEST(Process, MissingProgramIsNotStarted) {
  ProcessOptions options;
  options.argv = {"zirn-no-such-program-xyz"};
  ProcessResult result = run_process(options);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.exit_code, -1);
  EXPECT_NE(result.error.find("zirn-no-such-program-xyz"), std::string::npos);
  // An empty argv is also reported as not started.
  EXPECT_FALSE(run_process(ProcessOptions{}).started);
}

// A working folder that is gone is named as the cause, not the program,
// which posix_spawn reports with the same errno.
TEST(Process, MissingWorkingFolderIsNamed) {
  TempDir dir;
  ProcessOptions options = shell("true");
  // A path under the temporary folder that is never created.
  options.cwd = dir.path() / "gone";
  const ProcessResult result = run_process(options);
  EXPECT_FALSE(result.started);
  EXPECT_EQ(result.error, "cannot start sh in " + (dir.path() / "gone").string() + ": no such folder");
}

TEST(Process, CwdEnvAndClosedStdin) {
  TempDir dir;
  // pwd shows the working folder, the echo shows the added variable, cat reads stdin to its end,
  // and wc counts the descriptors that ls sees.
  ProcessOptions options = shell("pwd; echo \"$ZIRN_X\"; cat; ls /proc/self/fd | wc -l");
  options.cwd = dir.path();
  options.env_set = {{"ZIRN_X", "value"}};
  ProcessResult result = run_process(options);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // stdin is /dev/null (cat ends at once); fds: 0, 1, 2 and the one ls opens.
  std::string want = std::filesystem::canonical(dir.path()).string() + "\nvalue\n";
  EXPECT_EQ(result.out.substr(0, want.size()), want);
  // stoi parses the count that follows the two expected lines, skipping the leading spaces wc may
  // print.
  EXPECT_EQ(std::stoi(result.out.substr(want.size())), 4);
}

// Handed descriptors arrive as 3, 4, ... in the order given, whatever their
// numbers here, and nothing else is inherited.
TEST(Process, HandedDescriptorsArriveInOrder) {
  TempDir dir;
  write_file_atomic(dir.path() / "a", "alpha");
  write_file_atomic(dir.path() / "b", "beta");
  // O_CLOEXEC on both descriptors means they reach the child only because run_process hands them
  // on, not through plain inheritance.
  const int first = ::open((dir.path() / "a").c_str(), O_RDONLY | O_CLOEXEC);
  const int second = ::open((dir.path() / "b").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  ProcessOptions options = shell("cat /proc/self/fd/3; echo; cat /proc/self/fd/4; echo; ls /proc/self/fd | wc -l");
  // They are given in reverse order, so the child's descriptor 3 reads "beta" and 4 reads "alpha",
  // whatever numbers open returned here.
  options.pass_fds = {second, first};
  ProcessResult result = run_process(options);
  ::close(first);
  ::close(second);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const std::string want = "beta\nalpha\n";
  EXPECT_EQ(result.out.substr(0, want.size()), want);
  EXPECT_EQ(std::stoi(result.out.substr(want.size())), 6) << "0, 1, 2, the two handed on, and the one ls opens";
}

}  // namespace
}  // namespace zirn
