#pragma once
// Git repositories as sources: a shallow clone, chunked like a folder.

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/chunker.h"
#include "ingest/git_remote.h"

namespace zirn {

// `git clone` ran and failed (non-zero exit, or killed at the time-out).
// The message, output and reason never hold credentials of the URL.
class GitCloneError : public std::runtime_error {
 public:
  GitCloneError(const std::string& message, int exit_status, std::string output, bool timed_out,
                std::string reason)
      : std::runtime_error(message), exit_status_(exit_status), output_(std::move(output)),
        timed_out_(timed_out), reason_(std::move(reason)) {}
  int exit_status() const { return exit_status_; }  // -1 when killed
  const std::string& output() const { return output_; }
  bool timed_out() const { return timed_out_; }
  // Why, in git's own words on one line ("fatal: unable to access ..."),
  // without its progress lines; or the time-out, or the exit status when git
  // said nothing.
  const std::string& reason() const { return reason_; }

 private:
  int exit_status_;
  std::string output_;
  bool timed_out_;
  std::string reason_;
};

struct GitOptions {
  // Folder holding one clone per repository; default `default_repos_dir()`.
  std::optional<std::string> repos_dir;
  // The clone is killed after this long; default ZIRN_GIT_TIMEOUT (seconds) or 600.
  double timeout_seconds = default_git_timeout_seconds();
  ChunkOptions chunking;
  // Refuse a remote at a loopback, private or link-local address, and hold
  // git to the addresses checked (plan_checked_fetch); default
  // ZIRN_FETCH_BLOCK_PRIVATE.
  bool block_private_addresses = default_block_private_addresses();
  GitAddressCheck address_check = GitAddressCheck::system();

  static double default_git_timeout_seconds();
  static bool default_block_private_addresses();
};

struct GitChunks {
  std::string clone_path;
  std::vector<ChunkRecord> records;
  CitationMap citations;
};

// Clones `git_url` shallowly (`git clone --depth=1 -- <url> <path>`, no shell,
// stdin from /dev/null, no prompts, ssh in batch mode, in an empty working
// folder of its own so no address resolves to this process's folder) unless its folder
// exists, then chunks the folder with chunk_directory. Without `clone_dir`
// the folder is `<repos>/<name>`; when that folder holds a clone of another
// URL, `<repos>/<name>-<8 hex of MD5(url)>` is used. Credentials in the URL
// are not kept in the clone's configuration. An existing folder is
// used as it is (no fetch). The clone is made in a hidden sibling folder and
// renamed into place only when it succeeds; clones of one folder are
// serialised within the process.
// With `options.block_private_addresses` the URL is checked before anything
// else, also when its folder exists.
// Throws std::invalid_argument for a URL that starts with "-" or holds control
// characters, or whose repository name is "", "." or ".."; GitAddressRefused
// for a remote refused by the address check; GitCloneError when
// git fails or times out; std::runtime_error when git can't be started;
// std::filesystem::filesystem_error when the repository folder can't be made.
// Thread-safe.
GitChunks clone_and_chunk(const std::string& git_url, const std::string& source_name,
                          const std::optional<std::string>& clone_dir = std::nullopt,
                          const GitOptions& options = {});

// True when git clones `git_url` from this machine's files: a "file://"
// URL; one that is neither "<scheme>://..." (a scheme only at the very
// start) nor "host:path" (a colon before the first "/"), which git takes as
// a path; or one that names an existing path here (absolute, or from this
// process's folder), which git looks up before anything else. git then reads
// the repository itself, where its ".git" file, "commondir" and alternates
// lead, around any check made of the path named.
bool git_reads_local_files(std::string_view git_url);

// "<folder of the running program>/../_repos".
std::string default_repos_dir();
// The URL without trailing "/", its last "/" piece, less a final ".git".
std::string repository_name(std::string_view git_url);
// `text` with the user-information part of `url` (and the URL itself) hidden.
std::string redact_url_credentials(std::string_view text, std::string_view url);

}  // namespace zirn
