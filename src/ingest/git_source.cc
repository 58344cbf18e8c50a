#include "ingest/git_source.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/hash.h"
#include "common/process.h"
#include "common/text.h"
#include "ingest/web_harvester.h"

namespace zirn {

namespace fs = std::filesystem;

namespace {

constexpr double DEFAULT_GIT_TIMEOUT_SECONDS = 600;
constexpr double CONFIG_TIMEOUT_SECONDS = 30;
constexpr std::size_t MAX_ERROR_OUTPUT = 2000;
constexpr std::size_t MIN_SECRET_TO_REDACT = 4;

bool has_control_characters(std::string_view text) {
  for (char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

void check_url(std::string_view git_url) {
  if (git_url.empty()) throw std::invalid_argument("git URL is empty");
  if (git_url.front() == '-') throw std::invalid_argument("git URL must not start with \"-\"");
  if (has_control_characters(git_url)) {
    throw std::invalid_argument("git URL must not contain control characters");
  }
}

void check_repository_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") {
    throw std::invalid_argument("git URL names no repository folder: \"" + name + "\"");
  }
}

// Runs git in a fresh empty folder of its own: git looks an address up as a
// path in its working folder before anything else ("host:path" too), so
// none may resolve to this process's folder, nor a repository above it be
// read for settings. Paths in `options` must be absolute.
ProcessResult run_git(ProcessOptions options) {
  const TempDir folder("zirn-git-", fs::absolute(fs::temp_directory_path()));
  options.cwd = folder.path();
  options.env_set.emplace_back("GIT_CEILING_DIRECTORIES", folder.path().parent_path().string());
  return run_process(options);
}

// The user information of "scheme://user:secret@host/...", or "".
std::string_view url_user_info(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  const std::size_t authority = scheme_end + 3;
  const std::size_t authority_end = url.find_first_of("/?#", authority);
  const std::string_view host_part = url.substr(authority, authority_end == std::string_view::npos
                                                               ? std::string_view::npos
                                                               : authority_end - authority);
  const std::size_t at = host_part.rfind('@');
  return at == std::string_view::npos ? std::string_view() : host_part.substr(0, at);
}

// `url` without its user information: what the clone keeps as its origin.
std::string url_without_credentials(std::string_view url) {
  const std::string_view user_info = url_user_info(url);
  if (user_info.empty()) return std::string(url);
  const std::size_t start = static_cast<std::size_t>(user_info.data() - url.data());
  return std::string(url.substr(0, start)) + std::string(url.substr(start + user_info.size() + 1));
}

// Git writes the URL it was given, credentials included, into the clone's
// config; keep only the address the caller gave there.
void keep_origin(const fs::path& clone, const std::string& git_url, const GitFetchPlan& plan) {
  if (url_user_info(git_url).empty() && plan.url == git_url) return;
  ProcessOptions options;
  options.argv = {"git", "config", "--file", (clone / ".git" / "config").string(), "remote.origin.url",
                  url_without_credentials(git_url)};
  options.timeout_seconds = CONFIG_TIMEOUT_SECONDS;
  run_git(options);
}

// True when something exists at `url` taken as a path (from this process's
// folder), with any of the endings git tries when it looks one up.
bool names_existing_path(std::string_view url) {
  for (std::string_view ending : {"", ".git", "/.git", ".git/.git", ".bundle"}) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(std::string(url) + std::string(ending), ec))) return true;
  }
  return false;
}

std::mutex& lock_for(const std::string& path) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;  // GUARDED_BY(registry_mutex)
  std::lock_guard<std::mutex> hold(registry_mutex);
  std::unique_ptr<std::mutex>& slot = locks[path];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::string lock_key(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).lexically_normal().string();
}

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// The `remote.origin.url` of the clone at `folder`, "" when there is none.
std::string origin_url(const fs::path& folder) {
  ProcessOptions options;
  options.argv = {"git", "config", "--file", (folder / ".git" / "config").string(), "--get",
                  "remote.origin.url"};
  options.timeout_seconds = CONFIG_TIMEOUT_SECONDS;
  const ProcessResult result = run_git(options);
  if (!result.started || result.exit_code != 0) return {};
  return std::string(rstrip(result.out));
}

