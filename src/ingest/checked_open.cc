/*
 * Opens documents on Linux and judges what was opened rather than the path spelt. Thread-local
 * stacks of ReadRulesScope and HandedFileScope hold each thread's rules and handed file.
 * open_checked either duplicates the handed descriptor or opens the path and passes the result to
 * refusal_of_opened. That check tests the data folders first, then the innermost scope's expected
 * identity and allowed folders. A refusal is stored on the innermost scope and copied outward as
 * scopes close. AllowedFolders places a descriptor by its real path from /proc and its mount id,
 * taken from statx or else from fdinfo.
 */
#include "ingest/checked_open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace zirn {

namespace {

thread_local ReadRulesScope* current_scope = nullptr;
thread_local HandedFileScope* current_handed = nullptr;

// The mount the open `fd` was reached through.
std::optional<std::uint64_t> mount_id_of(int fd) {
  struct statx info {};
  // An empty path with AT_EMPTY_PATH asks about the descriptor itself; the mask check catches
  // kernels that return success without filling in the mount id.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &info) == 0 && (info.stx_mask & STATX_MNT_ID) != 0) {
    return info.stx_mnt_id;
  }
  // Kernels before statx knew it name it in the descriptor's own notes.
  const std::string notes = "/proc/self/fdinfo/" + std::to_string(fd);
  // "e" opens the notes close-on-exec; when no "mnt_id:" line is found the result stays nullopt.
  std::FILE* file = std::fopen(notes.c_str(), "re");
  if (file == nullptr) return std::nullopt;
  char line[256];
  std::optional<std::uint64_t> found;
  unsigned long long value = 0;
  while (std::fgets(line, sizeof line, file) != nullptr) {
    if (std::sscanf(line, "mnt_id: %llu", &value) == 1) {
      found = value;
      break;
    }
  }
  std::fclose(file);
  return found;
}

// The real path the open `fd` was reached through.
std::optional<std::string> real_path_of_fd(int fd) {
  // The /proc link names where the descriptor really points, so links in the spelt path are
  // already resolved.
  return real_path_of("/proc/self/fd/" + std::to_string(fd));
}

}  // namespace

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without the self-check, a self-move would close the descriptor and then keep the closed
  // number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

AllowedFolders::AllowedFolders(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    // O_DIRECTORY makes a plain file fail like a missing path, so it allows nothing.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.get() < 0) continue;
    std::optional<std::string> real = real_path_of_fd(fd.get());
    if (!real) continue;
    folders_.push_back(Folder{std::move(*real), mount_id_of(fd.get())});
  }
}

bool AllowedFolders::hold(int fd, const struct stat& info) const {
  // Directories always have several links, so only non-directories with a second name are refused.
  if (!S_ISDIR(info.st_mode) && info.st_nlink > 1) return false;
  const std::optional<std::string> real = real_path_of_fd(fd);
  if (!real) return false;
  const std::optional<std::uint64_t> mount = mount_id_of(fd);
  for (const Folder& folder : folders_) {
    if (!path_within(*real, folder.real_path)) continue;
    // A folder or file whose mount id could not be read matches nothing, so an unknown mount
    // refuses.
    if (mount && folder.mount_id && *mount == *folder.mount_id) return true;
  }
  return false;
}

bool AllowedFolders::hold(const std::string& path) const {
  // A handle on the name only: nothing is opened for reading.
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  struct stat info {};
  if (fd.get() < 0 || ::fstat(fd.get(), &info) != 0) return false;
  return hold(fd.get(), info);
}

struct ReadRulesAccess {
  // The rules are copied, so a caller keeps them after the scope ends; with no scope the rules are
  // empty and restrict nothing.
  static ReadRules current() { return current_scope == nullptr ? ReadRules{} : current_scope->rules_; }
  static const ReadRules& rules(const ReadRulesScope& scope) { return scope.rules_; }
  static void refuse(ReadRulesScope& scope, const std::string& why) { scope.refusal_ = why; }
};

// Scopes form a per-thread stack and must end in reverse order of creation.
ReadRulesScope::ReadRulesScope(ReadRules rules) : rules_(std::move(rules)), previous_(current_scope) {
  current_scope = this;
}

// An open refused under a scope inside this one was refused under this one too.
ReadRulesScope::~ReadRulesScope() {
  current_scope = previous_;
  // An inner refusal overwrites any earlier one held by the outer scope.
  if (previous_ != nullptr && !refusal_.empty()) previous_->refusal_ = refusal_;
}

ReadRules current_read_rules() { return ReadRulesAccess::current(); }

std::optional<std::string> refusal_of_opened(int fd, const struct stat& info) {
  const FileIdentity id = identity_of(info);
  // Data folders are checked before the scope test, so they refuse even when no rules are in
  // force.
  if (data_folder_of(id)) return std::string(DATA_FOLDER_REFUSAL);
  if (current_scope == nullptr) return std::nullopt;
  const ReadRules& rules = ReadRulesAccess::rules(*current_scope);
  if (rules.expected && *rules.expected != id) return std::string(CHANGED_REFUSAL);
  if (rules.allowed && !rules.allowed->hold(fd, info)) return std::string(NOT_ALLOWED_REFUSAL);
  return std::nullopt;
}

HandedFileScope::HandedFileScope(std::string path, int fd)
    : path_(std::move(path)), fd_(fd), previous_(current_handed) {
  current_handed = this;
}

HandedFileScope::HandedFileScope(std::string path, std::string failure)
    : path_(std::move(path)), failure_(std::move(failure)), previous_(current_handed) {
  current_handed = this;
}

HandedFileScope::~HandedFileScope() { current_handed = previous_; }

const HandedFileScope* handed_file() { return current_handed; }

namespace {

// A copy of the handed descriptor, at the file's start: copies share one
// offset, and a reader (or a program it hands the file to) may read on
// from it.
std::variant<UniqueFd, OpenRefusal> open_handed(const HandedFileScope& handed, const std::string& path,
                                                struct stat& info) {
  // The path is compared byte for byte, so another spelling of the same file is refused.
  if (path != handed.path()) return OpenRefusal{0, std::string(HANDED_ONLY_REFUSAL)};
  if (handed.fd() < 0) return OpenRefusal{0, handed.failure()};
  UniqueFd fd(::fcntl(handed.fd(), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return OpenRefusal{errno, ""};
  if (::fstat(fd.get(), &info) != 0) return OpenRefusal{errno, ""};
  // Only regular files are rewound; a pipe or socket stays where it is, since seeking on it fails.
  if (S_ISREG(info.st_mode) && ::lseek(fd.get(), 0, SEEK_SET) < 0) return OpenRefusal{errno, ""};
  return fd;
}

}  // namespace

std::variant<UniqueFd, OpenRefusal> open_checked(const std::string& path, struct stat& info) {
  // The handed descriptor skips refusal_of_opened here; its checks were made by the program that
  // opened it.
  if (current_handed != nullptr) return open_handed(*current_handed, path, info);
  // O_NOCTTY keeps a terminal device from becoming the process's controlling terminal.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return OpenRefusal{errno, ""};
  if (::fstat(fd.get(), &info) != 0) return OpenRefusal{errno, ""};
  if (std::optional<std::string> refusal = refusal_of_opened(fd.get(), info)) {
    // Without a scope the reason reaches only the caller through the returned refusal.
    if (current_scope != nullptr) ReadRulesAccess::refuse(*current_scope, *refusal);
    return OpenRefusal{0, std::move(*refusal)};
  }
  return fd;
}

}  // namespace zirn
