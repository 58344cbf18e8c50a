/*
 * Runs a client's shell command, only for loopback clients, and keeps the finished runs.
 * exec_command checks the address, reads and trims cmd, creates the packages folder and points a
 * leading "pip install" at it. run_shell_command then starts /bin/sh in the home folder, with
 * secret variables removed, a time limit and capped output. Only runs that started and ended
 * within the limit are appended to services.cmd_history, which the history route lists in stored
 * order.
 */
#include "server/exec_routes.h"

#include <pwd.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "common/files.h"
#include "common/process.h"
#include "common/pyfmt.h"
#include "common/secret_env.h"
#include "common/text.h"
#include "server/http_app.h"
#include "server/management_common.h"
#include "server/route_table.h"
#include "server/services.h"

extern char** environ;

namespace zirn {

namespace {

// Enough raw bytes for the kept tails whatever the encoding of the output.
constexpr std::size_t RAW_OUTPUT_BYTES = 64u << 10;

// Uses HOME, then the password entry for this user, then "/".
std::string home_dir() {
  if (auto home = env_var("HOME")) return *home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir) return entry->pw_dir;
  return "/";
}

bool is_loopback_client(const std::string& address) {
  return address == "127.0.0.1" || address == "::1" || address == "localhost";
}

std::string limit_text(double seconds) {
  // Whole seconds print without a decimal point (1 gives "1"); other values go through py_repr.
  if (std::floor(seconds) == seconds) return py_int(static_cast<long long>(seconds));
  return py_repr(seconds);
}

Json command_record(const std::string& cmd, std::string out, std::string err, int exit_code) {
  Json record = Json::object();
  record["cmd"] = cmd;
  record["stdout"] = std::move(out);
  record["stderr"] = std::move(err);
  record["exit_code"] = exit_code;
  return record;
}

std::string command_member(const Json& body) {
  // A missing cmd becomes "", which the caller reports as "No command provided".
  const Json value = member_or(body, "cmd", Json(""));
  if (!value.is_string()) throw HttpError(400, "cmd must be a string");
  // The shell would see the command cut at the NUL: refuse rather than run less.
  refuse_nul(value.get_ref<const std::string&>(), "Command");
  return std::string(strip(value.get<std::string>()));
}

http::Response exec_command(Services& services, http::Request& request) {
  // Checked before the body is read, so a remote client gets 403 whatever it sends.
  if (!is_loopback_client(request.remote_addr)) {
    throw HttpError(403, "Commands are only run for clients on this machine");
  }
  const std::string trimmed = command_member(json_object_body(request));
  if (trimmed.empty()) throw HttpError(400, "No command provided");
  const std::string packages_dir = _get_packages_dir();
  // Created on every run, pip or not.
  std::filesystem::create_directories(packages_dir);
  const std::string cmd = rewrite_pip_install(trimmed, packages_dir);
  bool completed = false;
  Json record = run_shell_command(cmd, services.exec_timeout_seconds, completed);
  // A time-out or a start failure is still answered, but is not added to the history.
  if (completed) services.cmd_history.append(record);
  return http::Response::json(record);
}

http::Response cmd_history(const Services& services) {
  Json history = Json::array();
  for (const Json& record : services.cmd_history.entries()) history.push_back(record);
  Json reply = Json::object();
  reply["history"] = std::move(history);
  return http::Response::json(reply);
}

}  // namespace

std::string _get_packages_dir() {
  // value_or only applies when env_var gives nothing; the tests show an empty ZIRN_DATA_DIR falls
  // back to ~/.zirn as well.
  std::filesystem::path home = env_var("ZIRN_DATA_DIR").value_or((std::filesystem::path(home_dir()) / ".zirn").string());
  return (home / "packages").string();
}

std::string rewrite_pip_install(const std::string& cmd, const std::string& packages_dir) {
  constexpr std::string_view PIP_INSTALL = "pip install";
  // Case-sensitive prefix test, refused if "--target" appears anywhere. The insertion goes right
  // after the first 11 characters, so "pip installx" becomes `pip install --target "<dir>"x` and a
  // later "pip install" in a && chain is untouched.
  if (cmd.rfind(PIP_INSTALL, 0) != 0 || cmd.find("--target") != std::string::npos) return cmd;
  std::string rewritten(PIP_INSTALL);
  rewritten.append(" --target \"").append(packages_dir).append("\"").append(cmd, PIP_INSTALL.size());
  return rewritten;
}

std::vector<std::string> secret_variables() {
  std::vector<std::string> names;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view item(*entry);
    // The name runs up to the first '='; an entry without '=' is taken whole as a name.
    std::string_view name = item.substr(0, item.find('='));
    if (is_secret_variable(name)) names.emplace_back(name);
  }
  return names;
}

std::string output_tail(std::string_view raw, std::size_t max_chars) {
  // "\r\n" is replaced before a lone "\r"; the other order would turn each "\r\n" into two
  // newlines.
  std::string text = replace_all(replace_all(repair_utf8(raw), "\r\n", "\n"), "\r", "\n");
  const std::size_t count = code_point_count(text);
  if (count <= max_chars) return text;
  // Counts code points, not bytes, so a multibyte character is never split: "xxéé" kept to 3 gives
  // "xéé".
  return substr_code_points(text, count - max_chars);
}

Json run_shell_command(const std::string& cmd, double timeout_seconds, bool& completed) {
  // Cleared first so every early return leaves it false; only a run that ended by itself sets it.
  completed = false;
  ProcessOptions options;
  options.argv = {"/bin/sh", "-c", cmd};
  options.cwd = home_dir();
  options.timeout_seconds = timeout_seconds;
  options.max_output_bytes = RAW_OUTPUT_BYTES;
  options.env_unset = secret_variables();
  ProcessResult result = run_process(options);
  if (!result.started) return command_record(cmd, "", result.error.empty() ? "command could not be started" : result.error, -1);
  if (result.timed_out) {
    return command_record(cmd, "", "Command timed out (" + limit_text(timeout_seconds) + "s limit)", -1);
  }
  completed = true;
  // A run ended by a signal reports the signal number negated, so SIGKILL gives -9.
  const int exit_code = result.signal != 0 ? -result.signal : result.exit_code;
  return command_record(cmd, output_tail(result.out, CMD_STDOUT_CHARS), output_tail(result.err, CMD_STDERR_CHARS),
                        exit_code);
}

void register_exec_routes(http::App& app, Services& services) {
  app.route("POST", "/exec", {}, [&services](http::Request& request) { return exec_command(services, request); },
            {http::Guard::same_site, true});
}

void register_cmd_history_routes(http::App& app, Services& services) {
  // The history holds command output: same-site only, like the runner itself.
  app.route("GET", "/cmd-history", {}, [&services](http::Request&) { return cmd_history(services); },
            {http::Guard::same_site, false});
}

}  // namespace zirn