// Removes a half-made clone unless it was moved into place.
class TempCloneGuard {
 public:
  explicit TempCloneGuard(fs::path path) : path_(std::move(path)) {}
  ~TempCloneGuard() {
    if (armed_) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  void release() { armed_ = false; }

 private:
  fs::path path_;
  bool armed_ = true;
};

std::string failure_message(const ProcessResult& result, std::string_view git_url, double timeout) {
  const std::string shown = redact_url_credentials(git_url, git_url);
  if (result.timed_out) {
    return "git clone of " + shown + " timed out after " + std::to_string(static_cast<long>(timeout)) +
           " s";
  }
  return "git clone of " + shown + " failed with exit status " + std::to_string(result.exit_code);
}

std::string failure_output(const ProcessResult& result, std::string_view git_url) {
  std::string output = std::string(strip(result.err + "\n" + result.out));
  if (output.size() > MAX_ERROR_OUTPUT) output = output.substr(output.size() - MAX_ERROR_OUTPUT);
  return redact_url_credentials(repair_utf8(output), git_url);
}

// The failure in one line: git's messages without its "Cloning into"
// progress line (which names the server's temporary folder).
std::string failure_reason(const ProcessResult& result, const std::string& output, double timeout) {
  if (result.timed_out) {
    return "timed out after " + std::to_string(static_cast<long>(timeout)) + " s (ZIRN_GIT_TIMEOUT)";
  }
  std::vector<std::string> said;
  for (const std::string& line : split(output, "\n")) {
    const std::string_view text = strip(line);
    if (text.empty() || text.starts_with("Cloning into ")) continue;
    said.emplace_back(text);
  }
  if (said.empty()) return "git exited with status " + std::to_string(result.exit_code);
  return join(said, " ");
}

// How git is run for `plan`: its settings before the command, its
// environment over ours.
ProcessOptions git_clone_options(const GitFetchPlan& plan, const fs::path& temp, double timeout) {
  ProcessOptions options;
  options.argv = {"git"};
  for (const std::string& setting : plan.config) options.argv.insert(options.argv.end(), {"-c", setting});
  options.argv.insert(options.argv.end(), {"clone", "--depth=1", "--", plan.url, temp.string()});
  options.env_set = {{"GIT_TERMINAL_PROMPT", "0"},
                     {"GIT_SSH_COMMAND", "ssh -o BatchMode=yes"},
                     {"GCM_INTERACTIVE", "never"}};
  for (const auto& setting : plan.env_set) {
    // A plain variable, not a structured binding: clang 14 cannot capture one.
    const std::string& name = setting.first;
    std::erase_if(options.env_set, [&name](const auto& item) { return item.first == name; });
    options.env_set.emplace_back(name, setting.second);
  }
  options.timeout_seconds = timeout;
  return options;
}

// Clones into a hidden sibling of `target`, then renames it into place.
void clone_into(const std::string& git_url, const GitFetchPlan& plan, const fs::path& target, double timeout) {
  const fs::path temp = target.parent_path() /
                        ("." + target.filename().string() + ".tmp-" + random_hex(6));
  TempCloneGuard guard(temp);
  const ProcessOptions options = git_clone_options(plan, temp, timeout);
  const ProcessResult result = run_git(options);
  if (!result.started) {
    throw std::runtime_error("git could not be started: " + redact_url_credentials(result.error, git_url));
  }
  if (result.timed_out || result.exit_code != 0) {
    const std::string output = failure_output(result, git_url);
    std::string message = failure_message(result, git_url, timeout);
    if (!output.empty()) message += ": " + output;
    throw GitCloneError(message, result.exit_code, output, result.timed_out,
                        failure_reason(result, output, timeout));
  }
  keep_origin(temp, git_url, plan);
  std::error_code ec;
  fs::rename(temp, target, ec);
  if (ec && !path_exists(target)) throw fs::filesystem_error("cannot move clone into place", temp, target, ec);
  if (!ec) guard.release();
}

// Makes sure a clone of `git_url` is at `target` (cloning when nothing is there).
void ensure_clone(const std::string& git_url, const GitFetchPlan& plan, const fs::path& target, double timeout) {
  std::lock_guard<std::mutex> hold(lock_for(lock_key(target)));
  if (!path_exists(target)) clone_into(git_url, plan, target, timeout);
}

// The folder of `git_url` under `repos`: "<name>", or "<name>-<hash>" when
// "<name>" holds a clone of another URL. Leaves a clone at the folder.
fs::path clone_in_store(const std::string& git_url, const GitFetchPlan& plan, const fs::path& repos,
                        double timeout) {
  const std::string name = repository_name(git_url);
  check_repository_name(name);
  const fs::path base = repos / name;
  {
    std::lock_guard<std::mutex> hold(lock_for(lock_key(base)));
    if (!path_exists(base)) {
      clone_into(git_url, plan, base, timeout);
      return base;
    }
    if (origin_url(base) == url_without_credentials(git_url)) return base;
  }
  const fs::path hashed = repos / (name + "-" + md5_hex(git_url).substr(0, 8));
  ensure_clone(git_url, plan, hashed, timeout);
  return hashed;
}

}  // namespace

double GitOptions::default_git_timeout_seconds() {
  const std::optional<std::string> value = env_var("ZIRN_GIT_TIMEOUT");
  if (!value) return DEFAULT_GIT_TIMEOUT_SECONDS;
  const std::optional<double> seconds = parse_py_float(*value);
  if (!seconds || !(*seconds > 0)) return DEFAULT_GIT_TIMEOUT_SECONDS;
  return *seconds;
}

bool GitOptions::default_block_private_addresses() { return fetch_blocks_private_addresses(); }

bool git_reads_local_files(std::string_view git_url) {
  if (names_existing_path(git_url)) return true;
  if (const std::optional<std::string_view> scheme = url_scheme(git_url)) return ascii_lower(*scheme) == "file";
  const std::size_t colon = git_url.find(':');
  return colon == std::string_view::npos || git_url.find('/') < colon;
}

std::string default_repos_dir() {
  std::error_code ec;
  const fs::path program = fs::canonical("/proc/self/exe", ec);
  const fs::path base = ec ? fs::current_path() : program.parent_path();
  return (base.parent_path() / "_repos").string();
}

std::string repository_name(std::string_view git_url) {
  std::string_view trimmed = git_url;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
  if (name.ends_with(".git")) name.remove_suffix(4);
  return std::string(name);
}

std::string redact_url_credentials(std::string_view text, std::string_view url) {
  const std::string_view user_info = url_user_info(url);
  if (user_info.empty()) return std::string(text);
  std::string redacted = replace_all(text, user_info, "***");
  // A password may also be echoed on its own (short ones would hide too much).
  const std::size_t colon = user_info.find(':');
  if (colon != std::string_view::npos && user_info.size() - colon - 1 >= MIN_SECRET_TO_REDACT) {
    redacted = replace_all(redacted, user_info.substr(colon + 1), "***");
  }
  return redacted;
}

GitChunks clone_and_chunk(const std::string& git_url, const std::string& source_name,
                          const std::optional<std::string>& clone_dir, const GitOptions& options) {
  check_url(git_url);
  const GitFetchPlan plan = options.block_private_addresses ? plan_checked_fetch(git_url, options.address_check)
                                                            : GitFetchPlan{git_url, {}, {}};
  fs::path clone_path;
  if (clone_dir) {
    clone_path = fs::absolute(*clone_dir);
    ensure_clone(git_url, plan, clone_path, options.timeout_seconds);
  } else {
    const fs::path repos =
        fs::absolute(options.repos_dir ? fs::path(*options.repos_dir) : fs::path(default_repos_dir()));
    if (!path_exists(repos)) fs::create_directory(repos);
    clone_path = clone_in_store(git_url, plan, repos, options.timeout_seconds);
  }
  GitChunks result;
  result.clone_path = clone_path.string();
  DirectoryChunks chunks = chunk_directory(result.clone_path, source_name, options.chunking);
  result.records = std::move(chunks.records);
  result.citations = std::move(chunks.citations);
  return result;
}

}  // namespace zirn
